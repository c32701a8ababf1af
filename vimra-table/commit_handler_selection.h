#pragma once
// Choosing a commit handler from a dataset URI. "Local" is decided by the rule that
// opens the store (uri_to_url), so the handler and the store never disagree.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cloud/aws_chain.h"
#include "platform/http/request.h"
#include "vimra-core/error.h"
#include "vimra-io/providers/aws.h"
#include "vimra-io/object_store.h"
#include "vimra-io/storage_options.h"
#include "vimra-table/commit_handler.h"
#include "vimra-table/external_manifest.h"

namespace vimra::table_format {

// The name written as the committer of every DynamoDB entry this process makes.
inline constexpr const char* kDynamoDbCommitterName = "vimradb";

// Local paths and "file" URLs get the rename handler; "s3", "gs", "az", "oss" and
// "memory" the conditional put. Any other scheme is refused (InvalidInput naming it): silently
// overwriting commits are never chosen for a caller, who may pass the unsafe handler
// explicitly. "s3+ddb" (after its query is checked) commits through the DynamoDB table it
// names, whose key schema is checked first; `aws_chain` replaces the process environment
// and home folder for the region lookup and the default credential chain.
Result<CommitHandlerRef> commit_handler_from_url(std::string_view uri,
                                                 const std::optional<io::ObjectStoreParams>& params = std::nullopt,
                                                 const io::EnvLookup& env = io::process_env(),
                                                 const std::optional<cloud::AwsChainSettings>& aws_chain = std::nullopt);

// The write path's rule: the caller's handler (never with "s3+ddb"), else none with a
// custom store is refused, else the URI decides.
Result<CommitHandlerRef> choose_commit_handler(std::string_view uri, const CommitHandlerRef& handler,
                                               const std::optional<io::ObjectStoreParams>& params = std::nullopt,
                                               const io::EnvLookup& env = io::process_env());

// The option "dynamodb_endpoint" (exact key, even when empty), else DYNAMODB_ENDPOINT.
std::optional<std::string> resolve_dynamodb_endpoint(const io::StorageOptions& options,
                                                     const io::EnvLookup& env = io::process_env());

// An application/x-www-form-urlencoded query as its (name, value) pairs, decoded: empty
// pieces skipped, split at the first "=", "+" as a space, percent-escapes resolved.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The DynamoDB table name of an "s3+ddb" URL's query, or the InvalidInput of a bad one.
Result<std::string> ddb_table_name_from_query(const std::optional<std::string>& query);

// The caller's provider, else static keys of the S3 options, else the default chain
// (cached, renewed `refresh_offset` before expiry); the region as given, else the default
// lookup, else "us-west-2". Never fails.
io::S3Credentials resolve_aws_credentials(std::chrono::nanoseconds refresh_offset,
                                          std::shared_ptr<cloud::CredentialProvider> credentials,
                                          const std::map<std::string, std::string>& s3_options,
                                          std::optional<std::string> region, const io::AwsProviderSettings& settings);

// A DynamoDB client for the region (or the endpoint given), signing with the provider's
// credentials, and the store over `table_name` after its table check.
Result<ExternalManifestStoreRef> open_dynamodb_manifest_store(const std::string& table_name,
                                                              std::shared_ptr<cloud::CredentialProvider> credentials,
                                                              const std::string& region,
                                                              const std::optional<std::string>& endpoint,
                                                              const std::string& committer_name,
                                                              const http::RetryConfig& retry = {});

}  // namespace vimra::table_format
