// The field-encoder interface through which the data file writer feeds a column's arrays
// and collects its encoded pages, for both format 2.0 and 2.1, with the records that travel
// through it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/rt/future.h"
#include "platform/rt/thread_switch.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/error.h"
#include "vimra-core/field.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/encodings.pb.h"
#include "vimra-encoding/encodings21.pb.h"
#include "vimra-encoding/structural/repdef.h"
#include "vimra-encoding/vimra_buffer.h"

namespace vimra::encoding {

struct EncodingOptions {
  uint64_t cache_bytes_per_column = 8 * 1024 * 1024;
  uint64_t max_page_bytes = 32 * 1024 * 1024;
  uint64_t buffer_alignment = 64;
  bool keep_input_arrays = false;
};

// Physical column numbers, handed out in the order the strategy takes them.
struct ColumnIndexSequence {
  uint32_t current_index = 0;
  std::vector<std::pair<uint32_t, uint32_t>> mapping;  // (field id, column number)

  uint32_t next_column_index(uint32_t field_id) {
    mapping.emplace_back(field_id, current_index);
    return current_index++;
  }
};

// Buffers written outside the pages, at file positions known as they are added.
struct OutOfLineBuffers {
  uint64_t position = 0;
  uint64_t buffer_alignment = 64;
  std::vector<VimraBuffer> buffers;

  OutOfLineBuffers(uint64_t position_, uint64_t alignment) : position(position_), buffer_alignment(alignment) {}
  uint64_t add_buffer(VimraBuffer buffer) {
    const uint64_t at = position;
    const uint64_t len = buffer.size();
    position += len + (buffer_alignment - len % buffer_alignment) % buffer_alignment;
    buffers.push_back(std::move(buffer));
    return at;
  }
};

// How a page is described: a format 2.0 ArrayEncoding or a format 2.1 PageLayout.
struct PageEncoding {
  std::variant<::vimra::encodings::ArrayEncoding, ::vimra::encodings21::PageLayout> v;
  bool is_v2_0() const { return v.index() == 0; }
  const ::vimra::encodings::ArrayEncoding& v2_0_encoding() const { return std::get<0>(v); }
  const ::vimra::encodings21::PageLayout& structural() const { return std::get<1>(v); }
  static PageEncoding Legacy(::vimra::encodings::ArrayEncoding e) { return PageEncoding{std::move(e)}; }
  static PageEncoding Structural(::vimra::encodings21::PageLayout l) { return PageEncoding{std::move(l)}; }
};

struct EncodedPage {
  std::vector<VimraBuffer> data;
  PageEncoding description;
  uint64_t num_rows = 0;
  uint64_t row_number = 0;
  uint32_t column_idx = 0;
};

struct EncodedColumn {
  std::vector<VimraBuffer> column_buffers;
  ::vimra::encodings::ColumnEncoding encoding;
  std::vector<EncodedPage> final_pages;
};


// One page being encoded on the CPU pool.
class EncodeTask {
 public:
  explicit EncodeTask(SpawnCpuFuture<Result<EncodedPage>> future) : future_(std::move(future)) {}
  explicit EncodeTask(VimraError error) : error_(std::move(error)) {}
  // Blocks until the page is encoded. A work that failed abruptly or was dropped gives an
  // Internal error "Encoding task failed with error: ...".
  Result<EncodedPage> get();

 private:
  std::optional<SpawnCpuFuture<Result<EncodedPage>>> future_;
  std::optional<VimraError> error_;
};

// Runs `work` on the CPU pool as a page encode; while an InlineEncodes of the calling
// thread is on, on the calling thread at once.
EncodeTask spawn_encode_task(std::function<Result<EncodedPage>()> work);

// While one that is on lives, the page encodes its thread starts run on that thread: for a
// small file, whose pages cost less to encode than to hand to the pool and back. The pages,
// and the errors, are the pool's.
class InlineEncodes : public rt::ThreadSwitch<InlineEncodes> {
 public:
  using ThreadSwitch::ThreadSwitch;
};

class FieldEncoder {
 public:
  virtual ~FieldEncoder() = default;
  virtual Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                                       RepDefBuilder repdef, uint64_t row_number,
                                                       uint64_t num_rows) = 0;
  virtual Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) = 0;
  virtual rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) = 0;
  virtual uint32_t num_columns() const = 0;
};

// The columns of a child's `finish`, waited for: the child's error, or the join's.
Result<std::vector<EncodedColumn>> wait_for_columns(rt::Future<Result<std::vector<EncodedColumn>>> finished);

class FieldEncodingStrategy {
 public:
  virtual ~FieldEncodingStrategy() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root,
                                                                     const Field& field,
                                                                     ColumnIndexSequence& column_index,
                                                                     const EncodingOptions& options) const = 0;
};

// Buffers a column's arrays until they hold more than the byte budget.
class AccumulationQueue {
 public:
  AccumulationQueue(uint64_t cache_bytes, uint32_t column_index, bool keep_original_array)
      : cache_bytes_(cache_bytes), column_index_(column_index), keep_original_array_(keep_original_array) {}

  struct Batch {
    std::vector<arrow::ArrayRef> arrays;
    uint64_t row_number = 0;
    uint64_t num_rows = 0;
  };
  // Hands back every buffered array, this one included, once the budget is exceeded.
  std::optional<Batch> insert(arrow::ArrayRef array, uint64_t row_number, uint64_t num_rows);
  // Hands back what is buffered, if anything.
  std::optional<Batch> flush();
  uint32_t column_index() const { return column_index_; }
  // What an array counts against the budget: the capacity of every buffer it refers to and
  // the record of every array of its tree, children included (so arrays without buffers,
  // a Null array, count too).
  static uint64_t memory_size_of(const arrow::Array& array);

