#pragma once
// The shell's plugin commands that the page may call once the permission table lets
// them through: message boxes, opening files and links, the shell's identity, popup
// menus and a few window queries.

#include <string>

#include "platform/shell/app.h"
#include "platform/shell/permissions.h"

namespace shell {

// Runs one granted "plugin:" command and settles its promise.
void run_plugin_command(App& app, Invocation inv, const GrantedCall& granted);

// The opener's global scope: mailto:, tel:, http:// and https:// links.
bool opener_url_allowed(const std::string& url);

// Hands a URI to the user's default program for it; an error text on failure.
std::string open_with_default_app(const std::string& uri);

// Glob of the scopes: "*" any run of characters, "**" the same, "?" one character.
bool scope_glob_matches(const std::string& pattern, const std::string& text);

}  // namespace shell
