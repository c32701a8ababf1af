// Test support: encoded pages laid out in an in-memory file image, and an EncodingsIo that
// records what is asked of it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/field.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/field_encoder.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-encoding/v2_0/page_scheduler.h"

namespace vimra::encoding::testing {

// The file the images of these tests stand for: what their damaged pages' errors name.
inline FileOrigin image_file() { return FileOrigin("image.vimra"); }

// Appends buffers to a growing image, each at a 64-byte boundary after a non-zero start
// so that positions are absolute, never 0.
struct ImageBuilder {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(100, 0xEE);

  std::pair<uint64_t, uint64_t> add(std::span<const uint8_t> data) {
    while (bytes.size() % 64 != 0) bytes.push_back(0xEE);
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {at, data.size()};
  }
  std::shared_ptr<InMemoryEncodingsIo> io() const {
    return std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(bytes.data(), bytes.size()), image_file());
  }
};

// One encoded page placed in an image.
struct PlacedPage {
  pb::ArrayEncoding encoding;
  std::vector<std::pair<uint64_t, uint64_t>> buffers;
  uint64_t num_rows = 0;
  PageBuffers tables() const { return PageBuffers{buffers, {}, {}, image_file()}; }
};

inline PlacedPage place(ImageBuilder& image, EncodedArray encoded, uint64_t num_rows) {
  PlacedPage p;
  p.encoding = std::move(encoded.encoding);
  p.num_rows = num_rows;
  for (auto& b : std::move(encoded.data).into_buffers()) p.buffers.push_back(image.add(b.bytes()));
  return p;
}

// Columns written by a field-encoding strategy into an image, with the column infos a reader
// would make from the file's metadata. `column_indices` is the caller's: it depends on the
// format's column numbering.
struct WrittenFile {
  ImageBuilder image;
  std::vector<ColumnInfoRef> columns;
  std::vector<uint32_t> column_indices;
  arrow::SchemaRef schema;
  std::vector<arrow::ArrayRef> expected;  // one whole column per top-level field
  uint64_t num_rows = 0;
};

inline WrittenFile write_columns(const FieldEncodingStrategy& strategy, arrow::SchemaRef schema,
                                 const std::vector<std::vector<arrow::ArrayRef>>& batches, uint64_t cache_bytes) {
  WrittenFile file;
  file.schema = schema;
  EncodingOptions options;
  options.cache_bytes_per_column = cache_bytes;
  ColumnIndexSequence seq;
  std::vector<std::unique_ptr<FieldEncoder>> encoders;
  for (const auto& f : schema->fields()) {
    auto field = Field::try_from_arrow(*f);
    EXPECT_TRUE(field.has_value());
    auto enc = strategy.create_field_encoder(strategy, *field, seq, options);
    EXPECT_TRUE(enc.has_value()) << enc.error();
    encoders.push_back(std::move(*enc));
  }
  std::map<uint32_t, std::vector<EncodedPage>> pages;
  // Blob values go out of line at positions known as they are added: the image starts with them.
  OutOfLineBuffers external(128, 64);
  auto collect = [&](Result<std::vector<EncodeTask>> tasks) {
    ASSERT_TRUE(tasks.has_value()) << tasks.error();
    for (auto& t : *tasks) {
      auto p = t.get();
      ASSERT_TRUE(p.has_value()) << p.error();
      pages[p->column_idx].push_back(std::move(*p));
    }
  };
  uint64_t row = 0;
  for (const auto& batch : batches) {
    for (size_t i = 0; i < encoders.size(); ++i)
      collect(encoders[i]->maybe_encode(batch[i], external, RepDefBuilder{}, row, batch[i]->length()));
    row += batch[0]->length();
  }
  file.num_rows = row;
  std::vector<EncodedColumn> finished;
  for (auto& e : encoders) {
    collect(e->flush(external));
    auto cols = e->finish(external).get();
    EXPECT_TRUE(cols.has_value() && cols->has_value());
    for (auto& c : **cols) finished.push_back(std::move(c));
  }
  for (auto& b : external.buffers) (void)file.image.add(b.bytes());
  EXPECT_EQ(file.image.bytes.size() + (64 - file.image.bytes.size() % 64) % 64, external.position);
  for (size_t ci = 0; ci < finished.size(); ++ci) {
    auto& col = finished[ci];
    for (auto& p : col.final_pages) pages[static_cast<uint32_t>(ci)].push_back(std::move(p));
    auto infos = std::make_shared<std::vector<PageInfo>>();
    for (auto& p : pages[static_cast<uint32_t>(ci)]) {
      PageInfo info{std::move(p.description), {}, p.num_rows, p.row_number};
      for (auto& b : p.data) info.buffer_offsets_and_sizes.push_back(file.image.add(b.bytes()));
      infos->push_back(std::move(info));
    }
    auto column_buffers = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
    for (auto& b : col.column_buffers) column_buffers->push_back(file.image.add(b.bytes()));
    file.columns.push_back(std::make_shared<ColumnInfo>(
        ColumnInfo{static_cast<uint32_t>(ci), std::move(infos), std::move(column_buffers), col.encoding,
                   image_file().with_column(static_cast<uint32_t>(ci))}));
  }
  for (size_t i = 0; i < schema->num_fields(); ++i) {
    std::vector<arrow::ArrayRef> parts;
    for (const auto& b : batches) parts.push_back(b[i]);
    auto whole = arrow::compute::concat(parts);
    // Dictionaries of several batches may together outgrow their key type: such a column has
    // no single expected array, and its test checks the rows itself.
    EXPECT_TRUE(whole.has_value() || whole.error().kind() == arrow::ErrorKind::DictionaryKeyOverflow);
    file.expected.push_back(whole ? *whole : nullptr);
  }
  return file;
}

