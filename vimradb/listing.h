#pragma once
// The database over one directory (or object-store prefix): every table is a dataset
// directory "{name}.vimra" directly beneath it. Connecting, listing, creating, opening and
// dropping tables.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vimra-encoding/version.h"
#include "vimra-io/object_store.h"
#include "vimra/dataset/dataset.h"
#include "vimradb/connect.h"
#include "vimradb/connection.h"
#include "vimradb/database.h"
#include "vimradb/dataset_wrapper.h"

namespace vimradb {

inline constexpr std::string_view kStorageVersionOption = "new_table_data_storage_version";
inline constexpr std::string_view kV2ManifestPathsOption = "new_table_enable_v2_manifest_paths";

// Settings every table created later gets; the database-wide value wins over a table's own.
struct NewTableConfig {
  std::optional<vimra::encoding::VimraFileVersion> data_storage_version;
  std::optional<bool> enable_v2_manifest_paths;
  // NewTableConfig { data_storage_version: .., enable_v2_manifest_paths: .. }
  std::string debug_string() const;
};

class ListingDatabase final : public Database {
 public:
  std::shared_ptr<vimra::io::ObjectStore> object_store;
  std::optional<std::string> query_string;
  std::string uri;
  objstore::Path base_path;
  std::shared_ptr<vimra::io::StoreWrapper> store_wrapper;
  std::optional<ConsistencyInterval> read_consistency_interval;
  vimra::io::StorageOptions storage_options;
  NewTableConfig new_table_config;
  std::shared_ptr<vimra::Session> session;

  static Result<std::shared_ptr<ListingDatabase>> connect(const ConnectRequest& request);

  // "ListingDatabase(uri=/data/db, read_consistency_interval=None)"
  std::string to_string() const override;
  // Every field; storage-option and query values are shown as "<redacted>": they carry keys.
  std::string debug_string() const override;

  // "{uri}/{name}.vimra[?{query}]", or InvalidTableName.
  Result<std::string> table_uri(std::string_view name) const;
  // Adds the database's options the target does not already have.
  void inherit_storage_options(vimra::io::StorageOptions& target) const;
  // The read parameters an open uses for the request (storage options, cache size, session).
  vimra::ReadParams open_read_params(const OpenTableRequest& request) const;

  Result<std::vector<std::string>> table_names(const TableNamesRequest& request) override;
  Result<std::shared_ptr<BaseTable>> create_table(CreateTableRequest request) override;
  Result<std::shared_ptr<BaseTable>> open_table(OpenTableRequest request) override;
  Result<void> rename_table(std::string_view from, std::string_view to) override;
  Result<void> drop_table(std::string_view name) override;
  Result<void> drop_all_tables() override;

 private:
  Result<void> drop_tables(const std::vector<std::string>& names);
};

// Makes sure a local directory exists: an existing file or folder is success, a missing one
// is created with its parents, any other failure is returned.
std::expected<void, vimra::IoError> ensure_local_dir(const std::string& path);

}  // namespace vimradb
