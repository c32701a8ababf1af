/*
 * Carries bytes from the caller through one buffer to blocking upload tasks. The tasks touch no
 * writer state: they return an outcome, which the calling thread picks up when a write, flush or
 * close runs drive, so a part's failure may surface in a later call than the one that filled it.
 * Closing finishes the object, either with a single put or by waiting for every part and then
 * completing the upload. The first failure is kept and repeated by later calls. A small body can
 * instead go to DeferredPuts, whose own lock guards its queue and whose wait reports the put's
 * error.
 */
#include "vimra-io/object_writer.h"

#include "vimra-core/debug_format.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/objstore/memory.h"
#include "platform/rt/pool.h"
#include "platform/utf8/ascii.h"
#include "vimra-io/io_settings.h"

namespace vimra::io {
namespace {

IoError other(std::string message) { return IoError::other(std::move(message)); }
// A store's or a task's failure, of kind other, kept whole.
template <typename E>
IoError wrapped(E error) {
  return IoError::wrapping(IoErrorKind::Other, box_error(std::move(error)));
}

// Runs a blocking store call on a blocking task and waits for it, so that the waiting
// worker counts as blocked.
template <typename F>
auto run_blocking(F&& f) -> std::expected<std::invoke_result_t<F&>, rt::JoinError> {
  // The result has two layers: the outer error means the task itself failed, the inner value is
  // whatever `f` returned. Callers check both.
  return rt::spawn_blocking(std::forward<F>(f)).get();
}

}  // namespace

WriteResultOf<void> Writer::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto n = VIMRA_TRY(write_some(data));
    // Without this check a sink that accepts nothing would keep the loop running forever.
    if (n == 0) return std::unexpected(IoError::with_kind(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data = data.subspan(n);
  }
  return {};
}

uint64_t next_part_size(uint64_t part_idx, uint64_t initial_upload_size, bool constant_size) {
  if (constant_size) return initial_upload_size;
  // The integer division makes the factor step once per hundred: part_idx 99 gives 1, 100 gives 2,
  // 250 gives 3 times kMinUploadSize. An initial size above that product wins.
  return std::max(initial_upload_size, kMinUploadSize * (1 + part_idx / 100));
}

Result<std::unique_ptr<ObjectWriter>> ObjectWriter::make(const ObjectStore& store, const Path& path,
                                                         ObjectWriterOptions options) {
  auto w = std::unique_ptr<ObjectWriter>(new ObjectWriter());
  w->store_ = store.inner;
  w->path_ = path;
  w->constant_size_ = store.use_constant_size_upload_parts;
  const IoSettings settings = IoSettings::from_process();
  // The process setting is read only when the option is absent, so a setting that fails to parse
  // cannot fail a caller who gave a value.
  w->initial_upload_size_ =
      options.initial_upload_size ? *options.initial_upload_size : VIMRA_TRY(settings.initial_upload_size());
  w->upload_concurrency_ =
      options.upload_concurrency ? *options.upload_concurrency : VIMRA_TRY(settings.upload_concurrency());
  // With a limit of 0, wait_below could never be satisfied: it would spin on an empty map.
  if (w->upload_concurrency_ == 0) return std::unexpected(VimraError::invalid_input("upload concurrency must be at least 1"));
  w->conn_reset_retries_ = options.conn_reset_retries.value_or(settings.conn_reset_retries());
  // The clock is borrowed, and part tasks hold the pointer too. It has to outlive them, including
  // those still running after the writer is destroyed.
  w->clock_ = options.clock ? options.clock : &rt::Clock::system();
  w->sync_folder_ = options.sync_folder;
  w->sync_contents_ = options.sync_contents;
  w->deferred_ = std::move(options.deferred);
  w->buffer_cap_ = static_cast<size_t>(w->initial_upload_size_);
  w->buffer_ = objstore::MutableBytes(w->buffer_cap_);
  return w;
}

// Bytes still in the buffer are not stored here and a multipart upload is not completed; only
// close does that.
ObjectWriter::~ObjectWriter() {
  // Parts not yet started are cancelled; running ones finish detached.
  for (auto& [id, f] : in_flight_) f.cancel();
}

// Hands out the filled bytes and leaves either a fresh buffer or none. With `resize`, the new
// capacity depends on part_idx_, so callers increase that only afterwards: taking part 100 sizes
// the buffer for part 101. Without it the capacity drops to 0, which suits only the last take
// before the object is finished.
Bytes ObjectWriter::take_buffer(bool resize) {
  Bytes filled = std::move(buffer_).freeze(buffer_len_);
  if (resize) {
    buffer_cap_ = static_cast<size_t>(next_part_size(part_idx_, initial_upload_size_, constant_size_));
    buffer_ = objstore::MutableBytes(buffer_cap_);
  } else {
    buffer_ = objstore::MutableBytes();
    buffer_cap_ = 0;
  }
  buffer_len_ = 0;
  return filled;
}

void ObjectWriter::start_part(objstore::MultipartUpload::PartUpload upload, uint16_t idx, rt::Duration delay) {
  uint64_t id = next_task_id_++;
  // Copied to a local so that the task captures no `this`, since it may outlive the writer.
  rt::Clock* clock = clock_;
  auto fut = rt::spawn_blocking([upload = std::move(upload), idx, delay, clock]() -> PartOutcome {
    if (delay > rt::Duration::zero()) clock->sleep_for(delay);
    auto r = upload();
    // The upload callable travels back with the error, so handle can send the same part again
    // under the same index.
    if (!r) return std::unexpected(PartFailure{r.error(), upload, idx});
    return {};
  });
  // Ids only grow, so the map's order is the order of starting, and its first entry is the oldest
  // task.
  in_flight_.emplace(id, std::move(fut));
}

std::string ConnectionResetError::debug_string() const {
  return debug::Struct("ConnectionResetError").field("message", message).field("source", source).finish();
}

WriteResultOf<void> ObjectWriter::handle(uint64_t id, std::expected<PartOutcome, rt::JoinError> outcome) {
  // Erased before anything else: a part sent again below enters the map under a new id and is
  // counted once.
  in_flight_.erase(id);
  if (!outcome) return std::unexpected(IoError::wrapping(IoErrorKind::Other, box_error(std::move(outcome).error())));
  if (*outcome) return {};
  PartFailure& f = outcome->error();
  // A reset has no error kind of its own here, so it is recognised by its text, in any letter
  // case.
  if (f.error.kind() == objstore::ErrorKind::Generic && utf8::lower_ascii(f.error.source_text()).find("connection reset by peer") != std::string::npos) {
    // The count belongs to the whole writer, not to one part. With 2 retries allowed, the third
    // reset fails the write even if three different parts were hit.
    if (connection_resets_ >= conn_reset_retries_) {
      const ConnectionResetError reset{fmt::format("Hit max retries ({}) for connection reset", conn_reset_retries_),
                                       f.error.source_text()};
      return std::unexpected(IoError::wrapping(IoErrorKind::ConnectionReset, box_error(reset)));
    }
    ++connection_resets_;
    thread_local std::mt19937 rng{std::random_device{}()};
    // Both bounds are inclusive, giving 2000 to 7999 ms. The random share keeps parts reset
    // together from all returning at once. The sleep happens in the task, not on the caller's
    // thread.
    auto delay = std::chrono::milliseconds(2000 + std::uniform_int_distribution<int>(0, 5999)(rng));
    start_part(std::move(f.upload), f.part_idx, delay);
    return {};
  }
  IoErrorKind kind = f.error.kind() == objstore::ErrorKind::NotFound ? IoErrorKind::NotFound : IoErrorKind::Other;
  return std::unexpected(IoError::wrapping(kind, box_error(std::move(f.error))));
}

WriteResultOf<void> ObjectWriter::drive(bool wait_for_one) {
  while (true) {
    bool handled = false;
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (!it->second.is_ready()) {
        ++it;
        continue;
      }
      uint64_t id = it->first;
      auto outcome = it->second.get();
      // Stepping past the entry first matters because handle erases it, which would invalidate the
      // iterator.
      ++it;
      handled = true;
      if (auto r = handle(id, std::move(outcome)); !r) return r;
      // Looked up again by id because handle may have added a retry. Its larger id places it at
      // the end, so this same pass reaches it.
      it = in_flight_.upper_bound(id);
    }
    // A part that was reset and restarted also counts as handled, so returning does not prove that
    // fewer parts are in flight. wait_below loops for that reason.
    if (handled || !wait_for_one || in_flight_.empty()) return {};
    // Parts mostly finish in the order they started: wait for the oldest.
    in_flight_.begin()->second.wait();
  }
}

