/*
 * Serves reads and writes of one held dataset from a variant state guarded by mu_. A read goes
 * from get through ensure_up_to_date, which judges freshness by the clock, to reload, which asks
 * storage, and ends with a guard on the state. Lock modes are not upgraded: a method checks under
 * the shared lock, lets go, takes the exclusive one and checks again, because another thread may
 * have acted in between. Exclusive access goes through lock_exclusive, which also discards the
 * copy that read guards share. Where both mutexes are needed, mu_ is taken before shared_mu_.
 */
#include "vimradb/dataset_wrapper.h"

#include <charconv>

#include "vimra-core/debug_format.h"

namespace vimradb {

namespace {
// One text for get_mut and copy_for_change, so both refusals read alike.
const char* kPinnedRefusal = "table cannot be modified when a specific version is checked out";

std::string dataset_debug(const vimra::Dataset& d) {
  return vimra::debug::Struct("Dataset").field("uri", d.uri).field("version", d.version()).finish();
}
}  // namespace

// Whole seconds and the remainder are converted apart, since each fits a double exactly while a
// large nanosecond count may not. 1,500,000,000 ns gives 1 + 0.5 and the text "1.5s".
std::string interval_text(ConsistencyInterval d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  // Fixed notation of a large double can run to over 300 digits, hence the size.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr) + "s";
}

std::string interval_text(const std::optional<ConsistencyInterval>& d) { return d ? interval_text(*d) : "None"; }

vimra::Dataset& DatasetRef::dataset() {
  return std::visit([](auto& s) -> vimra::Dataset& { return s.dataset; }, state);
}
const vimra::Dataset& DatasetRef::dataset() const {
  return std::visit([](const auto& s) -> const vimra::Dataset& { return s.dataset; }, state);
}

// The pinned case compares two numbers already in memory; the Latest case can fail, because it
// asks storage.
Result<bool> DatasetRef::needs_reload() const {
  if (const auto* t = std::get_if<TimeTravelRef>(&state)) return t->dataset.version() != t->version;
  const auto& l = std::get<LatestRef>(state);
  auto latest = VIMRA_TRY(l.dataset.latest_version_id());
  return latest != l.dataset.version();
}

std::string DatasetRef::debug_string() const {
  if (const auto* t = std::get_if<TimeTravelRef>(&state)) {
    return vimra::debug::Struct("TimeTravel")
        .field_text("dataset", dataset_debug(t->dataset))
        .field("version", t->version)
        .finish();
  }
  const auto& l = std::get<LatestRef>(state);
  std::string check = l.last_consistency_check
                          ? vimra::debug::some_text("Instant(" +
                                                    std::to_string(l.last_consistency_check->time_since_epoch().count()) +
                                                    "ns)")
                          : vimra::debug::none();
  return vimra::debug::Struct("Latest")
      .field_text("dataset", dataset_debug(l.dataset))
      .field_text("read_consistency_interval",
                  l.read_consistency_interval ? vimra::debug::some_text(interval_text(*l.read_consistency_interval))
                                              : vimra::debug::none())
      .field_text("last_consistency_check", check)
      .finish();
}

std::shared_ptr<DatasetConsistencyWrapper> DatasetConsistencyWrapper::create(
    vimra::Dataset dataset, std::optional<ConsistencyInterval> read_consistency_interval, rt::Clock& clock) {
  rt::Instant now = clock.now();
  return std::make_shared<DatasetConsistencyWrapper>(
      DatasetRef{LatestRef{std::move(dataset), read_consistency_interval, now}}, clock);
}

// Decides from memory and the clock alone. Without an interval a Latest handle counts as current
// for good; with one but no recorded check it is stale. The caller holds mu_.
bool DatasetConsistencyWrapper::is_current(const DatasetRef& ref) const {
  if (const auto* t = std::get_if<TimeTravelRef>(&ref.state)) return t->dataset.version() == t->version;
  const auto& l = std::get<LatestRef>(ref.state);
  if (!l.read_consistency_interval) return true;
  if (!l.last_consistency_check) return false;
  rt::Instant now = clock_->now();
  // A clock reading at or before the last check counts as no time passed. With a 5 s interval, 4 s
  // elapsed is current and 5 s is stale; zero elapsed against a zero interval is stale too.
  rt::Duration elapsed = now > *l.last_consistency_check ? now - *l.last_consistency_check : rt::Duration::zero();
  return elapsed < *l.read_consistency_interval;
}

// The shared lock ends with the block because reload locks mu_ itself, and the mutex is not
// recursive.
Result<void> DatasetConsistencyWrapper::ensure_up_to_date() {
  bool current;
  {
    std::shared_lock lock(mu_);
    current = is_current(ref_);
  }
  if (current) return {};
  return reload();
}

Result<void> DatasetConsistencyWrapper::reload() {
  {
    std::shared_lock lock(mu_);
    // Storage is asked under the shared lock first, so other readers carry on when nothing has
    // changed.
    auto needed = VIMRA_TRY(ref_.needs_reload());
    if (!needed) return {};
  }
  auto lock = lock_exclusive();
  // Another caller may have reloaded, or switched the state, while no lock was held; the answer
  // from above no longer counts.
  auto needed = VIMRA_TRY(ref_.needs_reload());
  if (!needed) return {};
  if (auto* l = std::get_if<LatestRef>(&ref_.state)) {
    // The check time moves only after a successful checkout, so a failure leaves the handle due
    // for another check.
    VIMRA_TRY(l->dataset.checkout_latest());
    l->last_consistency_check = clock_->now();
    return {};
  }
  auto& t = std::get<TimeTravelRef>(ref_.state);
  t.dataset = VIMRA_TRY(t.dataset.checkout_version(vimra::Ref::version(t.version)));
  return {};
}

// The lock is free between the two steps, so the guard may show a newer or freshly pinned state
// than the one just checked.
Result<DatasetConsistencyWrapper::ReadGuard> DatasetConsistencyWrapper::get() {
  VIMRA_TRY(ensure_up_to_date());
  return read_lock();
}

Result<DatasetConsistencyWrapper::WriteGuard> DatasetConsistencyWrapper::get_mut() {
  {
    // Refuses a pinned handle before any reload is spent on it.
    std::shared_lock lock(mu_);
    if (!ref_.is_latest()) return std::unexpected(VimraDBError::invalid_input(kPinnedRefusal));
  }
  VIMRA_TRY(ensure_up_to_date());
  auto guard = write_lock();
  // A checkout may have pinned the handle while the check ran unlocked.
  if (!guard.ref().is_latest()) return std::unexpected(VimraDBError::invalid_input(kPinnedRefusal));
  return guard;
}

Result<std::shared_ptr<const vimra::Dataset>> DatasetConsistencyWrapper::copy_for_change() {
  VIMRA_ASSIGN_OR_RETURN(auto guard, get());
  // Tested under the same guard that covers the copy, so a checkout cannot slip in between.
  if (!guard.ref().is_latest()) return std::unexpected(VimraDBError::invalid_input(kPinnedRefusal));
  return std::make_shared<const vimra::Dataset>(*guard);
}

bool DatasetConsistencyWrapper::set_latest(vimra::Dataset dataset) {
  auto lock = lock_exclusive();
  auto* l = std::get_if<LatestRef>(&ref_.state);
  if (l == nullptr) return false;
  // Versions only move forward: holding 7, a given 7 or 6 is dropped and 8 is kept. A refresh may
  // already have brought the handle as far as the write.
  if (dataset.version() <= l->dataset.version()) return false;
  l->dataset = std::move(dataset);
  return true;
}

void DatasetConsistencyWrapper::catch_up_after(DatasetRef& ref, const vimra::VimraError& error) {
  if (error.kind() != vimra::VimraError::Kind::RetryableCommitConflict) return;
  auto* l = std::get_if<LatestRef>(&ref.state);
  if (l == nullptr) return;
  (void)l->dataset.checkout_latest();
}

void DatasetConsistencyWrapper::catch_up_after(const vimra::VimraError& error) {
  // Tested before locking, since exclusive access waits for readers and discards their shared
  // copy, which other errors give no cause for.
  if (error.kind() != vimra::VimraError::Kind::RetryableCommitConflict) return;
  auto lock = lock_exclusive();
  catch_up_after(ref_, error);
}

Result<void> DatasetConsistencyWrapper::as_latest(std::optional<ConsistencyInterval> read_consistency_interval) {
  {
    std::shared_lock lock(mu_);
    if (ref_.is_latest()) return {};
  }
  auto lock = lock_exclusive();
  if (ref_.is_latest()) return {};
  auto& t = std::get<TimeTravelRef>(ref_.state);
  // The pinned dataset is used to look up and open the newest version. The state is replaced only
  // after both calls succeed, so a failure keeps the pin.
  auto latest = VIMRA_TRY(t.dataset.latest_version_id());
  auto ds = VIMRA_TRY(t.dataset.checkout_version(vimra::Ref::version(latest)));
  ref_.state = LatestRef{std::move(ds), read_consistency_interval, clock_->now()};
  return {};
}

// No freshness check here. The guard points into this holder, which must outlive it.
DatasetConsistencyWrapper::ReadGuard DatasetConsistencyWrapper::read_lock() {
  return ReadGuard(std::shared_lock(mu_), &ref_, this);
}

DatasetConsistencyWrapper::WriteGuard DatasetConsistencyWrapper::write_lock() { return WriteGuard(lock_exclusive(), &ref_); }

std::unique_lock<std::shared_mutex> DatasetConsistencyWrapper::lock_exclusive() {
  std::unique_lock lock(mu_);
  // Takes over the reference so that shared_mu_ is already released when it is given up. Plans
  // that hold the copy keep it alive through their own references.
  std::shared_ptr<const vimra::Dataset> dropped;
  {
    std::lock_guard shared_lock(shared_mu_);
    dropped = std::move(shared_);
  }
  return lock;
}

// The guard's shared hold on mu_ keeps the dataset still while it is copied; shared_mu_ makes
// simultaneous first readers agree on one copy.
std::shared_ptr<const vimra::Dataset> DatasetConsistencyWrapper::ReadGuard::shared() const {
  std::lock_guard lock(owner_->shared_mu_);
  if (owner_->shared_ == nullptr) owner_->shared_ = std::make_shared<const vimra::Dataset>(ref_->dataset());
  return owner_->shared_;
}

std::string DatasetConsistencyWrapper::debug_string() {
  // Only tries the lock, so that printing does not wait behind a writer.
  std::shared_lock lock(mu_, std::try_to_lock);
  std::string data = lock.owns_lock() ? ref_.debug_string() : "<locked>";
  return "DatasetConsistencyWrapper(" + vimra::debug::Struct("RwLock").field_text("data", data).finish() + ")";
}

}  // namespace vimradb
