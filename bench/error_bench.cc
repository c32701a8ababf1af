// Returning a Result<void> through 10 frames, with the engine's error as it is (one pointer to
// a shared representation) beside the layout it had before (every member inline, 96 bytes),
// kept here only as the reference.
//
// Ok: nothing fails. Raise: the innermost frame builds a fresh error. Forward: the innermost
// frame hands on an error built earlier (a copy), as a stream repeats its stored error.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "vimra-core/error.h"

namespace {

using vimra::ErrorPtr;
using vimra::SourceLocation;
using vimra::VimraError;

// The former layout of VimraError, with what these benchmarks use of it.
class OldError {
 public:
  static OldError retryable_commit_conflict(uint64_t version, std::string_view message,
                                            std::source_location loc = std::source_location::current()) {
    OldError e(VimraError::Kind::RetryableCommitConflict);
    e.location_ = SourceLocation::from(loc);
    e.version_ = version;
    e.object_ = vimra::box_message(message);
    return e;
  }
  VimraError::Kind kind() const { return kind_; }

 private:
  explicit OldError(VimraError::Kind kind) : kind_(kind) {}

  VimraError::Kind kind_;
  std::string text_;
  ErrorPtr object_;
  std::optional<SourceLocation> location_;
  uint64_t version_ = 0;
  uint16_t major_ = 0;
  uint16_t minor_ = 0;
};
static_assert(sizeof(OldError) == 96);

using OldStatus = std::expected<void, OldError>;
using NewStatus = vimra::Status;

// The former propagation macro: the error is moved into the caller's result as it is.
#define OLD_TRY(expr)                                               \
  do {                                                              \
    auto&& old_try_result_ = (expr);                                \
    if (!old_try_result_.has_value()) [[unlikely]]                  \
      return std::unexpected(std::move(old_try_result_).error());   \
  } while (0)

enum class Mode { Ok, Raise, Forward };

const OldError& old_stored() {
  static const OldError e = OldError::retryable_commit_conflict(7, "another writer won");
  return e;
}
const VimraError& new_stored() {
  static const VimraError e = VimraError::retryable_commit_conflict(7, "another writer won");
  return e;
}

template <int N>
[[gnu::noinline]] OldStatus old_frame(Mode mode) {
  if constexpr (N == 0) {
    benchmark::ClobberMemory();
    switch (mode) {
      case Mode::Ok: return {};
      case Mode::Raise: return std::unexpected(OldError::retryable_commit_conflict(7, "another writer won"));
      case Mode::Forward: return std::unexpected(old_stored());
    }
    return {};
  } else {
    OLD_TRY(old_frame<N - 1>(mode));
    benchmark::ClobberMemory();
    return {};
  }
}

template <int N>
[[gnu::noinline]] NewStatus new_frame(Mode mode) {
  if constexpr (N == 0) {
    benchmark::ClobberMemory();
    switch (mode) {
      case Mode::Ok: return {};
      case Mode::Raise: return std::unexpected(VimraError::retryable_commit_conflict(7, "another writer won"));
      case Mode::Forward: return std::unexpected(new_stored());
    }
    return {};
  } else {
    VIMRA_TRY(new_frame<N - 1>(mode));
    benchmark::ClobberMemory();
    return {};
  }
}

template <typename Status, Status (*Top)(Mode)>
void run(benchmark::State& state, Mode mode) {
  for (auto _ : state) {
    Status s = Top(mode);
    benchmark::DoNotOptimize(s);
  }
  state.counters["sizeof_error"] = static_cast<double>(sizeof(typename Status::error_type));
  state.counters["sizeof_result"] = static_cast<double>(sizeof(Status));
}

void BM_Old_Ok(benchmark::State& s) { run<OldStatus, old_frame<9>>(s, Mode::Ok); }
void BM_New_Ok(benchmark::State& s) { run<NewStatus, new_frame<9>>(s, Mode::Ok); }
void BM_Old_Raise(benchmark::State& s) { run<OldStatus, old_frame<9>>(s, Mode::Raise); }
void BM_New_Raise(benchmark::State& s) { run<NewStatus, new_frame<9>>(s, Mode::Raise); }
void BM_Old_Forward(benchmark::State& s) { run<OldStatus, old_frame<9>>(s, Mode::Forward); }
void BM_New_Forward(benchmark::State& s) { run<NewStatus, new_frame<9>>(s, Mode::Forward); }

BENCHMARK(BM_Old_Ok);
BENCHMARK(BM_New_Ok);
BENCHMARK(BM_Old_Raise);
BENCHMARK(BM_New_Raise);
BENCHMARK(BM_Old_Forward);
BENCHMARK(BM_New_Forward);

}  // namespace
