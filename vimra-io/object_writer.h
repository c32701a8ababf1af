#pragma once
// ObjectWriter: the sequential writer of one object. Bytes collect in a part buffer; an
// object that never fills the first buffer is stored by one plain put at shutdown. Once
// the first buffer is full the writer switches to a multipart upload and uploads each
// full buffer as a part on a blocking task while the caller keeps writing, with a bounded
// number of parts in flight, a delayed re-send of parts that fail with a connection
// reset, and part sizes that grow every 100 parts.
//
// Calls block: a write waits while the buffer is full and the upload limit is reached.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/rt/clock.h"
#include "platform/rt/future.h"
#include "vimra-core/error.h"
#include "vimra-io/object_store.h"

namespace vimra::io {

// A byte sink fails with the engine's I/O error (kinds Other, NotFound, ConnectionReset
// and WriteZero).
template <typename T>
using WriteResultOf = std::expected<T, IoError>;

// A sequential byte sink with a position.
class Writer {
 public:
  virtual ~Writer() = default;
  // Accepts at least one byte of a non-empty `data` (blocking until it can), or fails.
  virtual WriteResultOf<size_t> write_some(std::span<const uint8_t> data) = 0;
  virtual WriteResultOf<void> flush() = 0;
  virtual WriteResultOf<void> close() = 0;
  // Bytes accepted so far.
  virtual uint64_t tell() const = 0;

  // Writes all of `data`; a write that accepts nothing is a write-zero error.
  WriteResultOf<void> write_all(std::span<const uint8_t> data);
};

struct WriteResult {
  uint64_t size = 0;
  std::optional<std::string> e_tag;
};

// Connection resets no longer retried: the message and the error the store reported. It
// travels as the display text of an I/O error of kind ConnectionReset.
struct ConnectionResetError {
  std::string message;
  std::string source;
  std::string to_string() const { return message + ": " + source; }
  std::string debug_string() const;
};

// The puts of small objects whose writers returned before the bytes were stored
// (ObjectWriterOptions::deferred): an append's data files are stored while its commit writes
// the transaction file and the manifest. `wait` joins them; whoever relies on an object
// (syncs it, names it in a manifest) waits first. A put failure is the error its writer's
// shutdown would have given. At most kInFlight are stored at once: a write of many small
// files waits for the oldest before it starts another, so the bytes held stay bounded.
// Waited for when dropped.
class DeferredPuts {
 public:
  static constexpr size_t kInFlight = 4;

  DeferredPuts() = default;
  DeferredPuts(const DeferredPuts&) = delete;
  DeferredPuts& operator=(const DeferredPuts&) = delete;
  ~DeferredPuts() { (void)wait(); }

  // Stores `body` under `path` on a blocking task.
  void start(ClientRef store, Path path, Bytes body, objstore::PutOptions options);
  // Every put started so far, done; the first failure (the same on every later call).
  Status wait();

 private:
  struct InFlight {
    Path path;
    rt::Future<objstore::Result<objstore::PutResult>> put;
  };
  // Joins the oldest put; `mu_` is held.
  void join_oldest();

  std::mutex mu_;
  std::deque<InFlight> in_flight_;
  Status outcome_;
};

// The writer's settings; the defaults are the process-wide ones from the environment.
struct ObjectWriterOptions {
  std::optional<uint64_t> initial_upload_size;
  std::optional<uint64_t> upload_concurrency;
  std::optional<uint16_t> conn_reset_retries;
  // Sleeps of the connection-reset retry go through this clock.
  rt::Clock* clock = nullptr;
  // Off only for an object whose folder entry the caller makes durable itself, through
  // the store's sync_folder, before anyone may rely on it (objstore::PutOptions).
  bool sync_folder = true;
  // Off only for an object whose bytes the caller makes durable itself, through the store's
  // sync_contents, before anyone may rely on it.
  bool sync_contents = true;
  // When set, an object that never fills the first buffer is stored by a put that
  // shutdown starts here and does not wait for; the size is known at once, the e-tag is
  // not given. Only for an object nobody reads or names before `deferred->wait()`.
  std::shared_ptr<DeferredPuts> deferred = nullptr;
};

// The capacity of the buffer that follows part `part_idx`.
uint64_t next_part_size(uint64_t part_idx, uint64_t initial_upload_size, bool constant_size);

class ObjectWriter final : public Writer {
 public:
  static Result<std::unique_ptr<ObjectWriter>> make(const ObjectStore& store, const Path& path,
                                                    ObjectWriterOptions options = {});
  ~ObjectWriter() override;

  WriteResultOf<size_t> write_some(std::span<const uint8_t> data) override;
  WriteResultOf<void> flush() override;
  WriteResultOf<void> close() override;
  uint64_t tell() const override { return cursor_; }

  // Finishes the object: its size and e-tag, or IO "failed to shutdown object writer for
  // {path}: {error}".
  Result<WriteResult> shutdown();

  // Parts started so far (for tests).
  uint16_t parts_started() const { return part_idx_; }

 private:
  struct PartFailure {
    objstore::Error error;
    objstore::MultipartUpload::PartUpload upload;
    uint16_t part_idx;
  };
  using PartOutcome = std::expected<void, PartFailure>;

  ObjectWriter() = default;
  // A failed step leaves the buffer taken or parts missing: every later call gives its
  // error again, never an object stored from what is left.
  template <typename T>
  WriteResultOf<T> remember(WriteResultOf<T> r) {
    if (!r) failure_ = r.error();
    return r;
  }
  WriteResultOf<size_t> write_some_once(std::span<const uint8_t> data);
  WriteResultOf<void> close_once();
  Bytes take_buffer(bool resize);
  void start_part(objstore::MultipartUpload::PartUpload upload, uint16_t idx, rt::Duration delay);
  // Handles finished part uploads; with `wait_for_one`, blocks for at least one.
  WriteResultOf<void> drive(bool wait_for_one);
  WriteResultOf<void> wait_below(uint64_t limit);
  WriteResultOf<void> handle(uint64_t id, std::expected<PartOutcome, rt::JoinError> outcome);

  ClientRef store_;
  Path path_;
  uint64_t initial_upload_size_ = 0;
  uint64_t upload_concurrency_ = 0;
  uint16_t conn_reset_retries_ = 0;
  bool constant_size_ = false;
  bool sync_folder_ = true;
  bool sync_contents_ = true;
  std::shared_ptr<DeferredPuts> deferred_;
  rt::Clock* clock_ = nullptr;

  objstore::MutableBytes buffer_;
  size_t buffer_len_ = 0;
  size_t buffer_cap_ = 0;
  uint64_t cursor_ = 0;
  uint16_t connection_resets_ = 0;

  enum class State { NotStarted, InProgress, Done };
  State state_ = State::NotStarted;
  std::unique_ptr<objstore::MultipartUpload> upload_;
  uint16_t part_idx_ = 0;
  std::map<uint64_t, rt::Future<PartOutcome>> in_flight_;
  uint64_t next_task_id_ = 0;
  std::optional<WriteResult> result_;
  std::optional<IoError> failure_;
};

}  // namespace vimra::io
