#pragma once
// The prefilter of an index search over one dataset version: which of the rows the index
// found survive the deletions since it was built, the fragments that left the dataset and
// the query's filter. The deletion and filter masks are computed in the background from the
// moment the prefilter is made; the combined mask is built once, by its first waiter.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/sql/exec/stream.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-core/shared_prerequisite.h"
#include "vimra-index/common/prefilter.h"
#include "vimra-table/index_metadata.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// Turns the output of a search's prefilter source into the rows it admits. Used once.
class FilterMaskLoader {
 public:
  virtual ~FilterMaskLoader() = default;
  virtual Result<RowIdMask> load() = 0;
  // Asks a load under way to stop before its next batch: no one waits for its mask any more.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }

 protected:
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Over a plan whose rows are exactly those that pass the filter, each with its `_rowid`:
// an allow list of those ids (present, and empty, when there are none).
class RowIdStreamMaskLoader final : public FilterMaskLoader {
 public:
  explicit RowIdStreamMaskLoader(sql::SendableRecordBatchStream stream) : stream_(std::move(stream)) {}
  Result<RowIdMask> load() override;

 private:
  sql::SendableRecordBatchStream stream_;
};

// Over a scalar-index search whose one batch is an index result: its mask. Only an exact
// answer is a filter's rows; any other kind is refused.
class SelectionVectorMaskLoader final : public FilterMaskLoader {
 public:
  explicit SelectionVectorMaskLoader(sql::SendableRecordBatchStream stream) : stream_(std::move(stream)) {}
  Result<RowIdMask> load() override;

 private:
  sql::SendableRecordBatchStream stream_;
};

// The deletion mask of some fragments, not yet computed: `()` computes it (the stable row
// ids' form through the metadata cache); `cached`, when set, gives the mask when the cache
// already holds it, else null.
struct DeletionMaskWork {
  std::function<Result<std::shared_ptr<const RowIdMask>>()> compute;
  std::function<std::shared_ptr<const RowIdMask>()> cached;
  Result<std::shared_ptr<const RowIdMask>> operator()() const { return compute(); }
};

class DatasetPreFilter final : public index::PreFilter {
 public:
  // Starts the deletion mask of the fragments the indices cover (an index without a bitmap
  // covers fragments 0 to the manifest's `max_fragment_id`, that one included), then the
  // filter's mask, as background tasks. A deletion mask the metadata cache holds is taken
  // as it is.
  DatasetPreFilter(std::shared_ptr<const Dataset> dataset, const std::vector<table_format::IndexMetadata>& indices,
                   std::unique_ptr<FilterMaskLoader> filter);
  // The filter's scan is stopped and both tasks are awaited: they read the dataset's files,
  // and a search that failed or was dropped must leave none of its work running.
  ~DatasetPreFilter() override;
  // Stops the filter's scan before its next batch: its waiters then get PrerequisiteFailed.
  // For a search that has failed or was dropped, whose searches may be waiting for the mask.
  void cancel() const;

  // The rows of `fragment_ids` an index may still name but the dataset no longer holds;
  // none when none of them has a deletion file or is gone. Row addresses: a block list of
  // the deleted offsets and of every gone fragment whole. Stable row ids: an allow list of
  // every live row id of the version, built once per version in the metadata cache. The
  // work is not started.
  static std::optional<DeletionMaskWork> build_deletion_mask(std::shared_ptr<const Dataset> dataset,
                                                             const RoaringBitmap& fragment_ids);

  Status wait_for_ready() const override;
  bool is_empty() const override { return !deletion_mask_ && !filter_mask_; }
  std::shared_ptr<const RowIdMask> mask() const override;
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> values) const override;

 private:
  std::shared_ptr<SharedPrerequisite<std::shared_ptr<const RowIdMask>>> deletion_mask_;
  std::shared_ptr<SharedPrerequisite<RowIdMask>> filter_mask_;
  std::shared_ptr<FilterMaskLoader> loader_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const RowIdMask> combined_mask_;
};

// "row_id_mask/{version}" in the metadata cache: the live stable row ids of a version.
struct RowIdMaskKey {
  using ValueType = RowIdMask;
  std::string text;
  explicit RowIdMaskKey(uint64_t version) : text("row_id_mask/" + std::to_string(version)) {}
  std::string_view key() const { return text; }
};

}  // namespace vimra
