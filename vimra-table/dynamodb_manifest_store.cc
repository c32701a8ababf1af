/*
 * Records where each version of a dataset has its manifest, as DynamoDB items keyed by base URI
 * and version. Opening a store checks the table's key schema and remembers a pass in a
 * process-wide set guarded by a lock. Both conditional writes share one private put and differ
 * only in the condition they send; lookups of a known version share one consistent read, while the
 * latest version comes from a descending query. Failed client calls are returned as IO errors that
 * wrap the client's failure.
 */
#include "vimra-table/dynamodb_manifest_store.h"

#include <fmt/format.h>

#include <set>
#include <shared_mutex>
#include <utility>

#include "platform/rt/decimal.h"
#include "vimra-core/debug_format.h"

namespace vimra::table_format {

using cloud::AttributeValue;
using cloud::Item;

namespace {

// The tables whose key schema passed the check in this process, by table name alone (the
// client's region, endpoint and credentials play no part). Tables are added, never removed;
// a failed check adds nothing.
struct ValidatedTables {
  // Held shared for lookups in is_validated_table and exclusively for the insertion at the end of
  // open.
  std::shared_mutex mu;
  std::set<std::string, std::less<>> tables;
};

ValidatedTables& validated_tables() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive at once.
  static ValidatedTables tables;
  return tables;
}

// The default argument is evaluated at the call, so the error carries the caller's location, not
// this line.
Status table_error(std::string message, std::source_location loc = std::source_location::current()) {
  return std::unexpected(VimraError::io_from_message(message, loc));
}

// The version is a number attribute, so the range key sorts by value: 10 comes after 9, whereas as
// strings "10" would come before "9". get_latest_manifest_location depends on that order.
Item key_of(const std::string& base_uri, const std::string& version_text) {
  return {{"base_uri", AttributeValue::s(base_uri)}, {"version", AttributeValue::n(version_text)}};
}

// A missing, mistyped or unparsable size gives none rather than an error, so a location can still
// be returned without it.
std::optional<uint64_t> read_size(const Item& item) {
  auto it = item.find("size");
  if (it == item.end() || !it->second.is_n()) return std::nullopt;
  auto v = rt::parse_decimal<uint64_t>(it->second.text);
  return v ? std::optional<uint64_t>(*v) : std::nullopt;
}

// None is an ordinary result: put leaves the attribute out when the writer has no e_tag.
std::optional<std::string> read_e_tag(const Item& item) {
  auto it = item.find("e_tag");
  if (it == item.end() || !it->second.is_s()) return std::nullopt;
  return it->second.text;
}

}  // namespace

std::string WrappedSdkError::to_string() const {
  using Kind = cloud::DynamoFailure::Kind;
  std::string out = "WrappedSdkError: request_id: " + failure_.request_id();
  if (failure_.kind == Kind::Service || failure_.kind == Kind::Response) {
    out += ", service_error: " + failure_.raw_debug();
  } else {
    out += ", no service error";
  }
  return out;
}

VimraError wrapped_sdk_error(cloud::DynamoFailure failure, std::source_location loc) {
  return VimraError::io(box_error(WrappedSdkError(std::move(failure))), loc);
}

// The answer can change from false to true at any moment but never back, since names are not
// removed. A false therefore costs at most one more table check.
bool is_validated_table(const std::string& table_name) {
  auto& t = validated_tables();
  std::shared_lock lock(t.mu);
  return t.tables.contains(table_name);
}

// Two threads opening the same unchecked table may both send the describe request; the second
// insertion of the name then changes nothing.
Result<ExternalManifestStoreRef> DynamoDBExternalManifestStore::open(cloud::DynamoDbClientRef client,
                                                                     std::string table_name,
                                                                     std::string committer_name) {
  auto store = std::make_shared<const DynamoDBExternalManifestStore>(std::move(client), std::move(table_name),
                                                                     std::move(committer_name));
  // Refers to the store's copy because the `table_name` parameter has been moved from and must not
  // be read any more.
  const std::string& name = store->table_name_;
  if (is_validated_table(name)) return store;
  // No lock is held while the request is out.
  auto described = store->client_->describe_table(name);
  if (!described) return std::unexpected(wrapped_sdk_error(std::move(described.error())));
  // Two layers are unwrapped: the outer one fails when the request did, the inner one is empty
  // when the request succeeded but found no table.
  if (!*described) return std::unexpected(VimraError::io_from_message(fmt::format("dynamodb table: {} does not exist", name)));
  const auto& schema = (*described)->key_schema;
  if (!schema) {
    return std::unexpected(VimraError::io_from_message(fmt::format("dynamodb table: {} does not have a key schema", name)));
  }
  // The last two elements decide, the last one first.
  bool has_hash = false;
  bool has_range = false;
  // For the schema [HASH base_uri, RANGE version] the first round looks at index 1 and the second
  // at index 0. A schema of one element fails in the second round.
  for (size_t taken = 0; taken < 2; ++taken) {
    // Must come before the index is computed: the sizes are unsigned, so the subtraction below
    // would wrap around on a schema that is too short.
    if (taken >= schema->size()) {
      return std::unexpected(
          VimraError::io_from_message(fmt::format("dynamodb table: {} must have HASH and RANGE keys", name)));
    }
    const auto& e = (*schema)[schema->size() - 1 - taken];
    if (e.key_type == "HASH" && e.attribute_name == "base_uri") {
      has_hash = true;
    } else if (e.key_type == "RANGE" && e.attribute_name == "version") {
      has_range = true;
    } else {
      // Also reached when the role is right but the name is not, such as a HASH key called `id`.
      return std::unexpected(VimraError::io_from_message(
          fmt::format("dynamodb table: {} unknown key type encountered name:{}", name, e.attribute_name)));
    }
  }
  // Both elements were accepted, so a flag can be missing only if they filled the same role twice.
  if (!has_hash || !has_range) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "dynamodb table: {} must have HASH and RANGE keys, named `base_uri` and `version` respectively", name)));
  }
  {
    auto& t = validated_tables();
    std::unique_lock lock(t.mu);
    t.tables.emplace(name);
  }
  return store;
}