 private:
  uint64_t cache_bytes_;
  uint32_t column_index_;
  bool keep_original_array_;
  uint64_t current_bytes_ = 0;
  uint64_t row_number_ = UINT64_MAX;
  uint64_t num_rows_ = 0;
  std::vector<arrow::ArrayRef> buffered_;
};

// Turns one page's arrays into an EncodeTask: conversion, encoding and buffer extraction run
// on the CPU pool.
Result<EncodeTask> create_encode_task(std::vector<arrow::ArrayRef> arrays, const Field& field,
                                      std::shared_ptr<const ArrayEncodingStrategy> strategy, uint32_t column_index);

// Writes one leaf column of format 2.0 through the array encoding strategy.
class PrimitiveFieldEncoder final : public FieldEncoder {
 public:
  PrimitiveFieldEncoder(Field field, const EncodingOptions& options,
                        std::shared_ptr<const ArrayEncodingStrategy> strategy, uint32_t column_index)
      : field_(std::move(field)),
        accumulation_queue_(options.cache_bytes_per_column, column_index, options.keep_input_arrays),
        array_encoding_strategy_(std::move(strategy)),
        max_page_bytes_(options.max_page_bytes),
        column_index_(column_index) {}

  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override;
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return 1; }

  Result<std::vector<EncodeTask>> split_into_pages(std::vector<arrow::ArrayRef> arrays);

 private:
  Field field_;
  AccumulationQueue accumulation_queue_;
  std::shared_ptr<const ArrayEncodingStrategy> array_encoding_strategy_;
  uint64_t max_page_bytes_;
  uint32_t column_index_;
};

// Holds the field encoders of a struct's children; the struct itself writes one header page
// of its row count when finished.
class StructFieldEncoder final : public FieldEncoder {
 public:
  StructFieldEncoder(std::vector<std::unique_ptr<FieldEncoder>> children, uint32_t column_index)
      : children_(std::move(children)), column_index_(column_index) {}
  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override;
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override;
  uint32_t num_columns() const override;

 private:
  std::vector<std::unique_ptr<FieldEncoder>> children_;
  uint32_t column_index_;
  uint64_t num_rows_seen_ = 0;
};

class CoreFieldEncodingStrategy final : public FieldEncodingStrategy {
 public:
  CoreFieldEncodingStrategy(std::shared_ptr<const ArrayEncodingStrategy> array_encoding_strategy,
                            VimraFileVersion version)
      : array_encoding_strategy_(std::move(array_encoding_strategy)), version_(version) {}
  // What the data file writer uses for V2_0 and Stable.
  static CoreFieldEncodingStrategy for_v2_0() {
    return CoreFieldEncodingStrategy(std::make_shared<CoreArrayEncodingStrategy>(VimraFileVersion::V2_0),
                                     VimraFileVersion::V2_0);
  }
  std::string debug_string() const override;
  Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root, const Field& field,
                                                             ColumnIndexSequence& column_index,
                                                             const EncodingOptions& options) const override;

 private:
  std::shared_ptr<const ArrayEncodingStrategy> array_encoding_strategy_;
  VimraFileVersion version_;
};

// Whether the format 2.0 field encoders store this struct as one packed column: "packed"
// decides when present (exactly "true"), otherwise the key vimra-encoding:packed (any value).
// Readers of format 2.0 files number the columns by the same rule.
bool is_v2_0_packed_struct(const Field& field);

// The entry point the data file writer uses.
Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root, const Field& field,
                                                           ColumnIndexSequence& column_index,
                                                           const EncodingOptions& options);

}  // namespace vimra::encoding

namespace vimra::encoding {

// A List or LargeList column: its own column of 64-bit end positions (null lists lifted by
// null_offset_adjustment), then the columns of its items.
class ListFieldEncoder final : public FieldEncoder {
 public:
  ListFieldEncoder(std::unique_ptr<FieldEncoder> items_encoder, std::shared_ptr<const ArrayEncoder> offsets_encoder,
                   uint64_t cache_bytes_per_column, bool keep_input_arrays, uint32_t column_index)
      : accumulation_queue_(cache_bytes_per_column, column_index, keep_input_arrays),
        offsets_encoder_(std::move(offsets_encoder)),
        column_index_(column_index),
        items_encoder_(std::move(items_encoder)) {}
  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override;
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return items_encoder_->num_columns() + 1; }

 private:
  EncodeTask spawn_page_task(std::vector<arrow::ArrayRef> batch);

  AccumulationQueue accumulation_queue_;
  std::shared_ptr<const ArrayEncoder> offsets_encoder_;
  uint32_t column_index_;
  std::unique_ptr<FieldEncoder> items_encoder_;
};

// A LargeBinary column whose values live outside the pages: each non-empty value is one
// out-of-line buffer, and the column stores a packed (position, size) per row; a null row
// is (1, 0), an empty value (0, 0).
class BlobFieldEncoder final : public FieldEncoder {
 public:
  explicit BlobFieldEncoder(std::unique_ptr<FieldEncoder> description_encoder)
      : description_encoder_(std::move(description_encoder)) {}
  Result<std::vector<EncodeTask>> maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                               RepDefBuilder repdef, uint64_t row_number,
                                               uint64_t num_rows) override;
  Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) override {
    return description_encoder_->flush(external);
  }
  rt::Future<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return description_encoder_->num_columns(); }

 private:
  std::unique_ptr<FieldEncoder> description_encoder_;
};

// The blob description field: "description" Struct<position: UInt64, size: UInt64>, packed.
const arrow::FieldRef& blob_description_field();

}  // namespace vimra::encoding
