#include "vimra-io/scheduler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/rt/env.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/join_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-io/io_settings.h"
#include "sorvi_allocator.h"
#if SORVI_USES_MIMALLOC
#include <mimalloc.h>
#endif

namespace vimra::io {

// A scan allocates and frees read buffers of megabytes at a high rate. mimalloc gives a
// freed span's pages back to the kernel 25 ms after the free, so the next reads paid a page
// fault and a zeroed page per 4 KiB again, and with several readers faulting at once that
// was most of a full scan's time. Kept for a second, the pages go to the next buffers. A
// delay the user sets (MIMALLOC_DECOMMIT_DELAY) wins.
void keep_freed_read_buffers_committed() {
#if SORVI_USES_MIMALLOC
  static std::once_flag once;
  std::call_once(once, [] {
    if (!IoSettings::from_process().allocator_decommit_delay_text) mi_option_set(mi_option_decommit_delay, 1000);
  });
#endif
}

const PermitPool& process_io_threads_limit() {
  // Never destroyed: dispatch threads and reads may hold it until the process ends.
  static const PermitPool* pool = [] {
    // Read here, at the first read of the process, and not with the settings the first
    // store took: a limit set between the two holds.
    IoSettings settings{.process_io_threads_limit_text = rt::env_text("VIMRA_PROCESS_IO_THREADS_LIMIT")};
    auto n = settings.process_io_threads_limit();
    return new PermitPool(n ? std::make_shared<rt::Semaphore>(*n) : nullptr);
  }();
  return *pool;
}

// ---- IoTask ----

namespace {

// `read()`, a throw turned into an error: a read that throws must still answer its request,
// whose caller waits for nothing else.
template <typename F>
auto answered(const IoTask& task, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    // error text kept as a display: a reader that throws is Internal with the exception's text
    return std::unexpected(
        VimraError::internal(fmt::format("a read of {} threw: {}", task.reader->path().as_str(), e.what())));
  } catch (...) {
    return std::unexpected(VimraError::internal(fmt::format("a read of {} threw", task.reader->path().as_str())));
  }
}

}  // namespace

Result<Bytes> IoTask::read() const {
  if (start == end) return Bytes();
  return answered(*this, [&]() -> Result<Bytes> {
    if (into != nullptr) {
      VIMRA_TRY(reader->read_into(start, end, into));
      return Bytes();
    }
    return VIMRA_TRY(reader->get_range(start, end));
  });
}

Result<std::optional<Bytes>> IoTask::read_if_cached() const {
  if (start == end) return std::optional<Bytes>(Bytes());
  return answered(*this, [&]() -> Result<std::optional<Bytes>> {
    if (into != nullptr) {
      if (!VIMRA_TRY(reader->read_into_if_cached(start, end, into))) return std::optional<Bytes>();
      return std::optional<Bytes>(Bytes());
    }
    objstore::MutableBytes buf = acquire_read_buffer(static_cast<size_t>(end - start));
    if (!VIMRA_TRY(reader->read_into_if_cached(start, end, buf.data()))) return std::optional<Bytes>();
    return std::optional<Bytes>(std::move(buf).freeze());
  });
}

// A finished read takes the next releasable read on its own thread, where handing each read
// to a task of its own would pay a hand-off per read: pool_handoff_bench has one hand-off and
// its wait at 1.7 us back to back and a lone task's start at 27 us (p50) once workers sleep,
// where io_continuation_bench's 10,000 reads of 64 KiB of a warm file take 3.9 us each.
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
      permits_(std::move(permits)),
      in_flight_room_(slots * 2) {}

void IoQueue::push(IoTask task) {
  bool slot_free;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(task));
    std::push_heap(pending_.begin(), pending_.end(), ByPriority{});
    slot_free = free_slots_ > 0;
  }
  // With every slot taken the dispatch thread could release nothing: the read giving a
  // slot back takes the next task itself or wakes it then. Waking it for each queued
  // piece was most of the scheduler's own time.
  if (slot_free) wakeup_.notify_one();
}

