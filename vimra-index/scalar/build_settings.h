#pragma once
// The tuning values of the n-gram and full-text index builds, in one injectable struct. The
// process reads each variable once, on the first call of its accessor, and keeps the
// outcome for good; a test builds its own from texts.
//
// Every value is an unsigned 64-bit decimal number (an optional leading "+"), default when
// unset or not valid UTF-8. A value that does not parse is the configuration error
// "failed to parse {VAR}: {reason}", reported by every build that needs it, never replaced
// by the default. A value the build cannot run with is refused by its accessor in the same
// way, before any work of the build starts.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vimra-core/error.h"

namespace vimra::index {

// The largest n-gram partition count: tokenising divides 1,406 by it.
inline constexpr uint64_t kMaxNGramPartitions = 1406;

class IndexBuildSettings {
 public:
  // The variables' texts; nullopt stands for unset.
  struct Texts {
    std::optional<std::string> ngram_num_partitions = std::nullopt;        // VIMRA_NGRAM_NUM_PARTITIONS
    std::optional<std::string> ngram_tokenize_parallelism = std::nullopt;  // VIMRA_NGRAM_TOKENIZE_PARALLELISM
    std::optional<std::string> ngram_tokens_per_spill = std::nullopt;      // VIMRA_NGRAM_TOKENS_PER_SPILL
    std::optional<std::string> fts_flush_size = std::nullopt;              // VIMRA_FTS_FLUSH_SIZE
    std::optional<std::string> fts_num_shards = std::nullopt;              // VIMRA_FTS_NUM_SHARDS
    std::optional<std::string> fts_target_size = std::nullopt;             // VIMRA_FTS_TARGET_SIZE
    std::optional<std::string> fts_partition_size = std::nullopt;          // VIMRA_FTS_PARTITION_SIZE
  };

  // The process's settings: each variable (and the compute-thread count of a default that
  // depends on it) is read on the first call of its accessor.
  static const IndexBuildSettings& from_process();
  // The same over `env` (a variable's text, nullopt when unset or not valid UTF-8) and
  // `compute_threads`, each asked only when an accessor first needs it.
  static IndexBuildSettings from_environment(std::function<std::optional<std::string>(const char*)> env,
                                             std::function<Result<size_t>()> compute_threads);
  // The settings for `texts`, the machine-dependent defaults from `compute_threads` (or its
  // configuration error).
  static IndexBuildSettings from_texts(const Texts& texts, const Result<size_t>& compute_threads);

  // Partitions (and partition workers) of one n-gram training: 1 to 1,406. Default: four
  // times the compute threads, at least 128 and at most 1,406.
  Result<uint64_t> ngram_num_partitions() const;
  // Input batches one n-gram training tokenises at once: at least 1; default 8.
  Result<uint64_t> ngram_tokenize_parallelism() const;
  // Pairs a partition worker adds before it spills; default 1,000,000,000.
  Result<uint64_t> ngram_tokens_per_spill() const;
  // MiB the full-text writer holds back before writing; default 16.
  Result<uint64_t> fts_flush_size() const;
  // Worker tasks of one full-text build: at least 1; default the compute threads.
  Result<uint64_t> fts_num_shards() const;
  // MiB the merged full-text partitions aim at; default 4,096.
  Result<uint64_t> fts_target_size() const;
  // MiB at which a full-text worker writes its partition out; default 256.
  Result<uint64_t> fts_partition_size() const;

 private:
  // One value, read and parsed on its first use; later uses share the outcome.
  class Lazy {
   public:
    explicit Lazy(std::function<Result<uint64_t>()> read) : read_(std::move(read)) {}
    const Result<uint64_t>& get() const;

   private:
    std::function<Result<uint64_t>()> read_;
    mutable std::once_flag once_;
    mutable std::optional<Result<uint64_t>> value_;
  };
  using LazyRef = std::shared_ptr<const Lazy>;

  IndexBuildSettings() = default;

  LazyRef ngram_num_partitions_;
  LazyRef ngram_tokenize_parallelism_;
  LazyRef ngram_tokens_per_spill_;
  LazyRef fts_flush_size_;
  LazyRef fts_num_shards_;
  LazyRef fts_target_size_;
  LazyRef fts_partition_size_;
};

}  // namespace vimra::index
