/*
 * Runs a GTK application whose windows are WebKit views showing bundled pages served under a
 * private URI scheme. App::build initialises GTK and registers the scheme; App::run then makes the
 * windows, calls the setup callback and stays in the GTK loop until request_exit ends it. A page
 * calls native code through the injected bridge script: on_message checks the caller, hands an
 * Invocation to a plugin or to the application's handler, and a settler sends the JSON answer
 * back. Answers may come from other threads, so they pass through post_to_main, which keeps GTK
 * and WebKit calls on one thread. The signal handlers get bare pointers to the App or to a
 * window's entry, so both must outlive the widgets.
 */
#include "platform/shell/app.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/shell/plugins.h"

namespace shell {

using json = nlohmann::json;

// Exposes window.__SORVI__.invoke(command, args) -> Promise. The native side answers
// {"ok": value} or {"err": value}; an error value rejects the promise as it is.
static const char kBridgeScript[] = R"JS((() => {
  if (window.__SORVI__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const h = handlers && handlers.sorvi;
  function invoke(cmd, args) {
    if (!h) return Promise.reject('the native bridge is not available');
    return h.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args }).then((r) =>
      r && Object.prototype.hasOwnProperty.call(r, 'err') ? Promise.reject(r.err) : (r ? r.ok : null));
  }
  Object.defineProperty(window, '__SORVI__', {
    value: Object.freeze({ invoke, transport: 'webkit' }), writable: false, configurable: false });
})();)JS";

// One window's state, passed as a bare pointer to its signal handlers. Entries are held by
// unique_ptr, so their addresses stay the same when the list of windows grows.
struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  App* app = nullptr;
  // Null until the first press. GTK's own event is valid only during the signal, hence the copy.
  GdkEvent* last_press = nullptr;  // owned copy
  ~WindowEntry() {
    if (last_press) gdk_event_free(last_press);
  }
};

struct App::Impl {
  App* app = nullptr;
  AppCallbacks cb;
  std::vector<std::unique_ptr<WindowEntry>> windows;
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;  // the tray icon where no tray host speaks D-Bus
  GtkMenu* tray_menu = nullptr;
  // Stays empty unless create_tray made a temporary directory; the destructor removes the
  // directory only when this is set.
  std::string icon_dir;
  // Written on the GTK thread by request_exit and returned by run once the loop has ended.
  int exit_status = 0;
  bool running = false;
};