std::vector<IoTask> IoQueue::withdraw(uint64_t request) {
  std::vector<IoTask> out;
  if (request == 0) return out;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto first = std::partition(pending_.begin(), pending_.end(), [&](const IoTask& t) { return t.request != request; });
    if (first == pending_.end()) return out;
    out.assign(std::make_move_iterator(first), std::make_move_iterator(pending_.end()));
    pending_.erase(first, pending_.end());
    std::make_heap(pending_.begin(), pending_.end(), ByPriority{});
    wake = could_release_locked();
  }
  // What was in front may have held the next task back.
  if (wake) wakeup_.notify_one();
  return out;
}

// The dispatch thread can only release a queued task into a free slot: a change that leaves
// either missing cannot let anything go, and waking it then cost a futex wake and a pass
// over the queue per consumed request. Whatever later adds the missing one (a push into a
// free slot, a slot given back with tasks queued) wakes it then. Once closed, a queue whose
// last task has gone lets it end: a reader that took that task as its slot came back woke
// nobody, and the dispatch loop of a dropped scheduler waited for good.
bool IoQueue::could_release_locked() const {
  return (!pending_.empty() && free_slots_ > 0) || (closed_ && pending_.empty());
}

void IoQueue::return_slot() {
  bool wake;
  {
    std::lock_guard lock(mu_);
    ++free_slots_;
    wake = could_release_locked();
  }
  if (wake) wakeup_.notify_one();
}

void IoQueue::on_bytes_consumed(uint64_t bytes, Priority priority, uint64_t count) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    bytes_budget_ += static_cast<int64_t>(bytes);
    for (uint64_t i = 0; i < count; ++i) {
      auto it = std::lower_bound(in_flight_.begin(), in_flight_.end(), priority);
      VIMRA_CHECK(it != in_flight_.end() && *it == priority, "a consumed request has no in-flight entry");
      in_flight_.erase(it);
    }
    wake = could_release_locked();
  }
  if (wake) wakeup_.notify_one();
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
  bool wake;
  {
    std::lock_guard lock(mu_);
    ++free_slots_;
    if (take_next) next = try_release_locked();
    wake = !next && could_release_locked();
  }
  if (wake) wakeup_.notify_one();
  return next;
}

std::optional<IoTask> IoQueue::try_release() {
  std::lock_guard lock(mu_);
  return try_release_locked();
}

std::optional<IoTask> IoQueue::try_release_locked() {
  if (pending_.empty() || free_slots_ == 0) return std::nullopt;
  const IoTask& top = pending_.front();
  // A piece that ends before it starts reads nothing; taken as its wrapped length it would
  // add to the budget for good.
  const int64_t len = static_cast<int64_t>(top.end > top.start ? top.end - top.start : 0);
  // The budget only holds a task back while something more urgent is in flight.
  if (!in_flight_.empty() && in_flight_.front() < top.priority && len > bytes_budget_) return std::nullopt;
  // Room for the entries is made at the first release, not with the queue: a scheduler whose
  // reads all run in place (a point lookup's take) releases nothing.
  if (in_flight_.capacity() == 0) in_flight_.reserve(in_flight_room_);
  in_flight_.insert(std::upper_bound(in_flight_.begin(), in_flight_.end(), top.priority), top.priority);
  --free_slots_;
  bytes_budget_ -= len;
  std::pop_heap(pending_.begin(), pending_.end(), ByPriority{});
  IoTask task = std::move(pending_.back());
  pending_.pop_back();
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

size_t IoQueue::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// ---- the request's collector ----

namespace {

std::atomic<uint64_t> next_request_id{1};

// One buffer per requested range out of the pieces' buffers.
ReadResult reassemble(const std::vector<ByteRange>& pieces, const std::vector<ByteRange>& ranges,
                      const std::vector<Bytes>& buffers) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  size_t i = 0, j = 0;
  while (j < pieces.size() && i < ranges.size()) {
    const ByteRange& r = ranges[i];
    const ByteRange& p = pieces[j];
    bool empty = r.start >= r.end;
    bool serves = (p.start < r.end && r.start < p.end) || (empty && p.start <= r.start && r.start <= p.end);
    if (!serves) {
      ++j;
      continue;
    }
    if (empty) {
      out.emplace_back();
    } else if (r.start < p.start) {
      // Only a range out of ascending order starts before the piece that reaches it.
      return std::unexpected(VimraError::internal("ranges must be given in ascending order of start"));
    } else if (r.end <= p.end) {
      out.push_back(buffers[j].slice(r.start - p.start, r.end - p.start));
    } else {
      size_t n = r.end - r.start;
      objstore::MutableBytes buf(n);
      size_t filled = p.end - r.start;
      std::memcpy(buf.data(), buffers[j].data() + (r.start - p.start), filled);
      while (filled < n) {
        if (++j >= pieces.size()) return std::unexpected(VimraError::internal("ranges not covered by their pieces"));
        size_t take = std::min<size_t>(buffers[j].size(), n - filled);
        std::memcpy(buf.data() + filled, buffers[j].data(), take);
        filled += take;
      }
      out.push_back(std::move(buf).freeze());
    }
    ++i;
  }
  if (out.size() != ranges.size()) {
    return std::unexpected(VimraError::internal("ranges must be given in ascending order of start"));
  }
  return out;
}

}  // namespace

