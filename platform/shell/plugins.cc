/*
 * Runs plugin commands that have passed the permission gate and settles the page's promise with
 * JSON text. run_plugin_command parses the arguments once into PluginArgs and then compares the
 * command's name branch by branch. The message box and the menu take over the Invocation and can
 * settle it after the function has returned, from GTK callbacks; the other commands answer before
 * returning. Opening a path is first checked against the granted scope and opening a link against
 * a fixed list of schemes, and both end in open_with_default_app. A command that no branch takes
 * is rejected, so its promise does not stay pending.
 */
#include "platform/shell/plugins.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/os/autostart.h"
#include "platform/utf8/path_escape.h"
#include "platform/utf8/utf8.h"

namespace shell {

using json = nlohmann::json;

namespace {

// The replace handler matters because dump() by default throws on bytes that are not UTF-8, which
// a path quoted in an error text can carry. Such bytes come out as U+FFFD instead.
std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// Deny entries are tried first, so one match there outweighs the allow entries, and a value that
// matches neither list is refused. An empty scope therefore allows nothing. Entries without a
// string under `key` are passed over.
bool scope_allows(const Scope& scope, const char* key, const std::string& value) {
  for (const auto& d : scope.deny)
    if (d.contains(key) && d[key].is_string() && scope_glob_matches(d[key].get<std::string>(), value)) return false;
  for (const auto& a : scope.allow)
    if (a.contains(key) && a[key].is_string() && scope_glob_matches(a[key].get<std::string>(), value)) return true;
  return false;
}

// The arguments of a call. A path the page took from a listing carries the bytes of a name
// that is not UTF-8 as escapes (see path_escape.h): `path` gives those bytes back, as the
// file commands do, and every other text reads them as U+FFFD.
class PluginArgs {
 public:
  // Parses without exceptions: malformed JSON leaves a discarded value, in which member() finds
  // nothing, so the getters return empty strings. The work is done in the body because value_ is
  // declared before escaped_: in an initialiser list the flag would be set first and then
  // overwritten by its own default of false.
  explicit PluginArgs(const std::string& json_text) {
    value_ = json::parse(utf8::escape_lone_surrogates(json_text, escaped_), nullptr, false);
    if (value_.is_discarded()) escaped_ = false;
  }
  const json& value() const { return value_; }
  std::string text(const char* key) const { return text_of(member(key)); }
  // Public beside text() because menu items are nested objects, whose strings member() cannot
  // reach by key.
  std::string text_of(const json& v) const {
    if (!v.is_string()) return {};
    return escaped_ ? utf8::lossy(utf8::unescape_path_bytes(v.get<std::string>())) : v.get<std::string>();
  }
  // The result can hold bytes that are not UTF-8. It suits file calls as it is, but has to pass
  // through json_text before it goes into a reply.
  std::string path(const char* key) const {
    const json& v = member(key);
    if (!v.is_string()) return {};
    return escaped_ ? utf8::unescape_path_bytes(v.get<std::string>()) : v.get<std::string>();
  }

 private:
  // Gives a static null for an absent key, so the reference stays valid and callers need only test
  // the type. The contains() check must come first, since operator[] on a const json requires the
  // key to exist.
  const json& member(const char* key) const {
    static const json none;
    return value_.is_object() && value_.contains(key) ? value_[key] : none;
  }
  json value_;
  bool escaped_ = false;
};

// Returns as soon as the box is shown; the promise resolves later, from the response handler. A
// missing or unknown kind gives an information box.
void message_dialog(App& app, Invocation inv, const PluginArgs& args) {
  std::string kind = args.text("kind");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWindow* parent = app.window(inv.window_label);
  // The page's text is an argument of "%s" and not the format itself, so a percent sign in it is
  // printed as it stands.
  GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                          args.text("message").c_str());
  std::string title = args.text("title");
  gtk_window_set_title(GTK_WINDOW(dlg), title.empty() ? app.context().product_name.c_str() : title.c_str());
  // The handler runs after this function's locals are gone, so it gets its own copy of the
  // resolver on the heap. The destroy notifier given below frees that copy when the handler is
  // disconnected, which happens when the dialog is destroyed.
  auto* resolve = new std::function<void(std::string)>(inv.resolve);
  // The response code is ignored: closing the box from its title bar is also reported as a
  // response and resolves with "Ok" too.
  g_signal_connect_data(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                          (*static_cast<std::function<void(std::string)>*>(data))("\"Ok\"");
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        resolve, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::string)>*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dlg);
}