// Returns once fewer than `limit` parts are in flight: with a limit of 3 and 3 running, it waits
// until 2 remain. A limit of 1 therefore waits for all of them.
WriteResultOf<void> ObjectWriter::wait_below(uint64_t limit) {
  while (in_flight_.size() >= limit) {
    if (auto r = drive(true); !r) return r;
  }
  return {};
}

WriteResultOf<size_t> ObjectWriter::write_some(std::span<const uint8_t> data) {
  if (failure_) return std::unexpected(*failure_);
  // Not passed through remember, so a late write is refused while a later close or shutdown still
  // succeeds.
  if (state_ == State::Done) return std::unexpected(other("write after the object writer was shut down"));
  return remember(write_some_once(data));
}

WriteResultOf<size_t> ObjectWriter::write_some_once(std::span<const uint8_t> data) {
  // Collects finished parts first, so an earlier failure stops the write before more bytes are
  // taken.
  VIMRA_TRY(drive(false));
  if (data.empty()) return 0;
  if (buffer_len_ == buffer_cap_) {
    // Only an upload in progress leaves a full buffer behind: wait for room to send it.
    VIMRA_TRY(wait_below(upload_concurrency_));
    Bytes part = take_buffer(true);
    start_part(upload_->put_part(std::move(part)), part_idx_, rt::Duration::zero());
    ++part_idx_;
  }
  // Takes only what fits: with capacity 8, 5 bytes held and 10 offered, it accepts 3, and
  // write_all comes back with the other 7.
  size_t n = std::min(data.size(), buffer_cap_ - buffer_len_);
  std::memcpy(buffer_.data() + buffer_len_, data.data(), n);
  buffer_len_ += n;
  cursor_ += n;
  if (buffer_len_ == buffer_cap_) {
    if (state_ == State::NotStarted) {
      objstore::PutMultipartOptions multipart;
      multipart.sync_folder = sync_folder_;
      multipart.sync_contents = sync_contents_;
      auto up = run_blocking(
          [store = store_, path = path_, multipart] { return store->put_multipart_opts(path, multipart); });
      if (!up) return std::unexpected(wrapped(std::move(up).error()));
      if (!*up) return std::unexpected(wrapped(std::move(*up).error()));
      upload_ = std::move(**up);
      state_ = State::InProgress;
      Bytes part = take_buffer(true);
      start_part(upload_->put_part(std::move(part)), 0, rt::Duration::zero());
      part_idx_ = 1;
    } else if (in_flight_.size() < upload_concurrency_) {
      // Sent at once while there is a free place. Otherwise the buffer stays full, and the next
      // write or the close waits for a place.
      Bytes part = take_buffer(true);
      start_part(upload_->put_part(std::move(part)), part_idx_, rt::Duration::zero());
      ++part_idx_;
    }
  }
  VIMRA_TRY(drive(false));
  return n;
}

