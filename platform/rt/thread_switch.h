#pragma once
// A switch of the calling thread, on while an object that turned it on lives; one made inside
// another keeps it on. `Tag` tells the switches apart.

namespace rt {

template <typename Tag>
class ThreadSwitch {
 public:
  explicit ThreadSwitch(bool on) : before_(state()) { state() = before_ || on; }
  ~ThreadSwitch() { state() = before_; }
  ThreadSwitch(const ThreadSwitch&) = delete;
  ThreadSwitch& operator=(const ThreadSwitch&) = delete;
  // Whether one that is on lives on this thread.
  static bool active() { return state(); }

 private:
  static bool& state() {
    thread_local bool on = false;
    return on;
  }
  bool before_;
};

}  // namespace rt
