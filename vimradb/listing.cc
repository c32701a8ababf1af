/*
 * Turns a folder or object-store prefix into a database whose tables are the "{name}.vimra"
 * entries beneath it. Connecting splits the given address into a store with a base path, used to
 * list and delete, and a text uri with an optional query, from which table addresses are built for
 * opening and creating. Connect options are divided too: new-table settings steer creation, while
 * the rest, kept for URL databases, fill gaps in a request's own storage options. Creating and
 * opening both end in a dataset held by a NativeTable on the database's session, and a create that
 * meets an existing table can go on to open it.
 */
#include "vimradb/listing.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/objstore/local.h"
#include "platform/objstore/url.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"
#include "vimra-file/file_version.h"
#include "vimra-io/registry.h"
#include "vimra-sqlplan/write_input.h"
#include "vimra-table/commit_handler_selection.h"
#include "vimra/dataset/read_params.h"
#include "vimra/dataset/session.h"
#include "vimra/write/insert.h"
#include "vimradb/mirror.h"
#include "vimradb/native_table.h"

namespace vimradb {

using vimra::VimraError;
namespace io = vimra::io;

namespace {

// application/x-www-form-urlencoded text of one byte string: letters, digits and "*-._"
// as they are, a space as "+", every other byte as "%XX".
void append_form_encoded(std::string& out, std::string_view s) {
  // Bytes are taken as unsigned, since a plain char may be negative from 0x80 up. A multi-byte
  // UTF-8 letter becomes one escape per byte.
  for (unsigned char c : s) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      objstore::append_percent_escape(out, c);
    }
  }
}

const char* kEmptyName = "Table names cannot be empty strings";
const char* kBadName = "Table names can only contain alphanumeric characters, underscores, hyphens, and periods";
// A local folder name ("{name}.vimra") holds at most 255 bytes: longer fails later as an IO error.
constexpr size_t kMaxNameBytes = 255 - std::string_view(".vimra").size();
// 249 is 255 less the six bytes of ".vimra". The text is written by hand, so it must change
// together with kMaxNameBytes.
const char* kLongName = "Table names can be at most 249 bytes long";

// Compiled once, on first use, and then shared by concurrent callers. The pattern has no "/",
// which keeps a name to a single path segment; ".." does pass, but becomes the ordinary folder
// name "...vimra".
const RE2& table_name_rule() {
  static const RE2 rule("^[a-zA-Z0-9_\\-\\.]+$");
  return rule;
}

// The name check of table_uri, shared with drop_table so that no name can reach outside the
// database's folder. Only a local store limits the length (object stores hold longer names).
Result<void> check_table_name(std::string_view name, bool local_store) {
  // The pattern would refuse an empty name as well; testing it first gives the caller the message
  // that fits.
  if (name.empty()) return std::unexpected(VimraDBError::invalid_table_name("", kEmptyName));
  if (!RE2::FullMatch(name, table_name_rule())) {
    return std::unexpected(VimraDBError::invalid_table_name(std::string(name), kBadName));
  }
  // A name of 249 bytes makes a folder name of exactly 255 and passes; 250 is refused.
  if (local_store && name.size() > kMaxNameBytes) {
    return std::unexpected(VimraDBError::invalid_table_name(std::string(name), kLongName));
  }
  return {};
}

// The connect options in two halves: settings for tables created later, and what is handed to the
// object store.
struct ParsedOptions {
  NewTableConfig config;
  io::StorageOptions storage;
};

// Only the two new-table keys are interpreted and checked here. A bad value for either fails the
// whole connect, before a store is opened.
Result<ParsedOptions> parse_options(const std::map<std::string, std::string>& options) {
  ParsedOptions out;
  for (const auto& [k, v] : options) {
    if (k == kStorageVersionOption) {
      out.config.data_storage_version = VIMRA_TRY(vimra::datafile::parse_file_version(v));
    } else if (k == kV2ManifestPathsOption) {
      // The spelling is strict: "True" or "1" is an error rather than being read as false by the
      // comparison below.
      if (v != "true" && v != "false") {
        return std::unexpected(VimraDBError::invalid_input("enable_v2_manifest_paths must be a boolean, received " + v));
      }
      out.config.enable_v2_manifest_paths = v == "true";
    } else {
      // Any other key is passed on as a storage option under its own name, with no check that a
      // store knows it.
      out.storage[k] = v;
    }
  }
  return out;
}

