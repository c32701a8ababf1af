#pragma once
// The dataset a table handle holds, behind one read/write lock: either following the newest
// version (Latest, refreshed by the read-consistency interval) or pinned to one checked-out
// version (TimeTravel). Reads share the lock; writes, refreshes and version switches take it
// alone. Every call blocks; the lock is never held across a call into another handle.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "platform/rt/clock.h"
#include "vimra/dataset/dataset.h"
#include "vimradb/consistency_interval.h"
#include "vimradb/error.h"

namespace vimradb {

struct LatestRef {
  vimra::Dataset dataset;
  std::optional<ConsistencyInterval> read_consistency_interval;
  std::optional<rt::Instant> last_consistency_check;
};

struct TimeTravelRef {
  vimra::Dataset dataset;
  uint64_t version = 0;
};

struct DatasetRef {
  std::variant<LatestRef, TimeTravelRef> state;

  bool is_latest() const { return std::holds_alternative<LatestRef>(state); }
  vimra::Dataset& dataset();
  const vimra::Dataset& dataset() const;
  // Whether the held dataset is behind what it should hold: TimeTravel compares with the
  // pinned version, Latest asks storage for the newest version number.
  Result<bool> needs_reload() const;
  // Latest { dataset: .., read_consistency_interval: .., last_consistency_check: .. }
  std::string debug_string() const;
};

class DatasetConsistencyWrapper {
 public:
  // Shared access to the held dataset for as long as the guard lives.
  class ReadGuard {
   public:
    const vimra::Dataset& operator*() const { return ref_->dataset(); }
    const vimra::Dataset* operator->() const { return &ref_->dataset(); }
    const DatasetRef& ref() const { return *ref_; }
    // A copy of the held dataset that a plan may keep past the guard: one copy shared by
    // every read until the holder next takes exclusive access (each change of the held
    // dataset happens under it), made by the first read that asks after that.
    std::shared_ptr<const vimra::Dataset> shared() const;

   private:
    friend class DatasetConsistencyWrapper;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const DatasetRef* ref, const DatasetConsistencyWrapper* owner)
        : lock_(std::move(lock)), ref_(ref), owner_(owner) {}
    std::shared_lock<std::shared_mutex> lock_;
    const DatasetRef* ref_;
    const DatasetConsistencyWrapper* owner_;
  };

  // Exclusive access; the held dataset may be changed in place (an in-place commit moves it).
  class WriteGuard {
   public:
    vimra::Dataset& operator*() const { return ref_->dataset(); }
    vimra::Dataset* operator->() const { return &ref_->dataset(); }
    DatasetRef& ref() const { return *ref_; }
    void release() { lock_.unlock(); }

   private:
    friend class DatasetConsistencyWrapper;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, DatasetRef* ref) : lock_(std::move(lock)), ref_(ref) {}
    std::unique_lock<std::shared_mutex> lock_;
    DatasetRef* ref_;
  };

  // A new holder following the newest version, last checked now.
  static std::shared_ptr<DatasetConsistencyWrapper> create(vimra::Dataset dataset,
                                                           std::optional<ConsistencyInterval> read_consistency_interval,
                                                           rt::Clock& clock = rt::Clock::system());

  // The consistency check, then shared access.
  Result<ReadGuard> get();
  // Refused on a pinned handle (InvalidInput "table cannot be modified when a specific version
  // is checked out"); then the consistency check, then exclusive access.
  Result<WriteGuard> get_mut();
  // A copy of the held dataset for a job that commits on its own and hands its result to
  // `set_latest` afterwards; the holder stays free while the job runs. Refused on a pinned
  // handle as `get_mut` is.
  Result<std::shared_ptr<const vimra::Dataset>> copy_for_change();
  // Keeps a dataset a write produced when it is newer than the held one. The caller must hold
  // no guard of this holder. On a pinned handle (a checkout landed after the write) the pin
  // stays and the given dataset is dropped: the write is committed either way. Returns
  // whether the dataset was kept.
  bool set_latest(vimra::Dataset dataset);

  // After a write that lost to a concurrent one and may be tried again
  // (RetryableCommitConflict), a handle that follows the newest version moves to it, so that
  // the caller's retry is built on fresh data; a pinned handle keeps its pin, and other
  // errors change nothing. The first form takes the lock, the second runs under a write
  // guard the caller holds. A failing reload leaves the handle as it was: the write's own
  // error is what the caller hears of.
  void catch_up_after(const vimra::VimraError& error);
  static void catch_up_after(DatasetRef& ref, const vimra::VimraError& error);

  // Reloads when the handle is stale: pinned and not at its version, or Latest and its
  // interval has passed (an interval of zero always checks storage).
  Result<void> ensure_up_to_date();
  // Compares with storage and refreshes once, also when two callers find it stale together.
  Result<void> reload();
  // Back to following the newest version, when pinned.
  Result<void> as_latest(std::optional<ConsistencyInterval> read_consistency_interval);

  // The lock itself, for the version switches of the table.
  ReadGuard read_lock();
  WriteGuard write_lock();

  rt::Clock& clock() const { return *clock_; }
  // DatasetConsistencyWrapper(RwLock { data: Latest { .. } }), "<locked>" when busy.
  std::string debug_string();

  DatasetConsistencyWrapper(DatasetRef ref, rt::Clock& clock) : ref_(std::move(ref)), clock_(&clock) {}

 private:
  bool is_current(const DatasetRef& ref) const;
  // The lock alone, the shared copy dropped: whatever the holder of it changes, no later read
  // meets a copy of the dataset as it was before.
  std::unique_lock<std::shared_mutex> lock_exclusive();

  std::shared_mutex mu_;
  DatasetRef ref_;
  rt::Clock* clock_;
  // The shared copy of ref_'s dataset, null until a read asks for it; reads holding mu_
  // shared make it under shared_mu_, exclusive access drops it. It stands in for a copy of
  // the handle made by every query: in peer_queries_bench's point lookups that copy was ~9
  // of the 441 allocations a lookup.
  mutable std::mutex shared_mu_;
  mutable std::shared_ptr<const vimra::Dataset> shared_;
};

}  // namespace vimradb
