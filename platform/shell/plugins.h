#pragma once
// The shell's plugin commands that the page may call once the permission table lets
// them through: message boxes, opening files and links, the shell's identity, popup
// menus and a few window queries.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "platform/shell/permissions.h"

namespace shell {

// Runs one granted "plugin:" command and settles its promise.
void run_plugin_command(App& app, Invocation inv, const GrantedCall& granted);

// The autostart plugin's commands ("plugin:autostart|enable", "|disable", "|is_enabled"):
// a desktop entry named after the application's identifier starts this executable at
// log-in, with the plugin's extra arguments, under its name or else the product's. The
// reply's JSON text or the error text; nothing when `key` is none of them.
std::optional<std::expected<std::string, std::string>> run_autostart_command(const std::string& key,
                                                                            const AutostartPlugin& plugin,
                                                                            const ApplicationContext& ctx);

// The opener's global scope: mailto:, tel:, http:// and https:// links.
bool opener_url_allowed(const std::string& url);

// Hands a URI to the user's default program for it; an error text on failure.
std::string open_with_default_app(const std::string& uri);

// Glob of the scopes: "*" any run of characters, "**" the same, "?" one character.
bool scope_glob_matches(const std::string& pattern, const std::string& text);

}  // namespace shell
