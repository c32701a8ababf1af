// The program's own page in the real window: the embedded page loads and reaches the
// real command dispatch through the bridge (it asks for the home folder first).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <mutex>
#include <algorithm>
#include <set>

#include "platform/shell/app.h"
#include "platform/shell/tests/xvfb.h"
#include "src/files/file_commands.h"
#include "src/lib/assets.h"
#include "src/lib/commands.h"
#include "src/tests/temp_dir.h"

namespace sorvi {
namespace {

struct Seen {
  std::mutex mu;
  std::set<std::string> commands;
  std::string home_reply;
  int ticks = 0;
};

TEST(ProgramWindow, EmbeddedPageCallsTheRealCommands) {
  shell::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty());
  app_testing::TempDir home;
  std::filesystem::create_directories(home / "Desktop");
  app_testing::write_file(home / "Desktop/note.txt", "hello");
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  Seen seen;
  CommandContext ctx;
  ctx.state = [] { return std::shared_ptr<AppState>(); };
  ctx.spawn = [](std::function<void()> f) { std::thread(std::move(f)).detach(); };
  shell::AppCallbacks cb;
  cb.command_handler = [&seen, ctx](shell::Invocation inv) {
    {
      std::lock_guard lock(seen.mu);
      seen.commands.insert(inv.command);
    }
    auto resolve = inv.resolve;
    if (inv.command == "get_home_dir")
      inv.resolve = [&seen, resolve](std::string json) {
        {
          std::lock_guard lock(seen.mu);
          seen.home_reply = json;
        }
        resolve(json);
      };
    auto args = nlohmann::json::parse(inv.args_json, nullptr, false);
    return dispatch_command(Call{inv.command, args, Responder{inv.resolve, inv.reject}}, ctx);
  };
  auto app = shell::App::build(shell::build_application_context(embedded_assets()), std::move(cb));
  ASSERT_TRUE(app) << app.error();
  shell::App* raw = app->get();
  auto* state = new std::pair<shell::App*, Seen*>(raw, &seen);
  g_timeout_add(20, [](gpointer p) -> gboolean {
    auto* s = static_cast<std::pair<shell::App*, Seen*>*>(p);
    std::lock_guard lock(s->second->mu);
    // Done once the page's first call has been answered (or after a generous wait).
    if (!s->second->home_reply.empty() || ++s->second->ticks > 9000) {
      s->first->request_exit(0);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, state);
  EXPECT_EQ(raw->run(), 0);
  delete state;
  EXPECT_TRUE(seen.commands.count("get_home_dir"));
  EXPECT_EQ(seen.home_reply, "\"" + (home / "Desktop") + "\"");
}

}  // namespace
}  // namespace sorvi

namespace sorvi {
namespace {

// The built interface is stored in the table's own order (script, page icon, shell logo,
// style sheet, entry page); the placeholder page of a build without the interface is not.
TEST(ProgramAssets, StoredInTheTablesOrder) {
  const auto assets = embedded_assets();
  std::vector<std::string> keys;
  for (const auto& e : assets.iterate()) keys.push_back(std::string(e.key));
  if (std::find(keys.begin(), keys.end(), "/assets/index-CYeIn3EL.js") == keys.end())
    GTEST_SKIP() << "built with the placeholder page";
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/index-CYeIn3EL.js", "/vite.svg", "/wevra.svg",
                                            "/assets/index-Cps2nCYY.css", "/index.html"}));
}

}  // namespace
}  // namespace sorvi
