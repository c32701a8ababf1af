/*
 * Speaks DynamoDB's JSON protocol over signed HTTP POSTs. Each table operation builds a JSON
 * request, hands it to call(), and where it needs the answer turns the body into items or a
 * description. call() loads a credential, signs, sends with retries and sorts what went wrong into
 * a DynamoFailure kind: Construction before sending, Timeout or Dispatch in transport, Service for
 * an error the service names, Response for an answer that cannot be understood.
 */
#include "platform/cloud/dynamodb.h"

#include <nlohmann/json.hpp>

#include "platform/cloud/sigv4.h"
#include "platform/rt/try.h"

namespace cloud {

using nlohmann::json;

namespace {

constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

DynamoFailure failure(DynamoFailure::Kind kind, std::string message, std::optional<http::Response> raw = std::nullopt) {
  return DynamoFailure{kind, std::move(message), std::move(raw)};
}

// JSON escaping keeps quotes and line breaks inside a value from disturbing the one-line debug
// forms.
std::string json_quoted(std::string_view s) { return json(std::string(s)).dump(); }

// The nested braces make an object of one pair, so type S with text "a" becomes {"S":"a"}.
json value_to_json(const AttributeValue& v) { return json{{v.type, v.text}}; }

json item_json(const Item& item) {
  json out = json::object();
  for (const auto& [name, value] : item) out[name] = value_to_json(value);
  return out;
}

std::expected<AttributeValue, std::string> value_from(const json& j) {
  if (!j.is_object() || j.size() != 1) return std::unexpected("an attribute value is not an object of one member");
  // The one member, read through a named iterator: items() gives a temporary proxy.
  const auto member = j.begin();
  const std::string& type = member.key();
  const json& inner = member.value();
  // DynamoDB sends numbers as strings too, so N keeps its exact digits as text.
  if (type == "S" || type == "N") {
    if (!inner.is_string()) return std::unexpected("attribute value " + type + " is not a string");
    return AttributeValue{type, inner.get<std::string>()};
  }
  // Other types keep only their name: {"BOOL":true} reads as type BOOL with empty text. Such an
  // attribute therefore does not fail the whole item.
  return AttributeValue{type, {}};
}

std::expected<Item, std::string> item_from(const json& j) {
  if (!j.is_object()) return std::unexpected("an item is not an object");
  Item out;
  for (const auto& [name, value] : j.items()) {
    auto v = value_from(value);
    if (!v) return std::unexpected(v.error() + " (attribute " + json_quoted(name) + ")");
    out.emplace(name, std::move(*v));
  }
  return out;
}

}  // namespace

std::string_view DynamoFailure::kind_name() const {
  switch (kind) {
    case Kind::Construction: return "ConstructionFailure";
    case Kind::Timeout: return "TimeoutError";
    case Kind::Dispatch: return "DispatchFailure";
    case Kind::Response: return "ResponseError";
    case Kind::Service: return "ServiceError";
  }
  return "Unknown";
}

std::string DynamoFailure::request_id() const {
  // A Dispatch failure may carry an answer as well, yet still gives "unknown".
  if ((kind != Kind::Service && kind != Kind::Response) || !raw) return "unknown";
  if (auto id = raw->header("x-amzn-requestid")) return *id;
  if (auto id = raw->header("x-amz-request-id")) return *id;
  return "unknown";
}

std::string DynamoFailure::raw_debug() const {
  if (!raw) return "None";
  std::string out = "Response { status: " + std::to_string(raw->status) + ", headers: {";
  bool first = true;
  for (const auto& [k, v] : raw->headers) {
    out += (first ? " " : ", ") + json_quoted(k) + ": " + json_quoted(v);
    first = false;
  }
  // An empty header list prints {} and a filled one { "a": "b" }.
  out += first ? "}" : " }";
  // A body that broke off is marked as such instead of showing the part that arrived.
  out += ", body: " + json_quoted(raw->body_error ? std::string("<broken>") : raw->body) + " }";
  return out;
}

std::string DynamoFailure::debug_string() const {
  std::string out = std::string(kind_name()) + " { message: " + json_quoted(message);
  if (raw) out += ", raw: " + raw_debug();
  return out + " }";
}

std::string item_to_json(const Item& item) { return item_json(item).dump(); }

DynamoResult<Item> item_from_json(const std::string& json_text) {
  auto doc = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(failure(DynamoFailure::Kind::Response, "the answer is not JSON"));
  auto item = item_from(doc);
  if (!item) return std::unexpected(failure(DynamoFailure::Kind::Response, item.error()));
  return *item;
}

DynamoDbClient::DynamoDbClient(DynamoDbConfig config) : config_(std::move(config)) {
  // call() appends the "/" of the request path, so trailing slashes are cut first: an endpoint
  // ending in ":8000//" is stored with ":8000" and requested with ":8000/".
  endpoint_ = config_.endpoint ? *config_.endpoint : "https://dynamodb." + config_.region + kDynamoDbEndpointSuffix;
  while (endpoint_.size() > 1 && endpoint_.back() == '/') endpoint_.pop_back();
  http::ClientOptions options = config_.client;
  // A configured plain HTTP endpoint switches the permission on by itself; the derived endpoint is
  // https and leaves the caller's client options as they are.
  if (config_.endpoint && config_.endpoint->starts_with("http://")) options.allow_http = true;
  http_ = std::make_shared<http::Client>(options);
}

std::string DynamoDbClient::debug_string() const {
  return "DynamoDbClient { endpoint: " + json_quoted(endpoint_) + ", region: " + json_quoted(config_.region) +
         ", credentials: " + (config_.credentials ? config_.credentials->debug_string() : std::string("None")) + " }";
}

DynamoResult<std::string> DynamoDbClient::call(const std::string& operation, const std::string& body) const {
  using Kind = DynamoFailure::Kind;
  if (!config_.credentials) return std::unexpected(failure(Kind::Construction, "no credentials provider"));
  // Asked on each call, so a credential refreshed by the provider takes effect without rebuilding
  // the client.
  auto credential = config_.credentials->get_credential();
  if (!credential) {
    return std::unexpected(
        failure(Kind::Construction, "failed to load credentials: provider error: " + credential.error().to_string()));
  }
  http::Request req;
  req.method = "POST";
  req.url = endpoint_ + "/";
  req.headers = {{"content-type", "application/x-amz-json-1.0"},
                 {"x-amz-target", "DynamoDB_20120810." + operation}};
  req.body = body;
  auto now = config_.now ? config_.now() : std::chrono::system_clock::now();
  // Signing comes after the body and headers are set because the signature covers them; the
  // service would reject a request whose signed parts changed afterwards.
  auto signed_ = sign_v4(req, *credential, {config_.region, "dynamodb", now, std::nullopt});
  if (!signed_) return std::unexpected(failure(Kind::Construction, signed_.error()));

  // No answer of these five requests comes near this (a Query page is at most 1 MB); a
  // peer sending without end is cut off here.
  auto out = http::send_with_retry(*http_, req, config_.retry, {kMaxAnswerBytes, std::chrono::milliseconds(0)});
  if (!out.result) {
    const std::string cause = out.result.error().to_string();
    // The kind is read from the error's wording: "imeout" matches both "Timeout" and "timeout".
    // Rewording the HTTP client's errors could turn a Timeout into a Dispatch.
    const bool timed_out = out.result.error().cause().find("imeout") != std::string::npos ||
                           out.result.error().cause().find("timed out") != std::string::npos;
    return std::unexpected(failure(timed_out ? Kind::Timeout : Kind::Dispatch, cause));
  }
  http::Response& r = *out.result;
  // Tested before the status, so that a 200 whose body broke off is not taken for a full answer.
  if (r.body_error) return std::unexpected(failure(Kind::Dispatch, r.body_error->to_string(), std::move(r)));
  if (r.success()) return std::move(r.body);
  // An error answer names its type; one that does not is unreadable.
  auto doc = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse gives a discarded value, which is not an object either, so it ends as
  // a Response failure below.
  if (doc.is_object()) {
    auto type = doc.find("__type");
    if (type != doc.end() && type->is_string()) {
      std::string code = type->get<std::string>();
      // Keeps what follows the last '#': "some.prefix#ResourceNotFoundException" gives
      // "ResourceNotFoundException", and a code without '#' stays whole. The short code becomes
      // the failure's message, which lets a caller tell service errors apart.
      if (auto hash = code.rfind('#'); hash != std::string::npos) code = code.substr(hash + 1);
      if (!code.empty()) return std::unexpected(failure(Kind::Service, code, std::move(r)));
    }
  }
  return std::unexpected(
      failure(Kind::Response, "unreadable error answer (status " + std::to_string(r.status) + ")", std::move(r)));
}

namespace {

// Parses a success answer as an object; a failure keeps the answer's text for the record.
DynamoResult<json> parse_answer(const std::string& body) {
  auto doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    http::Response raw;
    // call() passes on only the body of a successful answer, so the status is filled in here and
    // there are no headers; request_id() then gives "unknown".
    raw.status = 200;
    raw.body = body;
    return std::unexpected(failure(DynamoFailure::Kind::Response, "the answer is not a JSON object", std::move(raw)));
  }
  return doc;
}

// For an answer that parsed as an object but has the wrong shape inside; the body is kept so that
// the debug form can show it.
DynamoFailure malformed(const std::string& why, const std::string& body) {
  http::Response raw;
  raw.status = 200;
  raw.body = body;
  return failure(DynamoFailure::Kind::Response, "malformed answer: " + why, std::move(raw));
}

}  // namespace

