/*
 * Captures the environment's override in a function-local static, whose initialization is
 * thread-safe, and returns copies of it; the text is interpreted anew on each `hnsw_speedup` call.
 */
#include "vimra-index/common/index_settings.h"

#include "platform/rt/env.h"

namespace vimra::index {

IndexSettings IndexSettings::from_process() {
  static const IndexSettings once{rt::env_var("VIMRA_USE_HNSW_SPEEDUP_INDEXING")};
  return once;
}

SpeedupSetting IndexSettings::hnsw_speedup() const {
  if (use_hnsw_speedup_indexing == "enabled") return SpeedupSetting::Enabled;
  if (use_hnsw_speedup_indexing == "disabled") return SpeedupSetting::Disabled;
  return SpeedupSetting::Automatic;
}

}  // namespace vimra::index
