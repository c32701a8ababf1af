#pragma once
// A pull stream of record batches that knows their schema before the first pull. Each layer
// names it with its own error type; the stream rules (an error ends it) are rt::Stream's.

#include <memory>
#include <utility>

#include "platform/arrow/record_batch.h"
#include "platform/rt/stream.h"

namespace arrow {

template <typename E>
class BatchStream : public rt::Stream<RecordBatch, E> {
 public:
  virtual SchemaRef schema() const = 0;
};

// The batches of `inner` as a stream of `schema`, which the caller knows them to have.
template <typename E>
std::unique_ptr<BatchStream<E>> with_schema(SchemaRef schema, rt::BoxStream<RecordBatch, E> inner) {
  class Over final : public BatchStream<E> {
   public:
    Over(SchemaRef s, rt::BoxStream<RecordBatch, E> i) : schema_(std::move(s)), inner_(std::move(i)) {}
    SchemaRef schema() const override { return schema_; }

   private:
    typename BatchStream<E>::result_type pull() override { return inner_->next(); }
    void on_end() override { inner_.reset(); }

    SchemaRef schema_;
    rt::BoxStream<RecordBatch, E> inner_;
  };
  return std::make_unique<Over>(std::move(schema), std::move(inner));
}

}  // namespace arrow
