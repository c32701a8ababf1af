#pragma once
// The I/O scheduler. A ScanScheduler owns one queue and one dispatch thread; a
// FileScheduler per open file submits byte ranges with a priority. Close ranges are read
// together, long ones are cut into pieces, pieces are released most urgent first under
// per-scheduler read slots, a process-wide pool of read permits and a byte budget that
// never holds back the most urgent request, and each request gets one buffer per range.
//
// A request is a future (FileScheduler::submit): the next step chains on it with then()
// rather than parking a thread. Cancelling the request (its token or the future's cancel),
// or dropping the future before it is done, withdraws the pieces not yet read; the bytes
// of the pieces read come back to the budget once the consumer has let go of the result
// (taken or dropped), or at once for a cancelled request.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "platform/rt/cancel.h"
#include "platform/rt/future.h"
#include "platform/rt/notify.h"
#include "platform/rt/semaphore.h"
#include "vimra-core/error.h"
#include "vimra-io/object_store.h"

namespace vimra::io {

// Keeps freed read buffers' pages for a second, for the next reads; once per process.
void keep_freed_read_buffers_committed();

using Priority = unsigned __int128;

inline Priority make_priority(uint64_t base_priority, uint64_t request_priority) {
  return (static_cast<Priority>(base_priority) << 64) | request_priority;
}

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t len() const { return end > start ? end - start : 0; }
  bool operator==(const ByteRange&) const = default;
};

// The process-wide pool of read permits (VIMRA_PROCESS_IO_THREADS_LIMIT), or null when
// there is no process-wide limit. Created on first use.
using PermitPool = std::shared_ptr<rt::Semaphore>;
const PermitPool& process_io_threads_limit();

struct IoTask {
  ReaderRef reader;
  std::function<void(Result<Bytes>)> on_done;
  uint64_t start = 0;
  uint64_t end = 0;
  Priority priority = 0;
  // The request the piece belongs to, for withdrawing it (0: none).
  uint64_t request = 0;
  // Where the bytes go when the piece is part of a range cut into several pieces: the
  // range's own buffer, which the request owns (the read then answers with no bytes).
  uint8_t* into = nullptr;
  // The read alone: an empty range costs no reader call.
  Result<Bytes> read() const;
  // read, done only when the bytes are in memory already; nothing when they are not.
  Result<std::optional<Bytes>> read_if_cached() const;
};