// Settles the promise of a menu once: with the chosen id, or null when it was dismissed.
struct MenuState {
  std::function<void(std::string)> resolve;
  bool settled = false;
  // Both an item's handler and the queued dismissal call this. After a choice the dismissal still
  // arrives with "null", and the flag keeps it from settling the promise a second time.
  void settle(const std::string& value_json) {
    if (settled) return;
    settled = true;
    resolve(value_json);
  }
};

// Where the menu opens: at the pointer in the page's own window, below and right of it.
// A menu asked for from the keyboard while the pointer is outside the window opens at the
// nearest point of the window, towards its inside. Empty when that window is hidden or
// the seat has no pointer.
struct MenuAnchor {
  // Borrowed from the webview, with no reference taken, so the anchor is meant for immediate use.
  GdkWindow* window = nullptr;
  // One pixel in the coordinates of `window`, not of the screen.
  GdkRectangle rect{0, 0, 1, 1};
  GdkGravity rect_anchor = GDK_GRAVITY_SOUTH_EAST;
  GdkGravity menu_anchor = GDK_GRAVITY_NORTH_WEST;
};

GdkGravity corner(bool south, bool east) {
  return south ? (east ? GDK_GRAVITY_SOUTH_EAST : GDK_GRAVITY_SOUTH_WEST)
               : (east ? GDK_GRAVITY_NORTH_EAST : GDK_GRAVITY_NORTH_WEST);
}

std::optional<MenuAnchor> menu_anchor(App& app, const std::string& label) {
  GtkWindow* top = app.window(label);
  WebKitWebView* view = app.webview(label);
  if (!top || !view || !gtk_widget_is_visible(GTK_WIDGET(top))) return std::nullopt;
  // Null until the widget has been realised, hence the check before it is used.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  if (!window || !gdk_window_is_viewable(window)) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
  // Kept at 1 or more so that the upper bounds below do not fall under 0; std::clamp is undefined
  // when its bounds are reversed.
  const int width = std::max(gdk_window_get_width(window), 1), height = std::max(gdk_window_get_height(window), 1);
  // In an 800 by 600 window with the pointer at (900, 100), leftwards is true and the rectangle is
  // clamped to (799, 100). The menu's north-east corner then meets the rectangle's south-west
  // corner, so the menu opens down and to the left. A pointer left of the window is clamped to 0
  // and keeps the usual direction.
  const bool leftwards = x >= width, upwards = y >= height;
  MenuAnchor a;
  a.window = window;
  a.rect = GdkRectangle{std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1), 1, 1};
  a.rect_anchor = corner(!upwards, !leftwards);
  a.menu_anchor = corner(upwards, leftwards);
  return a;
}

// "deactivate" comes before an item's "activate": a dismissal settles a moment later, and
// the menu goes with it.
void dismiss_menu(GtkWidget* menu, MenuState* st) {
  // The two idle callbacks have equal priority and so run in the order they are added: the state
  // is settled and freed first, then the menu is destroyed. This takes ownership of `st`, so it
  // must be called once per menu.
  g_idle_add(
      [](gpointer d) -> gboolean {
        auto* s = static_cast<MenuState*>(d);
        s->settle("null");
        delete s;
        return G_SOURCE_REMOVE;
      },
      st);
  // Holds a reference until the second callback runs, so the pointer stays valid even if the menu
  // is destroyed in between, for instance along with its window.
  g_object_ref_sink(menu);
  g_idle_add([](gpointer w) -> gboolean { gtk_widget_destroy(GTK_WIDGET(w)); g_object_unref(w); return G_SOURCE_REMOVE; }, menu);
}

