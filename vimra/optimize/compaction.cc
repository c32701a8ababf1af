#include "vimra/optimize/compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/arrow/compute/concat.h"
#include "platform/rt/blocking.h"
#include "platform/rt/stream.h"
#include "platform/rt/window.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra/dataset/index_list.h"
#include "vimra/commit/commit.h"
#include "vimra/commit/frag_reuse_commit.h"
#include "vimra/commit/migrate_fragments.h"
#include "vimra/dataset/row_id_load.h"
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

// A run of the compaction's fragments once opened: a large fragment's reader, which the
// writer streams, or the batches of a run of small ones, read whole and joined.
struct Opened {
  std::shared_ptr<FragmentReader> reader;
  std::optional<std::vector<arrow::RecordBatch>> batches;
};

// Where the compaction's read stands: the runs as they open, the large fragment being
// streamed, the batches taken ahead, and the row addresses read beside the rows.
struct Walk {
  rt::BoxStream<Opened, VimraError> opened;
  bool capture = false;
  RoaringBitmap64 addresses;
  std::optional<uint64_t> last_address;
  std::shared_ptr<FragmentReader> reader;
  table_format::BatchFutureStream stream;
  std::deque<arrow::RecordBatch> ready;
};

// The opens of the task's fragments, in order, and the rows of the largest run.
struct FragmentOpens {
  std::vector<rt::Work<Opened, VimraError>> works;
  uint64_t largest = 1;
};