// Waits for the parts already started. Bytes in a partly filled buffer stay there, as they are not
// yet a part.
WriteResultOf<void> ObjectWriter::flush() {
  if (failure_) return std::unexpected(*failure_);
  if (auto r = drive(false); !r) return remember(std::move(r));
  return remember(wait_below(1));
}

WriteResultOf<void> ObjectWriter::close() {
  if (failure_) return std::unexpected(*failure_);
  return remember(close_once());
}

WriteResultOf<void> ObjectWriter::close_once() {
  if (auto r = drive(false); !r) return r;
  switch (state_) {
    case State::Done:
      return {};
    case State::NotStarted: {
      // The buffer may be empty: an object without any bytes is still stored, with size 0.
      Bytes body = take_buffer(false);
      objstore::PutOptions put_options;
      put_options.sync_folder = sync_folder_;
      put_options.sync_contents = sync_contents_;
      // A memory store's put never blocks: it is made on the calling thread.
      const bool in_place = dynamic_cast<const objstore::InMemory*>(store_.get()) != nullptr;
      if (deferred_ && !in_place) {
        // Nothing names the object before the wait: it is written under its own name.
        put_options.in_place = true;
        deferred_->start(store_, path_, std::move(body), put_options);
        // The size is the count of accepted bytes; a failure of this put is reported by
        // DeferredPuts::wait, not by this writer.
        result_ = WriteResult{cursor_, std::nullopt};
        state_ = State::Done;
        return {};
      }
      auto put_now = [store = store_, path = path_, body, put_options] { return store->put_opts(path, body, put_options); };
      // Both branches give the same two-layer type, so the checks below serve the direct call as
      // well as the task.
      auto put = in_place ? std::expected<objstore::Result<objstore::PutResult>, rt::JoinError>(put_now())
                          : run_blocking(put_now);
      if (!put) return std::unexpected(wrapped(std::move(put).error()));
      if (!*put) return std::unexpected(wrapped(std::move(*put).error()));
      result_ = WriteResult{cursor_, (*put)->e_tag};
      state_ = State::Done;
      return {};
    }
    case State::InProgress: {
      // Empty when the last write exactly filled a part that was sent at once; no empty part is
      // added then.
      if (buffer_len_ > 0) {
        if (auto r = wait_below(upload_concurrency_); !r) return r;
        Bytes part = take_buffer(false);
        start_part(upload_->put_part(std::move(part)), part_idx_, rt::Duration::zero());
        ++part_idx_;
      }
      // Every part must have succeeded before the upload is completed. A failed one returns here,
      // so complete is not called.
      if (auto r = wait_below(1); !r) return r;
      auto done = run_blocking([up = upload_.get()] { return up->complete(); });
      if (!done) return std::unexpected(wrapped(std::move(done).error()));
      if (!*done) return std::unexpected(wrapped(std::move(*done).error()));
      result_ = WriteResult{cursor_, (*done)->e_tag};
      state_ = State::Done;
      return {};
    }
  }
  return {};
}

