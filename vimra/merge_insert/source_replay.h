#pragma once
// The merge-insert source read again by every attempt of the retry loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/rt/stream.h"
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
  // How many streams are still to come.
  virtual rt::SizeHint size_hint() const = 0;
  // Skips `n` streams (each is made and dropped); how many of them could not be skipped
  // because the supply ran out (0 when all were).
  Result<uint64_t> advance_by(uint64_t n);
  // Skips `n` streams and gives the next one, as `next` does.
  Result<std::optional<sql::SendableRecordBatchStream>> nth(uint64_t n);
};

// One-shot for no retries; in memory for a source announcing exactly one batch (its size
// hint); else a spill ("spill.arrows" in a fresh private folder, removed with the replay) fed
// while the attempts read it. The in-memory and spill supplies never end.
Result<std::unique_ptr<SourceReplay>> build_source_replay(sql::SendableRecordBatchStream source,
                                                          uint32_t conflict_retries,
                                                          const std::function<void(const std::string&)>& on_spill_dir = {});

}  // namespace vimra
