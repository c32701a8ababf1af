/*
 * Tests the program's permission table and gate together with the glob functions that labels,
 * links and paths are matched with. The first two tests build the real table and put calls through
 * check_permission, looking first at whether a call is granted and then at the scopes it brings
 * along. The last one calls the matching functions directly.
 */
#include "platform/shell/permissions.h"

#include <gtest/gtest.h>

#include "platform/shell/plugins.h"

namespace shell {
namespace {

TEST(Permissions, TheProgramsGrants) {
  auto t = build_permission_table();
  size_t records = 0;
  for (const auto& [k, v] : t.allowed) records += v.size();
  EXPECT_EQ(t.allowed.size(), 101u);
  EXPECT_EQ(records, 102u);  // fetch is granted twice
  EXPECT_TRUE(t.denied.empty());

  struct Case {
    std::string key, window;
    bool local, allowed;
  };
  // The last rows vary one thing at a time around a granted call: the window, the origin of the
  // page, and the case of the key. "main2" shows that the label "main" is not taken as a prefix.
  const std::vector<Case> cases = {
      {"plugin:autostart|enable", "main", true, false},
      {"plugin:autostart|disable", "main", true, false},
      {"plugin:autostart|is_enabled", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:webview|create_webview", "main", true, false},
      {"plugin:app|app_hide", "main", true, false},
      {"plugin:window|is_maximized", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:app|wevra_version", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:menu|popup", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:http|fetch", "main", true, true},
      {"plugin:dialog|message", "other", true, false},
      {"plugin:app|wevra_version", "main2", true, false},
      {"plugin:dialog|message", "main", false, false},  // a remote page
      {"plugin:Dialog|message", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = check_permission(t, c.key, c.window, c.local);
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.window;
    // error() may only be read when there is no value, hence the second condition; a call granted
    // by mistake has already failed the check above.
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(Permissions, ScopesTravelWithTheirGrants) {
  auto t = build_permission_table();
  auto open_path = check_permission(t, "plugin:opener|open_path", "main", true);
  ASSERT_TRUE(open_path);
  ASSERT_TRUE(open_path->command_scope);
  // at() throws on an empty list, so a missing entry fails the test instead of reading past the
  // end.
  EXPECT_EQ(open_path->command_scope->allow.at(0)["path"], "**/**");
  ASSERT_TRUE(open_path->global_scope);
  EXPECT_EQ(open_path->global_scope->allow.size(), 4u);

  auto execute = check_permission(t, "plugin:shell|execute", "main", true);
  // Both parts are tested in one assertion, in this order, because the scope may only be looked at
  // once the call is known to be granted.
  ASSERT_TRUE(execute && execute->command_scope);
  EXPECT_EQ(execute->command_scope->allow.at(0)["name"], "binaries/app");
  EXPECT_EQ(execute->command_scope->allow.at(0)["sidecar"], true);

  auto fetch = check_permission(t, "plugin:http|fetch", "main", true);
  ASSERT_TRUE(fetch);
  // A grant without scopes gives empty optionals and not empty Scope objects, so a plugin can tell
  // "no scope" from "a scope that lists nothing".
  EXPECT_FALSE(fetch->command_scope);
  EXPECT_FALSE(fetch->global_scope);
}

TEST(Permissions, GlobsOfLabelsAndLinks) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "main2"));
  EXPECT_TRUE(label_matches("ma*", "main2"));
  // An asterisk also matches no characters at all, so even an empty label passes.
  EXPECT_TRUE(label_matches("*", ""));
  // The question mark needs exactly one character: here it takes the "n", and nothing is left for
  // "in".
  EXPECT_FALSE(label_matches("m?in", "mn"));

  for (const char* ok : {"https://example.org/a?b", "http://x", "mailto:a@b.c", "tel:123"})
    EXPECT_TRUE(opener_url_allowed(ok)) << ok;
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "sorvi://localhost/", "ftp://x", "HTTPS://x"})
    EXPECT_FALSE(opener_url_allowed(no)) << no;
  // The pattern needs at least one slash in the text. Here the first pair of asterisks matches
  // nothing, the slash matches the leading one, and the second pair takes "home/u/file.txt" with
  // its inner slashes.
  EXPECT_TRUE(scope_glob_matches("**/**", "/home/u/file.txt"));
}

}  // namespace
}  // namespace shell
