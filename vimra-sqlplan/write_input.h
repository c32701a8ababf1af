#pragma once
// The input of a write as one record-batch stream plus the engine schema it is written
// with. The engine schema of a dictionary-encoded column carries the dictionary's values,
// which only data can tell, so the first batch is read ahead to fill them in; the returned
// stream still yields that batch first.

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-sqlplan/background.h"

namespace vimra::sqlplan {

// The data of a table creation: a reader, a stream, or a schema alone (an empty table).
class WriteInput {
 public:
  static WriteInput reader(std::unique_ptr<RecordBatchReader> r) { return WriteInput(std::move(r)); }
  static WriteInput stream(sql::SendableRecordBatchStream s) { return WriteInput(std::move(s)); }
  static WriteInput empty(arrow::SchemaRef schema) { return WriteInput(std::move(schema)); }

 private:
  friend Result<std::pair<sql::SendableRecordBatchStream, Schema>> input_to_write_stream(WriteInput input);
  using Value = std::variant<std::unique_ptr<RecordBatchReader>, sql::SendableRecordBatchStream, arrow::SchemaRef>;
  template <typename T>
  explicit WriteInput(T v) : value_(std::move(v)) {}
  Value value_;
};

// A stream that first hands out an item read ahead (a batch, or the end), then the rest.
class PeekedBatchStream final : public sql::RecordBatchStream {
 public:
  // `first`: the batch read ahead, or nullopt when the input had already ended.
  PeekedBatchStream(std::optional<arrow::RecordBatch> first, sql::SendableRecordBatchStream inner);

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override;
  // The inner stream's, one more on both bounds while the batch read ahead is held.
  rt::SizeHint remaining() const override;
  void on_end() override { inner_.reset(); }

  enum class Held { Batch, End, Nothing };
  Held held_;
  std::optional<arrow::RecordBatch> first_;
  sql::SendableRecordBatchStream inner_;
  arrow::SchemaRef schema_;
};

struct PeekedInput {
  sql::SendableRecordBatchStream stream;  // positioned after the first batch
  Schema schema;                          // dictionaries loaded from the first batch
  std::optional<arrow::RecordBatch> first;
};

// Builds the engine schema of the stream's schema and loads its dictionaries from the first
// batch. A first batch that lacks a column of the schema is refused.
Result<PeekedInput> peek_first_batch(sql::SendableRecordBatchStream stream);

// The reader (pulled through the blocking pool) as a write stream and its engine schema.
Result<std::pair<sql::SendableRecordBatchStream, Schema>> reader_to_write_stream(
    std::unique_ptr<RecordBatchReader> reader);
Result<std::pair<sql::SendableRecordBatchStream, Schema>> input_to_write_stream(WriteInput input);

}  // namespace vimra::sqlplan
