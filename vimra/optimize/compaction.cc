#include "vimra/optimize/compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "platform/arrow/compute/concat.h"
#include "platform/rt/stream.h"
#include "platform/rt/window.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra/index/index_list.h"
#include "vimra/commit/commit.h"
#include "vimra/commit/frag_reuse_commit.h"
#include "vimra/fragment/fragment.h"
#include "vimra/optimize/row_address_map.h"
#include "vimra/write/write.h"
#include "vimra-io/object_store.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-table/row_id_storage.h"

namespace vimra {

using table_format::Fragment;

std::vector<CompactionBin> CompactionBin::split_by_rows(uint64_t min_rows) && {
  std::vector<CompactionBin> out;
  for (;;) {
    const size_t n = fragments.size();
    size_t prefix = 0;
    uint64_t sum = 0;
    while (prefix < n && sum < min_rows) sum += row_counts[prefix++];
    uint64_t rest = 0;
    for (size_t i = prefix; i < n; ++i) rest += row_counts[i];
    if (prefix == n || rest < min_rows) {
      out.push_back(std::move(*this));
      return out;
    }
    CompactionBin cut;
    cut.group_keys = group_keys;
    cut.positions = {positions.first, positions.first + prefix};
    cut.fragments.assign(std::make_move_iterator(fragments.begin()), std::make_move_iterator(fragments.begin() + prefix));
    cut.reasons.assign(reasons.begin(), reasons.begin() + prefix);
    cut.row_counts.assign(row_counts.begin(), row_counts.begin() + prefix);
    fragments.erase(fragments.begin(), fragments.begin() + prefix);
    reasons.erase(reasons.begin(), reasons.begin() + prefix);
    row_counts.erase(row_counts.begin(), row_counts.begin() + prefix);
    positions.first += prefix;
    out.push_back(std::move(cut));
  }
}

namespace {

// The fragment ids each index covers, in the dataset's index order. An index without a
// bitmap covers the fragments of the version it was built on.
Result<std::vector<RoaringBitmap>> index_bitmaps(const Dataset& dataset) {
  auto indices = VIMRA_TRY(load_index_section(dataset));
  std::vector<RoaringBitmap> out;
  for (const IndexMetadata& index : *indices) {
    if (index.fragment_bitmap) {
      out.push_back(*index.fragment_bitmap);
      continue;
    }
    auto at = VIMRA_TRY(dataset.checkout_version(Ref::version(index.dataset_version)));
    RoaringBitmap b;
    for (const auto& f : *at.manifest->fragments) b.add(static_cast<uint32_t>(f.id));
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<uint64_t> coverage_of(const std::vector<RoaringBitmap>& bitmaps, uint64_t fragment_id) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < bitmaps.size(); ++i)
    if (bitmaps[i].contains(static_cast<uint32_t>(fragment_id))) out.push_back(i);
  return out;
}

// Fragments of up to this many rows are read whole by their opener.
constexpr uint64_t kReadWholeRows = 64 * 1024;
// Reads reach the writer joined to batches of about this many rows (at most the batch
// size): the writer's cost is mostly per batch, and it starts on the first of them rather
// than after a whole batch size of small fragments.
constexpr uint64_t kJoinedRows = 1024;

struct RewriteResult {
  std::vector<Fragment> old_fragments;
  std::vector<Fragment> new_fragments;
  // The old addresses of the rows carried over, when an index keyed by address needs them.
  std::optional<RoaringBitmap64> changed_row_addrs;
};

// A run of the compaction's fragments once opened: a large fragment's reader, which the
// writer streams, or the batches of a run of small ones, read whole and joined.
struct Opened {
  std::shared_ptr<FragmentReader> reader;
  std::optional<std::vector<arrow::RecordBatch>> batches;
};

// Where the compaction's read stands: the runs as they open, the large fragment being
// streamed, the batches taken ahead, and the row addresses and row ids read beside the rows.
struct Walk {
  rt::BoxStream<Opened, VimraError> opened;
  bool stable = false;
  bool capture = false;
  RoaringBitmap64 addresses;
  std::shared_ptr<FragmentReader> reader;
  table_format::BatchFutureStream stream;
  std::deque<arrow::RecordBatch> ready;
  std::vector<uint64_t> row_ids;
};

// The opens of the task's fragments, in order, and the rows of the largest run.
struct FragmentOpens {
  std::vector<rt::Work<Opened, VimraError>> works;
  uint64_t largest = 1;
};

// One work per run of fragments: runs of small fragments of about `joined_rows` rows, read
// whole and joined, and the large fragments, each alone.
FragmentOpens fragment_opens(const std::shared_ptr<const Dataset>& dataset, const CompactionTask& task,
                             const std::shared_ptr<const Schema>& schema, bool stable, bool capture_addresses,
                             uint32_t batch_size, uint64_t joined_rows,
                             const std::shared_ptr<io::ScanScheduler>& scheduler) {
  std::vector<rt::Work<Opened, VimraError>> opens;
  uint64_t largest = 1;  // rows of the largest run
  for (size_t first = 0; first < task.fragments.size();) {
    // A fragment whose record gives no row count, or more than `joined_rows`, runs alone
    // and keeps its batches: its open tells its size.
    size_t end = first;
    uint64_t rows = 0;
    while (end < task.fragments.size() && rows < joined_rows) {
      const auto& physical = task.fragments[end].physical_rows;
      if (!physical || *physical > joined_rows) {
        if (end == first) {
          rows = physical.value_or(kReadWholeRows);
          ++end;
        }
        break;
      }
      rows += *physical;
      ++end;
    }
    largest = std::max(largest, rows);
    std::vector<Fragment> run(task.fragments.begin() + static_cast<ptrdiff_t>(first),
                              task.fragments.begin() + static_cast<ptrdiff_t>(end));
    opens.push_back([dataset, schema, run = std::move(run), stable, batch_size, scheduler, first,
                     capture_addresses]() -> Result<Opened> {
      std::vector<arrow::RecordBatch> parts;
      for (size_t i = 0; i < run.size(); ++i) {
        FileFragment fragment(dataset, run[i]);
        FragmentOpenOptions open_options;
        open_options.with_row_id = stable;
        open_options.with_row_address = capture_addresses;
        open_options.scheduler = scheduler;
        open_options.priority = static_cast<uint32_t>(std::min<size_t>(first + i, 0xFFFFFFFFu));
        open_options.read_whole_files_up_to = kReadWholeFileBytes;
        auto reader = std::make_shared<FragmentReader>(VIMRA_TRY(fragment.open(*schema, open_options)));
        if (run.size() == 1 && reader->num_physical_rows() > kReadWholeRows) {
          return Opened{std::move(reader), std::nullopt};
        }
        for (auto& b : VIMRA_TRY(reader->read_all_in_place(batch_size)))
          if (b.num_rows() > 0) parts.push_back(std::move(b));
      }
      if (run.size() > 1 && parts.size() > 1) {
        auto joined = VIMRA_TRY(arrow::compute::concat_batches(parts.front().schema(), parts));
        parts.clear();
        parts.push_back(std::move(joined));
      }
      return Opened{nullptr, std::move(parts)};
    });
    first = end;
  }
  return FragmentOpens{std::move(opens), largest};
}

// The next batch as read: a small fragment's batches are as small as the fragment.
Result<std::optional<arrow::RecordBatch>> next_read(Walk& walk, uint32_t batch_size) {
  for (;;) {
    if (!walk.ready.empty()) {
      auto batch = std::move(walk.ready.front());
      walk.ready.pop_front();
      return std::optional(std::move(batch));
    }
    if (walk.stream) {
      auto f = VIMRA_TRY(walk.stream->next());
      if (f) return std::optional(VIMRA_TRY(join(std::move(*f))));
      walk.stream.reset();
      walk.reader.reset();
      continue;
    }
    auto opened = VIMRA_TRY(walk.opened->next());
    if (!opened) return std::optional<arrow::RecordBatch>();
    if (opened->batches) {
      for (auto& b : *opened->batches) walk.ready.push_back(std::move(b));
    } else {
      walk.reader = std::move(opened->reader);
      walk.stream = VIMRA_TRY(walk.reader->read_all(batch_size));
    }
  }
}

// What the writer is given: the reads joined up to `joined_rows` (a run shrunk by deletions
// reads small), the row addresses and row ids taken out into the walk.
BoxStream<arrow::RecordBatch> writer_input(std::shared_ptr<Walk> walk, uint32_t batch_size, uint64_t joined_rows) {
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [walk, joined_rows, batch_size]() -> Result<std::optional<arrow::RecordBatch>> {
        std::vector<arrow::RecordBatch> parts;
        uint64_t rows = 0;
        while (rows < joined_rows) {
          auto next = VIMRA_TRY(next_read(*walk, batch_size));
          if (!next) break;
          rows += static_cast<uint64_t>(next->num_rows());
          parts.push_back(std::move(*next));
        }
        if (parts.empty()) return std::optional<arrow::RecordBatch>();
        arrow::RecordBatch batch =
            parts.size() == 1 ? std::move(parts.front()) : VIMRA_TRY(arrow::compute::concat_batches(parts.front().schema(), parts));
        if (walk->capture) {
          auto addrs = arrow::downcast<arrow::UInt64Array>(batch.column_by_name(kRowAddrColumn));
          if (addrs == nullptr) return std::unexpected(VimraError::internal("compaction read no _rowaddr column"));
          for (int64_t i = 0; i < addrs->length(); ++i) walk->addresses.add(addrs->value(i));
          batch = VIMRA_TRY(RecordBatchExt::drop_column(batch, kRowAddrColumn));
        }
        if (!walk->stable) return std::optional(std::move(batch));
        auto ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name(kRowIdColumn));
        if (ids == nullptr) return std::unexpected(VimraError::internal("compaction read no _rowid column"));
        for (int64_t i = 0; i < ids->length(); ++i) walk->row_ids.push_back(ids->value(i));
        return std::optional(VIMRA_TRY(RecordBatchExt::drop_column(batch, kRowIdColumn)));
      });
}

