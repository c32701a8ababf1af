#pragma once
// File icons for the interface: a 256 px PNG of the desktop's icon for a path, as Base64.

#include <string>
#include <vector>

namespace sorvi {

// The Base64 PNG, or "" when there is no icon. Never fails; may block on the icon worker.
std::string lookup_icon(const std::string& path);

// The JSON object of a get_icons reply: one member per distinct path.
std::string get_icons_json(const std::vector<std::string>& paths);

}  // namespace sorvi
