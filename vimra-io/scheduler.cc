#include "vimra-io/scheduler.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/rt/env.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "vimra-io/io_settings.h"

namespace vimra::io {

const PermitPool& process_io_threads_limit() {
  // Never destroyed: dispatch threads and reads may hold it until the process ends.
  static const PermitPool* pool = [] {
    auto n = parse_process_io_threads_limit(rt::env_var("VIMRA_PROCESS_IO_THREADS_LIMIT"));
    return new PermitPool(n ? std::make_shared<rt::Semaphore>(*n) : nullptr);
  }();
  return *pool;
}

// ---- IoTask ----

Result<Bytes> IoTask::read() const {
  if (start == end) return Bytes();
  auto r = reader->get_range(start, end);
  if (!r) return std::unexpected(VimraError::from_object_store_error(r.error()));
  return std::move(*r);
}

void run_io_tasks(const std::shared_ptr<IoQueue>& queue, IoTask task, const PermitPool& permits) {
  while (true) {
    Result<Bytes> result = task.read();
    if (permits != nullptr) permits->add_permits(1);
    // Another read may follow on this thread only with a permit taken without waiting:
    // a scheduler waiting for one is served first.
    bool may_chain = true;
    if (permits != nullptr) {
      auto permit = permits->try_acquire();
      may_chain = permit.has_value();
      if (permit) permit->forget();
    }
    auto next = queue->return_slot_and_release(may_chain);
    if (may_chain && !next && permits != nullptr) permits->add_permits(1);
    task.on_done(std::move(result));
    if (!next) return;
    task = std::move(*next);
  }
}

// ---- IoQueue ----

IoQueue::IoQueue(uint64_t slots, uint64_t io_buffer_size, PermitPool permits)
    : bytes_budget_(static_cast<int64_t>(std::min<uint64_t>(io_buffer_size, INT64_MAX))),
      free_slots_(slots),
      permits_(std::move(permits)) {
  in_flight_.reserve(slots * 2);
}

void IoQueue::push(IoTask task) {
  {
    std::lock_guard lock(mu_);
    pending_.push(std::move(task));
  }
  wakeup_.notify_one();
}

void IoQueue::return_slot() {
  {
    std::lock_guard lock(mu_);
    ++free_slots_;
  }
  wakeup_.notify_one();
}

void IoQueue::on_bytes_consumed(uint64_t bytes, Priority priority, uint64_t count) {
  {
    std::lock_guard lock(mu_);
    bytes_budget_ += static_cast<int64_t>(bytes);
    for (uint64_t i = 0; i < count; ++i) {
      auto it = std::lower_bound(in_flight_.begin(), in_flight_.end(), priority);
      VIMRA_CHECK(it != in_flight_.end() && *it == priority, "a consumed request has no in-flight entry");
      in_flight_.erase(it);
    }
  }
  wakeup_.notify_one();
}

void IoQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wakeup_.notify_one();
}

std::optional<IoTask> IoQueue::return_slot_and_release(bool take_next) {
  std::optional<IoTask> next;
  {
    std::lock_guard lock(mu_);
    ++free_slots_;
    if (take_next) next = try_release_locked();
  }
  if (!next) wakeup_.notify_one();
  return next;
}

std::optional<IoTask> IoQueue::try_release() {
  std::lock_guard lock(mu_);
  return try_release_locked();
}

std::optional<IoTask> IoQueue::try_release_locked() {
  if (pending_.empty() || free_slots_ == 0) return std::nullopt;
  const IoTask& top = pending_.top();
  int64_t len = static_cast<int64_t>(top.end - top.start);
  // The budget only holds a task back while something more urgent is in flight.
  if (!in_flight_.empty() && in_flight_.front() < top.priority && len > bytes_budget_) return std::nullopt;
  in_flight_.insert(std::upper_bound(in_flight_.begin(), in_flight_.end(), top.priority), top.priority);
  --free_slots_;
  bytes_budget_ -= len;
  IoTask task = std::move(const_cast<IoTask&>(top));
  pending_.pop();
  return task;
}

std::optional<IoTask> IoQueue::next_task() {
  while (true) {
    // The permit is taken before the lock and travels with the released read.
    if (permits_ != nullptr) permits_->acquire().forget();
    if (auto task = try_release()) return task;
    bool done;
    {
      std::lock_guard lock(mu_);
      done = closed_ && pending_.empty();
    }
    if (permits_ != nullptr) permits_->add_permits(1);
    if (done) return std::nullopt;
    wakeup_.notified();
  }
}

int64_t IoQueue::bytes_budget() const {
  std::lock_guard lock(mu_);
  return bytes_budget_;
}

size_t IoQueue::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_.size();
}

// ---- the request's collector and answer ----