// The new fragments keep the dataset's file version (legacy datasets stay version 1) and
// take the compaction's limits.
Result<WriteParams> compaction_write_params(const Dataset& dataset, const CompactionOptions& options) {
  WriteParams params;
  params.data_storage_version = VIMRA_TRY(datafile::parse_file_version(dataset.manifest->data_storage_format.version));
  params.max_rows_per_file = std::min<uint64_t>(options.target_rows_per_fragment, 0xFFFFFFFFull);
  params.max_rows_per_group = options.max_rows_per_group;
  if (options.max_bytes_per_file) params.max_bytes_per_file = *options.max_bytes_per_file;
  params.mode = WriteMode::Append;
  return params;
}

// Each written fragment gets the row ids its rows had, in order, as one inline sequence;
// the written rows and the ids read must be as many.
Status give_back_row_ids(std::vector<Fragment>& written, const std::vector<uint64_t>& row_ids) {
  size_t at = 0;
  for (Fragment& f : written) {
    const uint64_t n = f.physical_rows.value_or(0);
    if (n > row_ids.size() - at) {
      return std::unexpected(VimraError::internal("compaction wrote more rows than it read row ids"));
    }
    std::span<const uint64_t> ids(row_ids.data() + at, n);
    auto bytes = table_format::write_row_ids(table_format::RowIdSequence({table_format::U64Segment::from_slice(ids)}));
    f.row_id_meta = table_format::RowIdMeta::inline_bytes(std::string(bytes.begin(), bytes.end()));
    at += n;
  }
  if (at != row_ids.size()) {
    return std::unexpected(VimraError::internal("compaction wrote fewer rows than it read row ids"));
  }
  return {};
}

