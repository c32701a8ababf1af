#include "vimra-file/reader.h"

#include "vimra-encoding/v2_0/plain_views.h"
#include "vimra-file/in_place_io.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/join_error.h"

namespace vimra::datafile {

using encoding::RowRequest;

// ---- page reads ----

io::ReadFuture VimraEncodingsIo::submit_request(std::vector<io::ByteRange> ranges, uint64_t priority) {
  const bool ascending = std::is_sorted(ranges.begin(), ranges.end(),
                                        [](const io::ByteRange& a, const io::ByteRange& b) { return a.start < b.start; });
  if (ascending) return file_->submit(std::move(ranges), priority);
  // The scheduler merges ranges in ascending order: ask it that way and hand the buffers
  // back in the order they were asked for.
  std::vector<size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  std::vector<io::ByteRange> sorted;
  sorted.reserve(ranges.size());
  for (size_t i : order) sorted.push_back(ranges[i]);
  auto inner = std::make_shared<io::ReadFuture>(file_->submit(std::move(sorted), priority));
  rt::Promise<Result<encoding::ReadBuffers>> promise;
  auto out = promise.future();
  inner->on_complete([inner, order = std::move(order), promise = std::move(promise)]() mutable {
    promise.set_value([&]() -> Result<encoding::ReadBuffers> {
      Result<encoding::ReadBuffers> read = VIMRA_TRY(inner->get());
      encoding::ReadBuffers bufs = VIMRA_TRY(std::move(read));
      encoding::ReadBuffers back(bufs.size());
      for (size_t k = 0; k < order.size() && k < bufs.size(); ++k) back[order[k]] = std::move(bufs[k]);
      return back;
    }());
  });
  return out;
}

io::ReadFuture InPlaceEncodingsIo::submit_request(std::vector<io::ByteRange> ranges, uint64_t priority) {
  return io::ReadFuture::ready(read_joined(ranges, priority));
}

namespace {

// The runs of ranges (taken in `order`, ascending by start) closer than `gap`: each run's
// bytes, and per run one past its last entry of `order`.
struct NearbyRuns {
  std::vector<io::ByteRange> runs;
  std::vector<size_t> run_end;
};
// A range marked in `alone` is a run of its own.
NearbyRuns nearby_runs(const std::vector<io::ByteRange>& ranges, const std::vector<size_t>& order, uint64_t gap,
                       const std::vector<bool>& alone = {}) {
  auto lone = [&](size_t i) { return !alone.empty() && alone[i]; };
  NearbyRuns out;
  for (size_t k = 0; k < order.size();) {
    const uint64_t start = ranges[order[k]].start;
    uint64_t end = ranges[order[k]].end;
    size_t e = k + 1;
    while (!lone(order[k]) && e < order.size() && !lone(order[e]) &&
           ranges[order[e]].start <= (end > UINT64_MAX - gap ? UINT64_MAX : end + gap)) {
      end = std::max(end, ranges[order[e]].end);
      ++e;
    }
    out.runs.push_back({start, end});
    out.run_end.push_back(e);
    k = e;
  }
  return out;
}

}  // namespace

io::ReadFuture InPlaceEncodingsIo::submit_request_into(std::vector<io::ByteRange> ranges,
                                                       std::vector<objstore::MutableBytes> targets, uint64_t priority) {
  bool fits = ranges.size() == targets.size();
  for (size_t i = 0; fits && i < ranges.size(); ++i) {
    fits = ranges[i].start <= ranges[i].end && (targets[i].size() == 0 || targets[i].size() == ranges[i].len());
  }
  if (!fits) return submit_request(std::move(ranges), priority);
  return io::ReadFuture::ready(read_joined_into(ranges, targets, priority));
}

Result<std::vector<io::Bytes>> InPlaceEncodingsIo::read_runs(std::span<const io::ByteRange> runs,
                                                              std::span<objstore::MutableBytes> targets,
                                                              uint64_t priority) const {
  if (blocks_ == nullptr) return file_->read_in_memory_each(runs, targets, priority);
  const uint64_t kBlock = blocks_->block_size();
  const bool targeted = !targets.empty();
  auto has_target = [&](size_t i) { return targeted && targets[i].data() != nullptr; };
  auto small = [&](const io::ByteRange& r) {
    return r.len() > 0 && r.len() <= io::HeldBlocks::kMaxRunBytes && r.end <= file_size_;
  };
  auto buffer_of = [&](size_t i) {
    return has_target(i) ? std::move(targets[i]) : io::acquire_read_buffer(static_cast<size_t>(runs[i].len()));
  };
  std::vector<io::Bytes> out(runs.size());
  uint64_t served = 0, served_bytes = 0;
  // Mostly every run is small and held (a lookup asked again, a row's pages): served with
  // nothing made but the answer's list.
  size_t first = 0;
  objstore::MutableBytes first_missed;
  for (; first < runs.size() && small(runs[first]); ++first) {
    objstore::MutableBytes buf = buffer_of(first);
    if (!blocks_->copy_out(file_id_, runs[first].start, runs[first].end, buf.data())) {
      first_missed = std::move(buf);
      break;
    }
    served += 1;
    served_bytes += runs[first].len();
    out[first] = std::move(buf).freeze();
  }
  if (first == runs.size()) {
    if (served > 0) file_->count_served(served, served_bytes);
    return out;
  }
  // The runs served from held blocks, or from the blocks read for them here (`missed`), and
  // the rest, read as without the blocks (`others`).
  std::vector<objstore::MutableBytes> landed(runs.size());
  std::vector<size_t> missed, others;
  for (size_t i = first; i < runs.size(); ++i) {
    const io::ByteRange& r = runs[i];
    if (!small(r)) {
      others.push_back(i);
      continue;
    }
    served += 1;
    served_bytes += r.len();
    if (i == first) {
      landed[i] = std::move(first_missed);
      missed.push_back(i);
      continue;
    }
    objstore::MutableBytes buf = buffer_of(i);
    if (blocks_->copy_out(file_id_, r.start, r.end, buf.data())) {
      out[i] = std::move(buf).freeze();
    } else {
      landed[i] = std::move(buf);
      missed.push_back(i);
    }
  }
  // Each run counts as the read it stands for, whether its blocks were held or read for it:
  // what a caller sees of the reads does not hang on what the blocks hold.
  if (served > 0) file_->count_served(served, served_bytes);
  if (!missed.empty()) {
    // A missed run whose blocks were all asked for before is read as those blocks (the file's
    // last ending at its recorded size), which are kept; any other is read alone, its blocks
    // noted. The reads are joined where they overlap or touch.
    std::vector<io::ByteRange> wanted;
    std::vector<uint64_t> kept;  // the blocks to keep, ascending once sorted
    wanted.reserve(missed.size());
    for (size_t i : missed) {
      const uint64_t first_block = runs[i].start / kBlock, last_block = (runs[i].end - 1) / kBlock;
      bool again = true;
      for (uint64_t b = first_block; b <= last_block; ++b) again = blocks_->asked_before(file_id_, b) && again;
      if (!again) {
        wanted.push_back(runs[i]);
        continue;
      }
      wanted.push_back({first_block * kBlock, std::min(file_size_, (last_block + 1) * kBlock)});
      for (uint64_t b = first_block; b <= last_block; ++b) kept.push_back(b);
    }
    std::sort(wanted.begin(), wanted.end(), [](const io::ByteRange& a, const io::ByteRange& b) { return a.start < b.start; });
    std::vector<io::ByteRange> reads;
    for (const io::ByteRange& w : wanted) {
      if (!reads.empty() && w.start <= reads.back().end) {
        reads.back().end = std::max(reads.back().end, w.end);
      } else {
        reads.push_back(w);
      }
    }
    auto read = VIMRA_TRY(file_->read_in_memory_each_uncounted(reads, {}, priority));
    if (read.size() != reads.size()) {
      return std::unexpected(VimraError::internal(fmt::format("{} ranges read as {} buffers", reads.size(), read.size())));
    }
    for (size_t j = 0; j < reads.size(); ++j) {
      // A short read (past the end of the file) is no run's bytes.
      if (read[j].size() != reads[j].len()) {
        return std::unexpected(VimraError::io_from_message(
            fmt::format("read returned {} bytes for a range of {} bytes", read[j].size(), reads[j].len())));
      }
    }
    // The read holding bytes from `start` on: the last that starts at or before it.
    auto read_at = [&](uint64_t start) {
      return static_cast<size_t>(std::upper_bound(reads.begin(), reads.end(), start,
                                                  [](uint64_t at, const io::ByteRange& b) { return at < b.start; }) -
                                 reads.begin() - 1);
    };
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (uint64_t b : kept) {
      const uint64_t start = b * kBlock, end = std::min(file_size_, start + kBlock);
      const size_t j = read_at(start);
      blocks_->put(file_id_, b,
                   std::span<const uint8_t>(read[j].data() + (start - reads[j].start), static_cast<size_t>(end - start)));
    }
    for (size_t i : missed) {
      const io::ByteRange& r = runs[i];
      const size_t j = read_at(r.start);
      std::memcpy(landed[i].data(), read[j].data() + (r.start - reads[j].start), static_cast<size_t>(r.len()));
      out[i] = std::move(landed[i]).freeze();
    }
  }
  if (!others.empty()) {
    std::vector<io::ByteRange> rest;
    std::vector<objstore::MutableBytes> rest_targets;
    rest.reserve(others.size());
    for (size_t i : others) {
      rest.push_back(runs[i]);
      if (targeted) rest_targets.push_back(std::move(targets[i]));
    }
    auto read = VIMRA_TRY(file_->read_in_memory_each(rest, rest_targets, priority));
    if (read.size() != rest.size()) {
      return std::unexpected(VimraError::internal(fmt::format("{} ranges read as {} buffers", rest.size(), read.size())));
    }
    for (size_t k = 0; k < others.size(); ++k) out[others[k]] = std::move(read[k]);
  }
  return out;
}

Result<encoding::ReadBuffers> InPlaceEncodingsIo::read_joined_into(const std::vector<io::ByteRange>& ranges,
                                                                   std::vector<objstore::MutableBytes>& targets,
                                                                   uint64_t priority) const {
  // A range with bytes and no target is read alone into a buffer of its own: joined with
  // its neighbours it would be a whole page read once and copied out.
  std::vector<bool> untargeted(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (targets[i].size() != 0) continue;
    targets[i] = objstore::MutableBytes();  // no bytes to land in: read_in_memory_each reads it into its own
    untargeted[i] = ranges[i].len() > 0;
  }
  // A short read (past the end of the file) must not come back as a range's buffer.
  auto whole = [&](Result<encoding::ReadBuffers> read) -> Result<encoding::ReadBuffers> {
    auto out = VIMRA_TRY(std::move(read));
    for (size_t i = 0; i < ranges.size() && i < out.size(); ++i) {
      if (out[i].size() != ranges[i].len()) {
        return std::unexpected(VimraError::io_from_message(
            fmt::format("read returned {} bytes for a range of {} bytes", out[i].size(), ranges[i].len())));
      }
    }
    return out;
  };
  // The runs of nearby ranges in ascending order: a range alone is read straight into its
  // target, a run of several once into a block of its own and copied out, a copy of a few
  // rows' bytes costing far less than a read per row.
  const bool ascending = std::is_sorted(ranges.begin(), ranges.end(),
                                        [](const io::ByteRange& a, const io::ByteRange& b) { return a.start < b.start; });
  if (!ascending || ranges.size() < 2) return whole(read_runs(ranges, targets, priority));
  std::vector<size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto [runs, run_end] = nearby_runs(ranges, order, kJoinGap, untargeted);  // run_end: per run, one past its last range
  if (runs.size() == ranges.size()) return whole(read_runs(ranges, targets, priority));
  // A run of one range lands in that range's target (or its own buffer); a longer run in a
  // buffer of its own.
  std::vector<objstore::MutableBytes> run_targets(runs.size());
  for (size_t j = 0, k = 0; j < runs.size(); k = run_end[j], ++j) {
    if (run_end[j] - k == 1) run_targets[j] = std::move(targets[k]);
  }
  auto read = VIMRA_TRY(read_runs(runs, run_targets, priority));
  encoding::ReadBuffers out(ranges.size());
  for (size_t j = 0, k = 0; j < runs.size(); k = run_end[j], ++j) {
    const io::Bytes& bytes = read[j];
    if (run_end[j] - k == 1) {
      if (bytes.size() != ranges[k].len()) {
        return std::unexpected(VimraError::io_from_message(
            fmt::format("read returned {} bytes for a range of {} bytes", bytes.size(), ranges[k].len())));
      }
      out[k] = bytes;
      continue;
    }
    const auto [start, end] = runs[j];
    // A short read (past the end of the file) would make the copies read out of bounds.
    if (bytes.size() != end - start) {
      return std::unexpected(VimraError::io_from_message(
          fmt::format("read returned {} bytes for a range of {} bytes", bytes.size(), end - start)));
    }
    for (size_t m = k; m < run_end[j]; ++m) {
      const auto& r = ranges[m];
      if (r.len() > 0) std::memcpy(targets[m].data(), bytes.data() + (r.start - start), r.len());
      out[m] = std::move(targets[m]).freeze();
    }
  }
  return out;
}

Result<encoding::ReadBuffers> InPlaceEncodingsIo::read_joined(const std::vector<io::ByteRange>& ranges,
                                                              uint64_t priority) const {
  for (const auto& r : ranges) {
    if (r.start > r.end) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("a read of bytes [{}, {}) ends before it starts", r.start, r.end)));
    }
  }
  if (ranges.size() == 1) {
    // One range (a row's bytes of one page): one run, read with no plan of runs.
    if (ranges[0].len() == 0) return encoding::ReadBuffers(1);
    auto read = VIMRA_TRY(read_runs(ranges, {}, priority));
    if (read.size() != 1 || read[0].size() != ranges[0].len()) {
      return std::unexpected(VimraError::io_from_message(fmt::format(
          "read returned {} bytes for a range of {} bytes", read.empty() ? 0 : read[0].size(), ranges[0].len())));
    }
    return read;
  }
  std::vector<size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const bool ascending = std::is_sorted(ranges.begin(), ranges.end(),
                                        [](const io::ByteRange& a, const io::ByteRange& b) { return a.start < b.start; });
  if (!ascending) {
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
  }
  // The runs of nearby ranges, each read once; all of them under one permit.
  auto [runs, run_end] = nearby_runs(ranges, order, kJoinGap);  // run_end: per run, one past its last entry of `order`
  auto read = VIMRA_TRY(read_runs(runs, {}, priority));
  encoding::ReadBuffers out(ranges.size());
  for (size_t j = 0, k = 0; j < runs.size(); k = run_end[j], ++j) {
    const auto [start, end] = runs[j];
    if (end <= start) continue;
    const io::Bytes& bytes = read[j];
    // A short read (past the end of the file) would make the slices read out of bounds.
    if (bytes.size() != end - start) {
      return std::unexpected(VimraError::io_from_message(
          fmt::format("read returned {} bytes for a range of {} bytes", bytes.size(), end - start)));
    }
    for (size_t m = k; m < run_end[j]; ++m) {
      const auto& r = ranges[order[m]];
      out[order[m]] = bytes.slice(r.start - start, r.end - start);
    }
  }
  return out;
}