// The collector of one request, shared by its pieces' callbacks, its future's drop hook
// and its cancellation. Its lock and the queue's are never held together.
class FileReadRequest {
 public:
  FileReadRequest(std::shared_ptr<IoQueue> queue, Priority priority, std::vector<ByteRange> pieces,
          std::vector<ByteRange> ranges)
      : queue_(std::move(queue)), id_(next_request_id.fetch_add(1, std::memory_order_relaxed)), priority_(priority),
        pieces_(std::move(pieces)), ranges_(std::move(ranges)), outstanding_(pieces_.size()),
        buffers_(pieces_.size()) {
    plan_targets();
  }
  // Each range reads into its caller's target. `piece_range` names, per piece, the range
  // it lies in (-1: the piece is a whole range, read into a buffer of its own); the pieces
  // of one range cover it exactly, one after another.
  FileReadRequest(std::shared_ptr<IoQueue> queue, Priority priority, std::vector<ByteRange> pieces,
          std::vector<ByteRange> ranges, std::vector<int> piece_range, std::vector<objstore::MutableBytes> targets)
      : queue_(std::move(queue)), id_(next_request_id.fetch_add(1, std::memory_order_relaxed)), priority_(priority),
        pieces_(std::move(pieces)), ranges_(std::move(ranges)), outstanding_(pieces_.size()),
        buffers_(pieces_.size()), piece_target_(std::move(piece_range)), target_ranges_(ranges_),
        targets_(std::move(targets)) {}

  uint64_t id() const { return id_; }
  const std::vector<ByteRange>& pieces() const { return pieces_; }
  // The buffer piece `idx` reads into, or null when it reads into its own.
  uint8_t* target_of(size_t idx) {
    if (piece_target_.empty() || piece_target_[idx] < 0) return nullptr;
    const size_t g = static_cast<size_t>(piece_target_[idx]);
    return targets_[g].data() + (pieces_[idx].start - target_ranges_[g].start);
  }
  rt::Promise<ReadResult>& promise() { return *promise_; }
  void keep(rt::CancelRegistration r) {
    std::lock_guard lock(mu_);
    token_registration_ = std::move(r);
  }

  // A released piece has been read (or failed).
  void piece_done(size_t idx, Result<Bytes> result) {
    uint64_t len = pieces_[idx].len();
    std::optional<rt::Promise<ReadResult>> answer;
    std::vector<Bytes> buffers;
    std::optional<VimraError> error;
    bool give_back = false;
    {
      std::lock_guard lock(mu_);
      num_bytes_ += len;
      // A reader that answers with the wrong length would make the reassembly read out of
      // bounds: that is a failed read.
      const bool in_target = !piece_target_.empty() && piece_target_[idx] >= 0;
      if (result && !in_target && result->size() != len) {
        result = std::unexpected(VimraError::io_from_message(
            fmt::format("read returned {} bytes for a range of {} bytes", result->size(), len)));
      }
      if (result) {
        buffers_[idx] = std::move(*result);
      } else if (!first_error_) {
        first_error_ = std::move(result.error());
      }
      if (--outstanding_ == 0) {
        finished_ = true;
        if (!cancelled_) {
          answer = std::move(promise_);
          promise_.reset();
          buffers = std::move(buffers_);
          error = std::move(first_error_);
        }
        give_back = take_give_back_locked();
      }
    }
    if (give_back) give_back_bytes();
    if (answer) {
      if (error) {
        // The request fails as Wrapped around its first failed piece, located here; callers
        // reach the piece's own kind (IO, with the store's error as its source) with find().
        answer->set_value(std::unexpected(VimraError::wrapped(box_error(std::move(*error)))));
      } else {
        answer->set_value(targets_.empty() ? reassemble(pieces_, ranges_, buffers) : reassemble_targets(buffers));
      }
    }
  }

