#include "platform/shell/plugins.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace shell {

using json = nlohmann::json;

namespace {

std::string json_text(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

bool scope_allows(const Scope& scope, const char* key, const std::string& value) {
  for (const auto& d : scope.deny)
    if (d.contains(key) && d[key].is_string() && scope_glob_matches(d[key].get<std::string>(), value)) return false;
  for (const auto& a : scope.allow)
    if (a.contains(key) && a[key].is_string() && scope_glob_matches(a[key].get<std::string>(), value)) return true;
  return false;
}

std::string arg_string(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

void message_dialog(App& app, Invocation inv, const json& args) {
  std::string kind = arg_string(args, "kind");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWindow* parent = app.window(inv.window_label);
  GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_OK, "%s",
                                          arg_string(args, "message").c_str());
  std::string title = arg_string(args, "title");
  gtk_window_set_title(GTK_WINDOW(dlg), title.empty() ? app.context().product_name.c_str() : title.c_str());
  auto* resolve = new std::function<void(std::string)>(inv.resolve);
  g_signal_connect_data(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
                          (*static_cast<std::function<void(std::string)>*>(data))("\"Ok\"");
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        resolve, [](gpointer data, GClosure*) { delete static_cast<std::function<void(std::string)>*>(data); },
                        GConnectFlags(0));
  gtk_widget_show(dlg);
}

// A native popup menu at the pointer. Items: {"id", "text", "enabled"?} or
// {"separator": true}; the promise resolves with the chosen id, or null when dismissed.
void popup_menu(App& app, Invocation inv, const json& args) {
  GtkWidget* menu = gtk_menu_new();
  struct State {
    std::function<void(std::string)> resolve;
    bool settled = false;
  };
  auto* st = new State{inv.resolve};
  if (args.is_object() && args.contains("items") && args["items"].is_array()) {
    for (const auto& it : args["items"]) {
      if (!it.is_object()) continue;
      if (it.value("separator", false)) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      std::string id = it.contains("id") && it["id"].is_string() ? it["id"].get<std::string>() : "";
      std::string text = it.contains("text") && it["text"].is_string() ? it["text"].get<std::string>() : id;
      GtkWidget* mi = gtk_menu_item_new_with_label(text.c_str());
      gtk_widget_set_sensitive(mi, it.value("enabled", true));
      g_object_set_data_full(G_OBJECT(mi), "sorvi-id", g_strdup(id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* m, gpointer data) {
                         auto* s = static_cast<State*>(data);
                         if (s->settled) return;
                         s->settled = true;
                         s->resolve(json_text(static_cast<const char*>(g_object_get_data(G_OBJECT(m), "sorvi-id"))));
                       }),
                       st);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    }
  }
  // "deactivate" comes before an item's "activate": settle a dismissal a moment later.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer data) {
                     g_idle_add(
                         [](gpointer d) -> gboolean {
                           auto* s = static_cast<State*>(d);
                           if (!s->settled) s->resolve("null");
                           delete s;
                           return G_SOURCE_REMOVE;
                         },
                         data);
                     g_object_ref_sink(m);
                     g_idle_add([](gpointer w) -> gboolean { gtk_widget_destroy(GTK_WIDGET(w)); g_object_unref(w); return G_SOURCE_REMOVE; }, m);
                   }),
                   st);
  gtk_widget_show_all(menu);
  if (GtkWindow* w = app.window(inv.window_label)) gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w), nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
}

}  // namespace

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
  return pi == p.size();
}

bool opener_url_allowed(const std::string& url) {
  for (const char* p : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (scope_glob_matches(p, url)) return true;
  return false;
}

std::string open_with_default_app(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return {};
  std::string msg = err ? err->message : "cannot open";
  if (err) g_error_free(err);
  return msg.empty() ? "cannot open" : msg;
}

void run_plugin_command(App& app, Invocation inv, const GrantedCall& granted) {
  json args = json::parse(inv.args_json, nullptr, false);
  const std::string key = inv.command;
  auto resolve_text = [&](const std::string& s) { inv.resolve(json_text(s)); };
  auto reject_text = [&](const std::string& s) { inv.reject(json_text(s)); };

  if (key == "plugin:dialog|message") return message_dialog(app, std::move(inv), args);
  if (key == "plugin:menu|popup") return popup_menu(app, std::move(inv), args);

  if (key == "plugin:opener|open_path") {
    std::string path = arg_string(args, "path");
    Scope merged;
    if (granted.command_scope) merged = *granted.command_scope;
    if (path.empty() || !scope_allows(merged, "path", path)) return reject_text("Not allowed to open path " + path);
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return reject_text("Not allowed to open path " + path);
    std::string err = open_with_default_app(uri);
    g_free(uri);
    return err.empty() ? inv.resolve("null") : reject_text(err);
  }
  if (key == "plugin:opener|open_url" || key == "plugin:shell|open") {
    std::string url = arg_string(args, key == "plugin:shell|open" ? "path" : "url");
    if (!opener_url_allowed(url)) return reject_text("Not allowed to open url " + url);
    std::string err = open_with_default_app(url);
    return err.empty() ? inv.resolve("null") : reject_text(err);
  }
  if (key == "plugin:opener|reveal_item_in_dir") {
    std::string path = arg_string(args, "path");
    gchar* dir = g_path_get_dirname(path.c_str());
    gchar* uri = g_filename_to_uri(dir, nullptr, nullptr);
    std::string err = uri ? open_with_default_app(uri) : "invalid path";
    g_free(uri);
    g_free(dir);
    return err.empty() ? inv.resolve("null") : reject_text(err);
  }
  const auto& ctx = app.context();
  if (key == "plugin:app|version") return resolve_text(ctx.version);
  if (key == "plugin:app|name") return resolve_text(ctx.package.name);
  if (key == "plugin:app|identifier") return resolve_text(ctx.identifier);
  if (key == "plugin:app|wevra_version") return resolve_text(kShellVersion);
  if (key == "plugin:resources|close") return inv.resolve("null");
  if (key == "plugin:event|listen") return inv.resolve("0");
  if (key == "plugin:event|unlisten" || key == "plugin:event|emit" || key == "plugin:event|emit_to")
    return inv.resolve("null");

  GtkWindow* w = app.window(inv.window_label);
  if (w && key == "plugin:window|is_maximized") return inv.resolve(gtk_window_is_maximized(w) ? "true" : "false");
  if (w && key == "plugin:window|is_visible") return inv.resolve(gtk_widget_get_visible(GTK_WIDGET(w)) ? "true" : "false");
  if (w && key == "plugin:window|is_focused") return inv.resolve(gtk_window_is_active(w) ? "true" : "false");
  if (w && key == "plugin:window|title") return resolve_text(gtk_window_get_title(w) ? gtk_window_get_title(w) : "");
  if (w && key == "plugin:window|scale_factor")
    return inv.resolve(std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  if (w && key == "plugin:window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return inv.resolve(json{{"width", width * scale}, {"height", height * scale}}.dump());
  }
  if (w && key == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return inv.resolve("null");
  }
  reject_text(key + " is not supported by this shell");
}

}  // namespace shell