// The live rows of the task's fragments, in order, as new unnumbered fragments. With stable
// row ids every row keeps its id: the ids are read beside the rows and re-cut to the new
// fragments, so row-id lookups and indices keyed by id stay valid.
Result<RewriteResult> rewrite_fragments(std::shared_ptr<const Dataset> dataset, const CompactionTask& task,
                                        const CompactionOptions& options, bool capture_addresses) {
  const auto batch_size = static_cast<uint32_t>(std::clamp<uint64_t>(options.batch_size.value_or(8192), 1, 1u << 30));
  const bool stable = (dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  auto schema = std::make_shared<const Schema>(dataset->manifest->schema);
  const uint64_t joined_rows = std::min<uint64_t>(batch_size, kJoinedRows);
  // Fragments are opened ahead, up to the store's I/O parallelism, since a small
  // fragment costs mostly its open. Runs of small fragments of about `joined_rows` rows
  // are read whole and joined by one task, which spares a hand-off per fragment; a large
  // fragment is opened alone and streamed by the writer so memory stays bounded.
  // One I/O scheduler for every fragment of the task: a scheduler of its own per open
  // would cost a dispatch thread per fragment. Earlier fragments are served first.
  auto config = VIMRA_TRY(io::SchedulerConfig::for_store(*dataset->object_store));
  auto scheduler = VIMRA_TRY(io::ScanScheduler::make(dataset->object_store, config));
  FragmentOpens opens =
      fragment_opens(dataset, task, schema, stable, capture_addresses, batch_size, joined_rows, scheduler);
  // Runs of small fragments cost mostly CPU and hand-offs rather than I/O slots, so they
  // are read further ahead than the store has I/O slots, while the rows held ahead stay
  // within what the I/O slots' worth of whole-read fragments would hold.
  constexpr uint64_t kMaxOpensAhead = 32;
  const uint64_t io_slots = std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(*dataset->object_store)));
  const size_t width = std::max(io_slots, std::min(kMaxOpensAhead, io_slots * kReadWholeRows / opens.largest));
  auto walk = std::make_shared<Walk>();
  walk->stable = stable;
  walk->capture = capture_addresses;
  walk->opened = rt::ordered_window<Opened, VimraError>(
      rt::stream_from_vector<rt::Work<Opened, VimraError>, VimraError>(std::move(opens.works)), width,
      [](rt::JoinError e) { return VimraError::internal("a compaction read ended without a result: " + e.to_string()); });
  auto params = VIMRA_TRY(compaction_write_params(*dataset, options));
  auto written = VIMRA_TRY(write_fragments(params, *dataset->object_store, dataset->base, dataset->manifest->schema,
                                           writer_input(walk, batch_size, joined_rows)));
  if (stable) VIMRA_TRY(give_back_row_ids(written, walk->row_ids));
  RewriteResult result{task.fragments, std::move(written), std::nullopt};
  if (capture_addresses) result.changed_row_addrs = std::move(walk->addresses);
  return result;
}

