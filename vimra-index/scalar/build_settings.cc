/*
 * Supplies the tuning values for building ngram and full-text indexes, taken from environment
 * variables or from given texts, with a default for each. Both factories fill the same set of Lazy
 * values, which hold either a number or the error met while reading it. Range checks sit in the
 * accessors and run on the held value at each call, so they apply alike to both factories and to
 * defaults. A bad setting therefore fails when it is asked for, and does not disturb the others.
 */
#include "vimra-index/scalar/build_settings.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/rt/env.h"
#include "vimra-core/cpu_runtime.h"

namespace vimra::index {

namespace {

constexpr const char* kNumPartitions = "VIMRA_NGRAM_NUM_PARTITIONS";
constexpr const char* kTokenizeParallelism = "VIMRA_NGRAM_TOKENIZE_PARALLELISM";
constexpr const char* kTokensPerSpill = "VIMRA_NGRAM_TOKENS_PER_SPILL";
constexpr const char* kFlushSize = "VIMRA_FTS_FLUSH_SIZE";
constexpr const char* kNumShards = "VIMRA_FTS_NUM_SHARDS";
constexpr const char* kTargetSize = "VIMRA_FTS_TARGET_SIZE";
constexpr const char* kPartitionSize = "VIMRA_FTS_PARTITION_SIZE";

// The fallback may itself be an error, which surfaces only when no text is given. A text that does
// not parse is an error naming the variable and never falls back to the default.
Result<uint64_t> read_setting(const char* name, const std::optional<std::string>& text, Result<uint64_t> fallback) {
  if (!text.has_value()) return fallback;
  auto n = rt::parse_decimal<uint64_t>(*text);
  if (!n) return std::unexpected(VimraError::invalid_input(fmt::format("failed to parse {}: {}", name, rt::to_string(n.error()))));
  return *n;
}

// An error already in `value` passes through unchanged, so the caller sees the original parse
// failure.
Result<uint64_t> at_least_one(const char* name, const Result<uint64_t>& value) {
  if (value.has_value() && *value == 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format("configuration error: {} must be at least 1", name)));
  }
  return value;
}

// A MiB count whose byte count fits in 64 bits.
Result<uint64_t> mebibytes(const char* name, const Result<uint64_t>& value) {
  // The limit is 17592186044415, or 2^44 - 1: one MiB more would make 2^64 bytes, which wraps to
  // zero. The value stays in MiB.
  if (value.has_value() && *value > (UINT64_MAX >> 20)) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("configuration error: {}={} MiB does not fit in 64 bits of bytes", name, *value)));
  }
  return value;
}

// Four partitions per thread, at least 128; above 351 threads that passes what tokenising
// can divide, so the default stops at the largest count it can.
Result<uint64_t> default_partitions(const Result<size_t>& compute_threads) {
  const uint64_t n = VIMRA_TRY(compute_threads);
  // The division test keeps 4 * n from wrapping round to a small count. 16 threads give 64, raised
  // to 128; 64 threads give 256.
  return std::min<uint64_t>(kMaxNGramPartitions, std::max<uint64_t>(128, n > UINT64_MAX / 4 ? UINT64_MAX : 4 * n));
}

// Widens the count to the settings' common type and carries a failed read along as the same error.
Result<uint64_t> threads_of(const Result<size_t>& compute_threads) { return VIMRA_TRY(compute_threads); }

}  // namespace

const Result<uint64_t>& IndexBuildSettings::Lazy::get() const {
  // Concurrent first callers wait for one read, and later calls return that same result, errors
  // included. The reference stays valid as long as this Lazy does.
  std::call_once(once_, [this] { value_.emplace(read_()); });
  return *value_;
}

const IndexBuildSettings& IndexBuildSettings::from_process() {
  // One object serves the whole process. Building it reads no variable; each is read at its first
  // use, and later changes to that variable go unnoticed.
  static const IndexBuildSettings once =
      from_environment([](const char* name) { return rt::env_text(name); }, [] { return compute_intensive_cpus_setting(); });
  return once;
}