namespace {

// The thread that initialised GTK and runs its loop: the one thread that calls GTK and WebKit.
std::atomic<std::thread::id> g_gtk_thread;

// `path` comes without a leading slash: "index.html" gives "<scheme>://localhost/index.html".
std::string origin_url(const std::string& path) { return std::string(kScheme) + "://localhost/" + path; }

// The slash after the host is part of the compared prefix, so "<scheme>://localhost/a" matches but
// "<scheme>://localhost.other/a" does not. A null address is not our page.
bool is_own_page(const char* uri) {
  if (!uri) return false;
  std::string prefix = std::string(kScheme) + "://localhost/";
  return std::strncmp(uri, prefix.c_str(), prefix.size()) == 0;
}

// Answers one request for the application's scheme from the assets in the context; `data` is the
// App given at registration. A null path is looked up as the empty one, and a missing asset fails
// the request.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = serve_asset(app->context().assets, path ? path : "");
  if (!asset) {
    // WebKit does not take this error over, so it is freed here after the call.
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The bytes move into a heap vector that the GBytes points into without copying. WebKit may read
  // the stream after this function returns, so the vector is deleted only with the last reference
  // to the GBytes.
  auto* body = new std::vector<uint8_t>(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, resp);
  // The request, response and stream hold references of their own to what they still need; these
  // three drop only the local ones.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// `value_json` must already be JSON text, as it is pasted in unquoted: member "ok" with `3` gives
// {"ok":3}. Text that cannot be parsed is answered with a fixed "err" object, so the page's
// promise is rejected.
void reply_json(WebKitScriptMessageReply* reply, JSCContext* jsc, const char* member, const std::string& value_json) {
  std::string text = std::string("{\"") + member + "\":" + value_json + "}";
  JSCValue* v = jsc_value_new_from_json(jsc, text.c_str());
  if (!v) v = jsc_value_new_from_json(jsc, "{\"err\":\"the reply could not be read\"}");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Holds the reply until it is used once, on the GTK thread. Made only by make_pending,
// whose holders may let it go on any thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  // Read and written on the GTK thread only, by the posted settlers and by the destructor, so it
  // needs no lock.
  bool done = false;
  // Takes references of its own, because the answer may be given long after the signal handler
  // that received these has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  // A copy would release the same references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A command whose holders all went without settling it still gets an answer: its promise is
  // rejected with this message.
  ~PendingReply() {
    if (!done) webkit_script_message_reply_return_error_message(reply, "the command was dropped");
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
};

// The command's holders (its settlers, in the command's task on a pool thread too) share
// the reply; whichever lets it go last, it goes on the GTK thread, since its going answers
// a dropped command and lets WebKit's reply go, and WebKit is called on that thread only.
std::shared_ptr<PendingReply> make_pending(WebKitScriptMessageReply* reply, JSCContext* jsc) {
  // The constructor runs on the caller's thread, so call this on the GTK thread, as on_message
  // does. Only the deletion is posted there.
  return std::shared_ptr<PendingReply>(new PendingReply(reply, jsc),
                                       [](PendingReply* p) { App::post_to_main([p] { delete p; }); });
}

// Makes a callback that answers the command under `member`. The "ok" and "err" settlers share one
// reply and the first to run wins: a reject after a resolve finds `done` set and does nothing.
// `member` is kept as a bare pointer, so it must be a string literal or live as long.
std::function<void(std::string)> make_settler(std::shared_ptr<PendingReply> pending, const char* member) {
  return [pending, member](std::string value_json) {
    App::post_to_main([pending, member, value_json = std::move(value_json)] {
      if (pending->done) return;
      pending->done = true;
      reply_json(pending->reply, pending->jsc, member, value_json);
    });
  };
}

// Takes one command call from a page. Returning TRUE tells WebKit that the reply is taken care of,
// now or later; refusals go through the same settlers as results.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  auto pending = make_pending(reply, jsc_value_get_context(value));
  auto resolve = make_settler(pending, "ok");
  auto reject = make_settler(pending, "err");
  // Turns plain text into a quoted JSON string. The `replace` handler substitutes invalid UTF-8,
  // where the default one would throw, for instance on a command name echoed in the message.
  auto reject_text = [&](const std::string& text) { reject(json(text).dump(-1, ' ', false, json::error_handler_t::replace)); };

  // Commands are taken only from our own page in the window's top document: a page
  // from anywhere else (a link in an answer, say) must not reach delete or move.
  if (!is_own_page(webkit_web_view_get_uri(entry->view))) {
    reject_text("commands are accepted only from the application's own page");
    return TRUE;
  }
  if (!jsc_value_is_object(value)) {
    reject_text("malformed command call");
    return TRUE;
  }
  // A `cmd` that is not a string leaves the name empty; it then goes to the application's handler
  // like any other name.
  JSCValue* cmd_v = jsc_value_object_get_property(value, "cmd");
  JSCValue* args_v = jsc_value_object_get_property(value, "args");
  std::string cmd;
  if (jsc_value_is_string(cmd_v)) {
    char* s = jsc_value_to_string(cmd_v);
    cmd = s;
    g_free(s);
  }
  // Missing arguments, or ones that have no JSON form, reach the command as an empty object.
  std::string args = "{}";
  if (args_v && !jsc_value_is_undefined(args_v)) {
    char* s = jsc_value_to_json(args_v, 0);
    if (s) {
      args = s;
      g_free(s);
    }
  }
  // Reading a property gives a new reference, which is released here once its text has been
  // copied.
  g_object_unref(cmd_v);
  if (args_v) g_object_unref(args_v);

  // The settlers are copied in, so reject_text can still answer after `inv` has been moved away.
  Invocation inv{cmd, args, entry->label, resolve, reject};
  // Tests for a prefix: "plugin:x" matches, "my-plugin:x" does not. Plugin commands need a
  // permission granted for this window's label before they run, and what was granted is passed on
  // to the plugin.
  if (cmd.rfind("plugin:", 0) == 0) {
    auto granted = check_permission(entry->app->context().permissions, cmd, entry->label, true);
    if (!granted) {
      reject_text(granted.error());
      return TRUE;
    }
    run_plugin_command(*entry->app, std::move(inv), *granted);
    return TRUE;
  }
  auto& cb = entry->app->callbacks();
  // A false return means the handler does not know the name. After a true one the handler owes the
  // answer, and dropping its settlers rejects the call.
  if (!cb.command_handler || !cb.command_handler(std::move(inv))) reject_text("command " + cmd + " not found");
  return TRUE;
}

// Decides where a navigation may go. FALSE leaves other decisions, such as those on responses, to
// WebKit's default; TRUE means the decision was made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // Only navigation within the same view is let through. A request for a new window is refused
  // even for our own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the webview; web and mail links the user follows open
  // in the user's own programs.
  if (webkit_navigation_action_is_user_gesture(action) && uri && opener_url_allowed(uri)) open_with_default_app(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Runs before the webview's own handler and lets the press through.
gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  // Only the latest press is kept, so the copy before it is freed first.
  if (entry->last_press) gdk_event_free(entry->last_press);
  entry->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

// TRUE keeps the window open, when the callback claims the close request. With no callback, or a
// false answer, GTK goes on to destroy the window.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  auto& cb = entry->app->callbacks();
  if (cb.close_requested && cb.close_requested(*entry->app, entry->label)) return TRUE;
  return FALSE;
}

// Whether a tray host that takes status-notifier items over the session bus is running.
bool status_notifier_host_present() {
  // Asks the bus whether the watcher's name has an owner. No session bus, a failed call or no
  // answer within 2000 ms all count as no host. The call blocks the GTK thread meanwhile.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool present = false;
  if (reply) {
    // The "b" format writes a gboolean, which is an int; a C++ bool is too small to be its target.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void popup_status_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer menu) {
  // The positioning function takes the icon as its user data, which is why `icon` follows it.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}
G_GNUC_END_IGNORE_DEPRECATIONS

GdkPixbuf* icon_pixbuf(const Icon& icon) {
  // Expects four bytes a pixel with no row padding: 32 by 32 needs 4096 bytes. Any other size, or
  // a zero width, gives null, and callers then go without a picture or use a named icon.
  if (icon.rgba.size() != static_cast<size_t>(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // The pixbuf keeps its own reference to the copied bytes, so the Icon need not outlive it. The
  // last argument is the length of a row: 128 bytes at width 32.
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                            static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

// Must be called on the thread that will later call run, since GTK is tied to the thread recorded
// here.
std::expected<std::unique_ptr<App>, std::string> App::build(ApplicationContext ctx, AppCallbacks callbacks) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // Until this is set no thread matches it, and post_to_main would queue even calls made on this
  // thread.
  g_gtk_thread = std::this_thread::get_id();
  std::unique_ptr<App> app(new App());
  app->ctx_ = std::move(ctx);
  app->impl_ = std::make_unique<Impl>();
  app->impl_->app = app.get();
  app->impl_->cb = std::move(callbacks);
  g_set_prgname(app->ctx_.identifier.c_str());
  g_set_application_name(app->ctx_.product_name.c_str());

  WebKitWebContext* web = webkit_web_context_get_default();
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
  // Both marks are set before run loads a page: the scheme counts as a secure origin, and
  // cross-origin requests to it are possible.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
  // The bare App pointer stays valid when the returned unique_ptr is moved, as the object itself
  // does not move.
  webkit_web_context_register_uri_scheme(web, kScheme, serve_scheme, app.get(), nullptr);
  return app;
}

// The windows are destroyed while their entries still exist, because signal handlers hold bare
// pointers to the entries; those go with `impl_` after this body.
App::~App() {
  if (!impl_) return;
  for (auto& w : impl_->windows)
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->status_icon) g_object_unref(impl_->status_icon);
  if (!impl_->icon_dir.empty()) {
    // The file goes first, as rmdir removes only an empty directory.
    std::string png = impl_->icon_dir + "/sorvi-tray.png";
    ::unlink(png.c_str());
    ::rmdir(impl_->icon_dir.c_str());
  }
}

const AppCallbacks& App::callbacks() const { return impl_->cb; }

// Makes the windows, then calls setup, then blocks in the loop. Setup can therefore already find
// windows by label.
int App::run() {
  GdkPixbuf* icon = icon_pixbuf(ctx_.default_window_icon);
  for (const auto& cfg : ctx_.windows) {
    if (!cfg.create) continue;
    auto entry = std::make_unique<WindowEntry>();
    entry->label = cfg.label;
    entry->app = this;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), cfg.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), cfg.width, cfg.height);
    gtk_window_set_resizable(GTK_WINDOW(win), cfg.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), cfg.decorations);
    if (cfg.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (icon) gtk_window_set_icon(GTK_WINDOW(win), icon);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Injected at document start, so the bridge exists before the page's own scripts run, and only
    // into the top frame. No address lists are given, so it enters any page loaded there;
    // on_message therefore checks the address itself.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "sorvi", nullptr);
    // The signal's detail must equal the handler name registered above and the one the bridge
    // script looks up.
    g_signal_connect(ucm, "script-message-with-reply-received::sorvi", G_CALLBACK(on_message), entry.get());

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager from here on.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), entry.get());
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), entry.get());

    // Set before the page is loaded, because on_message reads the view from the entry.
    entry->window = GTK_WINDOW(win);
    entry->view = WEBKIT_WEB_VIEW(view);
    webkit_web_view_load_uri(entry->view, origin_url(cfg.url).c_str());
    if (cfg.maximized) gtk_window_maximize(GTK_WINDOW(win));
    // For a window that starts hidden only the view is marked as shown. show_window later shows
    // just the window itself, and without this its content would stay hidden.
    if (cfg.visible) gtk_widget_show_all(win);
    else gtk_widget_show(view);
    impl_->windows.push_back(std::move(entry));
  }
  if (icon) g_object_unref(icon);

  if (impl_->cb.setup) {
    // An error here ends run with status 101 before the loop starts.
    auto r = impl_->cb.setup(*this);
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
      return 101;
    }
  }
  impl_->running = true;
  gtk_main();
  impl_->running = false;
  // The shell's clean-up before exit: the tray goes, the windows are hidden.
  if (impl_->indicator) app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (impl_->status_icon) gtk_status_icon_set_visible(impl_->status_icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (auto& w : impl_->windows) gtk_widget_hide(GTK_WIDGET(w->window));
  return impl_->exit_status;
}