Result<void> make_local_dir(const std::string& text) {
  if (auto made = ensure_local_dir(text); !made) return std::unexpected(VimraDBError::create_dir(text, made.error()));
  return {};
}

// "a=<redacted>&b=<redacted>": the keys of a query, never its values.
std::string redacted_query(const std::string& q) {
  std::string out;
  size_t start = 0;
  // The bound is <= so that an empty last piece is still seen: "a=1&" gives "a=<redacted>&". The
  // loop ends at the break, when no "&" is left.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    std::string_view pair(q.data() + start, (amp == std::string::npos ? q.size() : amp) - start);
    if (!out.empty()) out += '&';
    out += std::string(pair.substr(0, pair.find('='))) + (pair.find('=') == std::string_view::npos ? "" : "=<redacted>");
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The table name is what stands before the last dot, provided that "vimra" follows it: "a.b.vimra"
// gives "a.b", while ".vimra" and "users.vimra.tmp" give nothing. Names that are not valid UTF-8
// are passed over, so one odd entry does not fail a listing.
std::optional<std::string> table_name_of_entry(const std::string& entry) {
  size_t dot = entry.rfind('.');
  if (dot == std::string::npos || dot == 0 || entry == "..") return std::nullopt;
  if (entry.compare(dot + 1, std::string::npos, "vimra") != 0) return std::nullopt;
  std::string name = entry.substr(0, dot);
  if (!utf8::is_valid(name)) return std::nullopt;
  return name;
}

vimra::Result<std::optional<arrow::RecordBatch>> next_engine_batch(sql::RecordBatchStream& s) {
  return VIMRA_TRY(s.next());
}

}  // namespace

std::string NewTableConfig::debug_string() const {
  return vimra::debug::Struct("NewTableConfig")
      .field_text("data_storage_version",
                  data_storage_version
                      ? vimra::debug::some_text(std::string(vimra::encoding::version_debug_name(*data_storage_version)))
                      : vimra::debug::none())
      .field("enable_v2_manifest_paths", enable_v2_manifest_paths)
      .finish();
}

std::expected<void, vimra::IoError> ensure_local_dir(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (std::filesystem::exists(st)) return {};
  // Here the status itself could not be read, for example because a parent folder may not be
  // searched. Creating the folder anyway would hide that cause behind a second error.
  if (st.type() != std::filesystem::file_type::not_found) {
    return std::unexpected(ec ? vimra::IoError::from_error_code(ec) : vimra::IoError::other("cannot tell whether " + path + " exists"));
  }
  // status() can leave its "not found" code in ec; that is the expected case here and must not be
  // taken for a failure of the creation.
  ec.clear();
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(vimra::IoError::from_error_code(ec));
  return {};
}

