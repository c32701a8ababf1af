/*
 * Checks how index build settings turn optional texts and a compute thread count into numbers or
 * errors. The from_texts tests hand over both inputs directly and cover defaults, parsing, limits
 * and a failed thread count. The from_environment test passes two callbacks instead and counts
 * their calls, which shows when reading happens. Building the settings yields no error of its own:
 * each accessor returns a Result, so one bad text leaves the other settings usable.
 */
#include "vimra-index/scalar/build_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace vimra::index {
namespace {

using Texts = IndexBuildSettings::Texts;

TEST(IndexBuildSettings, DefaultsFollowTheComputeThreads) {
  struct Case {
    size_t threads;
    uint64_t partitions;
  };
  // The partition default is four per thread, held between 128 and 1406. 8 threads would give 32
  // and are raised to 128, 40 give 160, 351 give 1404, and 352 would give 1408 and are cut to
  // 1406. The shard default is the thread count itself, with no cap even at 4000.
  for (const Case& c : {Case{1, 128}, Case{8, 128}, Case{32, 128}, Case{40, 160}, Case{351, 1404}, Case{352, 1406},
                        Case{4000, 1406}}) {
    const auto s = IndexBuildSettings::from_texts({}, c.threads);
    EXPECT_EQ(s.ngram_num_partitions().value(), c.partitions) << c.threads;
    EXPECT_EQ(s.fts_num_shards().value(), c.threads);
  }
  const auto s = IndexBuildSettings::from_texts({}, size_t{8});
  // This 8 is a fixed default that happens to equal the thread count passed here; it stays 8 when
  // the thread count is an error.
  EXPECT_EQ(s.ngram_tokenize_parallelism().value(), 8u);
  EXPECT_EQ(s.ngram_tokens_per_spill().value(), 1000000000u);
  EXPECT_EQ(s.fts_flush_size().value(), 16u);
  EXPECT_EQ(s.fts_target_size().value(), 4096u);
  EXPECT_EQ(s.fts_partition_size().value(), 256u);
}

// One table for the reading rule: every setting reads its text the same way.
TEST(IndexBuildSettings, TextsParseOrAreConfigurationErrors) {
  struct Case {
    const char* text;
    // Empty when the text must be refused; reason is then the expected tail of the message and is
    // otherwise unused.
    std::optional<uint64_t> value;
    const char* reason;
  };
  // One leading plus and leading zeros are accepted, but spaces, separators and a bare sign are
  // not. The largest accepted text is 2^64 - 1, and one more is reported as too large rather than
  // wrapping round.
  const Case cases[] = {
      {"+16", 16, ""},
      {"007", 7, ""},
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"5 ", std::nullopt, "invalid digit found in string"},
      {"1_000", std::nullopt, "invalid digit found in string"},
      {"1.5", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    const auto s = IndexBuildSettings::from_texts({.ngram_tokens_per_spill = c.text}, size_t{8});
    const auto v = s.ngram_tokens_per_spill();
    if (c.value) {
      ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
      EXPECT_EQ(*v, *c.value) << c.text;
      continue;
    }
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_EQ(v.error().to_string().find(std::string("failed to parse VIMRA_NGRAM_TOKENS_PER_SPILL: ") + c.reason) !=
                  std::string::npos,
              true)
        << v.error().to_string();
    // The default does not stand in for a malformed value, and the other settings keep
    // theirs.
    EXPECT_EQ(s.ngram_tokenize_parallelism().value(), 8u);
  }
}

// Values the builds cannot run with are refused before any work; where the reading is
// all there is, 0 stays a value.
TEST(IndexBuildSettings, LimitsOfTheConsumers) {
  struct Case {
    Texts texts;
    // Texts left out of a case fall back to defaults for 8 threads, which pass the limits, so an
    // error can come only from a text the case sets.
    const char* refused;  // the variable named, or "" when every accessor succeeds
  };
  // The flush size is given in MiB and must still fit 64 bits as bytes: 17592186044416 is 2^44,
  // and times 2^20 that is 2^64, one past the range. One MiB less fits.
  const Case cases[] = {
      {{.ngram_num_partitions = "0"}, "VIMRA_NGRAM_NUM_PARTITIONS=0 is not between 1 and 1406"},
      {{.ngram_num_partitions = "1407"}, "VIMRA_NGRAM_NUM_PARTITIONS=1407 is not between 1 and 1406"},
      {{.ngram_num_partitions = "1406"}, ""},
      {{.ngram_num_partitions = "1"}, ""},
      {{.ngram_tokenize_parallelism = "0"}, "VIMRA_NGRAM_TOKENIZE_PARALLELISM must be at least 1"},
      {{.fts_num_shards = "0"}, "VIMRA_FTS_NUM_SHARDS must be at least 1"},
      {{.fts_flush_size = "17592186044416"}, "VIMRA_FTS_FLUSH_SIZE=17592186044416 MiB does not fit"},
      {{.fts_flush_size = "17592186044415"}, ""},
      {{.ngram_tokens_per_spill = "0", .fts_flush_size = "0", .fts_partition_size = "0"}, ""},
  };
  for (const Case& c : cases) {
    const auto s = IndexBuildSettings::from_texts(c.texts, size_t{8});
    std::string errors;
    for (const Result<uint64_t>& r :
         {s.ngram_num_partitions(), s.ngram_tokenize_parallelism(), s.ngram_tokens_per_spill(), s.fts_flush_size(),
          s.fts_num_shards(), s.fts_target_size(), s.fts_partition_size()}) {
      if (!r) errors += r.error().to_string();
    }
    // Searching for an empty string succeeds in any text, so the cases without a refusal need
    // their own check that no accessor failed.
    if (std::string(c.refused).empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_NE(errors.find(c.refused), std::string::npos) << errors;
    }
  }
}

TEST(IndexBuildSettings, ComputeThreadErrorReachesTheDefaultsThatNeedIt) {
  const auto s = IndexBuildSettings::from_texts({.fts_num_shards = "3"},
                                                std::unexpected(VimraError::invalid_input("bad threads")));
  EXPECT_FALSE(s.ngram_num_partitions());
  // An explicit text makes the thread count unnecessary, so its error does not surface here, while
  // the partition default has nothing to compute from.
  EXPECT_EQ(s.fts_num_shards().value(), 3u);
  EXPECT_EQ(s.ngram_tokenize_parallelism().value(), 8u);
}

// Each variable is read when its accessor is first called, and only then; the outcome stays.
TEST(IndexBuildSettings, EachVariableIsReadOnItsFirstUse) {
  // The callbacks capture these locals by reference and run after from_environment has returned,
  // so the locals are declared before the settings and outlive them.
  std::map<std::string, int> reads;
  std::map<std::string, std::string> env = {{"VIMRA_FTS_TARGET_SIZE", "+7"}, {"VIMRA_FTS_FLUSH_SIZE", "x"}};
  int thread_reads = 0;
  const auto s = IndexBuildSettings::from_environment(
      [&](const char* name) -> std::optional<std::string> {
        ++reads[name];
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
      },
      [&]() -> Result<size_t> {
        ++thread_reads;
        return 12;
      });
  EXPECT_TRUE(reads.empty());
  EXPECT_EQ(s.fts_target_size().value(), 7u);
  // A second read would now give 9, so the 7 below proves that the first outcome was kept.
  env["VIMRA_FTS_TARGET_SIZE"] = "9";
  EXPECT_EQ(s.fts_target_size().value(), 7u);
  EXPECT_EQ(reads, (std::map<std::string, int>{{"VIMRA_FTS_TARGET_SIZE", 1}}));
  EXPECT_EQ(thread_reads, 0);
  // A failed parse stays the outcome too.
  EXPECT_NE(s.fts_flush_size().error().to_string().find("failed to parse VIMRA_FTS_FLUSH_SIZE"), std::string::npos);
  EXPECT_FALSE(s.fts_flush_size());
  EXPECT_EQ(reads["VIMRA_FTS_FLUSH_SIZE"], 1);
  EXPECT_EQ(s.fts_num_shards().value(), 12u);
  EXPECT_EQ(s.ngram_num_partitions().value(), 128u);
  // Shards and partitions each asked for the thread count once; it is not shared between settings.
  // 12 threads give 48 partitions, raised to 128.
  EXPECT_EQ(thread_reads, 2);
  EXPECT_EQ(reads.size(), 4u);
}

}  // namespace
}  // namespace vimra::index
