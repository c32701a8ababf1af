#include "vimra/index_access/prefilter.h"

#include <fmt/format.h>

#include <unordered_map>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/common/index_expr_result.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/deletion_file.h"
#include "vimra/dataset/row_id_load.h"

namespace vimra {

// ---- the mask loaders ----

Result<RowIdMask> RowIdStreamMaskLoader::load() {
  // The stream (and the reads it waits for) ends with the load, before the mask is handed on.
  const sql::SendableRecordBatchStream stream = std::move(stream_);
  RowIdTreeMap allowed;
  while (true) {
    if (cancelled()) return std::unexpected(VimraError::io_from_message("the prefilter was dropped before its mask"));
    auto item = VIMRA_TRY(stream->next());
    if (!item.has_value()) break;
    const arrow::RecordBatch& batch = *item;
    arrow::ArrayRef column = batch.column_by_name(kRowIdColumn);
    if (column == nullptr) {
      return std::unexpected(
          VimraError::internal("input batch missing row id column even though it is in the schema for the stream"));
    }
    auto ids = arrow::downcast<arrow::UInt64Array>(column);
    if (ids == nullptr) return std::unexpected(VimraError::internal("row id column in input batch had incorrect type"));
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (!ids->is_null(i)) allowed.insert(ids->value(i));
    }
  }
  return RowIdMask::from_allowed(std::move(allowed));
}

Result<RowIdMask> SelectionVectorMaskLoader::load() {
  const sql::SendableRecordBatchStream stream = std::move(stream_);
  auto item = VIMRA_TRY(stream->next());
  if (!item.has_value()) {
    return std::unexpected(VimraError::internal("Selection vector source for prefilter did not yield any batches"));
  }
  const arrow::RecordBatch& batch = *item;
  arrow::ArrayRef result = batch.column_by_name("result");
  if (result == nullptr || arrow::downcast<arrow::BinaryArray>(result) == nullptr) {
    return std::unexpected(VimraError::internal(
        "Expected selection vector input to yield binary arrays but got " +
        (result ? result->data_type()->to_string() : std::string("no \"result\" column"))));
  }
  VIMRA_ASSIGN_OR_RETURN(index::DecodedIndexResult decoded, index::decode_index_result(batch));
  // Rows that may not match, or matching rows left out, are no filter of a search.
  if (decoded.result.kind != index::ResultKind::Exact) {
    return std::unexpected(VimraError::internal(fmt::format(
        "A prefilter takes only an exact index answer, this one is {}", index::to_string(decoded.result.kind))));
  }
  return std::move(decoded.result.mask);
}

// ---- the deletion mask ----

namespace {

bool uses_stable_row_ids(const Dataset& dataset) {
  return (dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
}

// A setting of VIMRA_IO_THREADS that does not read is the caller's error, not one load at a time.
Result<size_t> io_window(const Dataset& dataset) {
  return std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(*dataset.object_store)));
}

RoaringBitmap deleted_offsets(const DeletionVector& vector) {
  if (const RoaringBitmap* b = vector.bitmap()) return *b;
  std::vector<uint32_t> sorted = vector.to_sorted_vector();
  return RoaringBitmap::from_values(sorted);
}

Result<std::shared_ptr<const DeletionVector>> load_vector(const Dataset& dataset, const table_format::Fragment& f) {
  return table_format::load_deletion_vector(dataset.metadata_cache, *dataset.object_store, dataset.base, f.id,
                                            *f.deletion_file);
}

