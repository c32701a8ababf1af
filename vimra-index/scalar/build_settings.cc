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

Result<uint64_t> read_setting(const char* name, const std::optional<std::string>& text, Result<uint64_t> fallback) {
  if (!text.has_value()) return fallback;
  auto n = rt::parse_decimal<uint64_t>(*text);
  if (!n) return std::unexpected(VimraError::invalid_input(fmt::format("failed to parse {}: {}", name, rt::to_string(n.error()))));
  return *n;
}

Result<uint64_t> at_least_one(const char* name, const Result<uint64_t>& value) {
  if (value.has_value() && *value == 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format("configuration error: {} must be at least 1", name)));
  }
  return value;
}

// A MiB count whose byte count fits in 64 bits.
Result<uint64_t> mebibytes(const char* name, const Result<uint64_t>& value) {
  if (value.has_value() && *value > (UINT64_MAX >> 20)) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("configuration error: {}={} MiB does not fit in 64 bits of bytes", name, *value)));
  }
  return value;
}

}  // namespace

const IndexBuildSettings& IndexBuildSettings::from_process() {
  static const IndexBuildSettings once = from_texts(
      Texts{
          .ngram_num_partitions = rt::env_text(kNumPartitions),
          .ngram_tokenize_parallelism = rt::env_text(kTokenizeParallelism),
          .ngram_tokens_per_spill = rt::env_text(kTokensPerSpill),
          .fts_flush_size = rt::env_text(kFlushSize),
          .fts_num_shards = rt::env_text(kNumShards),
          .fts_target_size = rt::env_text(kTargetSize),
          .fts_partition_size = rt::env_text(kPartitionSize),
      },
      compute_intensive_cpus_setting());
  return once;
}

IndexBuildSettings IndexBuildSettings::from_texts(const Texts& texts, const Result<size_t>& compute_threads) {
  // A thread count that could not be read stays the error of both defaults that follow it.
  const Result<uint64_t> threads = [&]() -> Result<uint64_t> { return VIMRA_TRY(compute_threads); }();
  // Four partitions per thread, at least 128; above 351 threads that passes what
  // tokenising can divide, so the default stops at the largest count it can.
  const Result<uint64_t> partitions = [&]() -> Result<uint64_t> {
    const uint64_t n = VIMRA_TRY(threads);
    return std::min<uint64_t>(kMaxNGramPartitions, std::max<uint64_t>(128, n > UINT64_MAX / 4 ? UINT64_MAX : 4 * n));
  }();
  IndexBuildSettings s;
  s.ngram_num_partitions_ = read_setting(kNumPartitions, texts.ngram_num_partitions, partitions);
  s.ngram_tokenize_parallelism_ = read_setting(kTokenizeParallelism, texts.ngram_tokenize_parallelism, 8);
  s.ngram_tokens_per_spill_ = read_setting(kTokensPerSpill, texts.ngram_tokens_per_spill, 1000000000);
  s.fts_flush_size_ = read_setting(kFlushSize, texts.fts_flush_size, 16);
  s.fts_num_shards_ = read_setting(kNumShards, texts.fts_num_shards, threads);
  s.fts_target_size_ = read_setting(kTargetSize, texts.fts_target_size, 4096);
  s.fts_partition_size_ = read_setting(kPartitionSize, texts.fts_partition_size, 256);
  return s;
}

Result<uint64_t> IndexBuildSettings::ngram_num_partitions() const {
  if (ngram_num_partitions_.has_value() && (*ngram_num_partitions_ == 0 || *ngram_num_partitions_ > kMaxNGramPartitions)) {
    return std::unexpected(VimraError::invalid_input(fmt::format("configuration error: {}={} is not between 1 and {}",
                                                                 kNumPartitions, *ngram_num_partitions_,
                                                                 kMaxNGramPartitions)));
  }
  return ngram_num_partitions_;
}

Result<uint64_t> IndexBuildSettings::ngram_tokenize_parallelism() const {
  return at_least_one(kTokenizeParallelism, ngram_tokenize_parallelism_);
}

Result<uint64_t> IndexBuildSettings::ngram_tokens_per_spill() const { return ngram_tokens_per_spill_; }

Result<uint64_t> IndexBuildSettings::fts_flush_size() const { return mebibytes(kFlushSize, fts_flush_size_); }

Result<uint64_t> IndexBuildSettings::fts_num_shards() const { return at_least_one(kNumShards, fts_num_shards_); }

Result<uint64_t> IndexBuildSettings::fts_target_size() const { return mebibytes(kTargetSize, fts_target_size_); }

Result<uint64_t> IndexBuildSettings::fts_partition_size() const {
  return mebibytes(kPartitionSize, fts_partition_size_);
}

}  // namespace vimra::index
