// The built web interface in the real window under a private X server: the page loads
// from the embedded assets, lists the Desktop folder of a temporary home through the real
// commands (get_home_dir, read_dir, get_icons), a snapshot of the window is saved, and a
// double-click enters a sub-folder.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell/app.h"
#include "platform/shell/task_pool.h"
#include "platform/shell/tests/xvfb.h"
#include "src/lib/assets.h"
#include "src/lib/commands.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the real window from a GLib timer while the test body is blocked in the application's
// main loop. The test builds a temporary home, starts the app and hands this shared state to the
// timer. Each tick advances a small state machine: poll the page, pause, take a snapshot,
// double-click, poll again, exit. Results come back in asynchronous callbacks that store them
// here, and the assertions run only after the loop has ended.
struct Probe {
  shell::App* app = nullptr;
  size_t expected_items = 0;
  json page;    // what the page shows, once it shows the listing
  json inside;  // what it shows after entering the sub-folder
  std::string snapshot_path;
  bool snapshot_saved = false;
  // 0 polls the listing, 10 to 59 count the pause, 1 takes the snapshot, 2 double-clicks and 3
  // polls the sub-folder. -1 means a callback is pending, and ticks do nothing until it sets the
  // next step.
  int step = 0;
  gint64 deadline = 0;  // monotonic microseconds
  bool gave_up = false;
};

void evaluate(WebKitWebView* view, const char* script, std::function<void(std::string)> done) {
  // The callback outlives this call, so it is moved to the heap and passed as the user data; the
  // completion lambda takes it back and frees it.
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
        GError* err = nullptr;
        // On failure this gives null and sets the error. The callback then still runs, with an
        // empty string, so a poll can go back to its step instead of staying at -1.
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        std::string out;
        if (v) {
          char* s = jsc_value_to_string(v);
          out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        if (err) g_error_free(err);
        (*cb)(out);
      },
      cb);
}

// Missing elements become empty strings rather than null, so reading the version as a string does
// not throw while the page is still being built.
constexpr const char* kReadPage = R"JS(JSON.stringify({
  items: [...document.querySelectorAll('.file-item')].map((e) => [e.dataset.fullpath, e.title]),
  icons: [...document.querySelectorAll('.file-item img')].map((e) => e.src.startsWith('data:image/png;base64,')),
  segments: [...document.querySelectorAll('.location-segment')].map((e) => e.textContent),
  status: document.querySelector('.status-left')?.textContent ?? '',
  version: document.querySelector('.status-right')?.textContent ?? '',
  greeting: document.querySelector('.chat-bubble')?.textContent ?? '',
}))JS";

gboolean tick(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  shell::App& app = *p->app;
  WebKitWebView* view = app.webview("main");
  if (g_get_monotonic_time() > p->deadline) {  // never hang the suite, yet wait out a busy machine
    p->gave_up = true;
    app.request_exit(3);
    return G_SOURCE_REMOVE;
  }
  switch (p->step) {
    case 0:  // wait until the listing and the version are on screen
      // Set before the request goes out: the answer comes on a later turn of the loop, and the
      // next tick would otherwise start a second evaluation.
      p->step = -1;
      evaluate(view, kReadPage, [p](std::string s) {
        json page = json::parse(s, nullptr, false);
        // The discarded check comes first because a failed parse cannot be indexed. The version
        // text must also be longer than its 26-character prefix, so a label still without its
        // number counts as not ready.
        bool ready = !page.is_discarded() && page["items"].size() == p->expected_items &&
                     page["version"].get<std::string>().find("Version ") != std::string::npos &&
                     page["version"].get<std::string>().size() > std::string("Sorvi File ManagerVersion ").size();
        if (!ready) {
          p->step = 0;
          return;
        }
        p->page = std::move(page);
        p->step = 10;
      });
      break;
    case 1:  // a snapshot of what the window shows
      p->step = -1;
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer data) {
            auto* p = static_cast<Probe*>(data);
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, nullptr);
            // Without a surface the run still goes on to the double-click; snapshot_saved stays
            // false and the test fails on it at the end.
            if (surface) {
              p->snapshot_saved = cairo_surface_write_to_png(surface, p->snapshot_path.c_str()) == CAIRO_STATUS_SUCCESS;
              cairo_surface_destroy(surface);
            }
            p->step = 2;
          },
          p);
      break;
    case 2:  // enter the sub-folder by a double-click, as a user would
      // The click is sent once and its result ignored. If it has no effect, step 3 keeps polling
      // until the deadline.
      p->step = 3;
      evaluate(view,
               "document.querySelector('.file-item[title=FOLDER]')"
               ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true})); ''",
               [](std::string) {});
      break;
    case 3:
      p->step = -1;
      evaluate(view, kReadPage, [p](std::string s) {
        json page = json::parse(s, nullptr, false);
        // Both conditions are needed: the last path segment shows the new folder, and "0 items"
        // shows that its own listing has replaced the four entries of Desktop.
        if (page.is_discarded() || page["segments"].empty() || page["segments"].back() != "Projects" ||
            page["status"] != "0 items") {
          p->step = 3;
          return;
        }
        p->inside = std::move(page);
        p->app->request_exit(0);
      });
      break;
    // Also the idle branch for -1. From 10, the counter reaches 60 after 50 ticks, about one
    // second at 20 ms each, and then becomes step 1.
    default:
      // The listing is in the page; give the webview a moment to paint it (and its icons)
      // before the snapshot. Nothing is asserted on the picture.
      if (p->step >= 10 && ++p->step == 60) p->step = 1;
      break;
  }
  return G_SOURCE_CONTINUE;
}