  // A request without pieces is done at once.
  void finish_empty() {
    std::optional<rt::Promise<ReadResult>> answer;
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      answer = std::move(promise_);
      promise_.reset();
    }
    answer->set_value(std::vector<Bytes>(ranges_.size()));
  }

  // Withdraws the pieces not read yet; the future completes as cancelled.
  void cancel() {
    std::optional<rt::Promise<ReadResult>> answer;
    {
      std::lock_guard lock(mu_);
      if (finished_ || cancelled_) return;
      cancelled_ = true;
      answer = std::move(promise_);
      promise_.reset();
    }
    if (answer) answer->set_error(rt::JoinError::cancelled());
    std::vector<IoTask> withdrawn = queue_->withdraw(id_);
    bool give_back = false;
    {
      std::lock_guard lock(mu_);
      withdrawn_ += withdrawn.size();
      outstanding_ -= withdrawn.size();
      if (outstanding_ == 0) {
        finished_ = true;
        give_back = take_give_back_locked();
      }
    }
    if (give_back) give_back_bytes();
    // `withdrawn` goes here, outside both locks: its callbacks hold this request.
  }

  // The consumer took the result or dropped the future.
  void let_go() {
    bool unfinished = false, give_back = false;
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
      unfinished = !finished_ && !cancelled_;
      give_back = take_give_back_locked();
    }
    if (unfinished) cancel();
    if (give_back) give_back_bytes();
  }

 private:
  // A requested range cut into several pieces would be copied together from the pieces'
  // buffers once they are all read: a large page paid that copy, and the fresh memory's
  // page faults, on every read. Instead every run of adjacent pieces that some range spans
  // gets one buffer, and its pieces read straight into it.
  void plan_targets() {
    bool spans = false;
    for (size_t i = 0, j = 0; i < ranges_.size() && j < pieces_.size();) {
      const ByteRange& r = ranges_[i];
      if (r.start >= r.end || pieces_[j].end <= r.start) {
        if (r.start >= r.end) ++i; else ++j;
        continue;
      }
      if (r.end > pieces_[j].end) {
        spans = true;
        break;
      }
      ++i;
    }
    if (!spans) return;
    piece_target_.assign(pieces_.size(), -1);
    for (size_t k = 0; k < pieces_.size();) {
      size_t e = k + 1;
      while (e < pieces_.size() && pieces_[e].start == pieces_[e - 1].end && pieces_[e].end > pieces_[e].start) ++e;
      if (e - k > 1 && pieces_[k].end > pieces_[k].start) {
        const int g = static_cast<int>(targets_.size());
        target_ranges_.push_back({pieces_[k].start, pieces_[e - 1].end});
        targets_.push_back(acquire_read_buffer(static_cast<size_t>(pieces_[e - 1].end - pieces_[k].start)));
        for (size_t m = k; m < e; ++m) piece_target_[m] = g;
      }
      k = e;
    }
  }

  // The answer when some pieces read into range buffers: those buffers stand for their
  // pieces, and every range then lies within one of them or one lone piece.
  ReadResult reassemble_targets(std::vector<Bytes>& buffers) {
    std::vector<ByteRange> parts;
    std::vector<Bytes> part_buffers;
    std::vector<Bytes> frozen;
    frozen.reserve(targets_.size());
    for (auto& t : targets_) frozen.push_back(std::move(t).freeze());
    targets_.clear();
    for (size_t k = 0; k < pieces_.size(); ++k) {
      const int g = piece_target_[k];
      if (g < 0) {
        parts.push_back(pieces_[k]);
        part_buffers.push_back(std::move(buffers[k]));
      } else if (k == 0 || piece_target_[k - 1] != g) {
        parts.push_back(target_ranges_[static_cast<size_t>(g)]);
        part_buffers.push_back(frozen[static_cast<size_t>(g)]);
      }
    }
    return reassemble(parts, ranges_, part_buffers);
  }

  // The bytes go back once every released piece is done and nobody will use them.
  bool take_give_back_locked() {
    if (!finished_ || given_back_ || !(let_go_ || cancelled_)) return false;
    given_back_ = true;
    return true;
  }
  void give_back_bytes() {
    uint64_t released = pieces_.size() - withdrawn_;
    if (released > 0 || num_bytes_ > 0) queue_->on_bytes_consumed(num_bytes_, priority_, released);
  }

  std::shared_ptr<IoQueue> queue_;
  const uint64_t id_;
  const Priority priority_;
  const std::vector<ByteRange> pieces_;
  const std::vector<ByteRange> ranges_;

  std::mutex mu_;
  uint64_t outstanding_;
  uint64_t withdrawn_ = 0;
  uint64_t num_bytes_ = 0;
  std::vector<Bytes> buffers_;
  // Per piece, the range buffer it reads into (-1: its own); set before any piece runs.
  std::vector<int> piece_target_;
  std::vector<ByteRange> target_ranges_;
  std::vector<objstore::MutableBytes> targets_;
  std::optional<VimraError> first_error_;
  std::optional<rt::Promise<ReadResult>> promise_{std::in_place};
  rt::CancelRegistration token_registration_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool let_go_ = false;
  bool given_back_ = false;
};