std::string DynamoDBExternalManifestStore::debug_string() const {
  return "DynamoDBExternalManifestStore { client: " + client_->debug_string() + ", table_name: " + utf8::debug_quoted(table_name_) +
         ", committer_name: " + utf8::debug_quoted(committer_name_) + " }";
}

// PutItem replaces the whole item, so an update without an e_tag also drops the one stored before.
// A condition that did not hold is not told apart from other client failures here.
Status DynamoDBExternalManifestStore::put(const std::string& base_uri, uint64_t version, const std::string& path,
                                          uint64_t size, const std::optional<std::string>& e_tag,
                                          const char* condition) const {
  Item item = key_of(base_uri, std::to_string(version));
  item.emplace("path", AttributeValue::s(path));
  item.emplace("committer", AttributeValue::s(committer_name_));
  item.emplace("size", AttributeValue::n(std::to_string(size)));
  if (e_tag) item.emplace("e_tag", AttributeValue::s(*e_tag));
  auto r = client_->put_item(table_name_, item, std::string(condition));
  if (!r) return std::unexpected(wrapped_sdk_error(std::move(r.error())));
  return {};
}

// DynamoDB evaluates the condition against the item with this exact key, so other versions of the
// same dataset do not get in the way. When two writers race for version 5, one put succeeds and
// the other is refused, which keeps a commit from overwriting another.
Status DynamoDBExternalManifestStore::put_if_not_exists(const std::string& base_uri, uint64_t version,
                                                        const std::string& path, uint64_t size,
                                                        const std::optional<std::string>& e_tag) const {
  return put(base_uri, version, path, size, e_tag, "attribute_not_exists(base_uri) AND attribute_not_exists(version)");
}

// The opposite condition: it rewrites an entry that is already there and cannot create one, for
// instance after delete_ has removed it.
Status DynamoDBExternalManifestStore::put_if_exists(const std::string& base_uri, uint64_t version,
                                                    const std::string& path, uint64_t size,
                                                    const std::optional<std::string>& e_tag) const {
  return put(base_uri, version, path, size, e_tag, "attribute_exists(base_uri) AND attribute_exists(version)");
}

namespace {

// The item of one version and its path text, or the store's error for a missing item or path.
Result<std::pair<Item, std::string>> get_item_and_path(const cloud::DynamoDbClient& client, const std::string& table,
                                                       const std::string& base_uri, uint64_t version) {
  // An eventually consistent read could miss an item written just before, and a committed version
  // would look absent.
  auto r = client.get_item(table, key_of(base_uri, std::to_string(version)), /*consistent_read=*/true);
  if (!r) return std::unexpected(wrapped_sdk_error(std::move(r.error())));
  // A missing item is NotFound and not an IO error, so a caller can tell an unknown version from a
  // failed request.
  if (!*r) {
    return std::unexpected(
        VimraError::not_found(fmt::format("dynamodb not found: base_uri: {}; version: {}", base_uri, version)));
  }
  auto it = (*r)->find("path");
  if (it == (*r)->end()) return std::unexpected(VimraError::io_from_message("key path is not present"));
  if (!it->second.is_s()) return std::unexpected(VimraError::io_from_message("key path is not a string"));
  // Copied before the item is moved out below, because `it` points into that item.
  std::string path = it->second.text;
  return std::pair<Item, std::string>(std::move(**r), std::move(path));
}

}  // namespace

Result<std::string> DynamoDBExternalManifestStore::get(const std::string& base_uri, uint64_t version) const {
  auto got = VIMRA_TRY(get_item_and_path(*client_, table_name_, base_uri, version));
  return std::move(got.second);
}

