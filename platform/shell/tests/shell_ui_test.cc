// The real window under a private X server: the embedded page loads from the "sorvi"
// scheme, talks to the native side through the bridge, the permission gate answers, a
// close only hides, and the tray's "Quit" ends the loop with status 0.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <nlohmann/json.hpp>

#include "platform/shell/app.h"
#include "platform/shell/tests/xvfb.h"

shell::EmbeddedAssetProvider shell_test_assets();

namespace {

// The thread that runs the window, and the bridge's reply calls made on any other: WebKit
// must only ever be called on the GTK thread.
std::atomic<std::thread::id> g_gtk_thread;
std::atomic<int> g_replies_off_the_gtk_thread{0};

void note_reply_call() {
  if (std::this_thread::get_id() != g_gtk_thread.load()) ++g_replies_off_the_gtk_thread;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The bridge's reply calls pass through these (the program's own definitions come first),
// which note the thread and hand on to WebKit's.
void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
  note_reply_call();
  static auto next = real<void (*)(WebKitScriptMessageReply*, JSCValue*)>("webkit_script_message_reply_return_value");
  next(reply, value);
}

void webkit_script_message_reply_return_error_message(WebKitScriptMessageReply* reply, const char* message) {
  note_reply_call();
  static auto next =
      real<void (*)(WebKitScriptMessageReply*, const char*)>("webkit_script_message_reply_return_error_message");
  next(reply, message);
}

void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
  note_reply_call();
  static auto next = real<void (*)(WebKitScriptMessageReply*)>("webkit_script_message_reply_unref");
  next(reply);
}

namespace shell {
namespace {

using nlohmann::json;

struct Probe {
  App* app = nullptr;
  std::map<std::string, std::string> page;  // element id -> text, read from the page
  std::vector<std::string> calls;
  std::string uri_after_navigation;
  int width = 0, height = 0;
  bool visible_after_close = true;
  std::string menu_while_grabbed, menu_while_hidden;
  GdkDisplay* other_client = nullptr;
  bool closed_event = false;
  int step = 0;
  int polls = 0;
  bool gave_up = false;
};

void evaluate(WebKitWebView* view, const char* script, std::function<void(std::string)> done) {
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> cb(static_cast<std::function<void(std::string)>*>(data));
        GError* err = nullptr;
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

// Asks the page to pop a menu up; its outcome lands in <pre id=`id`>.
void popup_from_page(WebKitWebView* view, const std::string& id) {
  const std::string script = "window.__SORVI__.invoke('plugin:menu|popup', {items: [{id: 'a', text: 'A'}]}).then("
                             "(v) => 'ok:' + JSON.stringify(v), (e) => 'err:' + JSON.stringify(e)).then((t) => {"
                             "  const e = document.createElement('pre'); e.id = '" + id + "'; e.textContent = t;"
                             "  document.body.appendChild(e); }); ''";
  evaluate(view, script.c_str(), [](std::string) {});
}

// The page's menu outcome once it is there, then `next`.
void await_popup(Probe* p, WebKitWebView* view, const std::string& id, std::string* into, int next) {
  const int again = p->step;
  p->step = -1;
  const std::string script = "document.getElementById('" + id + "')?.textContent ?? ''";
  evaluate(view, script.c_str(), [p, into, next, again](std::string s) {
    if (s.empty()) {
      p->step = again;
      return;
    }
    *into = s;
    p->step = next;
  });
}

// Drives the test from inside the event loop, one step per tick.
gboolean tick(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  App& app = *p->app;
  WebKitWebView* view = app.webview("main");
  if (++p->polls > 9000) {  // never hang the suite: give up and end the loop
    p->gave_up = true;
    app.request_exit(3);
    return G_SOURCE_REMOVE;
  }
  switch (p->step) {
    case 0:  // wait for the page's script to report every answer
      p->step = -1;
      evaluate(view,
               "document.getElementById('done') ? JSON.stringify(Object.fromEntries("
               "[...document.querySelectorAll('pre')].map(e => [e.id, e.textContent]))) : ''",
               [p](std::string s) {
                 if (s.empty()) {
                   p->step = 0;
                   return;
                 }
                 const json reported = json::parse(s);
                 for (auto it = reported.begin(); it != reported.end(); ++it)
                   p->page[it.key()] = it.value().get<std::string>();
                 p->step = 1;
               });
      break;
    case 1: {  // the window's size, then a navigation away must be refused
      gtk_window_get_size(app.window("main"), &p->width, &p->height);
      webkit_web_view_load_uri(view, "http://127.0.0.1:9/elsewhere");
      p->step = 2;
      break;
    }
    case 2:
      p->step = -1;
      evaluate(view, "location.href", [p](std::string s) {
        p->uri_after_navigation = s;
        p->step = 3;
      });
      break;
    case 3: {  // another client holds the pointer: GTK cannot grab it for a menu
      p->other_client = gdk_display_open(g_getenv("DISPLAY"));
      GdkWindow* held = nullptr;
      if (p->other_client) {
        GdkWindowAttr attr{};
        attr.window_type = GDK_WINDOW_TEMP;
        attr.wclass = GDK_INPUT_OUTPUT;
        attr.width = attr.height = 1;
        held = gdk_window_new(gdk_screen_get_root_window(gdk_display_get_default_screen(p->other_client)), &attr, 0);
        gdk_window_show(held);
      }
      if (!held || gdk_seat_grab(gdk_display_get_default_seat(p->other_client), held, GDK_SEAT_CAPABILITY_ALL_POINTING,
                                 FALSE, nullptr, nullptr, nullptr, nullptr) != GDK_GRAB_SUCCESS) {
        p->menu_while_grabbed = "the other client could not grab the pointer";
        p->step = 31;
        break;
      }
      popup_from_page(view, "menu-grabbed");
      p->step = 30;
      break;
    }
    case 30:
      await_popup(p, view, "menu-grabbed", &p->menu_while_grabbed, 31);
      break;
    case 31: {  // a close request hides the window and keeps the loop running
      if (p->other_client) {  // let go; the connection stays (GTK 3 mishandles closing one)
        gdk_seat_ungrab(gdk_display_get_default_seat(p->other_client));
        gdk_display_flush(p->other_client);
      }
      GdkEvent* ev = gdk_event_new(GDK_DELETE);
      ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(app.window("main")))));
      gtk_main_do_event(ev);
      gdk_event_free(ev);
      p->visible_after_close = gtk_widget_get_visible(GTK_WIDGET(app.window("main")));
      popup_from_page(view, "menu-hidden");  // a menu of a hidden window never opens
      p->step = 32;
      break;
    }
    case 32:
      await_popup(p, view, "menu-hidden", &p->menu_while_hidden, 4);
      break;
    case 4: {  // choose "Quit" in the tray menu
      GList* items = gtk_container_get_children(GTK_CONTAINER(app.tray_menu()));
      for (GList* l = items; l; l = l->next)
        if (std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) == "Quit")
          gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      g_list_free(items);
      p->step = 5;
      return G_SOURCE_REMOVE;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

TEST(ShellWindow, ServesThePageAnswersTheBridgeHidesOnCloseQuitsWithZero) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  std::string home = "/tmp/sorvi-shell-ui-" + std::to_string(::getpid());
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);

