/*
 * Pins how text from storage options and the environment becomes numbers and flags, and what bad
 * text does: some settings fall back to a default, others return an error. The option tests pass
 * their environment in as a lookup function, and most of the IoSettings tests fill the text fields
 * directly, so neither depends on the process's variables. The one test that reads the real
 * environment does so in child processes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "vimra-io/io_settings.h"
#include "vimra-io/storage_options.h"

namespace vimra::io {
namespace {

// The returned function owns the map, so it stays valid after this call. A missing name gives
// nullopt, which is distinct from a variable set to the empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(StorageOptionsTest, NumericOptions) {
  EXPECT_EQ(get_download_retry_count({}), 3u);
  EXPECT_EQ(get_client_max_retries({}), 10u);
  EXPECT_EQ(get_client_retry_timeout({}), 180u);
  struct Case {
    const char* value;
    uint64_t want;
  };
  // The whole text must be digits with at most a leading plus; spaces, signs without digits,
  // fractions and hex give the default of 3. "0" is a real value and stays 0. The largest 64-bit
  // number is accepted, and one more falls back to 3 instead of wrapping round.
  const Case cases[] = {{"5", 5}, {"0", 0}, {"+7", 7}, {"+", 3}, {"-1", 3}, {" 5", 3}, {"5 ", 3},
                        {"5.0", 3}, {"0x10", 3}, {"", 3}, {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(get_download_retry_count({{"download_retry_count", c.value}}), c.want) << c.value;
  }
  // Names match in any letter case but are not trimmed: with a leading space the option is not
  // found and the default applies.
  EXPECT_EQ(get_download_retry_count({{"DOWNLOAD_Retry_Count", "5"}}), 5u);
  EXPECT_EQ(get_download_retry_count({{" download_retry_count", "5"}}), 3u);
  EXPECT_EQ(get_client_max_retries({{"client_max_retries", "abc"}}), 10u);
}

TEST(StorageOptionsTest, SelectS3Options) {
  // Names are lower-cased and aliases mapped to one key, so endpoint_url becomes aws_endpoint and
  // aws_allow_http becomes allow_http. Values keep their case, as "Eu-West-1" shows, and options
  // that are not S3 settings are dropped.
  auto s3 = select_s3_options({{"AWS_REGION", "Eu-West-1"}, {"foo", "x"}, {"endpoint_url", "http://h"},
                               {"aws_allow_http", "true"}, {"download_retry_count", "4"}});
  EXPECT_EQ(s3, (std::map<std::string, std::string>{
                    {"aws_region", "Eu-West-1"}, {"aws_endpoint", "http://h"}, {"allow_http", "true"}}));
}

TEST(StorageOptionsTest, EnvironmentSetsRetriesAndFillsAnOpenAllowHttp) {
  auto env = env_of({{"AWS_ALLOW_HTTP", "true"}, {"AZURE_STORAGE_ALLOW_HTTP", "false"},
                     {"OBJECT_STORE_CLIENT_MAX_RETRIES", "3"}, {"OBJECT_STORE_CLIENT_RETRY_TIMEOUT", "x"}});
  // A caller's allow_http = "false" stands against the environment; the retry policy is the
  // process's.
  auto kept = StorageOptionMap::from_options({{"allow_http", "false"}, {"client_max_retries", "7"}}, env);
  EXPECT_EQ(kept.at("allow_http"), "false");
  EXPECT_EQ(kept.at("client_max_retries"), "3");
  // The environment's text is copied in unchecked. Only the getter parses it, and turns "x" into
  // the default of 180.
  EXPECT_EQ(kept.at("client_retry_timeout"), "x");
  EXPECT_EQ(get_client_retry_timeout(kept), 180u);
  // Otherwise the environment's allow_http replaces the caller's, AWS_ALLOW_HTTP first.
  struct Case {
    std::string caller;
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {"true", {{"AWS_ALLOW_HTTP", "false"}}, "false"},
      {"TRUE", {{"AZURE_STORAGE_ALLOW_HTTP", "false"}, {"AWS_ALLOW_HTTP", "False"}}, "False"},
      {"true", {{"AZURE_STORAGE_USE_HTTP", "false"}, {"AZURE_STORAGE_ALLOW_HTTP", "true"}}, "false"},
      {"False", {{"AWS_ALLOW_HTTP", "TRUE"}}, "False"},
      {"false", {{"AWS_ALLOW_HTTP", "false"}}, "false"},
      {"yes", {{"AWS_ALLOW_HTTP", "true"}}, "true"},
      {"true", {}, "true"},
  };
  // Only a caller's "false", in any letter case, stands: "False" survives "TRUE", while "yes"
  // gives way to "true". The winning text keeps its own spelling. With AWS_ALLOW_HTTP unset,
  // AZURE_STORAGE_USE_HTTP comes before AZURE_STORAGE_ALLOW_HTTP. With no variable set, the
  // caller's value remains.
  for (const auto& c : cases) {
    EXPECT_EQ(StorageOptionMap::from_options({{"allow_http", c.caller}}, env_of(c.vars)).at("allow_http"), c.want)
        << c.caller;
  }
  // Unset options come from the environment, AWS_ALLOW_HTTP first.
  auto filled = StorageOptionMap::from_options({}, env);
  EXPECT_EQ(filled.at("allow_http"), "true");
  EXPECT_EQ(filled.at("client_max_retries"), "3");
  EXPECT_EQ(StorageOptionMap::from_options({}, env_of({{"AZURE_STORAGE_ALLOW_HTTP", "false"}})).at("allow_http"),
            "false");
  // With nothing in the environment no key is added, not even a default allow_http.
  StorageOptions unchanged{{"a", "b"}};
  EXPECT_EQ(StorageOptionMap::from_options(unchanged, env_of({})), unchanged);
}

TEST(IoSettingsTest, MaxIopSize) {
  // Unset and empty differ here: nullopt gives the default of 16 MiB (16777216), while an empty
  // string is an error.
  auto of = [](std::optional<std::string> text) { return IoSettings{.max_iop_size_text = std::move(text)}.max_iop_size(); };
  EXPECT_EQ(of(std::nullopt).value(), 16777216u);
  EXPECT_EQ(of("+4096").value(), 4096u);
  // Zero would divide by zero when splitting reads; malformed text is refused too.
  for (const char* bad : {"0", "", "1k", "-5"}) EXPECT_FALSE(of(bad)) << bad;
}

// The process's own environment, read once: each case runs in a fresh child.
TEST(IoSettingsTest, ProcessValuesThatAreNotTextTakeTheirDefaults) {
  // In this style the test binary is run again for each child, so values already read and kept by
  // the parent cannot reach it. The setenv calls change only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The byte 0xff never occurs in UTF-8, and a value holding it counts as unset: the size is 16
  // MiB and not the error that "1k" gets. The literal is split because a hex escape would
  // otherwise swallow the digits after it. The child reports through its exit code, 0 only if all
  // three settings took their defaults.
  EXPECT_EXIT(
      {
        ::setenv("VIMRA_MAX_IOP_SIZE", "40\xff" "96", 1);
        ::setenv("VIMRA_PROCESS_IO_THREADS_LIMIT", "\xff", 1);
        ::setenv("VIMRA_IO_THREADS", "1\xff", 1);  // read at every call, and unset as well
        IoSettings s = IoSettings::from_process();
        auto iop = s.max_iop_size();
        auto threads = s.io_threads();
        std::_Exit(iop && *iop == 16777216u && s.process_io_threads_limit() == 128u && threads && !*threads ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A second child, since the first has already read its variables. It shows that a readable value
  // does arrive from the environment, so the defaults above come from the bad bytes.
  EXPECT_EXIT(
      {
        ::setenv("VIMRA_MAX_IOP_SIZE", "+4096", 1);
        auto iop = IoSettings::from_process().max_iop_size();
        std::_Exit(iop && *iop == 4096u ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IoSettingsTest, ProcessIoThreadsLimit) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> want;
  };
  // The text is read as a signed 32-bit number. Zero and negative values down to -2147483648 give
  // nullopt, which is a result apart from the default. Numbers outside the range, such as
  // -2147483649 and 2147483648, give 128 just as malformed text does.
  const Case cases[] = {{std::nullopt, 128}, {"abc", 128}, {"", 128}, {"+", 128}, {" 4", 128},
                        {"0", std::nullopt}, {"-5", std::nullopt}, {"-2147483648", std::nullopt},
                        {"-2147483649", 128}, {"4", 4}, {"+4", 4}, {"2147483647", 2147483647},
                        {"2147483648", 128}};
  for (const auto& c : cases) {
    EXPECT_EQ(IoSettings{.process_io_threads_limit_text = c.text}.process_io_threads_limit(), c.want)
        << c.text.value_or("<unset>");
  }
}

TEST(IoSettingsTest, IoThreads) {
  // Two layers: the outer result says whether the text was acceptable, the inner optional whether
  // a count was set. Unset is therefore a success holding nullopt.
  auto of = [](std::optional<std::string> text) { return IoSettings{.io_threads_text = std::move(text)}.io_threads(); };
  EXPECT_EQ(of(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(of("+16").value(), 16u);
  // Zero would leave a scheduler without read slots for good.
  for (const char* bad : {"16 ", "", "-1", "0"}) EXPECT_FALSE(of(bad)) << bad;
}

TEST(IoSettingsTest, UploadSettings) {
  // Both bounds are inclusive: 5242880 is 5 * 1024 * 1024 and 5368709120 is 5 * 1024 * 1024 *
  // 1024. One byte beyond either is an error, while text that is no number quietly gives the lower
  // bound as default.
  auto initial = [](std::string text) { return IoSettings{.initial_upload_size_text = std::move(text)}.initial_upload_size(); };
  EXPECT_EQ(IoSettings{}.initial_upload_size().value(), 5242880u);
  EXPECT_EQ(initial("5368709120").value(), 5368709120u);
  EXPECT_EQ(initial("abc").value(), 5242880u);
  auto big = initial("5368709121");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().to_string().find("VIMRA_INITIAL_UPLOAD_SIZE must be at most 5GB"), std::string::npos);
  auto small = initial("5242879");
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().to_string().find("VIMRA_INITIAL_UPLOAD_SIZE must be at least 5MB"), std::string::npos);

  auto concurrency = [](std::string text) { return IoSettings{.upload_concurrency_text = std::move(text)}.upload_concurrency(); };
  EXPECT_EQ(IoSettings{}.upload_concurrency().value(), 10u);
  EXPECT_EQ(concurrency("x").value(), 10u);
  EXPECT_EQ(concurrency("3").value(), 3u);
  // Zero would truncate an upload silently: refused.
  EXPECT_FALSE(concurrency("0"));

  // Zero is kept as a setting of its own. 70000 is not accepted and gives the default of 20, with
  // no error to handle.
  auto resets = [](std::string text) { return IoSettings{.conn_reset_retries_text = std::move(text)}.conn_reset_retries(); };
  EXPECT_EQ(IoSettings{}.conn_reset_retries(), 20);
  EXPECT_EQ(resets("0"), 0);
  EXPECT_EQ(resets("70000"), 20);

  // Unlike the upload concurrency, a pool size of 0 is valid and returned as 0. Malformed text
  // gives the default of 256 MiB (268435456).
  auto pool = [](std::string text) { return IoSettings{.read_buffer_pool_bytes_text = std::move(text)}.read_buffer_pool_bytes(); };
  EXPECT_EQ(IoSettings{}.read_buffer_pool_bytes(), 268435456u);
  EXPECT_EQ(pool("0"), 0u);
  EXPECT_EQ(pool("1048576"), 1048576u);
  EXPECT_EQ(pool("lots"), 268435456u);
}

}  // namespace
}  // namespace vimra::io