// Two routes: a plain local path is kept as typed and returns early; a URL has its query taken
// apart first, because parts of it configure the database itself.
Result<std::shared_ptr<ListingDatabase>> ListingDatabase::connect(const ConnectRequest& request) {
  auto options = VIMRA_TRY(parse_options(request.options));
  auto db = std::make_shared<ListingDatabase>();
  db->read_consistency_interval = request.read_consistency_interval;
  db->new_table_config = options.config;
  // A session passed in lets several databases use one store registry; otherwise this database
  // gets its own.
  db->session = request.session ? request.session : vimra::Session::new_default();

  auto url = io::Url::parse(request.uri);
  // A one-letter scheme is a Windows drive: "C:/db" can parse as a URL with the scheme "c", yet it
  // is a local path.
  if (!url || url->scheme().size() == 1) {
    // A local path: its store is opened without options, and none are kept for its tables.
    auto resolved = VIMRA_TRY(io::resolve_uri(db->session->store_registry, request.uri, io::ObjectStoreParams{}));
    db->object_store = resolved.first;
    db->base_path = resolved.second;
    if (db->object_store->scheme == "file") {
      VIMRA_TRY(make_local_dir(request.uri));
    }
    db->uri = request.uri;
    return db;
  }

  std::optional<std::string> engine;
  std::optional<std::string> mirror_dir;
  std::string kept;
  if (url->query()) {
    std::string_view q = *url->query();
    size_t start = 0;
    while (start <= q.size()) {
      size_t amp = q.find('&', start);
      std::string_view pair = q.substr(start, (amp == std::string_view::npos ? q.size() : amp) - start);
      // Empty pieces, as in "a=1&&b=2" or after a trailing "&", are dropped.
      if (!pair.empty()) {
        // Only the first "=" separates: "a=b=c" has the key "a" and the value "b=c", whose own "="
        // is escaped when the pair is written again.
        size_t eq = pair.find('=');
        std::string key = objstore::form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : objstore::form_decode(pair.substr(eq + 1));
        if (key == "engine") {
          engine = value;
        } else if (key == "mirroredStore") {
          mirror_dir = value;
        } else {
          // Written again in the form's own encoding: "a=%20b" is kept as "a=+b", "flag" as "flag=".
          if (!kept.empty()) kept += '&';
          append_form_encoded(kept, key);
          kept += '=';
          append_form_encoded(kept, value);
        }
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  // Stays unset when no pair is left, so that table_uri does not end an address with a bare "?".
  if (!kept.empty()) db->query_string = kept;
  url->set_query(std::nullopt);
  // Two spellings from here on: plain, without the engine, finds the store and appears in errors;
  // base_uri, with the engine in its scheme, becomes the database's uri.
  std::string plain = url->to_string();
  std::string base_uri = plain;
  if (engine) {
    size_t at = base_uri.find(url->scheme());
    if (at != std::string::npos) base_uri.replace(at, url->scheme().size(), url->scheme() + "+" + *engine);
  }
  if (mirror_dir) {
    // The mirror folder must already exist, since its path is canonicalised and a missing one
    // fails the connect. The wrapper is only kept here: open_table and create_table put it on the
    // tables' stores, while the database's own store is resolved below without it.
    db->store_wrapper = VIMRA_TRY(mirroring_wrapper_for_dir(*mirror_dir));
  }
  io::ObjectStoreParams params;
  // Left unset when empty, so that the tables' stores (opened without options) are this one.
  if (!options.storage.empty()) params.storage_options = options.storage;
  auto resolved = VIMRA_TRY(io::resolve_uri(db->session->store_registry, plain, params));
  db->object_store = resolved.first;
  db->base_path = resolved.second;
  if (db->object_store->scheme == "file") {
    // A "file:" URL is checked as the local folder its path names: decoded, as the store
    // reads it ("a%20b" is the folder "a b", where the tables will be written).
    if (auto made = ensure_local_dir(objstore::percent_decode(url->path())); !made) {
      return std::unexpected(VimraDBError::create_dir(plain, made.error()));
    }
  }
  // The engine has to survive in uri, because table addresses and the commit handler chosen in
  // drop_tables are both derived from it.
  db->uri = base_uri;
  db->storage_options = options.storage;
  return db;
}

std::string ListingDatabase::to_string() const {
  return "ListingDatabase(uri=" + uri + ", read_consistency_interval=" + interval_text(read_consistency_interval) + ")";
}

std::string ListingDatabase::debug_string() const {
  // Storage-option and query values can be credentials: they print as "<redacted>".
  return vimra::debug::Struct("ListingDatabase")
      .field_text("object_store", object_store ? object_store->debug_string() : "None")
      .field_text("query_string",
                  query_string ? vimra::debug::some_text(utf8::debug_quoted(redacted_query(*query_string)))
                               : vimra::debug::none())
      .field("uri", uri)
      .field("base_path", base_path.as_str())
      .field_text("store_wrapper", store_wrapper ? vimra::debug::some_text(store_wrapper->debug_string()) : vimra::debug::none())
      .field_text("read_consistency_interval", read_consistency_interval
                                                   ? vimra::debug::some_text(interval_text(*read_consistency_interval))
                                                   : vimra::debug::none())
      .field_text("storage_options", io::redacted_debug_text(storage_options))
      .field_text("new_table_config", new_table_config.debug_string())
      .field_text("session", "Session")
      .finish();
}

Result<std::string> ListingDatabase::table_uri(std::string_view name) const {
  VIMRA_TRY(check_table_name(name, object_store && object_store->scheme == "file"));
  std::string out = uri;
  // A uri that already ends in "/" gets no second one, so "/data/db" and "/data/db/" lead to the
  // same table address.
  if (out.empty() || out.back() != '/') out += '/';
  out += std::string(name) + ".vimra";
  if (query_string) out += "?" + *query_string;
  return out;
}

void ListingDatabase::inherit_storage_options(io::StorageOptions& target) const {
  for (const auto& [k, v] : storage_options) target.try_emplace(k, v);
}

// The steps depend on their order: sorting brings equal names together for unique, and the limit
// counts only names left after start_after. The order is by bytes, so "B" comes before "a".
Result<std::vector<std::string>> ListingDatabase::table_names(const TableNamesRequest& request) {
  auto entries = VIMRA_TRY(object_store->read_dir(base_path));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    auto n = table_name_of_entry(e);
    if (n) names.push_back(std::move(*n));
  }
  std::sort(names.begin(), names.end());
  // An object store can hold an object and a folder of one name: one table, listed once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // start_after is exclusive and need not name an existing table. From a, b, c, d with start_after
  // "b" and limit 1 the answer is "c"; passing "c" next continues from there.
  if (request.start_after) {
    names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return n <= *request.start_after; }),
                names.end());
  }
  if (request.limit && names.size() > *request.limit) names.resize(*request.limit);
  return names;
}