TEST(UiWindow, ListsTheDesktopThroughTheRealCommandsAndEntersAFolder) {
  shell::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path home = fs::temp_directory_path() / ("sorvi-ui-window-" + std::to_string(::getpid()));
  fs::remove_all(home);
  const fs::path desktop = home / "Desktop";
  // Left empty on purpose of the last check: entering it must show "0 items".
  fs::create_directories(desktop / "Projects");
  fs::create_directories(home / ".config");
  std::ofstream(desktop / "notes.md") << "# Notes\n";
  std::ofstream(desktop / "budget.csv") << "a,b\n1,2\n";
  fs::create_symlink(desktop / "notes.md", desktop / "latest");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  sorvi::CommandContext commands;
  commands.state = [] { return std::shared_ptr<sorvi::AppState>(); };
  commands.spawn = shell::spawn_task;
  shell::AppCallbacks cb;
  cb.setup = [](shell::App&) -> std::expected<void, std::string> { return {}; };
  cb.command_handler = [commands](shell::Invocation inv) {
    json args = json::parse(inv.args_json, nullptr, false);
    // Arguments that do not parse are replaced by an empty object, so dispatch never receives a
    // discarded value.
    if (args.is_discarded()) args = json::object();
    return sorvi::dispatch_command(
        sorvi::Call{inv.command, std::move(args), sorvi::Responder{inv.resolve, inv.reject}}, commands);
  };
  cb.close_requested = [](shell::App& app, const std::string& label) { return app.hide_window(label); };

  Probe probe;
  // Projects, notes.md, budget.csv and the link latest. Change this with the fixture, or step 0
  // waits until the deadline.
  probe.expected_items = 4;
  fs::create_directories(SORVI_UI_ARTIFACTS);
  probe.snapshot_path = std::string(SORVI_UI_ARTIFACTS) + "/window.png";
  // Removes the picture of an earlier run, so a file found afterwards comes from this one.
  fs::remove(probe.snapshot_path);
  auto app = shell::App::build(shell::build_application_context(sorvi::embedded_assets()), std::move(cb));
  ASSERT_TRUE(app) << app.error();
  probe.app = app->get();
  probe.deadline = g_get_monotonic_time() + 180 * G_USEC_PER_SEC;
  // The timer holds a pointer to the local probe, which stays alive because run() returns before
  // this function does.
  g_timeout_add(20, tick, &probe);
  const int status = (*app)->run();

  EXPECT_FALSE(probe.gave_up) << "the page never showed the listing";
  EXPECT_EQ(status, 0);
  const std::string d = desktop.string();
  // read_dir sorts by case-folded name; a symbolic link is a "systemLink".
  EXPECT_EQ(probe.page["items"], json::parse(json::array({json::array({d + "/budget.csv", "FILE"}),
                                                          json::array({d + "/latest", "SYSTEMLINK"}),
                                                          json::array({d + "/notes.md", "FILE"}),
                                                          json::array({d + "/Projects", "FOLDER"})})
                                                 .dump()));
  EXPECT_EQ(probe.page["icons"], json::parse("[true,true,true,true]"));
  // An absolute path yields "/" as its first part, which is already in the list and so skipped:
  // /tmp/h/Desktop gives "/", "tmp", "h", "Desktop".
  json segments = json::array({"/"});
  for (const auto& part : desktop) {
    if (part != "/") segments.push_back(part.string());
  }
  EXPECT_EQ(probe.page["segments"], segments);
  EXPECT_EQ(probe.page["status"], "4 items");
  EXPECT_EQ(probe.page["greeting"], "Hello! How can I help you with your files today?");
  EXPECT_TRUE(probe.snapshot_saved);
  EXPECT_EQ(probe.inside["items"], json::array());
  fs::remove_all(home);
}

}  // namespace
