#pragma once
// How persistently a commit tries, and whether it cleans up old versions after itself.

#include <cstdint>

namespace vimra {

struct CommitConfig {
  // The most attempts; 0 counts as one (a detached commit then makes none).
  uint32_t num_retries = 20;
  bool skip_auto_cleanup = false;
};

}  // namespace vimra
