#pragma once
// The permission table that gates the shell's own and its plugins' commands
// ("plugin:<plugin>|<command>"). The application's own commands never consult it.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<std::string> windows;   // label patterns ("*" matches any run of characters)
  std::vector<std::string> webviews;  // unused here
  std::optional<int> scope;           // key into command_scopes
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>> allowed;
  std::map<std::string, std::vector<Grant>> denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;  // by plugin manifest key
  bool has_app_manifest = false;
};

// What the gate gives a granted call: the scopes the plugin checks its arguments against.
struct GrantedCall {
  std::optional<Scope> command_scope;
  std::optional<Scope> global_scope;
};

// The program's table: the "main" window, local pages only, the default sets of core,
// dialog, http, opener and shell, plus opener's open_path and shell's execute with scopes.
PermissionTable build_permission_table();

// The gate. `key` is the full command ("plugin:window|close"). An ungranted call fails
// with "Command <key> not allowed by ACL".
std::expected<GrantedCall, std::string> check_permission(const PermissionTable& table, std::string_view key,
                                                         std::string_view window_label, bool local_page);

// Glob match of a label pattern: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace shell