// A mutex that spins briefly before it sleeps. The queue's critical sections are a few
// heap steps long, while a sleeping waiter costs a futex wake on every unlock: with eight
// reads and a submitting thread on one queue, those wake-ups were most of its time.
class SpinThenBlockMutex {
 public:
  void lock() {
    for (int i = 0; i < 128; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class IoQueue;
// Runs released tasks one after the other on the calling thread: each read gives its
// permit and its slot back before its completion runs; the thread goes on with the next
// task the release rule lets go when it can take a permit without waiting.
void run_io_tasks(const std::shared_ptr<IoQueue>& queue, IoTask task, const PermitPool& permits);

class IoQueue {
 public:
  // permits: the process-wide pool (null: none).
  IoQueue(uint64_t slots, uint64_t io_buffer_size, PermitPool permits);
  // Before the first next_task only.
  void set_permits(PermitPool permits) { permits_ = std::move(permits); }

  void push(IoTask task);
  void return_slot();
  // Returns a slot and, when `take_next`, releases the next task in the same step; the
  // dispatch thread is woken only when the slot stays free.
  std::optional<IoTask> return_slot_and_release(bool take_next);
  // A request's data has reached its consumer (or the consumer is gone): its bytes go
  // back to the budget and its in-flight entries are removed.
  void on_bytes_consumed(uint64_t bytes, Priority priority, uint64_t count);
  void close();
  // Blocks until a task may be released; none once closed and drained.
  std::optional<IoTask> next_task();
  // One attempt of next_task without permits and without waiting: a task the release
  // rule lets go, or none.
  std::optional<IoTask> try_release();
  // Takes the pieces of `request` that are not released yet out of the queue; they never
  // took budget nor an in-flight entry. The caller drops them outside the lock.
  std::vector<IoTask> withdraw(uint64_t request);

 private:
  std::optional<IoTask> try_release_locked();
  // A queued task and a free slot: what a release needs besides the budget.
  bool could_release_locked() const;

 public:

  // For tests.
  int64_t bytes_budget() const;
  size_t in_flight() const;
  size_t pending() const;

 private:
  struct ByPriority {
    bool operator()(const IoTask& a, const IoTask& b) const { return a.priority > b.priority; }
  };
  mutable SpinThenBlockMutex mu_;
  std::vector<IoTask> pending_;  // a heap by ByPriority: the most urgent in front
  std::vector<Priority> in_flight_;
  int64_t bytes_budget_;
  uint64_t free_slots_;
  bool closed_ = false;
  rt::Notify wakeup_;
  PermitPool permits_;
  // The in-flight entries' room, made at the first release.
  size_t in_flight_room_;
};

struct SchedulerConfig {
  // Bytes a read may hold buffered in flight: each read slot gets this much.
  static constexpr uint64_t kBytesPerReadSlot = uint64_t{32} << 20;

  uint64_t io_buffer_size = 0;

  // The budget of a read that uses `read_slots` slots at once.
  static SchedulerConfig for_read_slots(uint64_t read_slots) { return SchedulerConfig{read_slots * kBytesPerReadSlot}; }
  // As for_read_slots, with the store's I/O parallelism.
  static Result<SchedulerConfig> for_store(const ObjectStore& store);
};

struct IoStats {
  uint64_t iops = 0;
  uint64_t requests = 0;
  uint64_t bytes_read = 0;
};

class FileScheduler;
class FileReadRequest;

// One buffer per requested range, in request order, or a Wrapped error around the first
// failed piece's own (IO, NotFound, ...), which find() reaches.
using ReadResult = Result<std::vector<Bytes>>;
using ReadFuture = rt::Future<ReadResult>;

// A request's future with a blocking get(), for callers that wait in place. Dropping it
// is dropping the future: pieces not yet read are withdrawn.
class ScheduledRead {
 public:
  explicit ScheduledRead(ReadFuture future) : future_(std::move(future)) {}
  ScheduledRead(ScheduledRead&&) noexcept = default;
  ScheduledRead& operator=(ScheduledRead&&) noexcept = default;

  bool is_ready() const { return !future_.valid() || future_.is_ready(); }
  // Blocks for the result; a request cancelled before its data came is an IO error.
  ReadResult get(std::source_location loc = std::source_location::current());
  ReadFuture into_future() && { return std::move(future_); }

 private:
  ReadFuture future_;
};

class ScanScheduler : public std::enable_shared_from_this<ScanScheduler> {
 public:
  // The dispatch thread starts with the first read that needs it: a scheduler whose reads all
  // run in place (small takes) never starts one. Fails on a malformed VIMRA_IO_THREADS.
  static Result<std::shared_ptr<ScanScheduler>> make(ObjectStoreRef store, SchedulerConfig config);
  // As make, drawing read permits from `permits` (null: no limit) instead of the
  // process-wide pool.
  static Result<std::shared_ptr<ScanScheduler>> make_with_permits(ObjectStoreRef store, SchedulerConfig config,
                                                                  PermitPool permits);
  ~ScanScheduler();

  // Opens the object through the store with a reader of known size, asking the store for
  // the size when `size` is not given; the size request's or the open's error unchanged
  // (IO for a missing object whose size is asked).
  Result<std::shared_ptr<FileScheduler>> open_file(const Path& path, uint64_t base_priority,
                                                   std::optional<uint64_t> size = std::nullopt);
  // A scheduler over a reader opened elsewhere.
  std::shared_ptr<FileScheduler> open_reader(ReaderRef reader, uint64_t base_priority);

  IoStats stats() const;
  const ObjectStoreRef& object_store() const { return store_; }
  // For tests: the queue's budget and in-flight entries.
  const std::shared_ptr<IoQueue>& queue() const { return queue_; }
  std::string debug_string() const { return "ScanScheduler { object_store: " + store_->debug_string() + ", .. }"; }

 private:
  friend class FileScheduler;
  ScanScheduler() = default;
  // `permits` none: the process-wide pool, looked up at the first read.
  static Result<std::shared_ptr<ScanScheduler>> make_scheduler(ObjectStoreRef store, SchedulerConfig config,
                                                               std::optional<PermitPool> permits);
  // The pool this scheduler's reads draw from (null: no limit).
  const PermitPool& permits();
  void start_dispatch();
  ObjectStoreRef store_;
  std::shared_ptr<IoQueue> queue_;
  std::optional<PermitPool> given_permits_;
  std::once_flag dispatch_started_;
  std::atomic<uint64_t> iops_{0}, requests_{0}, bytes_read_{0};
};

class FileScheduler {
 public:
  FileScheduler(ReaderRef reader, std::shared_ptr<ScanScheduler> root, uint64_t block_size, uint64_t base_priority,
                uint64_t max_iop_size)
      : reader_(std::move(reader)), root_(std::move(root)), block_size_(block_size), base_priority_(base_priority),
        max_iop_size_(max_iop_size) {}

  // Ranges in ascending order of start. Cancelling `cancel`, or the future, or dropping
  // the future unfinished withdraws the pieces not yet read; the future then completes
  // with JoinError::cancelled().
  ReadFuture submit(std::vector<ByteRange> ranges, uint64_t priority, rt::CancelToken cancel = {});
  // submit, with range i read straight into targets[i] (of its length), whose bytes then
  // come back as range i's buffer, so a caller that assembles consecutive ranges in one
  // block of its own reads them there once. An empty target (no bytes) means no target:
  // that range is read as submit reads it, one piece into a buffer of its own, or, cut into
  // several pieces, into one buffer for the range. Ranges are never merged with their
  // neighbours here. The ranges must be ascending, disjoint and not empty; otherwise (or
  // with a target of another length) this is a plain submit.
  ReadFuture submit_into(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                         uint64_t priority);
  // submit, waited on in place.
  ScheduledRead submit_request(std::vector<ByteRange> ranges, uint64_t priority);
  Result<Bytes> submit_range(ByteRange range, uint64_t priority);
  // One range read on the calling thread, outside the queue: for a caller that would only
  // wait for a queued read, where the hand-offs to a read task and back cost more than a
  // small read. It holds a process-wide read permit (when there is a limit) and counts in
  // the stats; the read slots and byte budget do not apply, so the caller bounds how many
  // such reads run at once. (Every read through the slots and the byte budget gives the same
  // bytes; with these, data_file_bench's take of 100 rows takes 3.3-4.8x the time of 400
  // random 4 KiB preads, legacy_file_bench's take of 1,000 rows 0.69-0.74x that of 1,000.)
  Result<Bytes> read_in_place(ByteRange range);
  // read_in_place, with the bytes landing in `out` (of the range's length).
  Status read_in_place_into(ByteRange range, objstore::MutableBytes& out);
  // Several ranges read on the calling thread one after the other, each counted as
  // read_in_place counts it, under one read permit: a thread reads one range at a time, so
  // one permit bounds them as well as one per range did, and a take of scattered rows paid
  // more for taking and giving back a contended permit per row than for the read itself.
  // Range i lands in `into[i]` when `into` is given and that entry is set (of the range's
  // length; its buffer is then empty), else in a buffer of its own. The first failure ends
  // the reads; an empty range costs no read and is not counted. Only the bytes in memory
  // already (the system's page cache) are read here: from the first range that is not, the
  // ranges left are read through the queue at `priority`, side by side in the read slots,
  // and waited for here (one disk read after another, a cold take of a few hundred scattered
  // rows took twice as long as through the slots). Ranges left that the queue cannot take as
  // they are (out of order, or overlapping ones with targets), and on a thread of the CPU
  // pool every range, are read here as they come.
  Result<std::vector<Bytes>> read_in_memory_each(std::span<const ByteRange> ranges,
                                                 std::span<objstore::MutableBytes> into = {}, uint64_t priority = 0);
  // read_in_memory_each counting nothing: for a caller that counts the reads it stands for
  // itself (count_served).
  Result<std::vector<Bytes>> read_in_memory_each_uncounted(std::span<const ByteRange> ranges,
                                                           std::span<objstore::MutableBytes> into = {},
                                                           uint64_t priority = 0);
  // Counts `ranges` reads of `bytes` bytes in all in the stats, as read_in_memory_each counts
  // ranges whose bytes are in memory: for reads served from memory held for the file, which
  // count as the reads they stand for.
  void count_served(uint64_t ranges, uint64_t bytes);
  // Counts reads another open of the file made in this one's stead (the metadata reads of a
  // file a later open shares with the first) as the reads they stand for.
  void count_stood_for(const IoStats& reads);
  // What this file's reads through this scheduler have counted so far: an open can tell
  // what it read itself, while the root's figures gather every file's.
  IoStats stats() const { return {own_iops_.load(), own_requests_.load(), own_bytes_read_.load()}; }

  const ReaderRef& reader() const { return reader_; }
  uint64_t base_priority() const { return base_priority_; }
  std::string debug_string() const;

 private:
  // One request of `iops` reads, of the bytes of `sized`, in the stats.
  void count_request(std::span<const ByteRange> sized, uint64_t iops);
  // One read on the calling thread, counted and under the root's permits; into `into` when
  // set (of the range's length).
  Result<Bytes> read_counted(ByteRange range, uint8_t* into);
  // read_counted, for a caller that holds a permit already (or where there is no limit).
  Result<Bytes> read_counted_holding_permit(ByteRange range, uint8_t* into, bool counted = true);
  // read_counted_holding_permit when the bytes are in memory; nothing (and nothing counted)
  // when they are not.
  Result<std::optional<Bytes>> read_cached_holding_permit(ByteRange range, uint8_t* into, bool counted = true);
  // Ranges [from, end) of a read_in_memory_each through the queue, into `out`; false when the
  // queue cannot take them as they are.
  Result<bool> read_rest_queued(std::span<const ByteRange> ranges, std::span<objstore::MutableBytes> into,
                                size_t from, uint64_t priority, std::vector<Bytes>& out, bool counted);
  Result<std::vector<Bytes>> read_in_memory_each_counted(std::span<const ByteRange> ranges,
                                                         std::span<objstore::MutableBytes> into, uint64_t priority,
                                                         bool counted);
  ReadFuture submit_counted(std::vector<ByteRange> ranges, uint64_t priority, rt::CancelToken cancel, bool counted);
  ReadFuture submit_into_counted(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                 uint64_t priority, bool counted);
  std::optional<rt::SemaphorePermit> take_permit();
  ReaderRef reader_;
  std::shared_ptr<ScanScheduler> root_;
  uint64_t block_size_;
  uint64_t base_priority_;
  uint64_t max_iop_size_;
  std::atomic<uint64_t> own_iops_{0}, own_requests_{0}, own_bytes_read_{0};

  ReadFuture start(std::shared_ptr<FileReadRequest> req, uint64_t priority, rt::CancelToken cancel);
};

// The pieces a request is read as: ranges merged across gaps of at most block_size, then
// cut into near-equal pieces of at most max_iop_size.
std::vector<ByteRange> plan_pieces(const std::vector<ByteRange>& ranges, uint64_t block_size, uint64_t max_iop_size);

// The bytes of `range` when `tail` already holds its last bytes.
Result<Bytes> read_range_with_tail(FileScheduler& file, ByteRange range, const Bytes& tail);

}  // namespace vimra::io
