#pragma once
// The read-only record the shell runs from: identity, the window list, security
// settings, package information, the default icon, the assets and the permission table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/assets.h"
#include "platform/shell/permissions.h"

namespace shell {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool drag_drop_enabled = true;
  bool center = false;
  bool resizable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

// "1.2.3", optional "-pre" and "+build" parts.
std::optional<SemVer> parse_semver(const std::string& text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Icon {
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel
  uint32_t width = 0, height = 0;
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::optional<std::string> content_security_policy;  // none: pages served as stored
  PackageInfo package;
  Icon default_window_icon;
  EmbeddedAssetProvider assets;
  PermissionTable permissions;
};

// The program's own record, built from constants around `assets`.
ApplicationContext build_application_context(EmbeddedAssetProvider assets);

// The 32 x 32 RGBA logo used for the window and the tray.
Icon default_window_icon();

// The shell's own version, which the page shows in its status bar.
inline constexpr const char* kShellVersion = "1.0.0";

}  // namespace shell