std::string VimraEncodingsIo::debug_string() const { return "VimraEncodingsIo(" + file_->debug_string() + ")"; }

// ---- debug texts ----

std::string FileReader::debug_string() const {
  auto* io = dynamic_cast<const VimraEncodingsIo*>(scheduler_.get());
  return debug::Struct("FileReader")
      .field_text("scheduler", io ? io->debug_string() : std::string("EncodingsIo"))
      .field_text("base_projection", base_projection().debug_string())
      .field("num_rows", num_rows_)
      .field_text("metadata", metadata_ ? metadata_->debug_string() : "None")
      .field_text("decoder_plugins", "DecoderPlugins")
      .field_text("cache", cache_ ? cache_->debug_string() : "None")
      .field_text("options", debug::Struct("FileReaderOptions")
                                 .field_text("decoder_config", debug::Struct("DecoderConfig")
                                                                   .field("cache_repetition_index",
                                                                          options_.decoder_config.cache_repetition_index)
                                                                   .field("validate_on_decode",
                                                                          options_.decoder_config.validate_on_decode)
                                                                   .finish())
                                 .finish())
      .finish();
}

// ---- opening ----

Result<CachedFileMetadataRef> FileReader::load_cached_metadata(io::FileScheduler& file, const VimraCache& cache) {
  return cache.get_or_insert<CachedFileMetadata>(
      std::string(), [&](std::string) -> Result<CachedFileMetadata> { return read_all_metadata(file); });
}