IndexBuildSettings IndexBuildSettings::from_environment(std::function<std::optional<std::string>(const char*)> env,
                                                        std::function<Result<size_t>()> compute_threads) {
  auto from_env = [&env](const char* name, std::function<Result<uint64_t>()> fallback) {
    // The inner lambda copies `env` although the outer one holds it by reference, because the Lazy
    // runs after this function has returned.
    return std::make_shared<const Lazy>([env, name, fallback = std::move(fallback)]() -> Result<uint64_t> {
      const std::optional<std::string> text = env(name);
      // The fallback is called only when the variable is absent, so a thread count that cannot be
      // read does no harm to a setting given explicitly. The 0 passed below is never used, as the
      // text is present by then.
      if (!text) return fallback();
      return read_setting(name, text, 0);
    });
  };
  auto fixed = [](uint64_t v) { return [v]() -> Result<uint64_t> { return v; }; };
  IndexBuildSettings s;
  s.ngram_num_partitions_ = from_env(kNumPartitions, [compute_threads] { return default_partitions(compute_threads()); });
  s.ngram_tokenize_parallelism_ = from_env(kTokenizeParallelism, fixed(8));
  s.ngram_tokens_per_spill_ = from_env(kTokensPerSpill, fixed(1000000000));
  // The 16 here, like the 4096 and 256 below, is in MiB, the unit the accessors check.
  s.fts_flush_size_ = from_env(kFlushSize, fixed(16));
  s.fts_num_shards_ = from_env(kNumShards, [compute_threads] { return threads_of(compute_threads()); });
  s.fts_target_size_ = from_env(kTargetSize, fixed(4096));
  s.fts_partition_size_ = from_env(kPartitionSize, fixed(256));
  return s;
}

// Unlike from_environment, this parses every text at once. A failure is still stored in its own
// Lazy and returned only by that setting's accessor.
IndexBuildSettings IndexBuildSettings::from_texts(const Texts& texts, const Result<size_t>& compute_threads) {
  // A thread count that could not be read stays the error of both defaults that follow it.
  const Result<uint64_t> threads = threads_of(compute_threads);
  const Result<uint64_t> partitions = default_partitions(compute_threads);
  auto given = [](const char* name, const std::optional<std::string>& text, Result<uint64_t> fallback) {
    // read_setting runs in the capture, while the Lazy is being made, so the stored function
    // merely hands back a finished result.
    return std::make_shared<const Lazy>(
        [value = read_setting(name, text, std::move(fallback))]() -> Result<uint64_t> { return value; });
  };
  IndexBuildSettings s;
  s.ngram_num_partitions_ = given(kNumPartitions, texts.ngram_num_partitions, partitions);
  s.ngram_tokenize_parallelism_ = given(kTokenizeParallelism, texts.ngram_tokenize_parallelism, 8);
  s.ngram_tokens_per_spill_ = given(kTokensPerSpill, texts.ngram_tokens_per_spill, 1000000000);
  s.fts_flush_size_ = given(kFlushSize, texts.fts_flush_size, 16);
  s.fts_num_shards_ = given(kNumShards, texts.fts_num_shards, threads);
  s.fts_target_size_ = given(kTargetSize, texts.fts_target_size, 4096);
  s.fts_partition_size_ = given(kPartitionSize, texts.fts_partition_size, 256);
  return s;
}

Result<uint64_t> IndexBuildSettings::ngram_num_partitions() const {
  const Result<uint64_t>& n = ngram_num_partitions_->get();
  // A count out of range is refused, not clamped as the default is. Only a given value can fail
  // here, since the default already lies between 128 and the maximum.
  if (n.has_value() && (*n == 0 || *n > kMaxNGramPartitions)) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("configuration error: {}={} is not between 1 and {}", kNumPartitions, *n, kMaxNGramPartitions)));
  }
  return n;
}

Result<uint64_t> IndexBuildSettings::ngram_tokenize_parallelism() const {
  return at_least_one(kTokenizeParallelism, ngram_tokenize_parallelism_->get());
}

// Has no range check, so a given 0 reaches the caller as 0.
Result<uint64_t> IndexBuildSettings::ngram_tokens_per_spill() const { return ngram_tokens_per_spill_->get(); }

// The result is in MiB, and the check lets a caller shift it left by 20 to get bytes without
// overflow. Zero passes.
Result<uint64_t> IndexBuildSettings::fts_flush_size() const { return mebibytes(kFlushSize, fts_flush_size_->get()); }

Result<uint64_t> IndexBuildSettings::fts_num_shards() const { return at_least_one(kNumShards, fts_num_shards_->get()); }

Result<uint64_t> IndexBuildSettings::fts_target_size() const { return mebibytes(kTargetSize, fts_target_size_->get()); }

Result<uint64_t> IndexBuildSettings::fts_partition_size() const {
  return mebibytes(kPartitionSize, fts_partition_size_->get());
}

}  // namespace vimra::index
