// Test support: data files written to a temporary folder through the real object store,
// opened through the real I/O scheduler, with a reader that counts the reads it serves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-file/reader.h"
#include "vimra-file/writer.h"
#include "vimra-io/object_store.h"

namespace vimra::datafile::testing {

// Serves another reader's bytes and counts the range reads, keeping the ranges asked for
// and the most reads ever in flight at once; the block size and the I/O parallelism can be
// set, and each read can be held for a while so that reads overlap.
class CountingReader final : public io::Reader {
 public:
  CountingReader(io::ReaderRef inner, uint64_t block_size, std::optional<uint64_t> io_parallelism = std::nullopt)
      : inner_(std::move(inner)), block_size_(block_size), io_parallelism_(io_parallelism) {}
  std::string debug_string() const override { return "CountingReader"; }
  size_t deep_size_of() const override { return sizeof(*this); }
  const io::Path& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return block_size_; }
  uint64_t io_parallelism() const override { return io_parallelism_.value_or(inner_->io_parallelism()); }
  objstore::Result<uint64_t> size() override { return inner_->size(); }
  objstore::Result<io::Bytes> get_range(uint64_t start, uint64_t end) override {
    reads.fetch_add(1);
    {
      std::lock_guard lock(mu_);
      ranges_.emplace_back(start, end);
    }
    int now = in_flight_.fetch_add(1) + 1;
    for (int seen = max_in_flight.load(); now > seen && !max_in_flight.compare_exchange_weak(seen, now);) {
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    auto r = inner_->get_range(start, end);
    in_flight_.fetch_sub(1);
    return r;
  }
  objstore::Result<io::Bytes> get_all() override { return inner_->get_all(); }
  // The ranges read so far, in the order they were asked for; then forgets them.
  std::vector<std::pair<uint64_t, uint64_t>> take_ranges() {
    std::lock_guard lock(mu_);
    reads.store(0);
    return std::exchange(ranges_, {});
  }
  std::atomic<int> reads{0};
  std::atomic<int> max_in_flight{0};
  std::chrono::microseconds hold{0};

 private:
  io::ReaderRef inner_;
  uint64_t block_size_;
  std::optional<uint64_t> io_parallelism_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  std::atomic<int> in_flight_{0};
};

class DataFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = io::ObjectStore::local().value();
    scan_ = io::ScanScheduler::make(store_, io::SchedulerConfig{1 << 30}).value();
  }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  Result<uint64_t> write(const std::string& name, const arrow::SchemaRef& schema,
                         const std::vector<arrow::RecordBatch>& batches, V2FileWriterOptions options = {}) {
    auto s = VIMRA_TRY(Schema::try_from_arrow(*schema));
    auto ow = VIMRA_TRY(store_->create(io::Path::from(path(name))));
    auto w = VIMRA_TRY(V2FileWriter::try_new(std::move(ow), std::move(s), std::move(options)));
    for (const auto& b : batches) VIMRA_TRY(w->write_batch(b));
    return w->finish();
  }

  std::shared_ptr<io::FileScheduler> open_file(const std::string& name) {
    return scan_->open_file(io::Path::from(path(name)), 0).value();
  }
  // The file through a CountingReader of the given block size.
  std::pair<std::shared_ptr<io::FileScheduler>, std::shared_ptr<CountingReader>> open_counted(const std::string& name,
                                                                                              uint64_t block_size) {
    auto inner = store_->open(io::Path::from(path(name))).value();
    auto counting = std::make_shared<CountingReader>(inner, block_size);
    return {scan_->open_reader(counting, 0), counting};
  }

  Result<std::shared_ptr<FileReader>> open_reader(const std::string& name) {
    return FileReader::open_cached(open_file(name), cache_, {});
  }

  std::string read_bytes(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_bytes(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  objstore::testing::TempDir dir_;
  io::ObjectStoreRef store_;
  std::shared_ptr<io::ScanScheduler> scan_;
  VimraCache cache_ = VimraCache::with_capacity(64 << 20);
};

// The error's own text: its message, or the text of the error it carries.
inline std::string text_of(const VimraError& e) {
  if (!e.message().empty()) return e.message();
  auto source = e.source();
  return source ? source->to_string() : e.to_string();
}

// All batches of a stream, or its first error.
inline Result<std::vector<arrow::RecordBatch>> collect(FileBatchStream s) {
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = VIMRA_TRY(s.stream->next());
    if (!item) return out;
    out.push_back(std::move(*item));
  }
}

inline Result<std::vector<arrow::RecordBatch>> collect(encoding::ReadTaskStream s) {
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = VIMRA_TRY(s->next());
    if (!item) return out;
    auto b = VIMRA_TRY(item->task());
    EXPECT_EQ(b.num_rows(), item->num_rows);
    out.push_back(std::move(b));
  }
}

// Collects what is written, after `start` zero bytes, so pages land at a chosen position.
class StringWriter final : public io::Writer {
 public:
  explicit StringWriter(size_t start = 0) : out(start, '\0') {}
  io::WriteResultOf<size_t> write_some(std::span<const uint8_t> data) override {
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  io::WriteResultOf<void> flush() override { return {}; }
  io::WriteResultOf<void> close() override { return {}; }
  uint64_t tell() const override { return out.size(); }
  std::string out;
};

// The columns of `batches` joined into one batch.
inline arrow::RecordBatch concat(const arrow::SchemaRef& schema, const std::vector<arrow::RecordBatch>& batches) {
  std::vector<arrow::ArrayRef> columns;
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<arrow::ArrayRef> parts;
    for (const auto& b : batches) parts.push_back(b.column(c));
    if (parts.empty()) {
      columns.push_back(arrow::RecordBatch::new_empty(schema).column(c));
      continue;
    }
    columns.push_back(arrow::compute::concat(parts).value());
  }
  return arrow::RecordBatch::try_new(schema, std::move(columns)).value();
}

}  // namespace vimra::datafile::testing