Result<CachedFileMetadataRef> FileReader::load_cached_metadata(const io::Bytes& whole_file, const std::string& path,
                                                               const VimraCache& cache) {
  return cache.get_or_insert<CachedFileMetadata>(
      std::string(), [&](std::string) -> Result<CachedFileMetadata> { return metadata_of_whole_file(whole_file, path); });
}

Result<std::shared_ptr<FileReader>> FileReader::open_cached(std::shared_ptr<io::FileScheduler> file,
                                                            const VimraCache& cache, FileReaderOptions options) {
  const std::string path = file->reader()->path().as_str();
  VimraCache scoped = cache.with_key_prefix(path);
  auto metadata = VIMRA_TRY(load_cached_metadata(*file, scoped));
  return from_cached_metadata(std::make_shared<VimraEncodingsIo>(std::move(file)), path, std::nullopt,
                              std::make_shared<const encoding::DecoderPlugins>(), std::move(metadata), scoped, options);
}

Result<VimraFileVersion> FileReader::version_of(const CachedFileMetadata& metadata) {
  if (metadata.major_version == 0 && metadata.minor_version == 3) return VimraFileVersion::V2_0;
  if (metadata.major_version == 2 && metadata.minor_version == 1) return VimraFileVersion::V2_1;
  return std::unexpected(VimraError::not_supported(
      fmt::format("Unsupported version: {}.{}", metadata.major_version, metadata.minor_version)));
}

