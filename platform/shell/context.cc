#include "platform/shell/context.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace shell {
namespace {

bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<SemVer> parse_semver(const std::string& text) {
  SemVer v;
  std::string core = text;
  if (auto plus = core.find('+'); plus != std::string::npos) {
    v.build = core.substr(plus + 1);
    core.resize(plus);
  }
  if (auto dash = core.find('-'); dash != std::string::npos) {
    v.pre = core.substr(dash + 1);
    core.resize(dash);
  }
  size_t d1 = core.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string::npos) return std::nullopt;
  std::string_view c(core);
  if (!parse_u64(c.substr(0, d1), v.major) || !parse_u64(c.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_u64(c.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

Icon default_window_icon() {
  // The logo: a rounded teal square with a light magnifier ring, drawn once.
  Icon icon;
  icon.width = icon.height = 32;
  icon.rgba.resize(32 * 32 * 4);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      uint8_t* p = &icon.rgba[(y * 32 + x) * 4];
      double cx = x + 0.5, cy = y + 0.5;
      double dx = std::max({3.5 - cx, cx - 28.5, 0.0}), dy = std::max({3.5 - cy, cy - 28.5, 0.0});
      bool inside = dx * dx + dy * dy <= 3.5 * 3.5;
      double r = std::hypot(cx - 14, cy - 14);
      bool ring = r >= 5.5 && r <= 8.0;
      bool handle = std::abs((cx - 14) - (cy - 14)) < 1.6 && cx > 19 && cx < 25.5;
      if (!inside) {
        p[0] = p[1] = p[2] = p[3] = 0;
      } else if (ring || handle) {
        p[0] = 240, p[1] = 248, p[2] = 246, p[3] = 255;
      } else {
        p[0] = 22, p[1] = 128, p[2] = 122, p[3] = 255;
      }
    }
  }
  return icon;
}

ApplicationContext build_application_context(EmbeddedAssetProvider assets) {
  ApplicationContext c;
  c.product_name = "Sorvi Explorer";
  c.version = "1.1.0";
  c.identifier = "com.sorvi.explorer";
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Sorvi Explorer";
  w.width = 1200;
  w.height = 800;
  w.drag_drop_enabled = false;
  c.windows.push_back(w);
  c.package.name = c.product_name;
  c.package.version = parse_semver(c.version).value_or(SemVer{});
  c.package.authors = "Sorvi";
  c.package.description = "The AI Powered Sorvi File Exlorer";
  c.package.crate_name = "sorvi";
  c.default_window_icon = default_window_icon();
  c.assets = std::move(assets);
  c.permissions = build_permission_table();
  return c;
}

}  // namespace shell