Result<void> ListingDatabase::rename_table(std::string_view, std::string_view) {
  return std::unexpected(VimraDBError::not_supported("rename_table is not supported in VimraDB OSS"));
}

Result<void> ListingDatabase::drop_table(std::string_view name) {
  VIMRA_TRY(check_table_name(name, object_store && object_store->scheme == "file"));
  return drop_tables({std::string(name)});
}

// Names found by the listing are not put through check_table_name, so a folder such as "a
// b.vimra", whose name could not be created here, is dropped too.
Result<void> ListingDatabase::drop_all_tables() {
  auto names = VIMRA_TRY(table_names({}));
  return drop_tables(names);
}

// Tables go one after another and the first failure ends the call: those already dropped stay
// dropped, and later ones are untouched.
Result<void> ListingDatabase::drop_tables(const std::vector<std::string>& names) {
  io::ObjectStoreParams params;
  params.storage_options = storage_options;
  std::string db_uri = uri + (query_string ? "?" + *query_string : "");
  // Chosen once for all names, from the uri that still carries the engine and the query, not from
  // the store's plain address.
  auto handler = VIMRA_TRY(vimra::table_format::commit_handler_from_url(db_uri, params));
  for (const auto& name : names) {
    objstore::Path table_path = base_path.child(name + ".vimra");
    // Runs before the table's files are removed; if it fails, they are left in place.
    VIMRA_TRY(handler->delete_(table_path));
    if (object_store->scheme == "file") {
      // Store paths carry no leading slash, so the path is resolved against the root "/" to get
      // the real folder.
      auto fs_path = objstore::LocalFileSystem::filesystem_path("/", table_path);
      if (!fs_path) return std::unexpected(VimraDBError::vimra(VimraError::from_object_store_error(std::move(fs_path).error())));
      std::error_code ec;
      if (!std::filesystem::exists(*fs_path, ec)) {
        // A missing folder may or may not set an error code. Only other codes are IO errors;
        // absence is reported as table_not_found below.
        if (ec && ec != std::errc::no_such_file_or_directory) {
          return std::unexpected(VimraDBError::vimra(VimraError::from_io_error(ec)));
        }
        return std::unexpected(VimraDBError::table_not_found(name));
      }
      std::filesystem::remove_all(*fs_path, ec);
      if (ec) return std::unexpected(VimraDBError::vimra(VimraError::from_io_error(ec)));
      continue;
    }
    // In other stores a table is just the objects under its prefix, so they are listed and the
    // listing is fed to the delete.
    auto listing = object_store->list(table_path);
    // The listing sits in a shared_ptr so that the closure stays copyable, with every copy drawing
    // from the same stream.
    auto deleted = object_store->delete_paths(io::EngineStream<objstore::Path>(
        [listing = std::make_shared<io::EngineStream<objstore::ObjectMeta>>(std::move(listing))]()
            -> vimra::Result<std::optional<objstore::Path>> {
          auto m = VIMRA_TRY(listing->next());
          if (!m) return std::optional<objstore::Path>();
          return std::optional<objstore::Path>(m->location);
        }));
    // The deleted paths are not used; collecting runs the stream to its end and brings out any
    // error.
    VIMRA_TRY(deleted.collect());
  }
  return {};
}

