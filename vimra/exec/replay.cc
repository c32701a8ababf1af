#include "vimra/exec/replay.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>

#include "platform/rt/blocking.h"

namespace vimra {

namespace {

// One input read by two readers. A reader that finds nothing buffered for it pulls the
// input and leaves the item for the other reader; with a bound, a reader that is that far
// ahead waits for the other (or for it to go).
struct Split {
  std::mutex mu;
  std::condition_variable cv;
  sql::SendableRecordBatchStream input;
  std::deque<sql::BatchResult> buffered[2];
  bool alive[2] = {true, true};
  bool pulling = false;
  std::optional<uint32_t> bound;
};

class SplitHalf final : public sql::RecordBatchStream {
 public:
  SplitHalf(std::shared_ptr<Split> split, int side, arrow::SchemaRef schema)
      : split_(std::move(split)), side_(side), schema_(std::move(schema)) {}
  ~SplitHalf() override { leave(); }
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  result_type pull() override {
    std::unique_lock lock(split_->mu);
    const int other = 1 - side_;
    for (;;) {
      auto& mine = split_->buffered[side_];
      if (!mine.empty()) {
        auto item = std::move(mine.front());
        mine.pop_front();
        split_->cv.notify_all();
        return item;
      }
      if (split_->pulling || (split_->bound && split_->alive[other] &&
                              split_->buffered[other].size() >= *split_->bound)) {
        // The other reader's consumer must run for this one to go on: a wait the pool knows of.
        rt::detail::BlockingRegion blocking;
        split_->cv.wait(lock);
        continue;
      }
      if (split_->input == nullptr) return std::optional<arrow::RecordBatch>();
      split_->pulling = true;
      lock.unlock();
      auto item = split_->input->next();
      lock.lock();
      split_->pulling = false;
      split_->cv.notify_all();
      if (split_->alive[other]) {
        if (item) {
          split_->buffered[other].push_back(*item);
        } else {
          split_->buffered[other].push_back(std::unexpected(item.error()));
        }
      }
      if (!item || !item->has_value()) split_->input.reset();
      return item;
    }
  }
  void on_end() override { leave(); }

 private:
  void leave() {
    if (!split_) return;
    std::lock_guard lock(split_->mu);
    split_->alive[side_] = false;
    split_->buffered[side_].clear();
    split_->cv.notify_all();
  }
  std::shared_ptr<Split> split_;
  int side_;
  arrow::SchemaRef schema_;
};

}  // namespace

std::string ReplayCapacity::to_string() const { return bound ? fmt::format("Bounded({})", *bound) : "Unbounded"; }

sql::Result<sql::ExecutionPlanRef> ReplayExec::with_new_children(std::vector<sql::ExecutionPlanRef>) const {
  // What was read once cannot be replayed over another input.
  return std::unexpected(sql::SqlError::internal("not implemented"));
}

sql::Result<sql::SendableRecordBatchStream> ReplayExec::execute(size_t partition, const sql::TaskContextRef& ctx) const {
  std::lock_guard lock(state_->mu);
  if (state_->cached) {
    state_->taken = true;
    return std::move(state_->cached);
  }
  if (state_->taken) return std::unexpected(sql::SqlError::internal("ReplayExec can only be executed twice"));
  VIMRA_ASSIGN_OR_RETURN(auto input, input_->execute(partition, ctx));
  arrow::SchemaRef schema = input->schema();
  auto split = std::make_shared<Split>();
  split->input = std::move(input);
  split->bound = capacity_.bound;
  state_->cached = std::make_unique<SplitHalf>(split, 1, schema);
  return std::make_unique<SplitHalf>(split, 0, schema);
}

sql::Result<sql::Statistics> ReplayExec::partition_statistics(std::optional<size_t> partition) const {
  const size_t count = properties().partitioning.partition_count();
  if (partition && *partition >= count) {
    return std::unexpected(sql::SqlError::internal(
        fmt::format("Invalid partition index: {}, the partition count is {}", *partition, count)));
  }
  return sql::Statistics::new_unknown(*schema());
}

std::string ReplayExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "Replay\ncapacity=" + capacity_.to_string();
  return "Replay: capacity=" + capacity_.to_string();
}

std::string ReplayExec::debug_string() const {
  std::lock_guard lock(state_->mu);
  return fmt::format("ReplayExec {{ capacity: {}, input: {}, inner_state: Mutex {{ data: InnerState {{ cached: {}, taken: "
                     "{} }} }} }}",
                     capacity_.to_string(), input_->debug_string(), state_->cached != nullptr, state_->taken);
}

}  // namespace vimra
