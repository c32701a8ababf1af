// The reads of one decode, and the not-yet-loaded results built on them.
//
// Every page of a read is scheduled at once; nothing waits per page. A page scheduler
// submits its byte ranges through `EncodingsIo` and hands back a `Pending` page decoder:
// `on_ready` tells when the bytes are there without taking them, and `get` takes them
// (giving their read budget back) and builds the decoder on the thread that first needs
// the page. A page nobody has asked for yet keeps its budget, so read-ahead stays bounded
// by the I/O layer's budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/objstore/bytes.h"
#include "platform/rt/future.h"
#include "platform/rt/pool.h"
#include "platform/rt/wait_group.h"
#include "vimra-core/error.h"
#include "vimra-io/scheduler.h"

namespace vimra::encoding {

using io::ByteRange;
using ReadBuffers = std::vector<objstore::Bytes>;

// One submitted request: one buffer per range, in request order.
class PendingRead {
 public:
  PendingRead() = default;
  explicit PendingRead(rt::Future<Result<ReadBuffers>> future) : future_(std::move(future)) {}
  static PendingRead failed(VimraError e);

  // Runs cb once the request is complete (at once when it is), on the completing thread.
  // The bytes stay in the request.
  void on_ready(std::move_only_function<void()> cb) const;
  bool is_ready() const { return future_.is_ready(); }
  // Blocks for the buffers and takes them.
  Result<ReadBuffers> get();

 private:
  rt::Future<Result<ReadBuffers>> future_;
};

class EncodingsIo {
 public:
  virtual ~EncodingsIo() = default;
  // Queues the ranges (absolute positions in the file) at once; smaller priorities are
  // served first. A range outside the file fails the request.
  virtual PendingRead submit_request(std::vector<ByteRange> ranges, uint64_t priority) = 0;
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
    rt::spawn([step = std::move(step), token = std::move(token)]() mutable { step(); });
  };
}

// A file image held in memory: requests complete at once.
class InMemoryEncodingsIo final : public EncodingsIo {
 public:
  explicit InMemoryEncodingsIo(objstore::Bytes data) : data_(std::move(data)) {}
  PendingRead submit_request(std::vector<ByteRange> ranges, uint64_t priority) override;
  bool completes_at_once() const override { return true; }
  const objstore::Bytes& data() const { return data_; }

 private:
  objstore::Bytes data_;
};

namespace detail {
// Runs cb once all n registrations have fired; `reg(i, done)` registers the i-th.
void on_all_ready(size_t n, const std::function<void(size_t, std::move_only_function<void()>)>& reg,
                  std::move_only_function<void()> cb);
}  // namespace detail

// A value that may still be loading: either lazy (its inputs are reads or other pendings,
// and `get` builds it from them on the calling thread) or a future of work already
// spawned. Move-only; `get` is called once.
template <typename T>
class Pending {
 public:
  using RegisterFn = std::function<void(std::move_only_function<void()>)>;
  using TakeFn = std::move_only_function<Result<T>()>;

  Pending() = default;

  static Pending ready(Result<T> value) {
    auto slot = std::make_shared<std::optional<Result<T>>>(std::move(value));
    return Pending([](std::move_only_function<void()> cb) { cb(); },
                   [slot]() mutable -> Result<T> { return std::move(**slot); });
  }

  // Built by `build` from the buffers of `reads` once they are taken.
  static Pending from_reads(std::vector<PendingRead> reads,
                            std::move_only_function<Result<T>(std::vector<ReadBuffers>)> build) {
    auto rs = std::make_shared<std::vector<PendingRead>>(std::move(reads));
    RegisterFn reg = [rs](std::move_only_function<void()> cb) {
      detail::on_all_ready(
          rs->size(), [rs](size_t i, std::move_only_function<void()> done) { (*rs)[i].on_ready(std::move(done)); },
          std::move(cb));
    };
    return Pending(std::move(reg), [rs, build = std::move(build)]() mutable -> Result<T> {
      std::vector<ReadBuffers> bufs;
      bufs.reserve(rs->size());
      std::optional<VimraError> first;
      for (auto& r : *rs) {
        auto b = r.get();
        if (!b.has_value()) {
          if (!first) first = std::move(b).error();
          bufs.emplace_back();
        } else {
          bufs.push_back(std::move(*b));
        }
      }
      rs->clear();
      if (first) return std::unexpected(std::move(*first));
      return build(std::move(bufs));
    });
  }

