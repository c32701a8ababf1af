#pragma once
// The index settings the environment may override, in one injectable struct. The process
// reads them once, on first use, and keeps them; tests build their own.

#include <optional>
#include <string>

namespace vimra::index {

// Whether k-means assigns vectors through a graph over its centroids: Automatic builds one
// only over many centroids.
enum class SpeedupSetting { Automatic, Enabled, Disabled };

struct IndexSettings {
  std::optional<std::string> use_hnsw_speedup_indexing;  // VIMRA_USE_HNSW_SPEEDUP_INDEXING

  static IndexSettings from_process();

  // Exactly "enabled" or "disabled"; anything else, or unset, is Automatic.
  SpeedupSetting hnsw_speedup() const;
};

}  // namespace vimra::index