ReadResult ScheduledRead::get(std::source_location loc) {
  if (!future_.valid()) return std::unexpected(VimraError::internal("scheduled read consumed twice", loc));
  auto outcome = future_.get(loc);
  if (!outcome.has_value()) return rt::error_return(std::move(outcome).error(), loc);
  return std::move(*outcome);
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

ReadFuture FileScheduler::submit(std::vector<ByteRange> ranges, uint64_t priority, rt::CancelToken cancel) {
  return submit_counted(std::move(ranges), priority, std::move(cancel), true);
}

ReadFuture FileScheduler::submit_counted(std::vector<ByteRange> ranges, uint64_t priority, rt::CancelToken cancel,
                                         bool counted) {
  auto pieces = plan_pieces(ranges, block_size_, max_iop_size_);
  if (counted) count_request(pieces, pieces.size());
  return start(std::make_shared<FileReadRequest>(root_->queue_, make_priority(base_priority_, priority), std::move(pieces),
                                         std::move(ranges)),
               priority, std::move(cancel));
}

ReadFuture FileScheduler::submit_into(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                      uint64_t priority) {
  return submit_into_counted(std::move(ranges), std::move(targets), priority, true);
}

ReadFuture FileScheduler::submit_into_counted(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                              uint64_t priority, bool counted) {
  bool fits = ranges.size() == targets.size();
  for (size_t i = 0; fits && i < ranges.size(); ++i) {
    fits = ranges[i].start < ranges[i].end && (targets[i].size() == 0 || targets[i].size() == ranges[i].len()) &&
           (i == 0 || ranges[i - 1].end <= ranges[i].start);
  }
  if (!fits) return submit_counted(std::move(ranges), priority, {}, counted);
  // No merging across ranges: each range is its own run of pieces into its own target. A
  // range without one is read as submit reads it: one piece into a buffer of its own, or
  // several into one buffer for the range.
  std::vector<ByteRange> pieces;
  std::vector<int> piece_range;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto own = plan_pieces({ranges[i]}, block_size_, max_iop_size_);
    const bool untargeted = targets[i].size() == 0;
    if (untargeted && own.size() > 1) targets[i] = acquire_read_buffer(static_cast<size_t>(ranges[i].len()));
    for (const auto& p : own) {
      pieces.push_back(p);
      piece_range.push_back(untargeted && own.size() == 1 ? -1 : static_cast<int>(i));
    }
  }
  if (counted) count_request(ranges, pieces.size());
  return start(std::make_shared<FileReadRequest>(root_->queue_, make_priority(base_priority_, priority), std::move(pieces),
                                         std::move(ranges), std::move(piece_range), std::move(targets)),
               priority, {});
}