// May be called from any thread. The posted closure holds a bare pointer, so the App must still
// exist when it runs.
void App::request_exit(int status) {
  Impl* impl = impl_.get();
  post_to_main([impl, status] {
    // Stored before the loop is told to stop, so run returns it. With no loop running, only the
    // status is stored.
    impl->exit_status = status;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void App::post_to_main(std::function<void()> fn) {
  // On the GTK thread at once; from any other thread always through the loop. (Handing it
  // to the main context to run where it may ran it on the calling thread whenever the loop
  // did not hold the context, before the loop started or after it ended.)
  if (std::this_thread::get_id() == g_gtk_thread.load()) {
    // Here `fn` has finished when the call returns, and it overtakes work already queued; from
    // another thread the call returns with `fn` merely queued. Callers must cope with both.
    fn();
    return;
  }
  // The source owns this copy: its destroy notifier deletes it once the single run is over.
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  // Idle sources default to priority 200, behind redrawing; this raises them to 0, level with
  // ordinary events.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // A null context means the default one, which gtk_main runs. Attaching takes a reference, so the
  // local one can go.
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Null for an unknown label, and also for a configured window whose `create` is off. The first
// match wins if labels repeat.
GtkWindow* App::window(const std::string& label) const {
  for (auto& w : impl_->windows)
    if (w->label == label) return w->window;
  return nullptr;
}

WebKitWebView* App::webview(const std::string& label) const {
  for (auto& w : impl_->windows)
    if (w->label == label) return w->view;
  return nullptr;
}

// The event still belongs to the entry and is freed at the next press, so callers must not keep
// the pointer. Null before any press.
const GdkEvent* App::last_button_press(const std::string& label) const {
  for (auto& w : impl_->windows)
    if (w->label == label) return w->last_press;
  return nullptr;
}

bool App::show_window(const std::string& label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_widget_show(GTK_WIDGET(w));
  return true;
}

bool App::hide_window(const std::string& label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  gtk_widget_hide(GTK_WIDGET(w));
  return true;
}

bool App::focus_window(const std::string& label) {
  GtkWindow* w = window(label);
  if (!w) return false;
  // Also shows the window if it is hidden.
  gtk_window_present(w);
  return true;
}

// Builds a menu from (id, text) pairs and hangs it on one of two kinds of tray icon, chosen by
// whether a notifier host is running. A pair {"quit", "Leave"} shows "Leave" and reports "quit" to
// the callback.
std::expected<void, std::string> App::create_tray(const std::vector<std::pair<std::string, std::string>>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [id, text] : items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    // The item owns a copy of its id, since `items` may be gone by the time it is clicked.
    g_object_set_data_full(G_OBJECT(item), "sorvi-id", g_strdup(id.c_str()), g_free);
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                       auto* self = static_cast<App*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "sorvi-id"));
                       if (self->impl_->cb.tray_menu_event) self->impl_->cb.tray_menu_event(*self, id ? id : "");
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // For a GtkMenu this shows the items but does not pop up the menu itself.
  gtk_widget_show_all(menu);

  impl_->tray_menu = GTK_MENU(menu);
  if (!status_notifier_host_present()) {
    // The indicator library's own stand-in for trays without such a host (an icon made,
    // hidden and shown again) makes GDK log a critical on every start; the classic tray
    // icon, made visible once, serves those trays without it. Both clicks open the menu.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkPixbuf* pb = icon_pixbuf(ctx_.default_window_icon);
    impl_->status_icon = pb ? gtk_status_icon_new_from_pixbuf(pb) : gtk_status_icon_new_from_icon_name("application-x-executable");
    if (pb) g_object_unref(pb);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!impl_->status_icon) return std::unexpected(std::string("the tray icon could not be created"));
    g_signal_connect(impl_->status_icon, "popup-menu", G_CALLBACK(popup_status_menu), menu);
    // This signal carries no button or time, so the left button and the current event's time stand
    // in for them.
    g_signal_connect(impl_->status_icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer m) {
                       popup_status_menu(icon, 1, gtk_get_current_event_time(), m);
                     }),
                     menu);
    return {};
  }

  // The indicator takes its picture from a file: the default window icon, saved once.
  char tmpl[] = "/tmp/sorvi-tray-XXXXXX";
  // mkdtemp writes the chosen name into `tmpl`, which must therefore be a writable array. If it
  // fails, `icon_dir` stays empty and a named icon is used below.
  if (const char* dir = ::mkdtemp(tmpl)) {
    impl_->icon_dir = dir;
    if (GdkPixbuf* pb = icon_pixbuf(ctx_.default_window_icon)) {
      std::string png = impl_->icon_dir + "/sorvi-tray.png";
      gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
    }
  }
  // An absolute file name serves as the icon name.
  std::string icon_name = impl_->icon_dir.empty() ? "application-x-executable" : impl_->icon_dir + "/sorvi-tray.png";
  impl_->indicator = app_indicator_new(ctx_.identifier.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return std::unexpected(std::string("the tray icon could not be created"));
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  // A new indicator starts passive, and so hidden, until it is made active.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Null until create_tray has been called; set for both kinds of tray icon.
GtkMenu* App::tray_menu() const { return impl_->tray_menu; }

}  // namespace shell
