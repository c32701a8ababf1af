#pragma once
// A DynamoDB client over the JSON protocol (POST with X-Amz-Target, SigV4-signed), with
// the five requests the manifest store sends. Every answer is read as untrusted input:
// a missing or mistyped member is a failed request, never a crash or a silent default.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/credential.h"
#include "platform/http/request.h"

namespace cloud {

// The regional endpoint when none is configured: "https://dynamodb." + region + this.
inline constexpr const char* kDynamoDbEndpointSuffix = ".amazonaws.com";

// One failed request. The kinds follow where it failed: never built (credentials, URL),
// timed out, never answered (connection), answered unreadably, or answered with an error.
struct DynamoFailure {
  enum class Kind : uint8_t { Construction, Timeout, Dispatch, Response, Service };
  Kind kind = Kind::Dispatch;
  // What went wrong, in words; for a service error the error code's short name.
  std::string message;
  // The answer, for Response and Service failures.
  std::optional<http::Response> raw;

  std::string_view kind_name() const;
  // "ConditionalCheckFailedException" and the like (the part after "#" of __type); empty
  // unless a service error.
  const std::string& error_code() const { return message; }
  // x-amzn-requestid, else x-amz-request-id, else "unknown"; only answered failures have one.
  std::string request_id() const;
  // The raw answer's diagnostic form: status, headers, body.
  std::string raw_debug() const;
  std::string debug_string() const;
};

template <typename T>
using DynamoResult = std::expected<T, DynamoFailure>;

// One attribute value. S and N keep their text; other types keep only their type name,
// which the callers treat as "not S / not N".
struct AttributeValue {
  std::string type;
  std::string text;
  static AttributeValue s(std::string v) { return {"S", std::move(v)}; }
  static AttributeValue n(std::string v) { return {"N", std::move(v)}; }
  bool is_s() const { return type == "S"; }
  bool is_n() const { return type == "N"; }
  bool operator==(const AttributeValue&) const = default;
};

using Item = std::map<std::string, AttributeValue>;

struct KeySchemaElement {
  std::string attribute_name;
  std::string key_type;
};

struct TableDescription {
  std::optional<std::vector<KeySchemaElement>> key_schema;
};

struct QueryRequest {
  std::string table_name;
  std::string key_condition;
  Item values;
  bool consistent_read = true;
  std::optional<bool> scan_index_forward;
  std::optional<uint32_t> limit;
  std::optional<Item> exclusive_start_key;
};

struct QueryResponse {
  std::optional<std::vector<Item>> items;
  std::optional<Item> last_evaluated_key;
};

struct DynamoDbConfig {
  std::string region = "us-west-2";
  // "http://127.0.0.1:8000" and the like; the regional endpoint when unset. A configured
  // http endpoint is taken as the caller's choice of plain http.
  std::optional<std::string> endpoint;
  CredentialProviderRef credentials;
  http::ClientOptions client;
  http::RetryConfig retry;
  std::function<std::chrono::system_clock::time_point()> now;
};

class DynamoDbClient {
 public:
  explicit DynamoDbClient(DynamoDbConfig config);

  const DynamoDbConfig& config() const { return config_; }
  const std::string& endpoint() const { return endpoint_; }
  std::string debug_string() const;

  // None when the answer carries no Table member.
  DynamoResult<std::optional<TableDescription>> describe_table(const std::string& table) const;
  DynamoResult<std::optional<Item>> get_item(const std::string& table, const Item& key, bool consistent_read) const;
  DynamoResult<void> put_item(const std::string& table, const Item& item,
                              const std::optional<std::string>& condition) const;
  DynamoResult<QueryResponse> query(const QueryRequest& request) const;
  DynamoResult<void> delete_item(const std::string& table, const Item& key) const;

  // One call: `operation` as in X-Amz-Target, `body` a JSON document; the parsed answer
  // body's text on success.
  DynamoResult<std::string> call(const std::string& operation, const std::string& body) const;

 private:
  DynamoDbConfig config_;
  std::string endpoint_;
  std::shared_ptr<http::Client> http_;
};

using DynamoDbClientRef = std::shared_ptr<const DynamoDbClient>;

// The wire form of items and their parse, apart for tests of malformed answers.
std::string item_to_json(const Item& item);
DynamoResult<Item> item_from_json(const std::string& json_text);

}  // namespace cloud
