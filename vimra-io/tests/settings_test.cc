#include <gtest/gtest.h>

#include <map>

#include "vimra-io/io_settings.h"
#include "vimra-io/storage_options.h"

namespace vimra::io {
namespace {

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
  const Case cases[] = {{"5", 5}, {"0", 0}, {"+7", 7}, {"+", 3}, {"-1", 3}, {" 5", 3}, {"5 ", 3},
                        {"5.0", 3}, {"0x10", 3}, {"", 3}, {"18446744073709551615", 18446744073709551615ull},
                        {"18446744073709551616", 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(get_download_retry_count({{"download_retry_count", c.value}}), c.want) << c.value;
  }
  EXPECT_EQ(get_download_retry_count({{"DOWNLOAD_Retry_Count", "5"}}), 5u);
  EXPECT_EQ(get_download_retry_count({{" download_retry_count", "5"}}), 3u);
  EXPECT_EQ(get_client_max_retries({{"client_max_retries", "abc"}}), 10u);
}

TEST(StorageOptionsTest, SelectS3Options) {
  auto s3 = select_s3_options({{"AWS_REGION", "Eu-West-1"}, {"foo", "x"}, {"endpoint_url", "http://h"},
                               {"aws_allow_http", "true"}, {"download_retry_count", "4"}});
  EXPECT_EQ(s3, (std::map<std::string, std::string>{
                    {"aws_region", "Eu-West-1"}, {"aws_endpoint", "http://h"}, {"allow_http", "true"}}));
}

TEST(StorageOptionsTest, EnvironmentOnlyFillsWhatTheCallerLeftOpen) {
  auto env = env_of({{"AWS_ALLOW_HTTP", "true"}, {"AZURE_STORAGE_ALLOW_HTTP", "false"},
                     {"OBJECT_STORE_CLIENT_MAX_RETRIES", "3"}, {"OBJECT_STORE_CLIENT_RETRY_TIMEOUT", "x"}});
  // A caller's allow_http = "false" stands against the environment.
  auto kept = StorageOptionMap::from_options({{"allow_http", "false"}, {"client_max_retries", "7"}}, env);
  EXPECT_EQ(kept.at("allow_http"), "false");
  EXPECT_EQ(kept.at("client_max_retries"), "7");
  EXPECT_EQ(kept.at("client_retry_timeout"), "x");
  EXPECT_EQ(get_client_retry_timeout(kept), 180u);
  // Unset options come from the environment, AWS_ALLOW_HTTP first.
  auto filled = StorageOptionMap::from_options({}, env);
  EXPECT_EQ(filled.at("allow_http"), "true");
  EXPECT_EQ(filled.at("client_max_retries"), "3");
  EXPECT_EQ(StorageOptionMap::from_options({}, env_of({{"AZURE_STORAGE_ALLOW_HTTP", "false"}})).at("allow_http"),
            "false");
  StorageOptions unchanged{{"a", "b"}};
  EXPECT_EQ(StorageOptionMap::from_options(unchanged, env_of({})), unchanged);
}

TEST(IoSettingsTest, MaxIopSize) {
  EXPECT_EQ(parse_max_iop_size(std::nullopt).value(), 16777216u);
  EXPECT_EQ(parse_max_iop_size("+4096").value(), 4096u);
  // Zero would divide by zero when splitting reads; malformed text is refused too.
  for (const char* bad : {"0", "", "1k", "-5"}) EXPECT_FALSE(parse_max_iop_size(std::string(bad))) << bad;
}

TEST(IoSettingsTest, ProcessIoThreadsLimit) {
  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {{std::nullopt, 128}, {"abc", 128}, {"", 128}, {"+", 128}, {" 4", 128},
                        {"0", std::nullopt}, {"-5", std::nullopt}, {"-2147483648", std::nullopt},
                        {"-2147483649", 128}, {"4", 4}, {"+4", 4}, {"2147483647", 2147483647},
                        {"2147483648", 128}};
  for (const auto& c : cases) EXPECT_EQ(parse_process_io_threads_limit(c.text), c.want) << c.text.value_or("<unset>");
}

TEST(IoSettingsTest, IoThreads) {
  EXPECT_EQ(parse_io_threads(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(parse_io_threads("+16").value(), 16u);
  // Zero would leave a scheduler without read slots for good.
  for (const char* bad : {"16 ", "", "-1", "0"}) EXPECT_FALSE(parse_io_threads(std::string(bad))) << bad;
}

TEST(IoSettingsTest, UploadSettings) {
  EXPECT_EQ(parse_initial_upload_size(std::nullopt).value(), 5242880u);
  EXPECT_EQ(parse_initial_upload_size("5368709120").value(), 5368709120u);
  EXPECT_EQ(parse_initial_upload_size("abc").value(), 5242880u);
  auto big = parse_initial_upload_size("5368709121");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().to_string().find("VIMRA_INITIAL_UPLOAD_SIZE must be at most 5GB"), std::string::npos);
  auto small = parse_initial_upload_size("5242879");
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().to_string().find("VIMRA_INITIAL_UPLOAD_SIZE must be at least 5MB"), std::string::npos);

  EXPECT_EQ(parse_upload_concurrency(std::nullopt).value(), 10u);
  EXPECT_EQ(parse_upload_concurrency("x").value(), 10u);
  EXPECT_EQ(parse_upload_concurrency("3").value(), 3u);
  // Zero would truncate an upload silently: refused.
  EXPECT_FALSE(parse_upload_concurrency("0"));

  EXPECT_EQ(parse_conn_reset_retries(std::nullopt), 20);
  EXPECT_EQ(parse_conn_reset_retries("0"), 0);
  EXPECT_EQ(parse_conn_reset_retries("70000"), 20);
}

}  // namespace
}  // namespace vimra::io
