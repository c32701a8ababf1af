#pragma once
// A pull stream of record batches that knows their schema before the first pull. Each layer
// names it with its own error type; the stream rules (an error ends it) are rt::Stream's.

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"

namespace arrow {

template <typename E>
class BatchStream : public rt::Stream<RecordBatch, E> {
 public:
  virtual SchemaRef schema() const = 0;
};

}  // namespace arrow