namespace {

// IO with the writer's error whole as its source, its text after the words naming the path.
VimraError shutdown_error(const Path& path, IoError error) {
  return VimraError::io(box_error(std::move(error)))
      .with_context(fmt::format("failed to shutdown object writer for {}", path.as_str()));
}

}  // namespace

Result<WriteResult> ObjectWriter::shutdown() {
  if (auto r = close(); !r) return std::unexpected(shutdown_error(path_, r.error()));
  // Set on every path by which close succeeds, so a repeated shutdown returns the same result.
  return *result_;
}

void DeferredPuts::start(ClientRef store, Path path, Bytes body, objstore::PutOptions options) {
  // Held through the joins as well, so other callers of start or wait block until a place is free.
  std::lock_guard lock(mu_);
  while (in_flight_.size() >= kInFlight) join_oldest();
  // The path is copied here because the queue entry below still needs it for error text.
  auto put = rt::spawn_blocking([store = std::move(store), path, body = std::move(body), options] {
    return store->put_opts(path, body, options);
  });
  in_flight_.push_back({std::move(path), std::move(put)});
}

void DeferredPuts::join_oldest() {
  InFlight oldest = std::move(in_flight_.front());
  in_flight_.pop_front();
  auto put = oldest.put.get();
  // Checked after the join: once a failure is kept, later puts are still waited for but their
  // errors are dropped.
  if (!outcome_) return;
  if (!put) {
    outcome_ = std::unexpected(shutdown_error(oldest.path, wrapped(std::move(put).error())));
  } else if (!*put) {
    outcome_ = std::unexpected(shutdown_error(oldest.path, wrapped(std::move(*put).error())));
  }
}

Status DeferredPuts::wait() {
  std::lock_guard lock(mu_);
  while (!in_flight_.empty()) join_oldest();
  return outcome_;
}

Result<std::unique_ptr<ObjectWriter>> ObjectStore::create(const Path& path) const {
  // A file rewritten through this store is never read through a handle kept from before.
  if (open_files) open_files->forget(path);
  return ObjectWriter::make(*this, path);
}

Result<std::unique_ptr<ObjectWriter>> ObjectStore::create(const Path& path, const ObjectWriterOptions& options) const {
  if (open_files) open_files->forget(path);
  return ObjectWriter::make(*this, path, options);
}

Result<WriteResult> ObjectStore::put(const Path& path, std::span<const uint8_t> bytes) const {
  auto writer = VIMRA_TRY(create(path));
  // A failed write returns without shutdown, so its error lacks the context that names the path.
  if (auto r = writer->write_all(bytes); !r) return std::unexpected(VimraError::io(box_error(r.error())));
  return writer->shutdown();
}

}  // namespace vimra::io
