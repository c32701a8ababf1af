#pragma once
// A plan node whose output two consumers read while its input runs once: the first
// execution runs the input and hands out one reader, keeping a second reader of the same
// batches for the second execution. With `Unbounded` capacity a batch one reader has taken
// stays buffered until the other has taken it too. With a bound, the reader that is that many
// batches ahead blocks until the other takes one: two bounded readers must be read from
// separate threads, since one thread alternating between them could wait on itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sql/exec/plan.h"
#include "vimra-core/shared_stream.h"

namespace vimra {

class ReplayExec final : public sql::ExecutionPlan {
 public:
  ReplayExec(SharedStreamCapacity capacity, sql::ExecutionPlanRef input)
      : capacity_(capacity), input_(std::move(input)), state_(std::make_shared<State>()) {}
  static std::shared_ptr<const ReplayExec> make(SharedStreamCapacity capacity, sql::ExecutionPlanRef input) {
    return std::make_shared<const ReplayExec>(capacity, std::move(input));
  }

  std::string name() const override { return "ReplayExec"; }
  const sql::PlanProperties& properties() const override { return input_->properties(); }
  arrow::SchemaRef schema() const override { return input_->schema(); }
  std::vector<sql::ExecutionPlanRef> children() const override { return {input_}; }
  // A replay cannot be moved onto another input: internal error "not implemented".
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef> children) const override;
  // The first call runs the input; the second gets the kept reader; a third is the internal
  // error "ReplayExec can only be executed twice".
  sql::Result<sql::SendableRecordBatchStream> execute(size_t partition, const sql::TaskContextRef& ctx) const override;
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t> partition) const override;
  // "Replay: capacity=Unbounded"
  std::string display(sql::DisplayFormatType t) const override;
  std::string debug_string() const override;

 private:
  struct State {
    std::mutex mu;
    sql::SendableRecordBatchStream cached;
    bool taken = false;
  };
  SharedStreamCapacity capacity_;
  sql::ExecutionPlanRef input_;
  std::shared_ptr<State> state_;
};

}  // namespace vimra