Result<std::shared_ptr<FileReader>> FileReader::from_cached_metadata(
    std::shared_ptr<encoding::EncodingsIo> io, const std::string& path, std::optional<ReaderProjection> projection,
    encoding::DecoderPluginsRef decoder_plugins, CachedFileMetadataRef metadata, const VimraCache& cache,
    FileReaderOptions options, encoding::KeptRootSchedulersRef kept_roots) {
  auto own_cache = std::make_shared<const VimraCache>(cache.with_key_prefix(path));
  if (projection) {
    VIMRA_TRY(validate_projection(*projection, static_cast<uint32_t>(metadata->column_infos.size())));
  }
  VIMRA_ASSIGN_OR_RETURN(VimraFileVersion version, version_of(*metadata));
  auto reader = std::make_shared<FileReader>(Made{});
  reader->scheduler_ = std::move(io);
  if (projection) reader->base_projection_.set(std::move(*projection));
  reader->num_rows_ = metadata->num_rows;
  reader->metadata_ = std::move(metadata);
  reader->decoder_plugins_ = std::move(decoder_plugins);
  reader->cache_ = std::move(own_cache);
  reader->options_ = options;
  reader->version_ = version;
  reader->kept_roots_ = std::move(kept_roots);
  return reader;
}

const ReaderProjection& FileReader::base_projection() const {
  return base_projection_.get_or_init(
      [&] { return ReaderProjection::from_whole_schema(*metadata_->file_schema, version_, metadata_->column_infos); });
}

