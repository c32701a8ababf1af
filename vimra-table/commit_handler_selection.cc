#include "vimra-table/commit_handler_selection.h"

#include <fmt/format.h>

#include "platform/cloud/dynamodb.h"
#include "platform/objstore/url.h"
#include "vimra-io/providers/aws.h"
#include "vimra-io/url.h"
#include "vimra-table/dynamodb_manifest_store.h"

namespace vimra::table_format {

namespace {

constexpr std::string_view kExactlyOneQuery = "`s3+ddb://` scheme and expects exactly one query `ddbTableName`";
constexpr std::string_view kEmptyTableName = "`s3+ddb://` scheme requires non empty dynamodb table name";

bool has_percent_escape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && objstore::hex_value(s[i + 1]) >= 0 && objstore::hex_value(s[i + 2]) >= 0) return true;
  }
  return false;
}

// Text that decoding would change.
bool needs_decoding(std::string_view s) { return s.find('+') != std::string_view::npos || has_percent_escape(s); }

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(objstore::form_decode(name), objstore::form_decode(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

Result<std::string> ddb_table_name_from_query(const std::optional<std::string>& query) {
  // The raw pieces, to tell whether decoding would change the name or the value.
  std::vector<std::pair<std::string_view, std::string_view>> raw;
  if (query) {
    std::string_view q = *query;
    size_t pos = 0;
    while (pos <= q.size()) {
      size_t amp = q.find('&', pos);
      std::string_view piece = q.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
      if (!piece.empty()) {
        size_t eq = piece.find('=');
        raw.emplace_back(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      pos = amp + 1;
    }
  }
  if (raw.size() != 1 || raw[0].first != "ddbTableName" || needs_decoding(raw[0].first) ||
      needs_decoding(raw[0].second)) {
    return std::unexpected(VimraError::invalid_input(kExactlyOneQuery));
  }
  if (raw[0].second.empty()) return std::unexpected(VimraError::invalid_input(kEmptyTableName));
  return std::string(raw[0].second);
}

std::optional<std::string> resolve_dynamodb_endpoint(const io::StorageOptions& options, const io::EnvLookup& env) {
  if (auto it = options.find("dynamodb_endpoint"); it != options.end()) return it->second;
  return env("DYNAMODB_ENDPOINT");
}

Result<CommitHandlerRef> commit_handler_from_url(std::string_view uri, const std::optional<io::ObjectStoreParams>& params,
                                                 const io::EnvLookup& env,
                                                 const std::optional<cloud::AwsChainSettings>& aws_chain) {
  // Text that is no URL (a local path) or whose scheme is one letter (a drive) is a local
  // dataset; nothing is read to tell.
  auto parsed = io::Url::parse(uri);
  if (!parsed || parsed->scheme().size() == 1) return std::make_shared<const RenameCommitHandler>();
  const io::Url& url = *parsed;
  const std::string& scheme = url.scheme();
  if (scheme == "file" || scheme == "file-object-store") return std::make_shared<const RenameCommitHandler>();
  // OSS puts are create-only (x-oss-forbid-overwrite): the unsafe handler would let concurrent commits overwrite each other.
  if (scheme == "s3" || scheme == "gs" || scheme == "az" || scheme == "memory" || scheme == "oss") {
    return std::make_shared<const ConditionalPutCommitHandler>();
  }
  if (scheme == "s3+ddb") {
    auto table = VIMRA_TRY(ddb_table_name_from_query(url.query()));
    io::ObjectStoreParams p = params.value_or(io::ObjectStoreParams{});
    io::StorageOptions options = p.storage_options.value_or(io::StorageOptions{});
    auto endpoint = resolve_dynamodb_endpoint(options, env);
    auto s3 = io::select_s3_options(options);
    std::optional<std::string> region;
    if (auto it = s3.find("aws_region"); it != s3.end()) region = it->second;
    io::AwsProviderSettings settings;
    settings.chain = aws_chain;
    auto creds = resolve_aws_credentials(p.credentials_refresh_offset, p.credential_provider, s3, region, settings);
    http::RetryConfig retry;
    retry.max_retries = io::get_client_max_retries(options);
    retry.retry_timeout = std::chrono::seconds(std::min<uint64_t>(io::get_client_retry_timeout(options), 1ull << 40));
    auto store = VIMRA_TRY(
        open_dynamodb_manifest_store(table, creds.provider, creds.region, endpoint, kDynamoDbCommitterName, retry));
    return std::make_shared<const ExternalManifestCommitHandler>(std::move(store));
  }
  // Refused rather than given the unsafe handler, whose concurrent commits overwrite each other (no store opens such a scheme).
  return std::unexpected(VimraError::invalid_input(fmt::format(
      "no safe commit handler is known for the scheme `{}`: pass a commit handler explicitly", scheme)));
}

Result<CommitHandlerRef> choose_commit_handler(std::string_view uri, const CommitHandlerRef& handler,
                                               const std::optional<io::ObjectStoreParams>& params,
                                               const io::EnvLookup& env) {
  if (handler) {
    if (uri.starts_with("s3+ddb")) {
      return std::unexpected(
          VimraError::invalid_input("`s3+ddb://` scheme and custom commit handler are mutually exclusive"));
    }
    return handler;
  }
  if (params && params->given_store) {
    return std::unexpected(VimraError::invalid_input(
        "when creating a dataset with a custom object store the commit_handler must also be specified"));
  }
  return commit_handler_from_url(uri, params, env);
}

io::S3Credentials resolve_aws_credentials(std::chrono::nanoseconds refresh_offset,
                                          std::shared_ptr<cloud::CredentialProvider> credentials,
                                          const std::map<std::string, std::string>& s3_options,
                                          std::optional<std::string> region, const io::AwsProviderSettings& settings) {
  return io::make_s3_credentials(refresh_offset, std::move(credentials), s3_options, std::move(region), settings);
}

Result<ExternalManifestStoreRef> open_dynamodb_manifest_store(const std::string& table_name,
                                                              std::shared_ptr<cloud::CredentialProvider> credentials,
                                                              const std::string& region,
                                                              const std::optional<std::string>& endpoint,
                                                              const std::string& committer_name,
                                                              const http::RetryConfig& retry) {
  cloud::DynamoDbConfig config;
  config.region = region;
  config.endpoint = endpoint;
  // The adaptor asks the provider at every request; the provider does its own caching.
  config.credentials = std::make_shared<OSObjectStoreToAwsCredAdaptor>(std::move(credentials));
  config.retry = retry;
  auto client = std::make_shared<const cloud::DynamoDbClient>(std::move(config));
  return DynamoDBExternalManifestStore::open(std::move(client), table_name, committer_name);
}

}  // namespace vimra::table_format