// The history of the fragment-reuse index with one more version: this compaction's groups.
Result<IndexMetadata> extend_reuse_index(const Dataset& dataset, const std::vector<IndexMetadata>& indices,
                                         const std::vector<RewriteResult>& results) {
  index::FragReuseVersion version;
  version.dataset_version = dataset.version();
  RoaringBitmap new_ids;
  for (const RewriteResult& r : results) {
    if (!r.changed_row_addrs) {
      return std::unexpected(VimraError::internal("a compaction rewrite kept no row addresses to map"));
    }
    index::FragReuseGroup group;
    auto bytes = r.changed_row_addrs->to_portable();
    group.changed_row_addrs.assign(bytes.begin(), bytes.end());
    for (const auto& f : r.old_fragments) group.old_frags.push_back(VIMRA_TRY(digest_fragment(f)));
    uint64_t written = 0;
    for (const auto& f : r.new_fragments) {
      group.new_frags.push_back(VIMRA_TRY(digest_fragment(f)));
      new_ids.add(static_cast<uint32_t>(f.id));
      written += f.physical_rows.value_or(0);
    }
    // The addresses pair one to one with the written rows; any other count would map rows
    // to the wrong places.
    if (written != r.changed_row_addrs->cardinality()) {
      return std::unexpected(VimraError::internal(fmt::format(
          "compaction wrote {} rows but kept {} row addresses", written, r.changed_row_addrs->cardinality())));
    }
    version.groups.push_back(std::move(group));
  }
  const IndexMetadata* previous = nullptr;
  for (const IndexMetadata& i : indices)
    if (i.name == index::kFragReuseIndexName) {
      previous = &i;
      break;
    }
  std::vector<index::FragReuseVersion> versions;
  if (previous) {
    auto details = VIMRA_TRY(index::FragReuseIndex::load_details(dataset.base, *dataset.object_store, *previous));
    versions = details->versions;
  }
  versions.push_back(std::move(version));
  return build_frag_reuse_index_metadata(std::move(versions), std::move(new_ids),
                                         FragReuseTarget{*dataset.object_store, dataset.base, dataset.version()}, previous);
}

}  // namespace