Result<objstore::Bytes> FileReader::read_global_buffer(uint32_t index) const {
  const auto& buffers = metadata_->file_buffers;
  if (index >= buffers.size()) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "request for global buffer at index {} but there were only {} global buffers in the file", index,
        buffers.size())));
  }
  const BufferDescriptor& b = buffers[index];
  if (b.size == 0) return objstore::Bytes();
  // The metadata reader has checked every buffer against the file's size.
  auto outcome = VIMRA_TRY(scheduler_->submit_request({io::ByteRange{b.position, b.position + b.size}}, 0).get());
  VIMRA_ASSIGN_OR_RETURN(auto read, std::move(outcome));
  if (read.size() != 1) return std::unexpected(VimraError::internal("one range read gave no single buffer"));
  return std::move(read.front());
}

// ---- reads ----

namespace {

// A read of ranges of at most this many rows in all, on this thread from plain columns, is
// read as a take of its rows (FileReader::plain_take); a larger one takes the scheduled
// decode, whose batches are views of the pages it reads.
constexpr uint64_t kPlainReadRows = 1024;

// Batches read already, each handed out as a task that gives it (in place of a list of such
// tasks made first, one heap block more per read).
class ReadBatches final : public rt::Stream<encoding::ReadBatchTask, VimraError> {
 public:
  explicit ReadBatches(std::vector<arrow::RecordBatch> batches) : batches_(std::move(batches)) {}

 private:
  Result<std::optional<encoding::ReadBatchTask>> pull() override {
    if (next_ == batches_.size()) return std::optional<encoding::ReadBatchTask>();
    arrow::RecordBatch b = std::move(batches_[next_++]);
    const auto n = static_cast<uint32_t>(b.num_rows());
    return std::optional<encoding::ReadBatchTask>(
        encoding::ReadBatchTask{[b = std::move(b)]() mutable -> Result<arrow::RecordBatch> { return std::move(b); }, n});
  }
  void on_end() override {
    batches_.clear();
    next_ = 0;
  }
  rt::SizeHint remaining() const override { return {batches_.size() - next_, batches_.size() - next_}; }