DynamoResult<std::optional<TableDescription>> DynamoDbClient::describe_table(const std::string& table) const {
  auto body = VIMRA_TRY(call("DescribeTable", json{{"TableName", table}}.dump()));
  auto doc = VIMRA_TRY(parse_answer(body));
  auto t = doc.find("Table");
  // A missing or null Table gives an empty optional. A table the service does not know takes
  // another path: it comes out of call() as a Service failure.
  if (t == doc.end() || t->is_null()) return std::optional<TableDescription>();
  if (!t->is_object()) return std::unexpected(malformed("Table is not an object", body));
  TableDescription out;
  auto ks = t->find("KeySchema");
  if (ks != t->end() && !ks->is_null()) {
    if (!ks->is_array()) return std::unexpected(malformed("KeySchema is not a list", body));
    // Engaged before the loop, so an empty list stays distinct from an absent KeySchema.
    out.key_schema.emplace();
    for (const auto& e : *ks) {
      if (!e.is_object()) return std::unexpected(malformed("a key schema element is not an object", body));
      auto name = e.find("AttributeName");
      auto type = e.find("KeyType");
      if (name == e.end() || !name->is_string() || type == e.end() || !type->is_string()) {
        return std::unexpected(malformed("a key schema element lacks AttributeName or KeyType", body));
      }
      out.key_schema->push_back({name->get<std::string>(), type->get<std::string>()});
    }
  }
  return std::optional<TableDescription>(std::move(out));
}

