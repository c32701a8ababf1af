#include "platform/sql/exec/sort_spill.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/ord.h"
#include "platform/arrow/ipc/io.h"
#include "platform/arrow/ipc/ipc.h"
#include "platform/sql/exec/ops_common.h"

namespace sql {

namespace {

constexpr int64_t kIoBufferSize = 64 * 1024;

// The IPC writer emits many small pieces (prefixes, metadata, padding); they are gathered
// here so the file sees large writes. Nothing is synced: a run lives only as long as the sort.
class BufferedRunOutput final : public arrow::ipc::OutputStream {
 public:
  explicit BufferedRunOutput(std::unique_ptr<arrow::ipc::FileOutputStream> file) : file_(std::move(file)) {
    buf_.reserve(kIoBufferSize);
  }
  arrow::Result<void> write(const void* data, int64_t len) override {
    if (len < 0) return std::unexpected(arrow::Error::invalid_argument("negative write length"));
    const auto* p = static_cast<const uint8_t*>(data);
    if (static_cast<int64_t>(buf_.size()) + len > kIoBufferSize) {
      if (auto r = drain(); !r) return r;
    }
    if (len >= kIoBufferSize) {
      if (auto r = file_->write(p, len); !r) return r;
    } else {
      buf_.insert(buf_.end(), p, p + len);
    }
    pos_ += len;
    return {};
  }
  int64_t position() const override { return pos_; }
  arrow::Result<void> close() {
    if (auto r = drain(); !r) return r;
    return file_->close();
  }

 private:
  arrow::Result<void> drain() {
    if (buf_.empty()) return {};
    auto r = file_->write(buf_.data(), static_cast<int64_t>(buf_.size()));
    buf_.clear();
    return r;
  }
  std::unique_ptr<arrow::ipc::FileOutputStream> file_;
  std::vector<uint8_t> buf_;
  int64_t pos_ = 0;
};

// Reads through a buffer, for the same reason.
class BufferedRunInput final : public arrow::ipc::InputStream {
 public:
  explicit BufferedRunInput(std::unique_ptr<arrow::ipc::FileInputStream> file)
      : file_(std::move(file)), buf_(static_cast<size_t>(kIoBufferSize)) {}
  arrow::Result<int64_t> read(void* out, int64_t len) override {
    auto* p = static_cast<uint8_t*>(out);
    int64_t total = 0;
    while (total < len) {
      if (start_ == end_) {
        if (len - total >= kIoBufferSize) {
          auto n = file_->read(p + total, len - total);
          if (!n) return n;
          total += *n;
          break;  // the file reads all it can; fewer bytes means its end
        }
        auto n = file_->read(buf_.data(), kIoBufferSize);
        if (!n) return n;
        if (*n == 0) break;
        start_ = 0;
        end_ = *n;
      }
      int64_t take = std::min(len - total, end_ - start_);
      std::memcpy(p + total, buf_.data() + start_, static_cast<size_t>(take));
      start_ += take;
      total += take;
    }
    return total;
  }
  std::optional<int64_t> remaining() const override {
    auto r = file_->remaining();
    if (!r) return r;
    return *r + (end_ - start_);
  }

 private:
  std::unique_ptr<arrow::ipc::FileInputStream> file_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

class FileRun final : public SortedSource {
 public:
  FileRun(SpilledRun run, std::unique_ptr<arrow::ipc::StreamReader> reader)
      : run_(std::move(run)), reader_(std::move(reader)) {}

 private:
  Result<std::optional<arrow::RecordBatch>> pull() override { return VIMRA_TRY(reader_->next()); }
  void on_end() override { reader_.reset(); }

  SpilledRun run_;  // keeps the file
  std::unique_ptr<arrow::ipc::StreamReader> reader_;
};

class MemoryRun final : public SortedSource {
 public:
  explicit MemoryRun(std::vector<arrow::RecordBatch> batches) : batches_(std::move(batches)) {}

 private:
  Result<std::optional<arrow::RecordBatch>> pull() override {
    if (pos_ == batches_.size()) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(std::move(batches_[pos_++]));
  }
  void on_end() override { batches_.clear(); }