  std::vector<arrow::RecordBatch> batches_;
  size_t next_ = 0;
};

struct Selection {
  RowRequest request;
  // Rows are not in ascending order: each batch is read in order and put back in the
  // order asked for.
  bool ascending = true;
  std::vector<uint64_t> rows;  // the rows in selection order, when not ascending
};

Result<Selection> convert(const ReadBatchParams& params, uint64_t num_rows) {
  using P = ReadBatchParams;
  auto refuse = [&] {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("cannot read {} from file with {} rows", params.debug_string(), num_rows)));
  };
  std::vector<RowRange> ranges;
  const auto& v = params.variant();
  if (auto* r = std::get_if<P::Range>(&v)) {
    if (r->end > num_rows) return refuse();
    ranges.push_back({r->start, r->end});
  } else if (auto* r = std::get_if<P::Ranges>(&v)) {
    ranges.reserve(r->ranges->size());
    for (auto [s, e] : *r->ranges) {
      if (e > num_rows) return refuse();
      ranges.push_back({s, e});
    }
  } else if (std::holds_alternative<P::RangeFull>(v)) {
    ranges.push_back({0, num_rows});
  } else if (auto* r = std::get_if<P::RangeTo>(&v)) {
    if (r->end > num_rows) return refuse();
    ranges.push_back({0, r->end});
  } else if (auto* r = std::get_if<P::RangeFrom>(&v)) {
    if (r->start >= num_rows) return refuse();
    ranges.push_back({r->start, num_rows});
  } else {
    const auto& ind = std::get<P::Indices>(v).indices;
    std::vector<uint64_t> rows;
    const int64_t n = ind ? ind->length() : 0;
    rows.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      if (ind->is_null(i)) return std::unexpected(VimraError::invalid_input("Null value in indices array"));
      const uint64_t row = ind->value(i);
      if (row >= num_rows) return refuse();
      rows.push_back(row);
    }
    Selection s;
    s.ascending = std::is_sorted(rows.begin(), rows.end());
    if (!s.ascending) s.rows = rows;
    s.request = RowRequest::indices(std::move(rows));
    return s;
  }
  // Empty ranges select nothing; the rest must follow one another for one decode pass.
  std::vector<RowRange> kept = std::move(ranges);
  std::erase_if(kept, [](const RowRange& r) { return r.start >= r.end; });
  Selection s;
  for (size_t i = 1; i < kept.size(); ++i)
    if (kept[i].start < kept[i - 1].end) s.ascending = false;
  if (!s.ascending) {
    for (const auto& r : kept)
      for (uint64_t x = r.start; x < r.end; ++x) s.rows.push_back(x);
  }
  s.request = RowRequest::ranges(std::move(kept));
  return s;
}

// Reads `rows` (any order, repeats allowed) as one batch in that order: the distinct rows
// are decoded in ascending order and then taken into place. The decode stream is pulled
// here, so its waits (for scheduled rows and loaded pages) happen on the thread that pulls
// the batch; the batch's work only decodes and takes, on whatever thread runs it.
encoding::ReadBatchTask read_reordered(std::vector<ColumnInfoRef> columns, std::vector<uint64_t> rows,
                                       std::vector<uint32_t> column_indices, arrow::SchemaRef schema,
                                       encoding::DecodeSettings settings) {
  std::vector<uint64_t> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  settings.batch_size = static_cast<uint32_t>(std::max<size_t>(sorted.size(), 1));
  auto stream = encoding::create_decode_stream(std::move(columns), RowRequest::indices(sorted),
                                               std::move(column_indices), std::move(schema), settings);
  // Every item, to the end: the stream joins its scheduling task there.
  auto parts = std::make_shared<std::vector<encoding::ReadBatchTask>>();
  for (;;) {
    auto item = stream->next();
    if (!item.has_value()) {
      parts->push_back(encoding::failed_read_task(std::move(item).error()));
      break;
    }
    if (!item->has_value()) break;
    parts->push_back(std::move(**item));
  }
  const auto num_rows = static_cast<uint32_t>(rows.size());
  auto work = [parts, sorted = std::move(sorted), rows = std::move(rows)]() -> Result<arrow::RecordBatch> {
    std::vector<arrow::RecordBatch> decoded;
    for (auto& part : *parts) decoded.push_back(VIMRA_TRY(part.task()));
    if (decoded.size() != 1) return std::unexpected(VimraError::internal("a reordered read gave more than one batch"));
    std::vector<uint32_t> positions;
    positions.reserve(rows.size());
    for (uint64_t r : rows)
      positions.push_back(static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), r) - sorted.begin()));
    auto idx = arrow::UInt32Array::from_vector(positions);
    return VIMRA_TRY(arrow::compute::take_record_batch(decoded[0], *idx));
  };
  return encoding::ReadBatchTask{std::move(work), num_rows};
}

}  // namespace