// A native popup menu at the pointer. Items: {"id", "text", "enabled"?} or
// {"separator": true}; the promise resolves with the chosen id, or null when dismissed.
//
// The page asks for the menu in a message, outside any GDK event, so GTK has neither a
// trigger event nor a window to place it against: it opens against the webview's own
// window at the pointer, with the last button press on the webview as its trigger (the
// right-click that made the page ask) when there is one.
void popup_menu(App& app, Invocation inv, const PluginArgs& call) {
  // Found before the menu and its state are allocated, so this early return has nothing to free.
  // With no place to open, the call counts as dismissed.
  auto anchor = menu_anchor(app, inv.window_label);
  if (!anchor) return inv.resolve("null");

  GtkWidget* menu = gtk_menu_new();
  auto* st = new MenuState{inv.resolve};
  const json& args = call.value();
  if (args.is_object() && args.contains("items") && args["items"].is_array()) {
    for (const auto& it : args["items"]) {
      if (!it.is_object()) continue;
      if (it.value("separator", false)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      // Fetched as JSON and not as a string, so an id of another type becomes an empty string
      // through text_of instead of raising a type error. The id also serves as the label when the
      // item has no text.
      std::string id = call.text_of(it.value("id", json()));
      std::string text = it.contains("text") && it["text"].is_string() ? call.text_of(it["text"]) : id;
      GtkWidget* mi = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(mi, it.value("enabled", true));
      // The item owns its copy of the id, because the local string ends with this pass of the loop
      // while the handler reads it much later.
      g_object_set_data_full(G_OBJECT(mi), "sorvi-id", g_strdup(id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                         static_cast<MenuState*>(data)->settle(
                             json_text(static_cast<const char*>(g_object_get_data(G_OBJECT(m), "sorvi-id"))));
                       }),
                       st);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
  }
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer data) {
                     dismiss_menu(GTK_WIDGET(m), static_cast<MenuState*>(data));
                   }),
                   st);
  gtk_widget_show_all(menu);
  if (GtkWindow* w = app.window(inv.window_label)) gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w), nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(menu), anchor->window, &anchor->rect, anchor->rect_anchor, anchor->menu_anchor,
                         app.last_button_press(inv.window_label));
  // GTK gives up on a menu whose pointer grab fails (another program holds one) and never
  // deactivates it: that counts as dismissed.
  if (!gtk_widget_get_visible(menu)) {
    // Disconnected first, so that a later "deactivate" cannot reach dismiss_menu again and free
    // the state twice.
    g_signal_handlers_disconnect_by_data(menu, st);
    dismiss_menu(menu, st);
  }
}

}  // namespace

// Matches without recursion by remembering only the latest run of asterisks: `star` is the pattern
// position after it, `mark` the text position up to which it has swallowed. On a mismatch the run
// swallows one more byte and matching resumes from there. For "a*c" and "abcc" it swallows "b",
// matches the first "c", finds text left over, swallows that "c" too and matches the last one. A
// slash has no special meaning, so an asterisk crosses folder boundaries.
bool scope_glob_matches(const std::string& p, const std::string& s) {
  size_t pi = 0, si = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      star = pi;
      mark = si;
    } else if (star != std::string::npos) {
      pi = star;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The text is used up here, so what remains of the pattern may only be asterisks, which match
  // nothing at all.
  return pi == p.size();
}

bool opener_url_allowed(const std::string& url) {
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (scope_glob_matches(p, url)) return true;
  return false;
}

// An empty result means success, so a failure must never return an empty text; "cannot open" fills
// in when GLib gives no message.
std::string open_with_default_app(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  std::string msg = err ? err->message : "cannot open";
  if (err) g_error_free(err);
  return msg.empty() ? "cannot open" : msg;
}

std::optional<std::expected<std::string, std::string>> run_autostart_command(const std::string& key,
                                                                            const AutostartPlugin& plugin,
                                                                            const ApplicationContext& ctx) {
  using Reply = std::expected<std::string, std::string>;
  // The replies are JSON literals that the caller passes to resolve unquoted, unlike error texts,
  // which it still has to encode.
  if (key == "plugin:autostart|is_enabled") return Reply(os::autostart_is_enabled(ctx.identifier) ? "true" : "false");
  if (key == "plugin:autostart|disable") {
    if (auto r = os::autostart_disable(ctx.identifier); !r) return Reply(std::unexpect, r.error());
    return Reply("null");
  }
  if (key != "plugin:autostart|enable") return std::nullopt;
  char exe[4096];
  // readlink adds no terminating NUL, so the path is built below from the returned length and not
  // read as a C string.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Reply(std::unexpect, "Failed to determine the current executable");
  os::AutostartEntry entry{ctx.identifier, plugin.app_name.value_or(ctx.product_name),
                           std::string(exe, static_cast<size_t>(n)), plugin.args};
  if (auto r = os::autostart_enable(entry); !r) return Reply(std::unexpect, r.error());
  return Reply("null");
}