// Every batch of a decode stream over the written columns, each batch's task run on the
// calling thread.
inline Result<std::vector<arrow::RecordBatch>> read_columns(const WrittenFile& file, RowRequest rows,
                                                            uint32_t batch_size, EncodingsIoRef io = nullptr) {
  DecodeSettings settings{io ? io : file.image.io(), batch_size, {true}};
  auto stream = create_decode_stream(file.columns, std::move(rows), file.column_indices, file.schema, settings);
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = VIMRA_TRY(stream->next());
    if (!item.has_value()) return out;
    const uint64_t n = item->num_rows;
    VIMRA_ASSIGN_OR_RETURN(auto batch, item->task());
    EXPECT_EQ(batch.num_rows(), static_cast<int64_t>(n));
    out.push_back(std::move(batch));
  }
}

// Records every request; with `gate` set, requests wait until release() completes them.
// With `into_targets` set it reads into the targets of submit_request_into, as a file's
// I/O does: a range with a target (of its length) comes back in it, one with an empty
// target in a buffer of its own.
class RecordingIo final : public EncodingsIo {
 public:
  struct Request {
    std::vector<ByteRange> ranges;
    uint64_t priority;
    // Per range, where it was asked to land (null: no target); empty for submit_request.
    std::vector<const uint8_t*> targets;
  };
  explicit RecordingIo(std::shared_ptr<InMemoryEncodingsIo> inner, bool gate = false, bool into_targets = false)
      : inner_(std::move(inner)), gate_(gate), into_targets_(into_targets) {}

  io::ReadFuture submit_request(std::vector<ByteRange> ranges, uint64_t priority) override {
    return submit(std::move(ranges), {}, priority);
  }
  io::ReadFuture submit_request_into(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                     uint64_t priority) override {
    if (!into_targets_) return submit_request(std::move(ranges), priority);
    return submit(std::move(ranges), std::move(targets), priority);
  }
  bool reads_into_targets() const override { return into_targets_; }

  void release() {
    std::vector<Held> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& h : held) h.promise.set_value(read(h.ranges, h.targets));
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void fail_all() { fail_ = true; }
  // Only the request numbered `index` (from 0, in the order they come) fails.
  void fail_request(size_t index) { fail_index_ = index; }
  size_t taken() const { return taken_->load(); }

 private:
  struct Held {
    rt::Promise<Result<ReadBuffers>> promise;
    std::vector<ByteRange> ranges;
    std::vector<objstore::MutableBytes> targets;
  };

  io::ReadFuture submit(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets, uint64_t priority) {
    std::lock_guard lock(mu_);
    Request request{ranges, priority, {}};
    for (auto& t : targets) request.targets.push_back(t.size() == 0 ? nullptr : t.data());
    requests_.push_back(std::move(request));
    if (fail_ || fail_index_ == requests_.size() - 1)
      return io::ReadFuture::ready(std::unexpected(VimraError::io_from_message("injected read failure")));
    if (!gate_) return io::ReadFuture::ready(read(ranges, targets));
    rt::Promise<Result<ReadBuffers>> p;
    // The hook runs when the reader lets go of the request: when it takes the bytes.
    auto f = p.future_with_drop_hook([taken = taken_] { taken->fetch_add(1); });
    held_.push_back({std::move(p), std::move(ranges), std::move(targets)});
    return f;
  }
  Result<ReadBuffers> read(const std::vector<ByteRange>& ranges, std::vector<objstore::MutableBytes>& targets) const {
    ReadBuffers out = VIMRA_TRY(join(inner_->submit_request(ranges, 0)));
    for (size_t i = 0; i < targets.size() && i < out.size(); ++i) {
      if (targets[i].size() == 0 || targets[i].size() != out[i].size()) continue;
      std::memcpy(targets[i].data(), out[i].data(), out[i].size());
      out[i] = std::move(targets[i]).freeze();
    }
    return out;
  }

  std::shared_ptr<InMemoryEncodingsIo> inner_;
  bool gate_;
  bool into_targets_;
  bool fail_ = false;
  std::optional<size_t> fail_index_;
  std::shared_ptr<std::atomic<size_t>> taken_ = std::make_shared<std::atomic<size_t>>(0);
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<Held> held_;
};

}  // namespace vimra::encoding::testing