// The old-to-new address map of every group, handed to the remapper with the rewritten
// fragments' ids.
Result<std::vector<RewrittenIndex>> remap_rewritten_rows(const Dataset& dataset, const std::vector<RewriteResult>& results,
                                                         const IndexRemapperOptions* options) {
  index::RowIdMap mapping;
  std::vector<uint64_t> affected;
  for (const RewriteResult& r : results) {
    if (!r.changed_row_addrs) {
      return std::unexpected(VimraError::internal("a compaction rewrite kept no row addresses to map"));
    }
    VIMRA_ASSIGN_OR_RETURN(index::RowIdMap group,
                           build_group_row_address_map(*r.changed_row_addrs, r.old_fragments, r.new_fragments));
    mapping.merge(group);
    for (const auto& f : r.old_fragments) affected.push_back(f.id);
  }
  const DatasetIndexRemapperOptions defaults;
  VIMRA_ASSIGN_OR_RETURN(auto remapper, (options ? *options : defaults).create_remapper(dataset));
  return remapper->remap_indices(std::move(mapping), affected);
}

Status claim_fragment_ids(const Dataset& dataset, std::span<Fragment* const> fragments) {
  if (fragments.empty()) return {};
  if (fragments.size() > 0xFFFFFFFFu) return std::unexpected(VimraError::invalid_input("too many fragments to reserve ids for"));
  const auto n = static_cast<uint32_t>(fragments.size());
  // A copy commits the reservation: the caller's handle stays where its work was read.
  Dataset reserving = dataset;
  VIMRA_TRY(reserving.apply_commit(Transaction::create(reserving.version(), op::ReserveFragments{n})));
  const uint64_t end = uint64_t{reserving.manifest->max_fragment_id.value_or(0)} + 1;
  if (end <= n) return std::unexpected(VimraError::internal("a fragment reservation gave fewer ids than asked"));
  uint64_t next = end - n;
  for (Fragment* f : fragments) f->id = next++;
  return {};
}

Result<CompactionPlan> plan_compaction(const Dataset& dataset, const CompactionOptions& options) {
  if (options.target_rows_per_fragment == 0) {
    return std::unexpected(VimraError::invalid_input("target_rows_per_fragment must be greater than 0"));
  }
  auto bitmaps = VIMRA_TRY(index_bitmaps(dataset));
  std::vector<CompactionBin> closed;
  std::optional<CompactionBin> open;
  auto close = [&] {
    if (open) closed.push_back(std::move(*open));
    open.reset();
  };
  size_t position = 0;
  for (const FileFragment& f : dataset.get_fragments()) {
    const size_t at = position++;
    const uint64_t physical = VIMRA_TRY(f.physical_rows());
    const uint64_t live = VIMRA_TRY(f.count_rows());
    const uint64_t deleted = physical - live;
    const float share = physical == 0 ? 0.0f : static_cast<float>(deleted) / static_cast<float>(physical);
    std::optional<CandidateReason> reason;
    if (options.compact_deletions && share > options.deletion_share_threshold) {
      reason = CandidateReason::TooManyDeletions;
    } else if (physical < options.target_rows_per_fragment) {
      reason = CandidateReason::TooFewRows;
    }
    if (!reason) {
      close();
      continue;
    }
    auto coverage = coverage_of(bitmaps, f.id());
    if (!open || open->group_keys != coverage) {
      close();
      open = CompactionBin{};
      open->group_keys = std::move(coverage);
      open->positions = {at, at};
    }
    open->fragments.push_back(f.metadata());
    open->reasons.push_back(*reason);
    open->row_counts.push_back(live);
    open->positions.second = at + 1;
  }
  close();
  CompactionPlan plan;
  for (CompactionBin& g : closed) {
    if (g.fragments.size() == 1 && g.reasons.front() == CandidateReason::TooFewRows) continue;
    for (auto& cut : std::move(g).split_by_rows(options.target_rows_per_fragment))
      plan.tasks.push_back(CompactionTask{std::move(cut.fragments)});
  }
  return plan;
}

