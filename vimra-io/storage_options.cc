#include "vimra-io/storage_options.h"

#include "platform/utf8/quoted.h"

#include "platform/rt/env.h"
#include "platform/utf8/ascii.h"
#include "vimra-io/providers/config_keys.h"

namespace vimra::io {
namespace {

// The S3 client's keys and the names it accepts for each.
const ConfigKey kS3Keys[] = {
    {"aws_access_key_id", {"aws_access_key_id", "access_key_id"}},
    {"aws_secret_access_key", {"aws_secret_access_key", "secret_access_key"}},
    {"aws_region", {"aws_region", "region"}},
    {"aws_default_region", {"aws_default_region", "default_region"}},
    {"aws_bucket", {"aws_bucket", "aws_bucket_name", "bucket", "bucket_name"}},
    {"aws_endpoint", {"aws_endpoint", "aws_endpoint_url", "endpoint", "endpoint_url"}},
    {"aws_session_token", {"aws_session_token", "aws_token", "session_token", "token"}},
    {"aws_imdsv1_fallback", {"aws_imdsv1_fallback", "imdsv1_fallback"}},
    {"aws_virtual_hosted_style_request", {"aws_virtual_hosted_style_request", "virtual_hosted_style_request"}},
    {"aws_unsigned_payload", {"aws_unsigned_payload", "unsigned_payload"}},
    {"aws_checksum_algorithm", {"aws_checksum_algorithm", "checksum_algorithm"}},
    {"aws_metadata_endpoint", {"aws_metadata_endpoint", "metadata_endpoint"}},
    {"aws_container_credentials_relative_uri", {"aws_container_credentials_relative_uri"}},
    {"aws_container_credentials_full_uri", {"aws_container_credentials_full_uri"}},
    {"aws_container_authorization_token_file", {"aws_container_authorization_token_file"}},
    {"aws_web_identity_token_file", {"aws_web_identity_token_file", "web_identity_token_file"}},
    {"aws_role_arn", {"aws_role_arn", "role_arn"}},
    {"aws_role_session_name", {"aws_role_session_name", "role_session_name"}},
    {"aws_endpoint_url_sts", {"aws_endpoint_url_sts", "endpoint_url_sts"}},
    {"aws_copy_if_not_exists", {"aws_copy_if_not_exists", "copy_if_not_exists"}},
    {"aws_conditional_put", {"aws_conditional_put", "conditional_put"}},
    {"aws_skip_signature", {"aws_skip_signature", "skip_signature"}},
    {"aws_disable_tagging", {"aws_disable_tagging", "disable_tagging"}},
    {"aws_s3_express", {"aws_s3_express", "s3_express"}},
    {"aws_request_payer", {"aws_request_payer", "request_payer"}},
    {"aws_server_side_encryption", {"aws_server_side_encryption"}},
    {"aws_sse_kms_key_id", {"aws_sse_kms_key_id"}},
    {"aws_sse_bucket_key_enabled", {"aws_sse_bucket_key_enabled"}},
    {"aws_sse_customer_key_base64", {"aws_sse_customer_key_base64"}},
};

}  // namespace

EnvLookup process_env() {
  // A value that is not valid Unicode counts as unset.
  return [](const char* name) { return rt::env_text(name); };
}

uint64_t get_numeric_option(const StorageOptions& options, std::string_view name, uint64_t fallback) {
  for (const auto& [key, value] : options) {
    if (!utf8::iequals_ascii(key, name)) continue;
    return rt::parse_decimal<uint64_t>(value).value_or(fallback);
  }
  return fallback;
}

std::optional<std::string> parse_s3_config_key(std::string_view name) {
  return find_config_or_client_key(kS3Keys, name, "aws_");
}

std::map<std::string, std::string> select_s3_options(const StorageOptions& options) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : options) {
    if (auto canonical = parse_s3_config_key(utf8::lower_ascii(key))) out[*canonical] = value;
  }
  return out;
}

StorageOptions StorageOptionMap::from_options(StorageOptions options, const EnvLookup& env) {
  // The environment's allow_http replaces the caller's, AWS_ALLOW_HTTP first, except that a
  // process-wide variable must not switch plain HTTP on against a caller's "false".
  std::optional<std::string> env_http;
  for (const char* var : {"AWS_ALLOW_HTTP", "AZURE_STORAGE_USE_HTTP", "AZURE_STORAGE_ALLOW_HTTP"}) {
    if ((env_http = env(var))) break;
  }
  if (env_http) {
    auto caller = options.find("allow_http");
    const bool caller_off = caller != options.end() && utf8::iequals_ascii(caller->second, "false");
    if (!caller_off || !utf8::iequals_ascii(*env_http, "true")) options.insert_or_assign("allow_http", *env_http);
  }
  // The retry policy is the process's when it sets one.
  if (auto v = env("OBJECT_STORE_CLIENT_MAX_RETRIES")) options.insert_or_assign("client_max_retries", *v);
  if (auto v = env("OBJECT_STORE_CLIENT_RETRY_TIMEOUT")) options.insert_or_assign("client_retry_timeout", *v);
  return options;
}

std::string redacted_debug_text(const StorageOptions& options) {
  std::map<std::string, std::string> sorted;
  for (const auto& [key, value] : options) sorted.emplace(key, "<redacted>");
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : sorted) {
    out += (first ? "" : ", ") + utf8::debug_quoted(key) + ": " + value;
    first = false;
  }
  return out + "}";
}

}  // namespace vimra::io
