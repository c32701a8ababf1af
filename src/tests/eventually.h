#pragma once
// Waiting on a condition in tests: poll it until it holds, with a deadline that a busy
// machine (a full parallel test run beside other builds) still meets.

#include <unistd.h>

#include <chrono>

namespace sorvi::app_testing {

template <class Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    ::usleep(10000);
  }
  return true;
}

}  // namespace sorvi::app_testing