// One work per run of fragments: runs of small fragments of about `joined_rows` rows, read
// whole and joined, and the large fragments, each alone.
FragmentOpens fragment_opens(const std::shared_ptr<const Dataset>& dataset, const CompactionTask& task,
                             const std::shared_ptr<const Schema>& schema, bool capture_addresses,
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
    opens.push_back([dataset, schema, run = std::move(run), batch_size, scheduler, first,
                     capture_addresses]() -> Result<Opened> {
      std::vector<arrow::RecordBatch> parts;
      for (size_t i = 0; i < run.size(); ++i) {
        FileFragment fragment(dataset, run[i]);
        FragmentOpenOptions open_options;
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
          // The addresses pair with the written rows in order: they must rise over the whole read.
          for (int64_t i = 0; i < addrs->length(); ++i) {
            const uint64_t address = addrs->value(i);
            if (walk->last_address && address <= *walk->last_address) {
              return std::unexpected(
                  VimraError::execution(fmt::format("integers are ordered up to the {}th element", i)));
            }
            walk->addresses.add(address);
            walk->last_address = address;
          }
          batch = VIMRA_TRY(RecordBatchExt::drop_column(batch, kRowAddrColumn));
        }
        return std::optional(std::move(batch));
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

// The order in which a compaction's rewrites reserve their fragment ids: the plan's. Rewrites
// finish in any order, and the manifest keeps fragments by id, so ids reserved as rewrites
// finish would put the rows of later groups before earlier ones. A rewrite waits (on the
// elastic pool, which its window runs on) until every rewrite before it has reserved or
// ended; a rewrite that ends without reserving passes its turn on.
class ReservationTurns {
 public:
  explicit ReservationTurns(size_t n) : ended_(n, false) {}
  void wait_for(size_t i) {
    std::unique_lock lock(mu_);
    if (next_ >= i) return;
    // The rewrites before this one may still wait for workers: the pool must know this one
    // waits, or it counts the worker as busy and may run nothing else.
    rt::detail::BlockingRegion blocking;
    cv_.wait(lock, [&] { return next_ >= i; });
  }
  void end(size_t i) {
    std::lock_guard lock(mu_);
    if (i < ended_.size()) ended_[i] = true;
    while (next_ < ended_.size() && ended_[next_]) ++next_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> ended_;
  size_t next_ = 0;
};

// A rewrite's place among the turns; its turn is passed on however the rewrite ends.
struct ReservationTurn {
  std::shared_ptr<ReservationTurns> turns;
  size_t index = 0;
  ReservationTurn(std::shared_ptr<ReservationTurns> t, size_t i) : turns(std::move(t)), index(i) {}
  ReservationTurn(const ReservationTurn&) = delete;
  ReservationTurn& operator=(const ReservationTurn&) = delete;
  ~ReservationTurn() { pass(); }
  void pass() {
    if (turns) turns->end(index);
    turns.reset();
  }
};

// Each new fragment gets the stable row ids of the surviving old rows, in task order: the
// old fragments' sequences without their deleted offsets, cut to the new fragments' rows.
Status carry_stable_row_ids(const std::shared_ptr<const Dataset>& dataset, std::vector<Fragment>& written,
                            const std::vector<Fragment>& old_fragments) {
  VIMRA_ASSIGN_OR_RETURN(auto loaded, rt::collect(*load_row_id_sequences(*dataset, old_fragments)));
  // The loads complete in any order: each sequence goes to its fragment's place in the group.
  auto position = [&](uint32_t id) -> size_t {
    size_t i = 0;
    while (i < old_fragments.size() && static_cast<uint32_t>(old_fragments[i].id) != id) ++i;
    VIMRA_CHECK(i < old_fragments.size(), "Fragment not found");
    return i;
  };
  std::ranges::stable_sort(loaded, {}, [&](const auto& p) { return position(p.first); });
  std::vector<table_format::RowIdSequence> masked;
  masked.reserve(loaded.size());
  for (size_t i = 0; i < loaded.size() && i < old_fragments.size(); ++i) {
    table_format::RowIdSequence sequence = *loaded[i].second;
    if (old_fragments[i].deletion_file) {
      VIMRA_ASSIGN_OR_RETURN(auto deletions, FileFragment(dataset, old_fragments[i]).get_deletion_vector());
      if (deletions) sequence.mask(deletions->to_sorted_vector());
    }
    masked.push_back(std::move(sequence));
  }
  std::vector<uint64_t> lengths;
  for (const Fragment& f : written) lengths.push_back(f.physical_rows.value_or(0));
  VIMRA_ASSIGN_OR_RETURN(auto chunks, table_format::cut_id_sequences(masked, lengths));
  for (size_t i = 0; i < written.size(); ++i) {
    auto bytes = table_format::write_row_ids(chunks[i]);
    written[i].row_id_meta = table_format::RowIdMeta::inline_bytes(std::string(bytes.begin(), bytes.end()));
  }
  return {};
}

// Data files, plus one for each deletion file.
uint64_t file_count(const std::vector<Fragment>& fragments) {
  uint64_t n = 0;
  for (const Fragment& f : fragments) n += f.files.size() + (f.deletion_file ? 1 : 0);
  return n;
}

// The history of the fragment-reuse index with one more version: this compaction's groups.
Result<IndexMetadata> extend_reuse_index(const Dataset& dataset, std::vector<index::FragReuseGroup> groups,
                                         RoaringBitmap new_ids) {
  index::FragReuseVersion version;
  version.dataset_version = dataset.version();
  version.groups = std::move(groups);
  auto indices = VIMRA_TRY(load_index_section(dataset));
  const IndexMetadata* previous = nullptr;
  for (const IndexMetadata& i : *indices)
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

Status claim_fragment_ids(const Dataset& dataset, std::span<Fragment* const> fragments) {
  if (fragments.size() > 0xFFFFFFFFu) return std::unexpected(VimraError::invalid_input("too many fragments to reserve ids for"));
  const auto n = static_cast<uint32_t>(fragments.size());
  // A copy commits the reservation: the caller's handle stays where its work was read.
  Dataset reserving = dataset;
  VIMRA_TRY(reserving.apply_commit(Transaction::create(reserving.version(), op::ReserveFragments{n})));
  const uint64_t end = uint64_t{reserving.manifest->max_fragment_id.value_or(0)} + 1;
  if (end < n) return std::unexpected(VimraError::internal("a fragment reservation gave fewer ids than asked"));
  uint64_t next = end - n;
  for (Fragment* f : fragments) f->id = next++;
  return {};
}

namespace {

Result<RewriteResult> rewrite_in_turn(std::shared_ptr<const Dataset> dataset, const CompactionTask& task,
                                      const CompactionOptions& options, ReservationTurn* turn) {
  RewriteResult result;
  result.old_fragments = task.fragments;
  result.read_version = dataset->version();
  if (task.fragments.empty()) return result;
  const auto batch_size = static_cast<uint32_t>(std::clamp<uint64_t>(options.batch_size.value_or(8192), 1, 1u << 30));
  const bool stable = (dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  // Records of older writers may lack their counts: the read, the address map and the row
  // ids work from copies that have them (recounted when no writer version vouches for them).
  VIMRA_ASSIGN_OR_RETURN(std::vector<Fragment> migrated,
                         migrate_fragments(*dataset, task.fragments, !dataset->manifest->writer_version.has_value()));
  const CompactionTask reading{migrated};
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
  FragmentOpens opens = fragment_opens(dataset, reading, schema, !stable, batch_size, joined_rows, scheduler);
  // Runs of small fragments cost mostly CPU and hand-offs rather than I/O slots, so they
  // are read further ahead than the store has I/O slots, while the rows held ahead stay
  // within what the I/O slots' worth of whole-read fragments would hold.
  constexpr uint64_t kMaxOpensAhead = 32;
  const uint64_t io_slots = std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(*dataset->object_store)));
  const size_t width = std::max(io_slots, std::min(kMaxOpensAhead, io_slots * kReadWholeRows / opens.largest));
  auto walk = std::make_shared<Walk>();
  walk->capture = !stable;
  walk->opened = rt::ordered_window<Opened, VimraError>(
      rt::stream_from_vector<rt::Work<Opened, VimraError>, VimraError>(std::move(opens.works)), width,
      // error text kept as a display: a read task that died is Internal with the runtime's text
      [](rt::JoinError e) { return VimraError::internal("a compaction read ended without a result: " + e.to_string()); });
  auto params = VIMRA_TRY(compaction_write_params(*dataset, options));
  result.new_fragments = VIMRA_TRY(write_fragments(params, *dataset->object_store, dataset->base,
                                                   dataset->manifest->schema, writer_input(walk, batch_size, joined_rows)));
  if (stable) {
    VIMRA_TRY(carry_stable_row_ids(dataset, result.new_fragments, migrated));
    if (options.postpone_index_remap) {
      result.changed_row_addrs = RoaringBitmap64().to_portable();
    } else {
      result.row_id_map = index::RowIdMap{};
    }
  } else {
    RoaringBitmap64 addresses = std::move(walk->addresses);
    uint64_t written = 0;
    for (const Fragment& f : result.new_fragments) written += f.physical_rows.value_or(0);
    // The addresses pair one to one with the written rows; any other count would map rows
    // to the wrong places.
    if (written != addresses.cardinality()) {
      return std::unexpected(VimraError::internal(
          fmt::format("compaction wrote {} rows but kept {} row addresses", written, addresses.cardinality())));
    }
    std::vector<Fragment*> added;
    for (Fragment& f : result.new_fragments) added.push_back(&f);
    if (turn != nullptr && turn->turns) turn->turns->wait_for(turn->index);
    VIMRA_TRY(claim_fragment_ids(*dataset, added));
    if (options.postpone_index_remap) {
      result.changed_row_addrs = addresses.to_portable();
    } else {
      VIMRA_ASSIGN_OR_RETURN(result.row_id_map, build_group_row_address_map(addresses, migrated, result.new_fragments));
    }
  }
  result.metrics.fragments_removed = task.fragments.size();
  result.metrics.fragments_added = result.new_fragments.size();
  result.metrics.files_removed = file_count(task.fragments);
  result.metrics.files_added = file_count(result.new_fragments);
  return result;
}

}  // namespace

Result<RewriteResult> rewrite_fragments(std::shared_ptr<const Dataset> dataset, const CompactionTask& task,
                                        const CompactionOptions& options) {
  return rewrite_in_turn(std::move(dataset), task, options, nullptr);
}

Result<CompactionMetrics> commit_compaction(Dataset& dataset, std::vector<RewriteResult> results,
                                            const IndexRemapperOptions* remap_options,
                                            const CompactionOptions& options) {
  CompactionMetrics metrics;
  if (results.empty()) return metrics;
  const bool stable = (dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  enum class Path { RemapIndices, FragmentReuse, ReserveIds };
  const Path path = options.postpone_index_remap ? Path::FragmentReuse : stable ? Path::ReserveIds : Path::RemapIndices;
  index::RowIdMap mapping;
  std::vector<index::FragReuseGroup> reuse_groups;
  RoaringBitmap new_ids;
  for (RewriteResult& r : results) {
    metrics.fragments_removed += r.metrics.fragments_removed;
    metrics.fragments_added += r.metrics.fragments_added;
    metrics.files_removed += r.metrics.files_removed;
    metrics.files_added += r.metrics.files_added;
    if (path == Path::RemapIndices) {
      if (!r.row_id_map) return std::unexpected(VimraError::internal("a compaction rewrite kept no row address map"));
      mapping.merge(*r.row_id_map);
    } else if (path == Path::FragmentReuse) {
      if (!r.changed_row_addrs) {
        return std::unexpected(VimraError::internal("a compaction rewrite kept no row addresses to map"));
      }
      index::FragReuseGroup group;
      group.changed_row_addrs.assign(r.changed_row_addrs->begin(), r.changed_row_addrs->end());
      for (const auto& f : r.old_fragments) group.old_frags.push_back(VIMRA_TRY(digest_fragment(f)));
      for (const auto& f : r.new_fragments) {
        group.new_frags.push_back(VIMRA_TRY(digest_fragment(f)));
        new_ids.add(static_cast<uint32_t>(f.id));
      }
      reuse_groups.push_back(std::move(group));
    }
  }
  op::Rewrite rewrite;
  switch (path) {
    case Path::RemapIndices: {
      std::vector<uint64_t> affected;
      for (const RewriteResult& r : results)
        for (const auto& f : r.old_fragments) affected.push_back(f.id);
      const DatasetIndexRemapperOptions defaults;
      VIMRA_ASSIGN_OR_RETURN(auto remapper, (remap_options ? *remap_options : defaults).create_remapper(dataset));
      VIMRA_ASSIGN_OR_RETURN(rewrite.rewritten_indices, remapper->remap_indices(std::move(mapping), affected));
      break;
    }
    case Path::FragmentReuse: {
      VIMRA_ASSIGN_OR_RETURN(rewrite.frag_reuse_index,
                             extend_reuse_index(dataset, std::move(reuse_groups), std::move(new_ids)));
      break;
    }
    case Path::ReserveIds: {
      std::vector<Fragment*> added;
      for (RewriteResult& r : results)
        for (Fragment& f : r.new_fragments) added.push_back(&f);
      VIMRA_TRY(claim_fragment_ids(dataset, added));
      break;
    }
  }
  for (RewriteResult& r : results) {
    rewrite.groups.push_back(RewriteGroup{std::move(r.old_fragments), std::move(r.new_fragments)});
  }
  VIMRA_TRY(dataset.apply_commit(Transaction::create(dataset.version(), std::move(rewrite))));
  return metrics;
}

Result<CompactionPlan> plan_compaction(const Dataset& dataset, const CompactionOptions& options) {
  if (options.target_rows_per_fragment == 0) {
    return std::unexpected(VimraError::invalid_input("target_rows_per_fragment must be greater than 0"));
  }
  std::vector<FileFragment> fragments = dataset.get_fragments();
  // At least one fragment's statistics in flight, even at a parallelism of 0.
  const size_t in_flight = std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(*dataset.object_store)));
  auto bitmaps = VIMRA_TRY(index_bitmaps(dataset));
  // The two counts of each fragment, from its records where they are kept, in fragment order
  // with at most `in_flight` fragments gathered at once.
  using Counts = std::pair<uint64_t, uint64_t>;
  auto gather = rt::stream_from_fn<Work<Counts>, VimraError>(
      [&fragments, i = size_t{0}]() mutable -> Result<std::optional<Work<Counts>>> {
        if (i == fragments.size()) return std::optional<Work<Counts>>();
        return std::optional<Work<Counts>>([f = fragments[i++]]() { return f.physical_and_deleted_rows(true); });
      });
  auto stats = ordered_window<Counts>(std::move(gather), in_flight);
  std::vector<CompactionBin> closed;
  std::optional<CompactionBin> open;
  auto close = [&] {
    if (open) closed.push_back(std::move(*open));
    open.reset();
  };
  size_t position = 0;
  for (const FileFragment& f : fragments) {
    const size_t at = position++;
    VIMRA_ASSIGN_OR_RETURN(std::optional<Counts> counts, stats->next());
    if (!counts) return std::unexpected(VimraError::internal("the fragment statistics ended early"));
    const auto [physical, deleted] = *counts;
    if (deleted > physical) {
      // The damaged deletion file's error.
      auto checked = f.count_rows();
      if (!checked) return std::unexpected(std::move(checked).error());
    }
    const uint64_t live = physical - deleted;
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

  auto shared = std::make_shared<const Dataset>(dataset);
  const size_t k = options.num_threads ? *options.num_threads : std::max<size_t>(1, get_num_compute_intensive_cpus());
  auto turns = std::make_shared<ReservationTurns>(plan.tasks.size());
  std::vector<rt::Work<RewriteResult, VimraError>> works;
  for (size_t i = 0; i < plan.tasks.size(); ++i) {
    // A work passes its turn on when it ends; one never started, when it is dropped.
    works.push_back([shared, task = std::move(plan.tasks[i]), options, turn = std::make_shared<ReservationTurn>(turns, i)]() {
      auto rewritten = rewrite_in_turn(shared, task, options, turn.get());
      turn->pass();
      return rewritten;
    });
  }
  auto window = rt::unordered_window<RewriteResult, VimraError>(
      rt::stream_from_vector<rt::Work<RewriteResult, VimraError>, VimraError>(std::move(works)), k,
      // error text kept as a display: a rewrite task that died is Internal with the runtime's text
      [](rt::JoinError e) { return VimraError::internal("a compaction rewrite ended without a result: " + e.to_string()); });
  VIMRA_ASSIGN_OR_RETURN(std::vector<RewriteResult> results, rt::collect(*window));
  // Rewrites finish in any order: back in plan order, the groups (and the ids reserved for
  // stable row ids at the commit) follow the rows' order rather than which rewrite finished
  // first.
  std::ranges::sort(results, {}, [](const RewriteResult& r) { return r.old_fragments.front().id; });
  return commit_compaction(dataset, std::move(results), remap_options, options);
}

}  // namespace vimra
