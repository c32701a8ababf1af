// The interfaces every format 2.1 page layout implements: a page scheduler turns row ranges
// of its page into reads and hands back a pending page decoder; the decoder cuts the loaded
// rows into self-contained decode tasks, which rebuild values and levels wherever they run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-encoding/encodings21.pb.h"
#include "vimra-encoding/v2_0/page_scheduler.h"
#include "vimra-encoding/structural/level_unraveler.h"

namespace vimra::encoding {

struct DecodedPageData {
  DataBlock data;
  LevelUnraveler repdef;
};

// Owns or shares everything it reads, so tasks of one page may run in parallel.
class PageDecodeTask {
 public:
  virtual ~PageDecodeTask() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<DecodedPageData> decode() && = 0;
};

class StructuralPageDecoder {
 public:
  virtual ~StructuralPageDecoder() = default;
  virtual std::string debug_string() const = 0;
  // The next `num_rows` rows of the scheduled ranges; more than are left is an error.
  virtual Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t num_rows) = 0;
  virtual uint64_t num_rows() const = 0;
};

// Page metadata loaded once and kept in the engine cache: immutable, shared by the
// scheduler, its decoders and their tasks. `deep_size` is its own size plus its buffers'.
class CachedPageState {
 public:
  virtual ~CachedPageState() = default;
  virtual size_t deep_size() const = 0;
};
using CachedPageStateRef = std::shared_ptr<const CachedPageState>;

// The state of schedulers that need no page metadata.
class EmptyCachedPageState final : public CachedPageState {
 public:
  size_t deep_size() const override { return sizeof(*this); }
};

using PendingStructuralPage = Lazy<std::unique_ptr<StructuralPageDecoder>>;

class StructuralPageScheduler {
 public:
  virtual ~StructuralPageScheduler() = default;
  virtual std::string debug_string() const = 0;
  // Loads the page metadata the scheduler needs (a ready empty state when it needs none).
  virtual Lazy<CachedPageStateRef> initialize(const EncodingsIoRef& io) = 0;
  // Installs a state made by `initialize` of a scheduler of the same page.
  virtual Status load(const CachedPageStateRef& state) = 0;
  // Ranges relative to the page, ascending, non-overlapping. Reads are submitted here (a
  // full-zip page with a repetition index submits them when the result is first awaited).
  virtual Result<PendingStructuralPage> schedule_ranges(const std::vector<RowRange>& ranges, const EncodingsIoRef& io) = 0;
};
using StructuralPageSchedulerRef = std::shared_ptr<StructuralPageScheduler>;

struct PageInfoAndScheduler {
  uint64_t page_index = 0;
  uint64_t num_rows = 0;
  StructuralPageSchedulerRef scheduler;
};

// The stored layers of a page as their meanings, innermost first; a layer of 0 ("Unspecified
// repdef layer") or past the last kind is CorruptFile naming `origin`.
Result<DefMeaning> def_meaning_from_layers(const google::protobuf::RepeatedField<int>& layers, const FileOrigin& origin);

uint64_t total_rows(const std::vector<RowRange>& ranges);

}  // namespace vimra::encoding
