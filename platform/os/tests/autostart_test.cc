/*
 * Checks that enabling autostart writes a desktop entry and disabling removes it, and how a
 * program path is quoted for the Exec key. The first test points HOME at a scratch folder and
 * clears XDG_CONFIG_HOME, so the entry lands under that folder's .config; both variables stay
 * changed for the rest of the process.
 */
#include "platform/os/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace os {
namespace {

TEST(Autostart, EnableWritesADesktopEntryAndDisableRemovesIt) {
  std::string tmpl = "/tmp/sorvi-autostart-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << "cannot make " << tmpl;
  const std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");

  EXPECT_FALSE(autostart_is_enabled("com.sorvi.explorer"));
  ASSERT_TRUE(autostart_enable({"com.sorvi.explorer", "Sorvi Explorer", "/opt/Sorvi Explorer/sorvi-explorer", {}}));
  std::string path = home + "/.config/autostart/com.sorvi.explorer.desktop";
  EXPECT_EQ(autostart_path("com.sorvi.explorer"), path);
  EXPECT_TRUE(autostart_is_enabled("com.sorvi.explorer"));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.str().find("Exec=\"/opt/Sorvi Explorer/sorvi-explorer\"\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Name=Sorvi Explorer\n"), std::string::npos);

  ASSERT_TRUE(autostart_disable("com.sorvi.explorer"));
  EXPECT_FALSE(autostart_is_enabled("com.sorvi.explorer"));
  EXPECT_TRUE(autostart_disable("com.sorvi.explorer"));  // already off is fine
  std::filesystem::remove_all(home);
}

TEST(Autostart, ExecQuoting) {
  EXPECT_EQ(desktop_exec_quote("/usr/bin/app"), "/usr/bin/app");
  EXPECT_EQ(desktop_exec_quote("a b"), "\"a b\"");
  // A percent sign starts a field code in Exec, so a literal one is doubled.
  EXPECT_EQ(desktop_exec_quote("100%"), "\"100%%\"");
  // Two layers of escaping: quoting puts a backslash before $ and the double quote, then the
  // entry's string format doubles that backslash.
  EXPECT_EQ(desktop_exec_quote("$x\"y"), "\"\\\\$x\\\\\"y\"");
  EXPECT_EQ(desktop_exec_quote(""), "\"\"");
}

}  // namespace
}  // namespace os