  Probe probe;
  AppCallbacks cb;
  cb.setup = [](App& app) { return app.create_tray({{"show", "Show App"}, {"quit", "Quit"}}); };
  cb.command_handler = [&probe](Invocation inv) {
    probe.calls.push_back(inv.command + " from " + inv.window_label);
    if (inv.command == "get_home_dir") {
      inv.resolve("\"/home/tester\"");
    } else if (inv.command == "echo") {
      // Answer from another thread, as task commands do.
      std::thread([inv] { inv.resolve(inv.args_json); }).detach();
    } else if (inv.command == "fails") {
      inv.reject("\"boom\"");
    } else if (inv.command == "dropped") {
      // Dropped unanswered on another thread, once the GTK thread has let its own copies
      // go: the reply then goes with the last of them.
      std::thread([inv] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }).detach();
    } else {
      return false;
    }
    return true;
  };
  cb.close_requested = [](App& app, const std::string& label) { return app.hide_window(label); };
  cb.tray_menu_event = [](App& app, const std::string& id) {
    if (id == "quit") app.request_exit(0);
  };

  g_gtk_thread = std::this_thread::get_id();
  auto app = App::build(build_application_context(shell_test_assets()), std::move(cb));
  ASSERT_TRUE(app) << app.error();
  probe.app = app->get();
  g_timeout_add(20, tick, &probe);
  int status = (*app)->run();

  EXPECT_FALSE(probe.gave_up);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe.page["home"], "ok:\"/home/tester\"");
  ASSERT_TRUE(probe.page["echo"].starts_with("ok:"));
  EXPECT_EQ(json::parse(probe.page["echo"].substr(3)), json::parse("{\"text\":\"héllo\",\"n\":5}"));
  EXPECT_EQ(probe.page["fails"], "err:\"boom\"");
  EXPECT_EQ(probe.page["dropped"], "err:Error: the command was dropped");
  EXPECT_EQ(g_replies_off_the_gtk_thread.load(), 0);
  EXPECT_EQ(probe.page["unknown"], "err:\"command no_such_command not found\"");
  EXPECT_EQ(probe.page["acl"], "err:\"Command plugin:autostart|enable not allowed by ACL\"");
  EXPECT_EQ(probe.page["version"], std::string("ok:\"") + kShellVersion + "\"");
  EXPECT_EQ(probe.width, 1200);
  EXPECT_EQ(probe.height, 800);
  EXPECT_EQ(probe.uri_after_navigation, "sorvi://localhost/index.html");
  EXPECT_FALSE(probe.visible_after_close);
  // Both menus settle as dismissed instead of leaving the page waiting.
  EXPECT_EQ(probe.menu_while_grabbed, "ok:null");
  EXPECT_EQ(probe.menu_while_hidden, "ok:null");
  ASSERT_GE(probe.calls.size(), 1u);
  EXPECT_EQ(probe.calls[0].substr(probe.calls[0].find(" from ")), " from main");
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace shell