Result<CompactionMetrics> compact_files(Dataset& dataset, CompactionOptions options,
                                        const IndexRemapperOptions* remap_options) {
  if (options.compact_deletions && options.deletion_share_threshold >= 1.0f) options.compact_deletions = false;
  if (options.num_threads && *options.num_threads == 0) {
    return std::unexpected(VimraError::invalid_input("num_threads must be greater than 0"));
  }
  auto plan = VIMRA_TRY(plan_compaction(dataset, options));
  if (plan.tasks.empty()) return CompactionMetrics{};

  // Rewritten rows get new addresses. Indices keyed by address over the rewritten
  // fragments (or of unknown coverage) either wait for a later remap through the
  // fragment-reuse index or are remapped by their kind before the commit; both need the
  // old addresses read. Stable row ids are kept, so indices keyed by them stay valid.
  const bool stable = (dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  auto indices = VIMRA_TRY(load_index_section(dataset));
  bool needs_address_map = false;
  bool remap_now = false;
  for (size_t i = 0; i < indices->size() && !stable; ++i) {
    const IndexMetadata& index = (*indices)[i];
    if (index.name == index::kFragReuseIndexName) continue;
    bool picked = !index.fragment_bitmap;
    for (const auto& task : plan.tasks)
      for (const auto& f : task.fragments)
        if (!picked && index.fragment_bitmap->contains(static_cast<uint32_t>(f.id))) picked = true;
    if (!picked) continue;
    needs_address_map = true;
    remap_now = !options.postpone_index_remap;
  }

  auto shared = std::make_shared<const Dataset>(dataset);
  const size_t k = options.num_threads ? *options.num_threads : std::max<size_t>(1, get_num_compute_intensive_cpus());
  std::vector<rt::Work<RewriteResult, VimraError>> works;
  for (auto& task : plan.tasks) {
    works.push_back([shared, task = std::move(task), options, needs_address_map]() {
      return rewrite_fragments(shared, task, options, needs_address_map);
    });
  }
  auto window = rt::unordered_window<RewriteResult, VimraError>(
      rt::stream_from_vector<rt::Work<RewriteResult, VimraError>, VimraError>(std::move(works)), k,
      [](rt::JoinError e) { return VimraError::internal("a compaction rewrite ended without a result: " + e.to_string()); });
  VIMRA_ASSIGN_OR_RETURN(std::vector<RewriteResult> results, rt::collect(*window));
  // Rewrites finish in any order, and the commit numbers new fragments in group order while
  // the manifest keeps fragments sorted by id: back in plan order, the rows keep their order.
  std::ranges::sort(results, {}, [](const RewriteResult& r) { return r.old_fragments.front().id; });
  CompactionMetrics metrics;
  for (const RewriteResult& r : results) {
    metrics.fragments_removed += r.old_fragments.size();
    metrics.fragments_added += r.new_fragments.size();
    for (const auto& f : r.old_fragments) metrics.files_removed += f.files.size();
    for (const auto& f : r.new_fragments) metrics.files_added += f.files.size();
  }
  op::Rewrite rewrite;
  if (needs_address_map) {
    std::vector<Fragment*> added;
    for (RewriteResult& r : results)
      for (Fragment& f : r.new_fragments) added.push_back(&f);
    VIMRA_TRY(claim_fragment_ids(dataset, added));
    if (remap_now) {
      rewrite.rewritten_indices = VIMRA_TRY(remap_rewritten_rows(dataset, results, remap_options));
    } else {
      rewrite.frag_reuse_index = VIMRA_TRY(extend_reuse_index(dataset, *indices, results));
    }
  }
  for (RewriteResult& r : results) {
    rewrite.groups.push_back(RewriteGroup{std::move(r.old_fragments), std::move(r.new_fragments)});
  }
  VIMRA_TRY(dataset.apply_commit(Transaction::create(dataset.version(), std::move(rewrite))));
  return metrics;
}

}  // namespace vimra