Result<ManifestLocation> DynamoDBExternalManifestStore::get_manifest_location(const std::string& base_uri,
                                                                              uint64_t version) const {
  auto [item, text] = VIMRA_TRY(get_item_and_path(*client_, table_name_, base_uri, version));
  Path path = Path::from(text);
  // The naming scheme is not stored in the item but worked out from the path; if that fails, the
  // whole lookup fails.
  auto scheme = VIMRA_TRY(ManifestNamingScheme::detect(path));
  return ManifestLocation{version, std::move(path), read_size(item), scheme, read_e_tag(item)};
}

// Descending range key order with a limit of one yields the highest version: of 3, 9 and 10, the
// item of 10. No scan over the versions is needed.
Result<std::optional<ManifestLocation>> DynamoDBExternalManifestStore::get_latest_manifest_location(
    const std::string& base_uri) const {
  cloud::QueryRequest q;
  q.table_name = table_name_;
  q.key_condition = "base_uri = :base_uri";
  q.values = {{":base_uri", AttributeValue::s(base_uri)}};
  q.scan_index_forward = false;
  q.limit = 1;
  auto r = client_->query(q);
  if (!r) return std::unexpected(wrapped_sdk_error(std::move(r.error())));
  // No entry for the dataset is a normal answer, returned as none and not as an error.
  if (!r->items || r->items->empty()) return std::optional<ManifestLocation>();
  if (r->items->size() > 1) {
    return std::unexpected(
        VimraError::io_from_message(fmt::format("dynamodb table: {} return unexpected number of items", table_name_)));
  }
  const Item& item = r->items->front();
  auto v = item.find("version");
  if (v == item.end()) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "dynamodb error: found entries for {} but the returned data does not contain version column", base_uri)));
  }
  auto p = item.find("path");
  if (p == item.end()) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "dynamodb error: found entries for {} but the returned data does not contain path column", base_uri)));
  }
  if (!v->second.is_n() || !p->second.is_s()) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("dynamodb error: found entries for {} but the returned data is not number type", base_uri)));
  }
  // Unlike the size, the version is required: text that does not parse as a uint64 fails the call.
  auto version = rt::parse_decimal<uint64_t>(v->second.text);
  if (!version) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("dynamodb error: could not parse the version number returned {}, error: {}", v->second.text,
                    rt::to_string(version.error()))));
  }
  Path path = Path::from(p->second.text);
  auto scheme = VIMRA_TRY(ManifestNamingScheme::detect(path));
  return std::optional<ManifestLocation>(ManifestLocation{*version, std::move(path), read_size(item), scheme,
                                                          read_e_tag(item)});
}

// Goes through the full location, so a path whose scheme cannot be detected is an error here too.
// The path returned is the text of the parsed Path, while get returns the stored text untouched.
Result<std::optional<std::pair<uint64_t, std::string>>> DynamoDBExternalManifestStore::get_latest_version(
    const std::string& base_uri) const {
  auto loc = VIMRA_TRY(get_latest_manifest_location(base_uri));
  if (!loc) return std::optional<std::pair<uint64_t, std::string>>();
  return std::optional<std::pair<uint64_t, std::string>>({loc->version, loc->path.as_str()});
}

// Entries are deleted one request at a time, not as a transaction. An error midway leaves the
// remaining ones in place, and calling again continues with whatever the query still finds.
Status DynamoDBExternalManifestStore::delete_(const std::string& base_uri) const {
  cloud::QueryRequest q;
  q.table_name = table_name_;
  q.key_condition = "base_uri = :base_uri";
  q.values = {{":base_uri", AttributeValue::s(base_uri)}};
  // Every page: entries left behind would make a dataset re-created at this URI resolve
  // to a manifest of the old one.
  while (true) {
    auto r = client_->query(q);
    if (!r) return std::unexpected(wrapped_sdk_error(std::move(r.error())));
    // A page without items does not end the loop, since DynamoDB may return an empty page that
    // still has a key to continue from.
    if (r->items) {
      for (const Item& item : *r->items) {
        auto v = item.find("version");
        if (v == item.end() || !v->second.is_n()) continue;
        // The version text goes back into the key as the table returned it, with no conversion to
        // an integer in between.
        auto d = client_->delete_item(table_name_, key_of(base_uri, v->second.text));
        if (!d) return std::unexpected(wrapped_sdk_error(std::move(d.error())));
      }
    }
    // The missing page key is what marks the last page, even when that page was full.
    if (!r->last_evaluated_key || r->last_evaluated_key->empty()) return {};
    // A peer that hands back the key it was given would keep us here for ever.
    if (q.exclusive_start_key == r->last_evaluated_key) {
      return table_error(fmt::format("dynamodb table: {} repeated its page key while deleting {}", table_name_, base_uri));
    }
    // Has to follow the comparison above, which needs both the old key and the new one.
    q.exclusive_start_key = std::move(r->last_evaluated_key);
  }
}

}  // namespace vimra::table_format