ReadFuture FileScheduler::start(std::shared_ptr<FileReadRequest> req, uint64_t priority, rt::CancelToken cancel) {
  auto queue = root_->queue_;
  ReadFuture future = req->promise().future_with_drop_hook([req] { req->let_go(); });
  req->promise().on_cancel([weak = std::weak_ptr<FileReadRequest>(req)] {
    if (auto r = weak.lock()) r->cancel();
  });
  if (req->pieces().empty()) {
    req->finish_empty();
    return future;
  }
  if (cancel.is_cancelled()) {
    req->cancel();  // nothing queued: nothing to withdraw
    return future;
  }
  root_->start_dispatch();
  for (size_t idx = 0; idx < req->pieces().size(); ++idx) {
    IoTask task;
    task.reader = reader_;
    task.start = req->pieces()[idx].start;
    task.end = req->pieces()[idx].end;
    task.priority = make_priority(base_priority_, priority);
    task.request = req->id();
    task.into = req->target_of(idx);
    // The read task has given the slot back already.
    task.on_done = [req, idx](Result<Bytes> result) { req->piece_done(idx, std::move(result)); };
    queue->push(std::move(task));
  }
  req->keep(cancel.on_cancel([weak = std::weak_ptr<FileReadRequest>(req)] {
    if (auto r = weak.lock()) r->cancel();
  }));
  return future;
}

ScheduledRead FileScheduler::submit_request(std::vector<ByteRange> ranges, uint64_t priority) {
  return ScheduledRead(submit(std::move(ranges), priority));
}

Result<Bytes> FileScheduler::submit_range(ByteRange range, uint64_t priority) {
  auto buffers = VIMRA_TRY(submit_request({range}, priority).get());
  return buffers.at(0);
}

std::optional<rt::SemaphorePermit> FileScheduler::take_permit() {
  std::optional<rt::SemaphorePermit> permit;
  const PermitPool& permits = root_->permits();
  if (permits != nullptr) permit.emplace(permits->acquire());
  return permit;
}

void FileScheduler::count_request(std::span<const ByteRange> sized, uint64_t iops) {
  uint64_t bytes = 0;
  for (const auto& r : sized) bytes += r.len();
  count_stood_for(IoStats{iops, 1, bytes});
}

void FileScheduler::count_served(uint64_t ranges, uint64_t bytes) { count_stood_for(IoStats{ranges, ranges, bytes}); }

void FileScheduler::count_stood_for(const IoStats& reads) {
  root_->requests_ += reads.requests;
  root_->iops_ += reads.iops;
  root_->bytes_read_ += reads.bytes_read;
  own_requests_.fetch_add(reads.requests, std::memory_order_relaxed);
  own_iops_.fetch_add(reads.iops, std::memory_order_relaxed);
  own_bytes_read_.fetch_add(reads.bytes_read, std::memory_order_relaxed);
}

Result<Bytes> FileScheduler::read_counted_holding_permit(ByteRange range, uint8_t* into, bool counted) {
  if (counted) count_served(1, range.len());
  IoTask task;
  task.reader = reader_;
  task.start = range.start;
  task.end = range.end;
  task.into = into;
  return task.read();
}

Result<Bytes> FileScheduler::read_counted(ByteRange range, uint8_t* into) {
  auto permit = take_permit();
  return read_counted_holding_permit(range, into);
}

Result<std::optional<Bytes>> FileScheduler::read_cached_holding_permit(ByteRange range, uint8_t* into, bool counted) {
  IoTask task;
  task.reader = reader_;
  task.start = range.start;
  task.end = range.end;
  task.into = into;
  auto read = VIMRA_TRY(task.read_if_cached());
  if (read && counted) count_served(1, range.len());
  return read;
}

