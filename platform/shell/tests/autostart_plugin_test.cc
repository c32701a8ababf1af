/*
 * Checks that the program's permission table refuses the autostart commands, then calls
 * run_autostart_command directly to see what they do. XDG_CONFIG_HOME points at a fresh temporary
 * folder, so the user's own log-in entries are not touched. The calls build on one another: each
 * is_enabled reads the state that the step before it left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/permissions.h"
#include "platform/shell/plugins.h"

namespace shell {
namespace {

// The plugin as the program registers it: the page can reach none of its commands, and
// where a table grants them they start this executable at log-in.
TEST(AutostartPlugin, ServedBehindTheGateOnly) {
  for (const char* key : {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"}) {
    auto gate = check_permission(build_permission_table(), key, "main", true);
    ASSERT_FALSE(gate) << key;
    EXPECT_EQ(gate.error(), std::string("Command ") + key + " not allowed by ACL");
  }

  // mkdtemp overwrites the X characters in place, so the template has to be a writable string and
  // not a literal.
  std::string tmpl = "/tmp/sorvi-autostart-plugin-XXXXXX";
  const std::string config = ::mkdtemp(tmpl.data());
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ApplicationContext ctx;
  ctx.identifier = "com.sorvi.explorer";
  ctx.product_name = "Sorvi Explorer";
  const AutostartPlugin registered;  // no extra arguments, no other name

  // Equal only if the key was recognised and the command succeeded; an error reply with the same
  // text would not compare equal.
  EXPECT_EQ(run_autostart_command("plugin:autostart|is_enabled", registered, ctx), "false");
  EXPECT_EQ(run_autostart_command("plugin:autostart|enable", registered, ctx), "null");
  EXPECT_EQ(run_autostart_command("plugin:autostart|is_enabled", registered, ctx), "true");
  std::stringstream entry;
  entry << std::ifstream(config + "/autostart/com.sorvi.explorer.desktop").rdbuf();
  EXPECT_NE(entry.str().find("\nName=Sorvi Explorer\n"), std::string::npos) << entry.str();
  // The line breaks on both sides demand a whole line, so this also shows that no arguments follow
  // the executable.
  EXPECT_NE(entry.str().find("\nExec=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos)
      << entry.str();
  EXPECT_EQ(run_autostart_command("plugin:autostart|disable", registered, ctx), "null");
  EXPECT_EQ(run_autostart_command("plugin:autostart|is_enabled", registered, ctx), "false");
  // No value means that the key is not one of the plugin's commands, which differs from a reply
  // holding an error.
  EXPECT_FALSE(run_autostart_command("plugin:autostart|toggle", registered, ctx).has_value());
  EXPECT_FALSE(run_autostart_command("plugin:window|close", registered, ctx).has_value());

  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(config);
}

}  // namespace
}  // namespace shell