  std::vector<arrow::RecordBatch> batches_;
  size_t pos_ = 0;
};

}  // namespace

namespace {

using BatchPull = std::function<Result<std::optional<arrow::RecordBatch>>()>;

// Writes what `pull` gives, to its end, as one run in a new temporary file.
Result<SpilledRun> write_run(DiskManager& disk, const arrow::SchemaRef& schema, const std::string& description,
                             const BatchPull& pull) {
  VIMRA_ASSIGN_OR_RETURN(TempFileRef file, disk.create_tmp_file(description));
  VIMRA_ASSIGN_OR_RETURN(auto raw, arrow::ipc::FileOutputStream::create(file->path().string()));
  BufferedRunOutput out(std::move(raw));
  VIMRA_ASSIGN_OR_RETURN(auto writer, arrow::ipc::StreamWriter::open(&out, schema));
  SpilledRun run;
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(auto b, pull());
    if (!b) break;
    if (b->num_rows() == 0) continue;
    VIMRA_TRY(writer->write(*b));
    run.rows += static_cast<uint64_t>(b->num_rows());
    VIMRA_TRY(file->update_disk_usage(static_cast<uint64_t>(out.position())));
  }
  VIMRA_TRY(writer->finish());
  VIMRA_TRY(out.close());
  run.bytes = static_cast<uint64_t>(out.position());
  VIMRA_TRY(file->update_disk_usage(run.bytes));
  run.file = std::move(file);
  return run;
}

}  // namespace

Result<SpilledRun> write_sorted_run(DiskManager& disk, const arrow::SchemaRef& schema,
                                    const std::vector<arrow::RecordBatch>& batches, const std::string& description) {
  size_t next = 0;
  return write_run(disk, schema, description, [&]() -> Result<std::optional<arrow::RecordBatch>> {
    if (next == batches.size()) return std::nullopt;
    return batches[next++];
  });
}

Result<void> reduce_runs(DiskManager& disk, const arrow::SchemaRef& schema, const LexOrdering& expr,
                         std::vector<SpilledRun>& runs, size_t max_runs, size_t batch_size) {
  max_runs = std::max<size_t>(2, max_runs);
  // Each step merges just enough consecutive runs (at most max_runs) into one; the steps
  // move along the list so that a merged run is not merged again sooner than needed.
  size_t pos = 0;
  while (runs.size() > max_runs) {
    size_t k = std::min(max_runs, runs.size() - max_runs + 1);
    if (pos + k > runs.size()) pos = 0;
    std::vector<std::unique_ptr<SortedSource>> sources;
    for (size_t i = pos; i < pos + k; ++i) {
      VIMRA_ASSIGN_OR_RETURN(auto src, open_run(runs[i]));
      sources.push_back(std::move(src));
    }
    SortedMerge merge(schema, expr, std::move(sources), batch_size);
    VIMRA_ASSIGN_OR_RETURN(SpilledRun merged, write_run(disk, schema, "sort_merged_run", [&] { return merge.next(); }));
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(pos) + 1, runs.begin() + static_cast<std::ptrdiff_t>(pos + k));
    runs[pos] = std::move(merged);
    ++pos;
  }
  return {};
}

Result<std::unique_ptr<SortedSource>> open_run(SpilledRun run) {
  if (!run.file) return std::unexpected(SqlError::internal("a spilled run without its file"));
  VIMRA_ASSIGN_OR_RETURN(auto raw, arrow::ipc::FileInputStream::open(run.file->path().string()));
  VIMRA_ASSIGN_OR_RETURN(auto reader,
                          arrow::ipc::StreamReader::open(std::make_unique<BufferedRunInput>(std::move(raw))));
  return std::unique_ptr<SortedSource>(std::make_unique<FileRun>(std::move(run), std::move(reader)));
}

std::unique_ptr<SortedSource> memory_run(std::vector<arrow::RecordBatch> batches) {
  return std::make_unique<MemoryRun>(std::move(batches));
}

// The merge keeps one cursor per source on its current batch and a binary heap of the
// cursors that still have rows, smallest row on top. Rows compare column by column the
// way the in-memory sort does (nulls by the options, values by the arrays' comparator),
// then by source number.
struct SortedMerge::Impl {
  struct Cursor {
    std::unique_ptr<SortedSource> source;
    std::vector<arrow::ArrayRef> keys;
    std::vector<std::optional<arrow::NullBuffer>> nulls;
    int64_t row = 0;
    int64_t rows = 0;
    uint64_t generation = 0;  // changes with every batch
    size_t held = 0;          // index of the batch in `held`
  };
  // Comparators between the current batches of cursors a < b.
  struct PairComparators {
    uint64_t gen_a = 0, gen_b = 0;
    std::vector<arrow::compute::RowComparator> cmps;
  };

