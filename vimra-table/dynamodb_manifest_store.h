#pragma once
// The external manifest store over a DynamoDB table keyed HASH `base_uri`, RANGE
// `version`, one item per dataset version: `path`, `size`, `e_tag`, `committer`.
// The table must exist beforehand; nothing here creates or changes it.

#include <memory>
#include <string>

#include "platform/cloud/dynamodb.h"
#include "vimra-table/external_manifest.h"

namespace vimra::table_format {

// One failed DynamoDB request, as the source of an IO error.
class WrappedSdkError {
 public:
  explicit WrappedSdkError(cloud::DynamoFailure failure) : failure_(std::move(failure)) {}
  const cloud::DynamoFailure& failure() const { return failure_; }
  // "WrappedSdkError: request_id: <id>, service_error: <raw answer>" for answered
  // failures, "..., no service error" for the others.
  std::string to_string() const;
  std::string debug_string() const { return "WrappedSdkError(" + failure_.debug_string() + ")"; }

 private:
  cloud::DynamoFailure failure_;
};

VimraError wrapped_sdk_error(cloud::DynamoFailure failure, std::source_location loc = std::source_location::current());

class DynamoDBExternalManifestStore final : public ExternalManifestStore {
 public:
  // The store after its table check: the first successful check of a table at the client's
  // endpoint is remembered in the process, and later opens of that table there send no
  // request. A table of the same name behind another endpoint is another table.
  static Result<ExternalManifestStoreRef> open(cloud::DynamoDbClientRef client, std::string table_name,
                                               std::string committer_name);

  std::string debug_string() const override;
  Result<std::string> get(const std::string& base_uri, uint64_t version) const override;
  Result<ManifestLocation> get_manifest_location(const std::string& base_uri, uint64_t version) const override;
  Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base_uri) const override;
  Result<std::optional<ManifestLocation>> get_latest_manifest_location(const std::string& base_uri) const override;
  Status put_if_not_exists(const std::string& base_uri, uint64_t version, const std::string& path, uint64_t size,
                           const std::optional<std::string>& e_tag) const override;
  Status put_if_exists(const std::string& base_uri, uint64_t version, const std::string& path, uint64_t size,
                       const std::optional<std::string>& e_tag) const override;
  // Every entry of the dataset, across as many Query pages as the table answers with.
  Status delete_(const std::string& base_uri) const override;

  const cloud::DynamoDbClientRef& client() const { return client_; }
  const std::string& table_name() const { return table_name_; }
  const std::string& committer_name() const { return committer_name_; }

  DynamoDBExternalManifestStore(cloud::DynamoDbClientRef client, std::string table_name, std::string committer_name)
      : client_(std::move(client)), table_name_(std::move(table_name)), committer_name_(std::move(committer_name)) {}

 private:
  Status put(const std::string& base_uri, uint64_t version, const std::string& path, uint64_t size,
             const std::optional<std::string>& e_tag, const char* condition) const;

  cloud::DynamoDbClientRef client_;
  std::string table_name_;
  std::string committer_name_;
};

// Whether the check of the named table has passed in this process (whatever the endpoint).
bool is_validated_table(const std::string& table_name);

}  // namespace vimra::table_format