// `load(i)` for every i in [0, n), at most `width` at once: `width` workers (this thread one
// of them) each take every width-th index, so that a thousand small loads cost a handful of
// hand-offs rather than one each. The first failure found is returned; the other workers
// finish on their own.
template <typename T, typename Load>
Result<std::vector<T>> load_all(size_t n, size_t width, Load load) {
  std::vector<T> out;
  if (n == 0) return out;
  width = std::min(width, n);
  auto chunk = [load, width, n](size_t first) -> Result<std::vector<T>> {
    std::vector<T> part;
    part.reserve(n / width + 1);
    for (size_t i = first; i < n; i += width) {
      VIMRA_ASSIGN_OR_RETURN(T value, load(i));
      part.push_back(std::move(value));
    }
    return part;
  };
  std::vector<rt::Future<Result<std::vector<T>>>> others;
  others.reserve(width - 1);
  for (size_t k = 1; k < width; ++k) others.push_back(rt::spawn([chunk, k] { return chunk(k); }));
  Result<std::vector<T>> mine = chunk(0);
  std::optional<VimraError> failure;
  if (!mine) failure = std::move(mine).error();
  else out = std::move(*mine);
  for (auto& f : others) {
    Result<std::vector<T>> part = join(std::move(f));
    if (!part) {
      if (!failure) failure = std::move(part).error();
      continue;
    }
    for (T& v : *part) out.push_back(std::move(v));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

Result<std::shared_ptr<const RowIdMask>> deletion_mask_by_address(std::shared_ptr<const Dataset> dataset,
                                                                  std::vector<uint32_t> missing,
                                                                  std::vector<const table_format::Fragment*> deleted) {
  RowIdTreeMap blocked;
  // Vectors already in the cache are taken here; only the others are loaded by workers.
  std::vector<const table_format::Fragment*> misses;
  for (const table_format::Fragment* f : deleted) {
    auto hit = dataset->metadata_cache.get_by_key(table_format::DeletionVectorCacheKey(f->id, *f->deletion_file));
    if (hit) {
      blocked.insert_bitmap(static_cast<uint32_t>(f->id), deleted_offsets(*hit));
    } else {
      misses.push_back(f);
    }
  }
  using Loaded = std::pair<uint32_t, RoaringBitmap>;
  VIMRA_ASSIGN_OR_RETURN(
      std::vector<Loaded> loaded,
      load_all<Loaded>(misses.size(), VIMRA_TRY(io_window(*dataset)), [dataset, misses](size_t i) -> Result<Loaded> {
        VIMRA_ASSIGN_OR_RETURN(auto vector, load_vector(*dataset, *misses[i]));
        return Loaded{static_cast<uint32_t>(misses[i]->id), vector ? deleted_offsets(*vector) : RoaringBitmap()};
      }));
  for (auto& [id, offsets] : loaded) blocked.insert_bitmap(id, std::move(offsets));
  for (uint32_t id : missing) blocked.insert_fragment(id);
  return std::make_shared<const RowIdMask>(RowIdMask::from_block(std::move(blocked)));
}

Result<RowIdMask> live_row_ids(std::shared_ptr<const Dataset> dataset) {
  using Loaded = std::pair<std::shared_ptr<const table_format::RowIdSequence>, std::shared_ptr<const DeletionVector>>;
  VIMRA_ASSIGN_OR_RETURN(
      std::vector<Loaded> pairs,
      load_all<Loaded>(dataset->manifest->fragments->size(), VIMRA_TRY(io_window(*dataset)), [dataset](size_t i) -> Result<Loaded> {
        const table_format::Fragment& f = (*dataset->manifest->fragments)[i];
        VIMRA_ASSIGN_OR_RETURN(auto sequence, load_row_id_sequence(*dataset, f));
        std::shared_ptr<const DeletionVector> vector;
        if (f.deletion_file) {
          VIMRA_ASSIGN_OR_RETURN(vector, load_vector(*dataset, f));
        }
        return Loaded{std::move(sequence), std::move(vector)};
      }));
  // Turning every sequence into ids costs with the whole dataset: off the I/O threads.
  return join(spawn_cpu([pairs = std::move(pairs)]() -> Result<RowIdMask> {
    RowIdTreeMap allowed;
    for (const auto& [sequence, vector] : pairs) {
      if (vector == nullptr || vector->len() == 0) {
        allowed.union_in_place(table_format::tree_map_from_sequence(*sequence));
        continue;
      }
      table_format::RowIdSequence live = *sequence;
      const std::vector<uint32_t> offsets = vector->to_sorted_vector();
      live.mask(offsets);
      allowed.union_in_place(table_format::tree_map_from_sequence(live));
    }
    return RowIdMask::from_allowed(std::move(allowed));
  }));
}

Result<std::shared_ptr<const RowIdMask>> deletion_mask_by_row_id(std::shared_ptr<const Dataset> dataset) {
  return dataset->metadata_cache.get_or_insert_by_key(RowIdMaskKey(dataset->version()),
                                                      [&](std::string) { return live_row_ids(dataset); });
}

}  // namespace

std::optional<DeletionMaskWork> DatasetPreFilter::build_deletion_mask(std::shared_ptr<const Dataset> dataset,
                                                                      const RoaringBitmap& fragment_ids) {
  std::unordered_map<uint64_t, const table_format::Fragment*> by_id;
  for (const auto& f : *dataset->manifest->fragments) by_id.emplace(f.id, &f);
  std::vector<uint32_t> missing;
  std::vector<const table_format::Fragment*> deleted;
  RoaringBitmap::Iter ids = fragment_ids.iter();
  while (auto id = ids.next()) {
    auto it = by_id.find(*id);
    if (it == by_id.end()) {
      missing.push_back(*id);
    } else if (it->second->deletion_file) {
      deleted.push_back(it->second);
    }
  }
  if (missing.empty() && deleted.empty()) return std::nullopt;
  if (uses_stable_row_ids(*dataset)) {
    // A mask already kept is taken without a task; the lookup that finds it is the one
    // counted, as a computation would count its own.
    return DeletionMaskWork{[dataset] { return deletion_mask_by_row_id(dataset); },
                            [dataset]() -> std::shared_ptr<const RowIdMask> {
                              const RowIdMaskKey key(dataset->version());
                              if (dataset->metadata_cache.peek_by_key(key) == nullptr) return nullptr;
                              return dataset->metadata_cache.get_by_key(key);
                            }};
  }
  // Built afresh each time from the deletion vectors, which the metadata cache keeps: the
  // cache holds no entry of this kind, whose count and size a caller would see. (Kept per
  // version and fragment set it came back in 0.04 ms beside 2.40 ms to build over 1,000
  // fragments in scalar_index_bench, and 2.63 ms for preads of their deletion files.)
  return DeletionMaskWork{[dataset, missing = std::move(missing), deleted = std::move(deleted)] {
                            return deletion_mask_by_address(dataset, missing, deleted);
                          },
                          nullptr};
}

// ---- the prefilter ----

DatasetPreFilter::DatasetPreFilter(std::shared_ptr<const Dataset> dataset,
                                   const std::vector<table_format::IndexMetadata>& indices,
                                   std::unique_ptr<FilterMaskLoader> filter) {
  RoaringBitmap covered;
  bool all_recorded = true;
  for (const auto& index : indices) {
    if (index.fragment_bitmap) {
      covered.union_with(*index.fragment_bitmap);
    } else {
      all_recorded = false;
    }
  }
  // An index that does not record its fragments may cover any fragment the dataset ever
  // had, the newest one included.
  if (!all_recorded) {
    covered = RoaringBitmap();
    if (dataset->manifest->max_fragment_id) covered.add_range(0, uint64_t{*dataset->manifest->max_fragment_id} + 1);
  }
  if (auto work = build_deletion_mask(dataset, covered)) {
    using Prerequisite = SharedPrerequisite<std::shared_ptr<const RowIdMask>>;
    if (auto kept = work->cached ? work->cached() : nullptr) {
      deletion_mask_ = Prerequisite::ready(std::move(kept));
    } else {
      deletion_mask_ = Prerequisite::spawn(std::move(*work));
    }
  }
  if (filter) {
    loader_ = std::shared_ptr<FilterMaskLoader>(std::move(filter));
    filter_mask_ = SharedPrerequisite<RowIdMask>::spawn([loader = loader_] { return loader->load(); });
  }
}

void DatasetPreFilter::cancel() const {
  if (loader_) loader_->cancel();
}

DatasetPreFilter::~DatasetPreFilter() {
  cancel();
  if (filter_mask_) (void)filter_mask_->wait_ready();
  if (deletion_mask_) (void)deletion_mask_->wait_ready();
}

Status DatasetPreFilter::wait_for_ready() const {
  if (filter_mask_) VIMRA_TRY(filter_mask_->wait_ready());
  if (deletion_mask_) VIMRA_TRY(deletion_mask_->wait_ready());
  std::lock_guard lock(mu_);
  if (combined_mask_ == nullptr) {
    if (!filter_mask_ && deletion_mask_) {
      // The deletion mask alone: shared as it is, not copied.
      combined_mask_ = deletion_mask_->get_ready();
    } else {
      RowIdMask combined;
      if (filter_mask_) combined = RowIdMask::and_(std::move(combined), filter_mask_->get_ready());
      if (deletion_mask_) combined = RowIdMask::and_(std::move(combined), *deletion_mask_->get_ready());
      combined_mask_ = std::make_shared<const RowIdMask>(std::move(combined));
    }
  }
  return {};
}

std::shared_ptr<const RowIdMask> DatasetPreFilter::mask() const {
  std::lock_guard lock(mu_);
  VIMRA_CHECK(combined_mask_ != nullptr, "mask called without call to wait_for_ready");
  return combined_mask_;
}

std::vector<uint64_t> DatasetPreFilter::selected_positions(std::span<const uint64_t> values) const {
  const std::shared_ptr<const RowIdMask> m = mask();
  std::vector<uint64_t> out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (m->selected(values[i])) out.push_back(i);
  }
  return out;
}

}  // namespace vimra
