#include "platform/os/known_folders.h"

#include <sys/stat.h>

#include <fstream>
#include <string_view>

#include "platform/rt/env.h"

namespace os {
namespace {

std::string strip_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool is_dir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string config_home(const std::string& home) {
  auto v = rt::env_var("XDG_CONFIG_HOME");
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  return home + "/.config";
}

// One line of user-dirs.dirs: KEY="value", value either "$HOME/rest" or "/absolute".
// Backslash escapes a following character, as the file's writer produces them.
std::optional<std::string> read_user_dirs_entry(const std::string& home, std::string_view key) {
  std::ifstream in(config_home(home) + "/user-dirs.dirs");
  if (!in) return std::nullopt;
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    std::string_view l(line);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key)) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() != '=') continue;
    l.remove_prefix(1);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.empty() || l.front() != '"') continue;
    l.remove_prefix(1);
    std::string value;
    if (l.starts_with("$HOME")) {
      l.remove_prefix(5);
      if (!l.empty() && l.front() != '/' && l.front() != '"') continue;
      value = home;
    } else if (l.empty() || l.front() != '/') {
      continue;
    }
    bool closed = false;
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) {
        value += l[++i];
      } else if (l[i] == '"') {
        closed = true;
        break;
      } else {
        value += l[i];
      }
    }
    if (closed) found = value;  // the last valid line wins
  }
  return found;
}

}  // namespace

std::optional<std::string> home_dir() {
  auto h = rt::env_var("HOME");
  if (!h || h->empty()) return std::nullopt;
  return *h;
}

std::optional<std::string> user_dir(UserDir which) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  std::string_view key, fallback;
  switch (which) {
    case UserDir::Desktop: key = "XDG_DESKTOP_DIR"; fallback = "Desktop"; break;
    case UserDir::Documents: key = "XDG_DOCUMENTS_DIR"; fallback = "Documents"; break;
    case UserDir::Downloads: key = "XDG_DOWNLOAD_DIR"; fallback = "Downloads"; break;
  }
  const std::string h = strip_trailing_slashes(*home);
  std::optional<std::string> dir = read_user_dirs_entry(h, key);
  if (!dir) {
    std::string conventional = h + "/" + std::string(fallback);
    if (is_dir(conventional)) dir = conventional;
  }
  if (!dir || strip_trailing_slashes(*dir) == h) return std::nullopt;
  return strip_trailing_slashes(*dir);
}

std::optional<std::string> data_home_dir() {
  auto v = rt::env_var("XDG_DATA_HOME");
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return strip_trailing_slashes(*home) + "/.local/share";
}

}  // namespace os