struct ScheduledRead::Slot {
  std::mutex mu;
  Priority priority = 0;
  uint64_t num_pieces = 0;
  uint64_t outstanding = 0;
  uint64_t num_bytes = 0;
  std::vector<Bytes> buffers;
  std::optional<VimraError> first_error;
  bool finished = false;
  bool receiver_gone = false;
  bool consumed = false;
  rt::Promise<void> done;
  rt::Future<void> done_future = done.future();
};

namespace {

// Marks the collector finished; the caller gives the bytes back when nobody will.
bool finish_locked(ScheduledRead::Slot& slot) {
  slot.finished = true;
  slot.done.set_value();
  return slot.receiver_gone;
}

}  // namespace

ScheduledRead::~ScheduledRead() {
  if (!slot_) return;
  bool give_back = false;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->consumed) return;
    if (slot_->finished) {
      give_back = true;
      slot_->consumed = true;
    } else {
      slot_->receiver_gone = true;
    }
  }
  if (give_back) queue_->on_bytes_consumed(slot_->num_bytes, slot_->priority, slot_->num_pieces);
}

bool ScheduledRead::is_ready() const { return slot_->done_future.is_ready(); }

Result<std::vector<Bytes>> ScheduledRead::get() {
  slot_->done_future.wait();
  std::vector<Bytes> buffers;
  std::optional<VimraError> error;
  uint64_t num_bytes, num_pieces;
  Priority priority;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->consumed) return std::unexpected(VimraError::internal("scheduled read consumed twice"));
    slot_->consumed = true;
    buffers = std::move(slot_->buffers);
    error = std::move(slot_->first_error);
    num_bytes = slot_->num_bytes;
    num_pieces = slot_->num_pieces;
    priority = slot_->priority;
  }
  // Given back before the result is looked at, failures included.
  queue_->on_bytes_consumed(num_bytes, priority, num_pieces);
  if (error) return std::unexpected(VimraError::wrapped(box_error(std::move(*error))));

  std::vector<Bytes> out;
  out.reserve(ranges_.size());
  size_t i = 0, j = 0;
  while (j < pieces_.size() && i < ranges_.size()) {
    const ByteRange& r = ranges_[i];
    const ByteRange& p = pieces_[j];
    bool empty = r.start >= r.end;
    bool serves = (p.start < r.end && r.start < p.end) || (empty && p.start <= r.start && r.start <= p.end);
    if (!serves) {
      ++j;
      continue;
    }
    if (empty) {
      out.emplace_back();
    } else if (r.end <= p.end) {
      out.push_back(buffers[j].slice(r.start - p.start, r.end - p.start));
    } else {
      size_t n = r.end - r.start;
      objstore::MutableBytes buf(n);
      size_t filled = p.end - r.start;
      std::memcpy(buf.data(), buffers[j].data() + (r.start - p.start), filled);
      while (filled < n) {
        if (++j >= pieces_.size()) return std::unexpected(VimraError::internal("ranges not covered by their pieces"));
        size_t take = std::min<size_t>(buffers[j].size(), n - filled);
        std::memcpy(buf.data() + filled, buffers[j].data(), take);
        filled += take;
      }
      out.push_back(std::move(buf).freeze());
    }
    ++i;
  }
  if (out.size() != ranges_.size()) {
    return std::unexpected(VimraError::internal("ranges must be given in ascending order of start"));
  }
  return out;
}

// ---- planning ----

std::vector<ByteRange> plan_pieces(const std::vector<ByteRange>& ranges, uint64_t block_size, uint64_t max_iop_size) {
  std::vector<ByteRange> merged;
  for (const auto& r : ranges) {
    if (!merged.empty()) {
      ByteRange& cur = merged.back();
      uint64_t reach = cur.end > UINT64_MAX - block_size ? UINT64_MAX : cur.end + block_size;
      if (r.start <= reach) {
        cur.end = std::max(cur.end, r.end);
        continue;
      }
    }
    merged.push_back(r);
  }
  std::vector<ByteRange> pieces;
  for (const auto& m : merged) {
    if (m.end <= m.start) {
      pieces.push_back(m);
      continue;
    }
    uint64_t len = m.end - m.start;
    uint64_t count = len / max_iop_size + (len % max_iop_size != 0);
    uint64_t step = len / count;
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t s = m.start + k * step;
      pieces.push_back({s, k + 1 == count ? m.end : s + step});
    }
  }
  return pieces;
}

// ---- FileScheduler ----

