#pragma once
// The merge-insert source read again by every attempt of the retry loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra/merge_insert/merge_insert.h"

namespace vimra {

// A supply of streams that each yield the same source rows from the start.
class SourceReplay {
 public:
  virtual ~SourceReplay() = default;
  // The next stream; none when the supply is used up.
  virtual Result<std::optional<sql::SendableRecordBatchStream>> next() = 0;
};

// One-shot for no retries; in memory for a source announcing exactly one batch; else a
// spill ("spill.arrows" in a fresh private folder, removed with the replay) fed while the
// attempts read it.
Result<std::unique_ptr<SourceReplay>> build_source_replay(sql::SendableRecordBatchStream source,
                                                          uint32_t conflict_retries, SourceSizeHint hint = {},
                                                          const std::function<void(const std::string&)>& on_spill_dir = {});

}  // namespace vimra