DynamoResult<std::optional<Item>> DynamoDbClient::get_item(const std::string& table, const Item& key,
                                                           bool consistent_read) const {
  json req{{"TableName", table}, {"Key", item_json(key)}, {"ConsistentRead", consistent_read}};
  auto body = VIMRA_TRY(call("GetItem", req.dump()));
  auto doc = VIMRA_TRY(parse_answer(body));
  auto it = doc.find("Item");
  // An answer without Item means that no item has this key, which is a result and not a failure.
  if (it == doc.end() || it->is_null()) return std::optional<Item>();
  auto item = item_from(*it);
  if (!item) return std::unexpected(malformed(item.error(), body));
  return std::optional<Item>(std::move(*item));
}

DynamoResult<void> DynamoDbClient::put_item(const std::string& table, const Item& item,
                                            const std::optional<std::string>& condition) const {
  json req{{"TableName", table}, {"Item", item_json(item)}};
  if (condition) req["ConditionExpression"] = *condition;
  // An unmet condition arrives as a Service failure with the message
  // ConditionalCheckFailedException. The body of a success is not parsed.
  VIMRA_TRY(call("PutItem", req.dump()));
  return {};
}

// Fetches a single page. To read on, the caller passes last_evaluated_key back as
// exclusive_start_key until it is absent; a page may hold no items and still have one.
DynamoResult<QueryResponse> DynamoDbClient::query(const QueryRequest& q) const {
  json req{{"TableName", q.table_name},
           {"KeyConditionExpression", q.key_condition},
           {"ExpressionAttributeValues", item_json(q.values)},
           {"ConsistentRead", q.consistent_read}};
  // Sent only when set, so the service's defaults apply otherwise; an explicit false is still
  // sent.
  if (q.scan_index_forward) req["ScanIndexForward"] = *q.scan_index_forward;
  if (q.limit) req["Limit"] = *q.limit;
  if (q.exclusive_start_key) req["ExclusiveStartKey"] = item_json(*q.exclusive_start_key);
  auto body = VIMRA_TRY(call("Query", req.dump()));
  auto doc = VIMRA_TRY(parse_answer(body));
  QueryResponse out;
  if (auto items = doc.find("Items"); items != doc.end() && !items->is_null()) {
    if (!items->is_array()) return std::unexpected(malformed("Items is not a list", body));
    out.items.emplace();
    for (const auto& i : *items) {
      auto item = item_from(i);
      // One unreadable item fails the whole page, so a caller never takes a shortened list for a
      // complete one.
      if (!item) return std::unexpected(malformed(item.error(), body));
      out.items->push_back(std::move(*item));
    }
  }
  if (auto last = doc.find("LastEvaluatedKey"); last != doc.end() && !last->is_null()) {
    auto key = item_from(*last);
    if (!key) return std::unexpected(malformed("LastEvaluatedKey: " + key.error(), body));
    out.last_evaluated_key = std::move(*key);
  }
  return out;
}

DynamoResult<void> DynamoDbClient::delete_item(const std::string& table, const Item& key) const {
  // Without a condition, DynamoDB also reports success for a key that has no item.
  VIMRA_TRY(call("DeleteItem", json{{"TableName", table}, {"Key", item_json(key)}}.dump()));
  return {};
}

}  // namespace cloud