ScheduledRead FileScheduler::submit_request(std::vector<ByteRange> ranges, uint64_t priority) {
  auto pieces = plan_pieces(ranges, block_size_, max_iop_size_);
  uint64_t bytes = 0;
  for (const auto& p : pieces) bytes += p.len();
  root_->requests_ += 1;
  root_->iops_ += pieces.size();
  root_->bytes_read_ += bytes;

  auto slot = std::make_shared<ScheduledRead::Slot>();
  slot->priority = make_priority(base_priority_, priority);
  slot->num_pieces = pieces.size();
  slot->outstanding = pieces.size();
  slot->buffers.resize(pieces.size());

  ScheduledRead read;
  read.pieces_ = pieces;
  read.ranges_ = std::move(ranges);
  read.slot_ = slot;
  read.queue_ = root_->queue_;
  if (pieces.empty()) {
    std::lock_guard lock(slot->mu);
    finish_locked(*slot);
    return read;
  }
  auto queue = root_->queue_;
  for (size_t idx = 0; idx < pieces.size(); ++idx) {
    uint64_t len = pieces[idx].len();
    IoTask task;
    task.reader = reader_;
    task.start = pieces[idx].start;
    task.end = pieces[idx].end;
    task.priority = slot->priority;
    // The read task has given the slot back already.
    task.on_done = [queue, slot, idx, len](Result<Bytes> result) {
      bool give_back = false;
      {
        std::lock_guard lock(slot->mu);
        slot->num_bytes += len;
        // A reader that answers with the wrong length would make the reassembly read out
        // of bounds: that is a failed read.
        if (result && result->size() != len) {
          result = std::unexpected(VimraError::io_from_message(
              fmt::format("read returned {} bytes for a range of {} bytes", result->size(), len)));
        }
        if (result) {
          slot->buffers[idx] = std::move(*result);
        } else if (!slot->first_error) {
          slot->first_error = std::move(result.error());
        }
        if (--slot->outstanding == 0) give_back = finish_locked(*slot);
        if (give_back) slot->consumed = true;
      }
      if (give_back) queue->on_bytes_consumed(slot->num_bytes, slot->priority, slot->num_pieces);
    };
    queue->push(std::move(task));
  }
  return read;
}

Result<Bytes> FileScheduler::submit_range(ByteRange range, uint64_t priority) {
  auto buffers = VIMRA_TRY(submit_request({range}, priority).get());
  return buffers.at(0);
}

std::string FileScheduler::debug() const {
  return fmt::format("FileScheduler {{ reader: {}, root: {}, block_size: {}, base_priority: {}, max_iop_size: {} }}",
                     reader_->debug(), root_->debug(), block_size_, base_priority_, max_iop_size_);
}

Result<Bytes> read_range_with_tail(FileScheduler& file, ByteRange range, const Bytes& tail) {
  uint64_t n = range.len();
  if (tail.size() >= n) return tail.slice(tail.size() - n, tail.size());
  auto front = VIMRA_TRY(file.submit_range({range.start, range.end - tail.size()}, 0));
  objstore::MutableBytes buf(n);
  std::memcpy(buf.data(), front.data(), front.size());
  std::memcpy(buf.data() + front.size(), tail.data(), tail.size());
  return std::move(buf).freeze();
}

// ---- ScanScheduler ----

Result<SchedulerConfig> SchedulerConfig::for_store(const ObjectStore& store) {
  uint64_t slots = VIMRA_TRY(get_io_parallelism(store));
  return SchedulerConfig{slots * 33554432ull};
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make(ObjectStoreRef store, SchedulerConfig config) {
  return make_with_permits(std::move(store), config, process_io_threads_limit());
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make_with_permits(ObjectStoreRef store, SchedulerConfig config,
                                                                        PermitPool permits) {
  uint64_t slots = VIMRA_TRY(get_io_parallelism(*store));
  auto s = std::shared_ptr<ScanScheduler>(new ScanScheduler());
  s->store_ = std::move(store);
  s->queue_ = std::make_shared<IoQueue>(slots, config.io_buffer_size, permits);
  // The dispatch thread hands each released piece to a blocking task and goes on at once.
  std::thread([queue = s->queue_, permits] {
    while (auto task = queue->next_task()) {
      rt::spawn_blocking([queue, task = std::move(*task), permits]() mutable {
        run_io_tasks(queue, std::move(task), permits);
      });
    }
  }).detach();
  return s;
}

ScanScheduler::~ScanScheduler() { queue_->close(); }

Result<std::shared_ptr<FileScheduler>> ScanScheduler::open_file(const Path& path, uint64_t base_priority,
                                                                std::optional<uint64_t> size) {
  auto reader = VIMRA_TRY(size ? store_->open_reader(path, *size) : store_->open(path));
  return open_reader(std::move(reader), base_priority);
}

std::shared_ptr<FileScheduler> ScanScheduler::open_reader(ReaderRef reader, uint64_t base_priority) {
  return std::make_shared<FileScheduler>(std::move(reader), shared_from_this(), store_->block_size, base_priority,
                                         store_->max_iop_size);
}

IoStats ScanScheduler::stats() const { return {iops_.load(), requests_.load(), bytes_read_.load()}; }

}  // namespace vimra::io
