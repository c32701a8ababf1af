#include "platform/shell/permissions.h"

#include <initializer_list>

namespace shell {
namespace {

void grant(PermissionTable& t, std::string_view plugin, std::initializer_list<std::string_view> commands,
           std::optional<int> scope = std::nullopt) {
  for (auto c : commands) {
    Grant g;
    g.windows = {"main"};
    g.scope = scope;
    t.allowed["plugin:" + std::string(plugin) + "|" + std::string(c)].push_back(std::move(g));
  }
}

}  // namespace

PermissionTable build_permission_table() {
  PermissionTable t;
  // core:default = the default sets of app, event, image, menu, path, resources, tray,
  // webview and window.
  grant(t, "app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
                   "wevra_version"});
  grant(t, "event", {"emit", "emit_to", "listen", "unlisten"});
  grant(t, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant(t, "menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                    "set_checked", "set_enabled", "set_icon", "set_text", "text"});
  grant(t, "path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                    "resolve_directory"});
  grant(t, "resources", {"close"});
  grant(t, "tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                    "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                    "set_visible"});
  grant(t, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  grant(t, "window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                      "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                      "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                      "scale_factor", "theme", "title"});
  grant(t, "dialog", {"message", "open", "save"});
  grant(t, "http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"});
  grant(t, "http", {"fetch"});  // allow-fetch, granted a second time
  grant(t, "opener", {"open_url", "reveal_item_in_dir"});
  grant(t, "opener", {"open_path"}, 1);
  grant(t, "shell", {"open"});
  grant(t, "shell", {"execute"}, 2);

  t.command_scopes[1].allow = {nlohmann::json{{"path", "**/**"}}};
  t.command_scopes[2].allow = {nlohmann::json{{"name", "binaries/app"}, {"sidecar", true}}};
  t.global_scopes["opener"].allow = {nlohmann::json{{"url", "mailto:*"}}, nlohmann::json{{"url", "tel:*"}},
                                     nlohmann::json{{"url", "http://*"}}, nlohmann::json{{"url", "https://*"}}};
  return t;
}

bool label_matches(std::string_view p, std::string_view s) {
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::expected<GrantedCall, std::string> check_permission(const PermissionTable& t, std::string_view key,
                                                         std::string_view window_label, bool local_page) {
  auto refused = [&] { return std::unexpected("Command " + std::string(key) + " not allowed by ACL"); };
  auto applies = [&](const Grant& g) {
    if ((g.context == ExecutionContext::Local) != local_page) return false;
    for (const auto& w : g.windows)
      if (label_matches(w, window_label)) return true;
    return false;
  };
  if (auto d = t.denied.find(std::string(key)); d != t.denied.end())
    for (const auto& g : d->second)
      if (applies(g)) return refused();
  auto a = t.allowed.find(std::string(key));
  if (a == t.allowed.end()) return refused();
  for (const auto& g : a->second) {
    if (!applies(g)) continue;
    GrantedCall call;
    if (g.scope) {
      if (auto s = t.command_scopes.find(*g.scope); s != t.command_scopes.end()) call.command_scope = s->second;
    }
    std::string_view rest = key.substr(7);  // after "plugin:"
    std::string plugin(rest.substr(0, rest.find('|')));
    if (auto s = t.global_scopes.find(plugin); s != t.global_scopes.end()) call.global_scope = s->second;
    return call;
  }
  return refused();
}

}  // namespace shell
