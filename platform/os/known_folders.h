#pragma once
// The user's special folders, read the way the desktop reads them: the XDG user-dirs
// file for Desktop, Documents and Downloads, XDG_DATA_HOME for application data.
// Read afresh on every call (no caching), so a changed environment is seen at once.

#include <optional>
#include <string>

namespace os {

enum class UserDir { Desktop, Documents, Downloads };

// $HOME, or nullopt when it is unset or empty.
std::optional<std::string> home_dir();

// The folder named in user-dirs.dirs ("$HOME/..." or an absolute path), else the
// conventional $HOME/<Name> when that folder exists. A folder equal to $HOME counts as
// unset (the desktop's way of switching a special folder off), as does a missing $HOME.
std::optional<std::string> user_dir(UserDir which);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::string> data_home_dir();

}  // namespace os