  arrow::SchemaRef schema;
  LexOrdering expr;
  size_t batch_size;
  std::vector<Cursor> cursors;
  std::vector<PairComparators> pairs;  // [a * n + b]
  std::vector<size_t> heap;
  // Batches the rows picked for the next output come from; the cursors' current ones among them.
  std::vector<arrow::RecordBatch> held;
  std::vector<std::pair<size_t, size_t>> picks;  // (held index, row)
  uint64_t next_generation = 1;
  bool started = false;

  // Moves a cursor to its source's next non-empty batch; false at the end of the source.
  Result<bool> load(size_t c) {
    Cursor& cur = cursors[c];
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(auto b, cur.source->next());
      if (!b) {
        cur.keys.clear();
        cur.nulls.clear();
        return false;
      }
      if (b->num_rows() == 0) continue;
      if (b->num_columns() != schema->num_fields()) {
        return std::unexpected(SqlError::internal(
            fmt::format("a sorted run gave a batch of {} columns, expected {}", b->num_columns(), schema->num_fields())));
      }
      cur.keys.clear();
      cur.nulls.clear();
      for (const auto& s : expr) {
        VIMRA_ASSIGN_OR_RETURN(ColumnarValue v, s.expr->evaluate(*b));
        VIMRA_ASSIGN_OR_RETURN(auto arr, v.to_array(b->num_rows()));
        if (arr->length() != b->num_rows()) return std::unexpected(SqlError::internal("sort key of the wrong length"));
        cur.nulls.push_back(arr->logical_nulls());
        cur.keys.push_back(std::move(arr));
      }
      cur.row = 0;
      cur.rows = b->num_rows();
      cur.generation = next_generation++;
      cur.held = held.size();
      held.push_back(std::move(*b));
      return true;
    }
  }

  Result<PairComparators*> comparators(size_t a, size_t b) {
    PairComparators& p = pairs[a * cursors.size() + b];
    if (p.gen_a == cursors[a].generation && p.gen_b == cursors[b].generation && !p.cmps.empty()) return &p;
    p.cmps.clear();
    for (size_t k = 0; k < expr.size(); ++k) {
      VIMRA_ASSIGN_OR_RETURN(auto cmp, arrow::compute::make_comparator(*cursors[a].keys[k], *cursors[b].keys[k]));
      p.cmps.push_back(std::move(cmp));
    }
    p.gen_a = cursors[a].generation;
    p.gen_b = cursors[b].generation;
    return &p;
  }

  // Whether cursor x's row goes before cursor y's.
  Result<bool> before(size_t x, size_t y) {
    size_t a = std::min(x, y), b = std::max(x, y);
    VIMRA_ASSIGN_OR_RETURN(PairComparators * p, comparators(a, b));
    const Cursor& ca = cursors[a];
    const Cursor& cb = cursors[b];
    int c = 0;  // a's row against b's row
    for (size_t k = 0; k < expr.size() && c == 0; ++k) {
      const auto& o = expr[k].options;
      bool an = ca.nulls[k] && ca.nulls[k]->is_null(ca.row), bn = cb.nulls[k] && cb.nulls[k]->is_null(cb.row);
      if (an || bn) {
        c = ops::null_order(an, bn, o);
        if (c == 0) continue;
        break;
      }
      int v = p->cmps[k](ca.row, cb.row);
      c = o.descending ? -v : v;
    }
    if (c == 0) return x < y;  // the earlier source first
    return x == a ? c < 0 : c > 0;
  }

  Result<void> sift_down(size_t i) {
    const size_t n = heap.size();
    for (;;) {
      size_t l = 2 * i + 1, r = l + 1, best = i;
      if (l < n) {
        VIMRA_ASSIGN_OR_RETURN(bool lb, before(heap[l], heap[best]));
        if (lb) best = l;
      }
      if (r < n) {
        VIMRA_ASSIGN_OR_RETURN(bool rb, before(heap[r], heap[best]));
        if (rb) best = r;
      }
      if (best == i) return {};
      std::swap(heap[i], heap[best]);
      i = best;
    }
  }

  Result<void> start() {
    pairs.resize(cursors.size() * cursors.size());
    for (size_t c = 0; c < cursors.size(); ++c) {
      VIMRA_ASSIGN_OR_RETURN(bool any, load(c));
      if (any) heap.push_back(c);
    }
    for (size_t i = heap.size() / 2; i-- > 0;) VIMRA_TRY(sift_down(i));
    return {};
  }

  // The picked rows as one batch: each held batch is cut to the rows taken from it (they
  // are consecutive), so the gathering touches no more than it outputs.
  Result<arrow::RecordBatch> build() {
    std::vector<int64_t> lo(held.size(), std::numeric_limits<int64_t>::max()), hi(held.size(), -1);
    for (const auto& [h, r] : picks) {
      lo[h] = std::min(lo[h], static_cast<int64_t>(r));
      hi[h] = std::max(hi[h], static_cast<int64_t>(r));
    }
    std::vector<size_t> slot(held.size(), SIZE_MAX);
    std::vector<size_t> used;
    for (size_t h = 0; h < held.size(); ++h) {
      if (hi[h] < 0) continue;
      slot[h] = used.size();
      used.push_back(h);
    }
    std::vector<std::pair<size_t, size_t>> local;
    local.reserve(picks.size());
    for (const auto& [h, r] : picks) local.emplace_back(slot[h], r - static_cast<size_t>(lo[h]));
    std::vector<arrow::ArrayRef> cols;
    cols.reserve(schema->num_fields());
    for (size_t c = 0; c < schema->num_fields(); ++c) {
      std::vector<arrow::ArrayRef> parts;
      parts.reserve(used.size());
      for (size_t h : used) parts.push_back(held[h].column(c)->slice(lo[h], hi[h] - lo[h] + 1));
      VIMRA_ASSIGN_OR_RETURN(auto col, arrow::compute::interleave(parts, local));
      cols.push_back(std::move(col));
    }
    return VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(cols)));
  }

  // Keeps only the batches the cursors are still on.
  void release_consumed() {
    std::vector<arrow::RecordBatch> keep;
    for (size_t c : heap) {
      keep.push_back(std::move(held[cursors[c].held]));
      cursors[c].held = keep.size() - 1;
    }
    held = std::move(keep);
    picks.clear();
  }

  Result<std::optional<arrow::RecordBatch>> step() {
    if (!started) {
      started = true;
      VIMRA_TRY(start());
    }
    while (picks.size() < batch_size && !heap.empty()) {
      size_t c = heap[0];
      Cursor& cur = cursors[c];
      picks.emplace_back(cur.held, static_cast<size_t>(cur.row));
      if (++cur.row == cur.rows) {
        VIMRA_ASSIGN_OR_RETURN(bool more, load(c));
        if (!more) {
          heap[0] = heap.back();
          heap.pop_back();
        }
      }
      if (!heap.empty()) VIMRA_TRY(sift_down(0));
    }
    if (picks.empty()) {
      held.clear();
      return std::optional<arrow::RecordBatch>();
    }
    VIMRA_ASSIGN_OR_RETURN(auto out, build());
    release_consumed();
    return std::optional<arrow::RecordBatch>(std::move(out));
  }
};

SortedMerge::SortedMerge(arrow::SchemaRef schema, LexOrdering expr, std::vector<std::unique_ptr<SortedSource>> sources,
                         size_t batch_size)
    : impl_(std::make_unique<Impl>()) {
  impl_->schema = std::move(schema);
  impl_->expr = std::move(expr);
  impl_->batch_size = std::max<size_t>(1, batch_size);
  for (auto& s : sources) {
    Impl::Cursor c;
    c.source = std::move(s);
    impl_->cursors.push_back(std::move(c));
  }
}

SortedMerge::~SortedMerge() = default;

Result<std::optional<arrow::RecordBatch>> SortedMerge::pull() { return impl_->step(); }

void SortedMerge::on_end() {
  // Drop the sources (and with them any run files) at once.
  impl_->cursors.clear();
  impl_->heap.clear();
  impl_->held.clear();
}

}  // namespace sql