vimra::ReadParams ListingDatabase::open_read_params(const OpenTableRequest& request) const {
  std::optional<vimra::ReadParams> params = request.read_params;
  // The nested optionals are filled in one level at a time, so whatever the request did set is
  // kept and only missing keys are added.
  if (!storage_options.empty()) {
    if (!params) params = vimra::ReadParams{};
    if (!params->store_options) params->store_options = io::ObjectStoreParams{};
    if (!params->store_options->storage_options) params->store_options->storage_options = io::StorageOptions{};
    inherit_storage_options(*params->store_options->storage_options);
  }
  if (!params) {
    params = vimra::ReadParams{};
    // The cache is asked for in entries but set in bytes, at 20 MiB an entry: 4 entries give
    // 83,886,080 bytes. The product is computed in 64 bits.
    if (request.index_cache_entries) params->index_cache_size_bytes = uint64_t{*request.index_cache_entries} * 20'971'520ull;
  }
  // Replaces any session the request's parameters carried, so tables opened here use the
  // database's own.
  params->session = session;
  return std::move(*params);
}

Result<std::shared_ptr<BaseTable>> ListingDatabase::open_table(OpenTableRequest request) {
  auto table = VIMRA_TRY(table_uri(request.name));
  vimra::ReadParams params = open_read_params(request);
  if (store_wrapper) {
    // Fails when the request's store options already hold a wrapper; the two are not stacked.
    params.store_options = VIMRA_TRY(patch_with_store_wrapper(std::move(params.store_options), store_wrapper));
  }
  auto ds = vimra::DatasetBuilder::from_uri(table).apply_read_params(params).load();
  // Only this kind is turned into table_not_found with the caller's name. Any other load error is
  // returned by the VIMRA_TRY below.
  if (!ds && ds.error().kind() == VimraError::Kind::DatasetNotFound) {
    return std::unexpected(VimraDBError::table_not_found(request.name));
  }
  auto holder = DatasetConsistencyWrapper::create(VIMRA_TRY(std::move(ds)), read_consistency_interval);
  return std::make_shared<NativeTable>(request.name, table, read_consistency_interval, std::move(holder));
}

