#pragma once
// Stream helpers over the SQL layer's record-batch streams.
//
// stream_from_reader runs a blocking reader's `next` calls on the blocking pool, one call at
// a time and only when asked, so a reader that builds its batches slowly never holds up a
// task worker.
//
// The re-chunking operations reshape a stream by row count. The first two never copy data
// (they slice); concat_row_chunks copies each chunk into one batch.
//   cut_at_row_multiples(s, 10) over 4, 4, 4, 13 rows  -> 4, 4, 2 | 2, 8 | 5
//   group_into_row_chunks(s, 4) over 3, 0, 6 rows      -> [3, 1] [4] [1]

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-sqlplan/record_batch_reader.h"

namespace vimra::sqlplan {

// Pulls a reader through the blocking pool, one `next` per request. A reader error is an item
// and the next request asks the reader again; the reader is dropped on the blocking thread by
// the step that sees its end. A reader that pulls without waiting is pulled, and dropped, on
// the caller's thread: a hand-off to the pool and back for each of its batches cost more than
// the batch.
class BackgroundIterator final : public rt::Stream<arrow::RecordBatch, arrow::Error> {
 public:
  explicit BackgroundIterator(std::unique_ptr<RecordBatchReader> reader);
  ~BackgroundIterator() override;


 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override;
  // Idle: the reader's own; while a step runs: the reader's when it started.
  rt::SizeHint remaining() const override;

  struct State;
  std::unique_ptr<State> state_;
};

// A record-batch stream with the reader's schema (taken once); a reader error becomes the
// SQL layer's Arrow error, an item after which the stream goes on.
sql::SendableRecordBatchStream stream_from_reader(std::unique_ptr<RecordBatchReader> reader);

// Cuts batches so that a boundary falls at every multiple of `n` rows of the whole stream
// (and at every input boundary); batches are never joined, batches without rows vanish.
// An input error comes through as an item and reading goes on. With `n` of 0 there is no
// multiple to cut at: every batch with rows passes whole.
rt::BoxStream<arrow::RecordBatch, VimraError> cut_at_row_multiples(sql::SendableRecordBatchStream input, uint64_t n);

// Chunks of exactly `n` rows (the last holds the rest), each a list of slices. An input
// without rows gives no chunk. An input error is an item; the rows queued stay and the next
// request goes on filling. `n` of 0 gives an InvalidInput error and then the end.
rt::BoxStream<std::vector<arrow::RecordBatch>, VimraError> group_into_row_chunks(sql::SendableRecordBatchStream input,
                                                                                uint64_t n);

// One batch per chunk of group_into_row_chunks, with the input's schema; an error is an item
// and the chunks after it follow.
sql::SendableRecordBatchStream concat_row_chunks(sql::SendableRecordBatchStream input, uint64_t n);

// The same batches, with the input's schema, as an engine stream; an input error becomes the
// engine's error.
std::unique_ptr<arrow::BatchStream<VimraError>> engine_stream(sql::SendableRecordBatchStream input);

}  // namespace vimra::sqlplan