Result<bool> FileScheduler::read_rest_queued(std::span<const ByteRange> ranges, std::span<objstore::MutableBytes> into,
                                             size_t from, uint64_t priority, std::vector<Bytes>& out,
                                             bool counted) {
  // The ranges with bytes go to the queue, which takes them in ascending order of start, and
  // those read into targets apart from each other; an empty one is answered here.
  std::vector<size_t> at;
  bool ascending = true, apart = true, targeted = false;
  for (size_t i = from; i < ranges.size(); ++i) {
    if (ranges[i].len() == 0) continue;
    if (!at.empty()) {
      ascending = ascending && ranges[i].start >= ranges[at.back()].start;
      apart = apart && ranges[i].start >= ranges[at.back()].end;
    }
    targeted = targeted || (!into.empty() && into[i].data() != nullptr);
    at.push_back(i);
  }
  if (!ascending || (targeted && !apart)) return false;
  std::vector<ByteRange> queued;
  queued.reserve(at.size());
  for (size_t i : at) queued.push_back(ranges[i]);
  ReadResult read = ReadResult(std::vector<Bytes>());
  if (targeted) {
    std::vector<objstore::MutableBytes> targets;
    targets.reserve(at.size());
    for (size_t i : at) targets.push_back(into[i].data() != nullptr ? std::move(into[i]) : objstore::MutableBytes());
    read = ScheduledRead(submit_into_counted(std::move(queued), std::move(targets), priority, counted)).get();
  } else if (!queued.empty()) {
    read = ScheduledRead(submit_counted(std::move(queued), priority, {}, counted)).get();
  }
  if (!read) return std::unexpected(std::move(read).error());
  if (read->size() != at.size()) {
    return std::unexpected(VimraError::internal(fmt::format("{} ranges read as {} buffers", at.size(), read->size())));
  }
  for (size_t i = from, k = 0; i < ranges.size(); ++i) {
    if (k < at.size() && at[k] == i) {
      out.push_back(std::move((*read)[k++]));
    } else {
      out.push_back(!into.empty() && into[i].data() != nullptr ? std::move(into[i]).freeze() : Bytes());
    }
  }
  return true;
}

Result<std::vector<Bytes>> FileScheduler::read_in_memory_each(std::span<const ByteRange> ranges,
                                                              std::span<objstore::MutableBytes> into,
                                                              uint64_t priority) {
  return read_in_memory_each_counted(ranges, into, priority, true);
}

Result<std::vector<Bytes>> FileScheduler::read_in_memory_each_uncounted(std::span<const ByteRange> ranges,
                                                                        std::span<objstore::MutableBytes> into,
                                                                        uint64_t priority) {
  return read_in_memory_each_counted(ranges, into, priority, false);
}

Result<std::vector<Bytes>> FileScheduler::read_in_memory_each_counted(std::span<const ByteRange> ranges,
                                                                      std::span<objstore::MutableBytes> into,
                                                                      uint64_t priority, bool counted) {
  if (!into.empty() && into.size() != ranges.size()) {
    return std::unexpected(VimraError::internal(
        fmt::format("{} ranges read into {} buffers", ranges.size(), into.size())));
  }
  for (size_t i = 0; i < into.size(); ++i) {
    if (into[i].data() != nullptr && into[i].size() != ranges[i].len()) {
      return std::unexpected(VimraError::internal(
          fmt::format("a read of {} bytes into a buffer of {} bytes", ranges[i].len(), into[i].size())));
    }
  }
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  std::optional<rt::SemaphorePermit> permit;
  // Once the queue could not take the ranges left, they are read here as they come.
  bool in_place = false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    const bool target = !into.empty() && into[i].data() != nullptr;
    if (r.len() == 0) {
      out.push_back(target ? std::move(into[i]).freeze() : Bytes());
      continue;
    }
    if (!permit && root_->permits() != nullptr) permit = take_permit();
    uint8_t* const land = target ? into[i].data() : nullptr;
    std::optional<Bytes> read;
    if (!in_place) {
      read = VIMRA_TRY(read_cached_holding_permit(r, land, counted));
      // A task of the CPU pool never waits on other work: it reads what is left here.
      if (!read && on_cpu_pool_thread()) in_place = true;
      if (!read && !in_place) {
        // The queue's reads take permits of their own: this one goes first.
        permit.reset();
        if (VIMRA_TRY(read_rest_queued(ranges, into, i, priority, out, counted))) return out;
        in_place = true;
        if (root_->permits() != nullptr) permit = take_permit();
      }
    }
    if (!read) read = VIMRA_TRY(read_counted_holding_permit(r, land, counted));
    out.push_back(target ? std::move(into[i]).freeze() : std::move(*read));
  }
  return out;
}

