#pragma once
// Azure Storage request authorisation: Shared Key (the account key signs each request),
// a shared-access signature (a query appended to each URL) or an OAuth bearer token.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "platform/http/request.h"

namespace cloud {

// The storage emulator's public, documented account and key. They open nothing but a
// local emulator and serve only emulator mode when no key of the caller's is given.
inline constexpr const char* kAzureEmulatorAccount = "devstoreaccount1";
inline constexpr const char* kAzureEmulatorKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

inline constexpr const char* kAzureApiVersion = "2021-08-06";

// Adds x-ms-date and x-ms-version, then Authorization: SharedKey. `key` is the account
// key as given (base64). Fails for a key that is not base64 or a URL that cannot be read.
std::expected<void, std::string> sign_azure_shared_key(http::Request& request, const std::string& account,
                                                       const std::string& key,
                                                       std::chrono::system_clock::time_point now);

// The string a Shared Key signature covers, for tests.
std::expected<std::string, std::string> azure_string_to_sign(const http::Request& request,
                                                             const std::string& account);

// Appends a shared-access signature ("sv=...&sig=...", with or without a leading "?").
std::string with_sas(const std::string& url, const std::string& sas);

}  // namespace cloud
