#pragma once
// Storage options: the free-form text settings that travel with a dataset URI to the
// store provider, the engine's three numeric options, the S3 client's key table and the
// environment defaults for plain HTTP and client retries.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vimra::io {

using StorageOptions = std::unordered_map<std::string, std::string>;

// The options' diagnostic text with their values hidden (they carry credentials):
// {"key": <redacted>, ...}, keys sorted.
std::string redacted_debug_text(const StorageOptions& options);

// How the environment is read: by default the process environment. Tests pass a table.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The first option whose key equals `name` ignoring ASCII case, parsed as an unsigned
// decimal number (optional leading "+"); `fallback` when absent or unparsable.
uint64_t get_numeric_option(const StorageOptions& options, std::string_view name, uint64_t fallback);
inline uint64_t get_download_retry_count(const StorageOptions& o) { return get_numeric_option(o, "download_retry_count", 3); }
inline uint64_t get_client_max_retries(const StorageOptions& o) { return get_numeric_option(o, "client_max_retries", 10); }
inline uint64_t get_client_retry_timeout(const StorageOptions& o) { return get_numeric_option(o, "client_retry_timeout", 180); }

// The S3 client's configuration key parser: the canonical key for an accepted name
// (already lowered), or none. See the table in storage_options.cc.
std::optional<std::string> parse_s3_config_key(std::string_view lowered_name);

// The options meant for the S3 client, keyed by canonical key; values unchanged.
std::map<std::string, std::string> select_s3_options(const StorageOptions& options);

// Environment settings for the options, each replacing the caller's: "allow_http" from
// AWS_ALLOW_HTTP, then AZURE_STORAGE_USE_HTTP, then AZURE_STORAGE_ALLOW_HTTP (first set
// wins), except that a process-wide "true" never switches on plain HTTP against a caller's
// "false"; "client_max_retries" from OBJECT_STORE_CLIENT_MAX_RETRIES and
// "client_retry_timeout" from OBJECT_STORE_CLIENT_RETRY_TIMEOUT.
struct StorageOptionMap {
  static StorageOptions from_options(StorageOptions options, const EnvLookup& env = process_env());
};

}  // namespace vimra::io