  // Built by `build` from the values of `inputs`, taken in order (the first error ends it).
  template <typename U>
  static Pending from_pendings(std::vector<Pending<U>> inputs,
                               std::move_only_function<Result<T>(std::vector<U>)> build) {
    auto in = std::make_shared<std::vector<Pending<U>>>(std::move(inputs));
    RegisterFn reg = [in](std::move_only_function<void()> cb) {
      detail::on_all_ready(
          in->size(), [in](size_t i, std::move_only_function<void()> done) { (*in)[i].on_ready(std::move(done)); },
          std::move(cb));
    };
    return Pending(std::move(reg), [in, build = std::move(build)]() mutable -> Result<T> {
      std::vector<U> values;
      values.reserve(in->size());
      for (auto& p : *in) {
        auto v = p.get();
        if (!v.has_value()) {
          in->clear();
          return std::unexpected(std::move(v).error());
        }
        values.push_back(std::move(*v));
      }
      in->clear();
      return build(std::move(values));
    });
  }

  // Work already started: waits on its future; a task that died is an error.
  static Pending from_future(rt::Future<Result<T>> future) {
    auto f = std::make_shared<rt::Future<Result<T>>>(std::move(future));
    return Pending([f](std::move_only_function<void()> cb) { f->on_complete(std::move(cb)); },
                   [f]() mutable -> Result<T> {
                     auto r = f->get();
                     if (!r.has_value()) return std::unexpected(VimraError::from_join_error(std::move(r).error()));
                     return std::move(*r);
                   });
  }

  // A value that needs a second load known only once `future` completes: `next` makes the
  // pending of that load from the future's result (run once, on whichever thread first
  // needs it: the completing one when someone waits with on_ready).
  template <typename X>
  static Pending from_future_chain(rt::Future<Result<X>> future, std::move_only_function<Pending(Result<X>)> next) {
    struct State {
      std::mutex mu;
      rt::Future<Result<X>> f;
      std::move_only_function<Pending(Result<X>)> next;
      std::optional<Pending> inner;
      Pending& materialise() {
        std::lock_guard lock(mu);
        if (!inner) {
          auto r = f.get();
          Result<X> x = r.has_value() ? std::move(*r) : Result<X>(std::unexpected(VimraError::from_join_error(std::move(r).error())));
          inner.emplace(next(std::move(x)));
          next = nullptr;
        }
        return *inner;
      }
    };
    auto s = std::make_shared<State>();
    s->f = std::move(future);
    s->next = std::move(next);
    RegisterFn reg = [s](std::move_only_function<void()> cb) {
      auto shared_cb = std::make_shared<std::move_only_function<void()>>(std::move(cb));
      s->f.on_complete([s, shared_cb] { s->materialise().on_ready([shared_cb] { (*shared_cb)(); }); });
    };
    return Pending(std::move(reg), [s]() -> Result<T> { return s->materialise().get(); });
  }

  bool valid() const { return static_cast<bool>(take_); }
  // Runs cb once every input is there (maybe at once), without taking anything.
  void on_ready(std::move_only_function<void()> cb) const { register_(std::move(cb)); }
  // Blocks for the inputs and builds the value.
  Result<T> get() {
    auto take = std::move(take_);
    take_ = nullptr;
    return take();
  }

 private:
  Pending(RegisterFn reg, TakeFn take) : register_(std::move(reg)), take_(std::move(take)) {}
  RegisterFn register_;
  TakeFn take_;
};

}  // namespace vimra::encoding