Result<encoding::ReadTaskStream> FileReader::read_ranges(const ReadBatchParams& params, uint32_t batch_size,
                                                         std::optional<ReaderProjection> projection,
                                                         const std::string& filter) const {
  return read_ranges(params, batch_size, projection ? *projection : base_projection(), filter);
}

Result<encoding::ReadTaskStream> FileReader::read_ranges(const ReadBatchParams& params, uint32_t batch_size,
                                                         const ReaderProjection& p, const std::string& filter) const {
  VIMRA_TRY(validate_projection(p, static_cast<uint32_t>(metadata_->column_infos.size())));
  auto selection = VIMRA_TRY(convert(params, num_rows_));
  if (batch_size == 0) batch_size = 1;
  // A few rows read on this thread from plain columns: straight into their batches (below),
  // in place of the scheduled decode's job, decoders, futures and tasks per read. The reads of
  // peer_queries_bench's point lookup (a filtered read of its id, a take of its other
  // columns) made about 230 allocations a lookup through the decode, and make about 40 this
  // way (459 -> 296 for the whole lookup).
  std::optional<std::span<const uint64_t>> plain_rows;
  std::array<uint64_t, 16> few_rows;
  std::vector<uint64_t> many_rows;
  if (const auto* indices = std::get_if<std::vector<uint64_t>>(&selection.request.rows)) {
    plain_rows = *indices;
  } else if (selection.ascending) {
    const auto& ranges = std::get<std::vector<RowRange>>(selection.request.rows);
    uint64_t total = 0;
    for (const auto& r : ranges) total += r.len();
    if (total > 0 && total <= kPlainReadRows && dynamic_cast<InPlaceEncodingsIo*>(scheduler_.get()) != nullptr) {
      if (total > few_rows.size()) many_rows.resize(static_cast<size_t>(total));
      uint64_t* at = total > few_rows.size() ? many_rows.data() : few_rows.data();
      for (const auto& r : ranges)
        for (uint64_t row = r.start; row < r.end; ++row) *at++ = row;
      plain_rows = std::span<const uint64_t>(total > few_rows.size() ? many_rows.data() : few_rows.data(),
                                             static_cast<size_t>(total));
    }
  }
  if (plain_rows) {
    if (auto batches = plain_take(*plain_rows, batch_size, p)) return std::make_unique<ReadBatches>(std::move(*batches));
  }
  encoding::DecodeSettings settings{scheduler_, batch_size, options_.decoder_config};
  settings.cache = cache_;
  settings.kept_roots = kept_roots_;
  // A take by row offsets hands on no filter.
  encoding::FilterExpression filter_expr{
      std::holds_alternative<ReadBatchParams::Indices>(params.variant()) ? std::string() : filter};
  auto schema = p.to_arrow_schema();
  if (selection.ascending) {
    return encoding::create_decode_stream(metadata_->column_infos, std::move(selection.request), std::move(filter_expr),
                                          p.column_indices, schema, settings);
  }
  // Rows out of order: one decode per batch, read when the batch is pulled.
  auto rows = std::make_shared<const std::vector<uint64_t>>(std::move(selection.rows));
  return rt::stream_from_fn<encoding::ReadBatchTask, VimraError>(
      [rows, at = size_t{0}, batch_size, columns = metadata_->column_infos, indices = p.column_indices, schema,
       settings]() mutable -> Result<std::optional<encoding::ReadBatchTask>> {
        if (at >= rows->size()) return std::nullopt;
        const size_t n = std::min<size_t>(batch_size, rows->size() - at);
        std::vector<uint64_t> part(rows->begin() + static_cast<ptrdiff_t>(at),
                                   rows->begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
        return read_reordered(columns, std::move(part), indices, schema, settings);
      });
}

std::optional<std::vector<arrow::RecordBatch>> FileReader::plain_take(std::span<const uint64_t> rows,
                                                                      uint32_t batch_size,
                                                                      const ReaderProjection& p) const {
  // Rows read on this thread from a file whose projected columns are all plain values (fixed
  // width, or strings as plain end positions and bytes): each row's bytes read straight into
  // the batch, with no decode to set up. Rows and projection were checked by the caller;
  // anything the plan does not cover takes the decode.
  auto* in_place = dynamic_cast<InPlaceEncodingsIo*>(scheduler_.get());
  if (in_place == nullptr || kept_roots_ == nullptr || p.column_indices.empty() || rows.empty()) return std::nullopt;
  const auto& columns = metadata_->column_infos;
  if (columns.empty() || !columns.front() || columns.front()->is_structural()) return std::nullopt;
  encoding::FieldSchedulerSettings fs{options_.decoder_config.validate_on_decode};
  auto tree = kept_roots_->get_or_build_tree(p.to_arrow_schema(), p.column_indices, columns, fs);
  if (!tree || tree->views == nullptr) return std::nullopt;
  return tree->views->take(*in_place, rows, batch_size, 0);
}

std::optional<FileReader::PlainImage> FileReader::plain_image(const ReaderProjection& p) const {
  const auto* held = dynamic_cast<const encoding::InMemoryEncodingsIo*>(scheduler_.get());
  if (held == nullptr || kept_roots_ == nullptr || p.column_indices.empty()) return std::nullopt;
  const auto& columns = metadata_->column_infos;
  if (columns.empty() || !columns.front() || columns.front()->is_structural()) return std::nullopt;
  if (!validate_projection(p, static_cast<uint32_t>(columns.size()))) return std::nullopt;
  encoding::FieldSchedulerSettings fs{options_.decoder_config.validate_on_decode};
  auto tree = kept_roots_->get_or_build_tree(p.to_arrow_schema(), p.column_indices, columns, fs);
  if (!tree || tree->views == nullptr) return std::nullopt;
  return PlainImage{std::move(tree->views), held->data()};
}

namespace {

// The read's tasks as the window's work, or (`decode_here`) each decoded where it is pulled.
// A failed batch is an item in its turn and the batches after it follow; the hint is the
// tasks' own.
template <typename Item>
class TaskItems final : public rt::Stream<Item, VimraError> {
 public:
  explicit TaskItems(encoding::ReadTaskStream tasks) : tasks_(std::move(tasks)) {
    this->set_after_error(rt::AfterError::GoOn);
  }

 private:
  Result<std::optional<Item>> pull() override {
    auto item = VIMRA_TRY(tasks_->next());
    if (!item.has_value()) return std::optional<Item>();
    if constexpr (std::is_same_v<Item, arrow::RecordBatch>) {
      auto batch = VIMRA_TRY(item->task());
      return std::optional<Item>(std::move(batch));
    } else {
      return std::optional<Item>(std::move(item->task));
    }
  }
  void on_end() override { tasks_.reset(); }
  rt::SizeHint remaining() const override { return tasks_->size_hint(); }

  encoding::ReadTaskStream tasks_;
};

}  // namespace

Result<FileBatchStream> FileReader::read_stream_with_projection(const ReadBatchParams& params, uint32_t batch_size,
                                                                  uint32_t batch_readahead,
                                                                  ReaderProjection projection,
                                                                  const std::string& filter) const {
  auto schema = projection.schema ? projection.to_arrow_schema() : nullptr;
  auto pending = VIMRA_TRY(read_ranges(params, batch_size, std::move(projection), filter));
  if (batch_readahead <= 1) {
    // One batch at a time: decoding it on the polling thread spares the hand-off to the pool
    // and back, which costs more than a small take itself.
    return FileBatchStream{std::move(schema), std::make_unique<TaskItems<arrow::RecordBatch>>(std::move(pending))};
  }
  auto works = std::make_unique<TaskItems<Work<arrow::RecordBatch>>>(std::move(pending));
  auto pool = cpu_pool();
  rt::Executor& executor = pool.has_value() ? static_cast<rt::Executor&>(**pool) : rt::TaskPool::global();
  return FileBatchStream{std::move(schema),
                         rt::ordered_window<arrow::RecordBatch, VimraError>(
                             std::move(works), std::max<uint32_t>(batch_readahead, 1), join_error_map(), executor,
                             rt::WindowErrors::GoOn)};
}

Result<FileBatchStream> FileReader::read_stream_projected(const ReadBatchParams& params, uint32_t batch_size,
                                                            uint32_t batch_readahead, const std::string& filter) const {
  return read_stream_with_projection(params, batch_size, batch_readahead, base_projection(), filter);
}

}  // namespace vimra::datafile
