#include "platform/os/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/os/fs.h"
#include "platform/os/known_folders.h"
#include "platform/rt/os_error.h"
#include "platform/rt/env.h"

namespace os {
namespace {

std::string config_home() {
  auto v = rt::env_var("XDG_CONFIG_HOME");
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  auto home = home_dir();
  return home ? *home + "/.config" : "";
}

}  // namespace

std::string autostart_path(const std::string& id) {
  std::string dir = config_home();
  return dir.empty() ? "" : dir + "/autostart/" + id + ".desktop";
}

std::string desktop_exec_quote(const std::string& arg) {
  bool plain = !arg.empty();
  for (char c : arg)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' ||
          c == ',' || c == ':' || c == '=' || c == '@'))
      plain = false;
  if (plain) return arg;
  // Inside double quotes, `"`, "`", "$" and "\" are escaped with a backslash; the key file
  // format then doubles every backslash, and "%" is doubled for the field codes.
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += "\\\\";
    if (c == '%') q += '%';
    q += c;
  }
  return q + "\"";
}

std::expected<void, std::string> autostart_enable(const AutostartEntry& e) {
  std::string path = autostart_path(e.id);
  if (path.empty()) return std::unexpected(std::string("Could not determine config directory"));
  if (auto r = create_dir_all(path.substr(0, path.rfind('/'))); !r) return std::unexpected(rt::os_error_text(r.error()));
  std::string exec = desktop_exec_quote(e.exec);
  for (const auto& a : e.args) exec += " " + desktop_exec_quote(a);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << e.name << "\nExec=" << exec
        << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    if (!out) return std::unexpected(rt::os_error_text(errno ? errno : EIO));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(rt::last_os_error_text());
  return {};
}

std::expected<void, std::string> autostart_disable(const std::string& id) {
  std::string path = autostart_path(id);
  if (path.empty()) return std::unexpected(std::string("Could not determine config directory"));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(rt::last_os_error_text());
  return {};
}

bool autostart_is_enabled(const std::string& id) {
  std::string path = autostart_path(id);
  return !path.empty() && exists(path);
}

}  // namespace os
