#pragma once
// Start at log-in: a desktop entry in $XDG_CONFIG_HOME/autostart (default ~/.config).

#include <expected>
#include <string>
#include <vector>

namespace os {

struct AutostartEntry {
  std::string id;    // file name without ".desktop"
  std::string name;  // shown by the session's settings
  std::string exec;  // the program's path
  std::vector<std::string> args;
};

std::expected<void, std::string> autostart_enable(const AutostartEntry& entry);
std::expected<void, std::string> autostart_disable(const std::string& id);
bool autostart_is_enabled(const std::string& id);

// The entry's file path, or "" when there is no home folder.
std::string autostart_path(const std::string& id);

// Quotes one argument for a desktop entry's Exec line.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace os
