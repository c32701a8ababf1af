#pragma once
// The desktop's icon for a file or folder, from the GTK icon theme by content type.
// Each IconRenderer owns its own theme instance, so a worker thread can render without
// touching the GTK objects of the main thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace os {

struct IconImage {
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel, no padding
  uint32_t width = 0, height = 0;
};

class IconRenderer {
 public:
  // Uses the named theme ("Adwaita" is installed with the program), falling back to the
  // theme's own fallbacks ("hicolor").
  explicit IconRenderer(const std::string& theme = "Adwaita");
  ~IconRenderer();
  IconRenderer(const IconRenderer&) = delete;
  IconRenderer& operator=(const IconRenderer&) = delete;

  // The icon of `path` scaled to `size` x `size`, or an error text. Use from one thread.
  std::expected<IconImage, std::string> render(const std::string& path, int size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace os
