#pragma once
// Record-batch streams: what executing one partition of a plan gives. A stream is pulled:
// next() blocks until the next batch, nullopt at the end, or an error. An error ends the
// stream (every later pull gives the end) unless the stream goes on after errors, as
// rt::Stream tells. Destroying a stream stops the work behind it.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "platform/sql/error.h"

namespace sql {

using RecordBatchStream = arrow::BatchStream<SqlError>;
using SendableRecordBatchStream = std::unique_ptr<RecordBatchStream>;
using BatchResult = std::expected<std::optional<arrow::RecordBatch>, SqlError>;

// A stream with `schema` whose items come from `inner`; it goes on after an error when
// `inner` does.
SendableRecordBatchStream stream_adapter(arrow::SchemaRef schema, rt::BoxStream<arrow::RecordBatch, SqlError> inner);
// A stream whose next() is `f`.
SendableRecordBatchStream stream_from_fn(arrow::SchemaRef schema, std::function<BatchResult()> f,
                                         rt::AfterError after = rt::AfterError::End);
// The same, telling how many batches are still to come by `hint` until it ends.
SendableRecordBatchStream stream_from_fn(arrow::SchemaRef schema, std::function<BatchResult()> f,
                                         std::function<rt::SizeHint()> hint, rt::AfterError after = rt::AfterError::End);
// A stream that builds its source with `make` on the first pull, not before; a failure
// to build is the stream's one error. Until it is built it tells `after` to those that wrap
// it: whether the source it will build goes on after an error.
SendableRecordBatchStream deferred_stream(arrow::SchemaRef schema, std::function<Result<SendableRecordBatchStream>()> make,
                                          rt::AfterError after = rt::AfterError::End);
// The given batches, in order; it knows how many are left.
SendableRecordBatchStream memory_stream(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches);
// No batches at all.
SendableRecordBatchStream empty_stream(arrow::SchemaRef schema);
// Every batch to the end, or the first error.
Result<std::vector<arrow::RecordBatch>> collect(RecordBatchStream& s);

}  // namespace sql
