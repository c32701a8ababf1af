#pragma once
// File icons for the interface: a 256 px PNG of the desktop's icon for a path, as Base64.
// Rendering happens on one worker thread; results are cached for the run, by path and by
// picture, so files that share an icon share one stored text.

#include <cstddef>
#include <string>
#include <vector>

namespace sorvi {

// The Base64 PNG, or "" when there is no icon. Never fails; may block on the icon worker.
std::string lookup_icon(const std::string& path);

// The JSON object of a get_icons reply: one member per distinct path.
std::string get_icons_json(const std::vector<std::string>& paths);

// For tests: whether the worker has started, and the sizes of the two caches.
struct IconCacheStats {
  bool worker_started;
  size_t paths;
  size_t pictures;
};
IconCacheStats icon_cache_stats();

}  // namespace sorvi