Result<Bytes> FileScheduler::read_in_place(ByteRange range) { return read_counted(range, nullptr); }

Status FileScheduler::read_in_place_into(ByteRange range, objstore::MutableBytes& out) {
  if (out.size() != range.len()) {
    return std::unexpected(VimraError::internal(
        fmt::format("a read of {} bytes into a buffer of {} bytes", range.len(), out.size())));
  }
  VIMRA_TRY(read_counted(range, out.data()));
  return {};
}

std::string FileScheduler::debug_string() const {
  return fmt::format("FileScheduler {{ reader: {}, root: {}, block_size: {}, base_priority: {}, max_iop_size: {} }}",
                     reader_->debug_string(), root_->debug_string(), block_size_, base_priority_, max_iop_size_);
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
  return for_read_slots(VIMRA_TRY(get_io_parallelism(store)));
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make(ObjectStoreRef store, SchedulerConfig config) {
  return make_scheduler(std::move(store), config, std::nullopt);
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make_with_permits(ObjectStoreRef store, SchedulerConfig config,
                                                                        PermitPool permits) {
  return make_scheduler(std::move(store), config, std::move(permits));
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::make_scheduler(ObjectStoreRef store, SchedulerConfig config,
                                                                     std::optional<PermitPool> permits) {
  uint64_t slots = VIMRA_TRY(get_io_parallelism(*store));
  keep_freed_read_buffers_committed();
  // The scheduler and its count in one allocation, where a new and a count were two (a point
  // lookup makes two schedulers; part of its 459 to 417 allocations with the take's cuts).
  struct Made final : ScanScheduler {};
  std::shared_ptr<ScanScheduler> s = std::make_shared<Made>();
  s->store_ = std::move(store);
  // The queue takes the pool when the dispatch thread starts.
  s->queue_ = std::make_shared<IoQueue>(slots, config.io_buffer_size, nullptr);
  s->given_permits_ = std::move(permits);
  return s;
}

// Looked up at each ask instead of kept behind a once flag per scheduler: both answers are
// fixed once made, and the flag's first pass cost every scheduler (one per take stream) a
// futex wake, 0.4% of ann_search_bench's IVF_HNSW_SQ refine 2 query thread (measured with
// HeldBlocks::put's reuse of the bytes it puts out: 141-151 us CPU a query before, 135-141).
const PermitPool& ScanScheduler::permits() {
  return given_permits_ ? *given_permits_ : process_io_threads_limit();
}

void ScanScheduler::start_dispatch() {
  std::call_once(dispatch_started_, [this] {
    // Set before the dispatch thread exists, the only caller of the queue's next_task.
    queue_->set_permits(permits());
    // The dispatch thread hands each released piece to a blocking task and goes on at once.
    // It runs as a blocking task of the process's pool, whose idle workers are there already:
    // a thread of its own was started (and torn down) per scan, and its start was a good part
    // of the time before a scan's first read. A blocking task never holds back other tasks.
    rt::spawn_blocking([queue = queue_, permits = permits()] {
      while (auto task = queue->next_task()) {
        rt::spawn_blocking([queue, task = std::move(*task), permits]() mutable {
          run_io_tasks(queue, std::move(task), permits);
        });
      }
    });
  });
}

ScanScheduler::~ScanScheduler() { queue_->close(); }

Result<std::shared_ptr<FileScheduler>> ScanScheduler::open_file(const Path& path, uint64_t base_priority,
                                                                std::optional<uint64_t> size) {
  // An unknown size is asked of the store first, so that a small object gets the reader that
  // loads it whole, and a missing one fails here (with the size request's IO) rather than at
  // its first read.
  if (!size) size = VIMRA_TRY(store_->size(path));
  auto reader = VIMRA_TRY(store_->open_reader(path, *size));
  return open_reader(std::move(reader), base_priority);
}

std::shared_ptr<FileScheduler> ScanScheduler::open_reader(ReaderRef reader, uint64_t base_priority) {
  return std::make_shared<FileScheduler>(std::move(reader), shared_from_this(), store_->block_size, base_priority,
                                         store_->max_iop_size);
}

IoStats ScanScheduler::stats() const { return {iops_.load(), requests_.load(), bytes_read_.load()}; }

}  // namespace vimra::io
