#pragma once
// How persistently a commit tries, and whether it cleans up old versions after itself.

#include <cstdint>
#include <memory>

namespace vimra {

namespace io {
class DeferredPuts;
}

struct CommitConfig {
  // The most attempts; 0 counts as one (a detached commit then makes none).
  uint32_t num_retries = 20;
  bool skip_auto_cleanup = false;
  // Set by a write that left the syncs of its new data files' bytes to this commit: the
  // files an Append names are synced beside the transaction file, before the version is
  // published (a failed sync fails the commit).
  bool sync_appended_files = false;
  // The puts of those files that may still be running (WriteParams::deferred_data_puts):
  // waited for before the files are synced, and in any case before anything is published.
  std::shared_ptr<io::DeferredPuts> appended_puts;
};

}  // namespace vimra
