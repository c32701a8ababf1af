#pragma once
// A task that feeds a bounded channel: the producer side of a pull stream whose items are
// made ahead on another thread.
//
// The producer stops when nobody reads any more: its sends fail once the receiver is
// closed or dropped, and its CancelToken (for a producer that takes one) is cancelled at
// that moment too, so a producer busy with its own input learns it before its next send.
// Its sender goes when it returns, so the channel ends once every producer has returned.

#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/rt/cancel.h"
#include "platform/rt/channel.h"
#include "platform/rt/future.h"
#include "platform/rt/join_error.h"
#include "platform/rt/pool.h"

namespace rt {

// The last item a producer that threw sends, so the consumer sees a failure and not a
// stream that merely ends early.
template <typename T>
using PanicItem = std::move_only_function<T(const JoinError&)>;

// Runs `produce(Sender<T>&, CancelToken)` or `produce(Sender<T>&)` on a task of `executor`,
// feeding the channel of `tx`. The token is cancelled when the receiver goes or the
// returned future is cancelled. The future is the producer's join handle; dropping it
// detaches the producer.
template <typename T, typename F>
Future<void> spawn_producer(Sender<T> tx, F&& produce, PanicItem<T> on_panic = nullptr,
                            Executor& executor = TaskPool::global()) {
  CancelToken closed = tx.closed_token();
  return spawn_on(executor, [tx = std::move(tx), produce = std::forward<F>(produce), on_panic = std::move(on_panic),
                             closed = std::move(closed)](CancelToken cancelled) mutable {
    Sender<T> sender = std::move(tx);  // goes when the producer returns, whatever the executor keeps
    CancelSource stop;
    CancelRegistration on_cancelled = cancelled.on_cancel([&stop] { stop.cancel(); });
    CancelRegistration on_closed = closed.on_cancel([&stop] { stop.cancel(); });
    try {
      if constexpr (std::is_invocable_v<std::decay_t<F>&, Sender<T>&, CancelToken>) {
        produce(sender, stop.token());
      } else {
        produce(sender);
      }
    } catch (const std::exception& e) {
      if (on_panic) (void)sender.send(on_panic(JoinError::panicked(e.what())));
      throw;
    } catch (...) {
      if (on_panic) (void)sender.send(on_panic(JoinError::panicked("")));
      throw;
    }
  });
}

// A channel of `capacity` fed by one producer (as above); the receiver is the consumer's.
template <typename T, typename F>
Receiver<T> spawn_producer(size_t capacity, F&& produce, PanicItem<T> on_panic = nullptr,
                           Executor& executor = TaskPool::global()) {
  auto [tx, rx] = bounded<T>(capacity);
  (void)spawn_producer<T>(std::move(tx), std::forward<F>(produce), std::move(on_panic), executor);
  return std::move(rx);
}

}  // namespace rt