void run_plugin_command(App& app, Invocation inv, const GrantedCall& granted) {
  const PluginArgs args(inv.args_json);
  const std::string key = inv.command;
  // Both helpers refer to `inv`, so they must not be used once it has been moved. The two branches
  // that move it return at once, and they can still use `args` because it holds its own parsed
  // copy.
  auto resolve_text = [&](const std::string& s) { inv.resolve(json_text(s)); };
  auto reject_text = [&](const std::string& s) { inv.reject(json_text(s)); };

  if (key == "plugin:dialog|message") return message_dialog(app, std::move(inv), args);
  if (key == "plugin:menu|popup") return popup_menu(app, std::move(inv), args);

  if (key == "plugin:opener|open_path") {
    std::string path = args.path("path");
    Scope merged;
    // Without a command scope `merged` stays empty and scope_allows refuses whatever path was
    // given.
    if (granted.command_scope) merged = *granted.command_scope;
    // A NUL would cut the path short and open another file.
    if (path.empty() || path.find('\0') != std::string::npos || !scope_allows(merged, "path", path)) return reject_text("Not allowed to open path " + path);
    // Fails for a path that is not absolute, even one that the scope's patterns accept.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return reject_text("Not allowed to open path " + path);
    std::string err = open_with_default_app(uri);
    g_free(uri);
    return err.empty() ? inv.resolve("null") : reject_text(err);
  }
  if (key == "plugin:opener|open_url" || key == "plugin:shell|open") {
    // The two commands share one check but carry the link under different argument names.
    std::string url = args.text(key == "plugin:shell|open" ? "path" : "url");
    if (!opener_url_allowed(url)) return reject_text("Not allowed to open url " + url);
    std::string err = open_with_default_app(url);
    return err.empty() ? inv.resolve("null") : reject_text(err);
  }
  if (key == "plugin:opener|reveal_item_in_dir") {
    std::string path = args.path("path");
    if (path.empty() || path.find('\0') != std::string::npos) return reject_text("invalid path");
    // Opens the folder that holds the item: "/home/u/a.txt" leads to "/home/u". A bare "a.txt" has
    // the folder ".", which is not absolute, so the conversion yields null and the reply is
    // "invalid path".
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
    std::string err = uri ? open_with_default_app(uri) : "invalid path";
    g_free(uri);
    g_free(dir);
    return err.empty() ? inv.resolve("null") : reject_text(err);
  }
  const auto& ctx = app.context();
  // Consulted only when the application has registered the plugin. An empty reply means that the
  // key is not one of its commands, and the search goes on below.
  if (const auto& autostart = app.callbacks().autostart) {
    if (auto reply = run_autostart_command(key, *autostart, ctx))
      return *reply ? inv.resolve(**reply) : reject_text(reply->error());
  }
  if (key == "plugin:app|version") return resolve_text(ctx.version);
  if (key == "plugin:app|name") return resolve_text(ctx.package.name);
  if (key == "plugin:app|identifier") return resolve_text(ctx.identifier);
  if (key == "plugin:app|wevra_version") return resolve_text(kShellVersion);
  if (key == "plugin:resources|close") return inv.resolve("null");
  if (key == "plugin:event|listen") return inv.resolve("0");
  if (key == "plugin:event|unlisten" || key == "plugin:event|emit" || key == "plugin:event|emit_to")
    return inv.resolve("null");

  // Null when the label has no window. The window commands test it before calling GTK, so such a
  // call falls through to the rejection at the end.
  GtkWindow* w = app.window(inv.window_label);
  if (w && key == "plugin:window|is_maximized") return inv.resolve(gtk_window_is_maximized(w) ? "true" : "false");
  if (w && key == "plugin:window|is_visible") return inv.resolve(gtk_widget_get_visible(GTK_WIDGET(w)) ? "true" : "false");
  if (w && key == "plugin:window|is_focused") return inv.resolve(gtk_window_is_active(w) ? "true" : "false");
  // GTK returns null for a window that was never given a title; the page then gets an empty
  // string.
  if (w && key == "plugin:window|title") return resolve_text(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (w && key == "plugin:window|scale_factor")
    return inv.resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  if (w && key == "plugin:window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // GTK counts in logical pixels and the page is given device pixels: 1200 by 800 at a scale
    // factor of 2 is reported as 2400 by 1600.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return inv.resolve(json{{"width", width * scale}, {"height", height * scale}}.dump());
  }
  if (w && key == "plugin:window|internal_toggle_maximize") {
    // Only a request to the window manager, so a query straight after this reply may still see the
    // old state.
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return inv.resolve("null");
  }
  reject_text(key + " is not supported by this shell");
}

}  // namespace shell