Result<std::shared_ptr<BaseTable>> ListingDatabase::create_table(CreateTableRequest request) {
  auto table = VIMRA_TRY(table_uri(request.name));

  std::optional<vimra::encoding::VimraFileVersion> table_version;
  std::optional<bool> table_v2_paths;
  // A single table can choose its format through its own storage options, under the same two keys
  // as at connect time. They are read before the database's options are merged in.
  if (request.write_params && request.write_params->store_params && request.write_params->store_params->storage_options &&
      !request.write_params->store_params->storage_options->empty()) {
    const auto& opts = *request.write_params->store_params->storage_options;
    if (auto it = opts.find(std::string(kStorageVersionOption)); it != opts.end()) {
      table_version = VIMRA_TRY(vimra::datafile::parse_file_version(it->second));
    }
    if (auto it = opts.find(std::string(kV2ManifestPathsOption)); it != opts.end()) {
      if (it->second != "true" && it->second != "false") {
        return std::unexpected(VimraDBError::invalid_input("enable_v2_manifest_paths must be a boolean"));
      }
      table_v2_paths = it->second == "true";
    }
  }

  // Works on a copy, so the merging below does not alter the request's own parameters.
  vimra::WriteParams params =
      request.write_params ? *request.write_params : default_write_params(vimra::WriteMode::Create);
  if (!storage_options.empty()) {
    if (!params.store_params) params.store_params = io::ObjectStoreParams{};
    if (!params.store_params->storage_options) params.store_params->storage_options = io::StorageOptions{};
    inherit_storage_options(*params.store_params->storage_options);
  }
  params.data_storage_version =
      new_table_config.data_storage_version ? new_table_config.data_storage_version : table_version;
  // The test is for presence, not for the value, so an explicit false is applied. A database value
  // of false beats a table's true; with neither set, the write parameters keep theirs.
  if (auto v2 = new_table_config.enable_v2_manifest_paths ? new_table_config.enable_v2_manifest_paths : table_v2_paths) {
    params.enable_v2_manifest_paths = *v2;
  }
  if (request.mode.kind == CreateTableMode::Kind::Overwrite) params.mode = vimra::WriteMode::Overwrite;
  params.session = session;
  // Taken now because the write below moves the data out of the request, and the comparison with
  // an existing table still needs the schema.
  arrow::SchemaRef requested = request.data.schema();

  // Can run only once, as it moves both the store parameters and the data.
  auto write = [&]() -> Result<std::shared_ptr<BaseTable>> {
    if (store_wrapper) {
      params.store_params = VIMRA_TRY(patch_with_store_wrapper(std::move(params.store_params), store_wrapper));
    }
    vimra::sqlplan::WriteInput input = std::visit(
        [](auto& d) -> vimra::sqlplan::WriteInput {
          using T = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<T, std::unique_ptr<RecordBatchReader>>) {
            return vimra::sqlplan::WriteInput::reader(std::move(d));
          } else if constexpr (std::is_same_v<T, sql::SendableRecordBatchStream>) {
            return vimra::sqlplan::WriteInput::stream(std::move(d));
          } else {
            // No rows were given, only a schema: the table is created empty.
            return vimra::sqlplan::WriteInput::empty(d.schema);
          }
        },
        request.data.value);
    // The inner function catches early returns of VIMRA_TRY as an engine error, so that its kind
    // can be examined before it is converted.
    vimra::Result<vimra::Dataset> written = [&]() -> vimra::Result<vimra::Dataset> {
      auto prepared = VIMRA_TRY(vimra::sqlplan::input_to_write_stream(std::move(input)));
      auto stream = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
          [s = std::move(prepared.first)]() mutable { return next_engine_batch(*s); });
      return vimra::InsertBuilder(table).with_params(params).execute(std::move(stream), prepared.second);
    }();
    // Given its own kind because the OpenExisting path below depends on telling this failure from
    // the others.
    if (!written && written.error().kind() == VimraError::Kind::DatasetAlreadyExists) {
      return std::unexpected(VimraDBError::table_already_exists(request.name));
    }
    auto holder = DatasetConsistencyWrapper::create(VIMRA_TRY(std::move(written)), read_consistency_interval);
    return std::make_shared<NativeTable>(request.name, table, read_consistency_interval, std::move(holder));
  };

  auto created = write();
  // Success and every other failure go straight back. Only a name already taken, in the
  // OpenExisting mode, continues to the open.
  if (created || created.error().kind() != VimraDBError::Kind::TableAlreadyExists ||
      request.mode.kind != CreateTableMode::Kind::OpenExisting) {
    return created;
  }
  OpenTableRequest open{request.name, std::nullopt, std::nullopt};
  // The callback receives a request holding just the name and may return a changed one, for
  // example with read parameters.
  if (request.mode.open_request) open = request.mode.open_request(std::move(open));
  auto opened = open_table(std::move(open));
  if (!opened) return opened;
  auto existing = VIMRA_TRY((*opened)->schema());
  // The rows of the request are not written to an existing table; the caller gets it only if its
  // schema equals the one provided.
  if (!existing->equals(*requested)) {
    return std::unexpected(VimraDBError::schema("Provided schema does not match existing table schema"));
  }
  return opened;
}

Result<Connection> connect(const ConnectRequest& request) {
  if (request.uri.starts_with("db")) {
    return std::unexpected(VimraDBError::runtime("remote databases (" + request.uri + ") cannot be opened by this program"));
  }
  auto db = VIMRA_TRY(ListingDatabase::connect(request));
  // The connection keeps the address as the caller typed it, query included, while the database's
  // uri may have lost its query and gained an engine.
  return Connection(request.uri, std::move(db), std::make_shared<MemoryRegistry>());
}

// Only the metadata cache is sized by the caller; the index cache keeps its default. The result
// can be passed to connect as the request's session.
std::shared_ptr<vimra::Session> session_with_metadata_cache(uint64_t metadata_cache_bytes) {
  return vimra::Session::create(vimra::kDefaultIndexCacheBytes, metadata_cache_bytes, nullptr);
}

}  // namespace vimradb
