#pragma once
// Choosing a commit handler from a dataset URI. "Local" is decided by the rule that
// opens the store (uri_to_url), so the handler and the store never disagree.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-io/storage_options.h"
#include "vimra-table/commit_handler.h"

namespace vimra::table_format {

// Local paths and "file" URLs get the rename handler; "s3", "gs", "az", "oss" and
// "memory" the conditional put. Any other scheme is refused (InvalidInput naming it): silently
// overwriting commits are never chosen for a caller, who may pass the unsafe handler
// explicitly. "s3+ddb" (after its query is checked) is NotSupported.
Result<CommitHandlerRef> commit_handler_from_url(std::string_view uri,
                                                 const std::optional<io::ObjectStoreParams>& params = std::nullopt,
                                                 const io::EnvLookup& env = io::process_env());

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

}  // namespace vimra::table_format
