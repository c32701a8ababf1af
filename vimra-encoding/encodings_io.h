// The reads of one decode, and the not-yet-loaded results built on them.
//
// Every page of a read is scheduled at once; nothing waits per page. A page scheduler
// submits its byte ranges through `EncodingsIo`, which hands back the request's future,
// and makes its page decoder a `Lazy` value over it: `on_ready` tells when the bytes are
// there without taking them, and `get` takes them (giving their read budget back) and
// builds the decoder on the thread that first needs the page. A page nobody has asked for
// yet keeps its budget, so read-ahead stays bounded by the I/O layer's budget.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/objstore/bytes.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "platform/rt/wait_group.h"
#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"
#include "vimra-core/tasks.h"
#include "vimra-io/scheduler.h"

namespace vimra::encoding {

using io::ByteRange;
using ReadBuffers = std::vector<objstore::Bytes>;

class EncodingsIo {
 public:
  virtual ~EncodingsIo() = default;
  // Queues the ranges (absolute positions in the file) at once; smaller priorities are
  // served first. The request completes with one buffer per range, in request order; a
  // range outside the file fails it.
  virtual io::ReadFuture submit_request(std::vector<ByteRange> ranges, uint64_t priority) = 0;
  // submit_request, with range i read straight into targets[i] (of its length) where
  // reads_into_targets(); range i's buffer then holds targets[i]'s bytes. An empty target
  // (no bytes) means none: that range is read into a buffer of the I/O's own, as
  // submit_request would read it, so one request can mix ranges that land in the caller's
  // blocks with ranges whose memory is only taken once their read may go. Elsewhere the
  // targets go unused.
  virtual io::ReadFuture submit_request_into(std::vector<ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                             uint64_t priority) {
    (void)targets;
    return submit_request(std::move(ranges), priority);
  }
  virtual bool reads_into_targets() const { return false; }
  // Every request is complete when submit_request returns: a decode over it need not
  // schedule its pages on a task of its own.
  virtual bool completes_at_once() const { return false; }
  // Counts a step that follows a read (`after_read`) from when it is registered until it
  // has run, so the decode stream that scheduled it can wait for it when it goes. The
  // file's own reads count nothing.
  virtual rt::WaitGroup::Token step_token() const { return {}; }
};
using EncodingsIoRef = std::shared_ptr<EncodingsIo>;

// The completion callback of a read that runs `step`, a step that follows the read: on a
// task of its own, so the thread completing the read goes on at once; in place when `io`
// completes every read at once, since the completion then runs on the scheduling thread
// and a task would only add hand-offs. The step never waits; it is counted by `io` until
// it has run (or is dropped unrun).
template <typename F>
std::move_only_function<void()> after_read(const EncodingsIo& io, F step) {
  if (io.completes_at_once()) return [step = std::move(step)]() mutable { step(); };
  return [step = std::move(step), token = io.step_token()]() mutable {
    rt::spawn([step = std::optional<F>(std::move(step)), token = std::move(token)]() mutable {
      (*step)();
      step.reset();  // what the step held goes before its count does
      token = {};
    });
  };
}

// A file image held in memory: requests complete at once. A range outside the image is
// CorruptFile naming `origin`, the file it is the image of.
class InMemoryEncodingsIo final : public EncodingsIo {
 public:
  InMemoryEncodingsIo(objstore::Bytes data, FileOrigin origin) : data_(std::move(data)), origin_(std::move(origin)) {}
  io::ReadFuture submit_request(std::vector<ByteRange> ranges, uint64_t priority) override;
  bool completes_at_once() const override { return true; }
  const objstore::Bytes& data() const { return data_; }

 private:
  objstore::Bytes data_;
  FileOrigin origin_;
};

// A value built by `build(std::vector<ReadBuffers>)` from the buffers of `reads`, once
// someone needs it; a failed read is its error.
template <typename T, typename F>
Lazy<T> from_reads(std::vector<io::ReadFuture> reads, F build,
                   std::source_location loc = std::source_location::current()) {
  return Lazy<T>::template from_futures<ReadBuffers>(std::move(reads), join_error_map(loc), std::move(build));
}

}  // namespace vimra::encoding
