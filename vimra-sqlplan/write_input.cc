#include "vimra-sqlplan/write_input.h"

#include <fmt/format.h>

#include "platform/rt/blocking.h"
#include "platform/rt/pool.h"
#include "vimra-core/sql_error.h"

namespace vimra::sqlplan {

PeekedBatchStream::PeekedBatchStream(std::optional<arrow::RecordBatch> first, sql::SendableRecordBatchStream inner)
    : held_(first.has_value() ? Held::Batch : Held::End),
      first_(std::move(first)),
      inner_(std::move(inner)),
      schema_(inner_->schema()) {}

sql::BatchResult PeekedBatchStream::pull() {
  switch (held_) {
    case Held::Batch: {
      held_ = Held::Nothing;
      auto b = std::move(*first_);
      first_.reset();
      return b;
    }
    case Held::End:
      held_ = Held::Nothing;
      return std::nullopt;
    case Held::Nothing:
      break;
  }
  return inner_->next();
}

rt::SizeHint PeekedBatchStream::remaining() const {
  const rt::SizeHint inner = inner_ ? inner_->size_hint() : rt::SizeHint{0, 0};
  if (held_ != Held::Batch) return inner;
  const uint64_t lower = inner.lower == UINT64_MAX ? UINT64_MAX : inner.lower + 1;
  std::optional<uint64_t> upper;
  if (inner.upper && *inner.upper != UINT64_MAX) upper = *inner.upper + 1;
  return {lower, upper};
}

Result<PeekedInput> peek_first_batch(sql::SendableRecordBatchStream stream) {
  VIMRA_ASSIGN_OR_RETURN(Schema schema, Schema::try_from_arrow(*stream->schema()));
  auto first = VIMRA_TRY(stream->next());
  if (first.has_value()) {
    const arrow::RecordBatch& batch = *first;
    for (auto& field : schema.fields) {
      auto column = batch.column_by_name(field.name);
      if (column == nullptr) {
        return std::unexpected(
            VimraError::schema(fmt::format("column '{}' does not exist in the record batch", field.name)));
      }
      // Only fields with a dictionary somewhere have anything to load. Loading walks the
      // column as the schema's type says; a column of another type would be misread, so it
      // is refused here. Other columns are left to the write to check.
      if (!field.uses_dictionary()) continue;
      if (!column->data_type()->equals(*field.data_type())) {
        return std::unexpected(VimraError::schema(
            fmt::format("column '{}' of the record batch has type {}, the schema says {}", field.name,
                        column->data_type()->to_string(), field.data_type()->to_string())));
      }
      field.set_dictionary(*column);
    }
  }
  return PeekedInput{std::move(stream), std::move(schema), std::move(first)};
}

namespace {

class EmptyStream final : public sql::RecordBatchStream {
 public:
  explicit EmptyStream(arrow::SchemaRef schema) : schema_(std::move(schema)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override { return std::nullopt; }
  rt::SizeHint remaining() const override { return {0, 0}; }

  arrow::SchemaRef schema_;
};

Result<std::pair<sql::SendableRecordBatchStream, Schema>> to_write_stream(sql::SendableRecordBatchStream stream) {
  // On a pool's worker the peek runs as a task of its own, so a stream that waits on the
  // blocking pool never holds up the caller's worker beyond this one wait. A thread that is
  // no pool's worker holds up no task while it waits: it runs the peek itself.
  std::expected<Result<PeekedInput>, rt::JoinError> joined = std::unexpected(rt::JoinError::cancelled());
  if (rt::detail::current_blocking_hooks() != nullptr) {
    joined = rt::spawn([s = std::move(stream)]() mutable { return peek_first_batch(std::move(s)); }).get();
  } else {
    joined = rt::run_caught([&] { return peek_first_batch(std::move(stream)); });
  }
  VIMRA_CHECK(joined.has_value(), "the task that reads the first batch of a write died");
  auto peeked = VIMRA_TRY(std::move(*joined));
  VIMRA_TRY(peeked.schema.validate());
  sql::SendableRecordBatchStream out =
      std::make_unique<PeekedBatchStream>(std::move(peeked.first), std::move(peeked.stream));
  return std::pair{std::move(out), std::move(peeked.schema)};
}

}  // namespace

Result<std::pair<sql::SendableRecordBatchStream, Schema>> reader_to_write_stream(
    std::unique_ptr<RecordBatchReader> reader) {
  return to_write_stream(stream_from_reader(std::move(reader)));
}

Result<std::pair<sql::SendableRecordBatchStream, Schema>> input_to_write_stream(WriteInput input) {
  sql::SendableRecordBatchStream stream;
  if (auto* r = std::get_if<std::unique_ptr<RecordBatchReader>>(&input.value_)) {
    stream = stream_from_reader(std::move(*r));
  } else if (auto* s = std::get_if<sql::SendableRecordBatchStream>(&input.value_)) {
    stream = std::move(*s);
  } else {
    stream = std::make_unique<EmptyStream>(std::get<arrow::SchemaRef>(input.value_));
  }
  return to_write_stream(std::move(stream));
}

}  // namespace vimra::sqlplan
