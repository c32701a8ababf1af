#include "src/lib/database.h"

#include <glib.h>

#include "platform/os/fs.h"
#include "platform/os/known_folders.h"
#include "platform/rt/os_error.h"
#include "src/types/document_row.h"
#include "vimradb/connect.h"

namespace sorvi {
namespace {

// The engine keeps the manifest and transaction of every version it commits in the
// metadata cache, each weighed as if it alone held all of the table's fragment records,
// which in fact successive versions share. The indexer commits twice per file, and a cache
// of the default 1 GiB never came to evict one: after a home of a thousand files it held
// all two thousand versions, some 12 MB that nothing reads again (the table handle keeps
// its own current version). This bound keeps the last few hundred versions of such a
// table, and still the newest manifest of one with a hundred thousand fragments; the
// deletion vectors and file metadata kept beside them weigh what they hold.
constexpr uint64_t kMetadataCacheBytes = uint64_t{64} << 20;

}  // namespace

std::expected<std::string, std::string> app_data_dir() {
  auto data = os::data_home_dir();
  if (!data) return std::unexpected("Could not determine config directory");
  std::string dir = *data;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "com.wevra.rag-app";
}

std::expected<std::string, std::string> database_dir() { return VIMRA_TRY(app_data_dir()) + "/db"; }

std::expected<vimradb::Connection, std::string> init_database() {
  auto dir = VIMRA_TRY(database_dir());
  if (auto made = os::create_dir_all(dir); !made)
    return std::unexpected("Failed to create database directory: " + rt::os_error_text(made.error()));
  if (!g_utf8_validate(dir.data(), static_cast<gssize>(dir.size()), nullptr))
    return std::unexpected("Database path is not valid UTF-8");
  vimradb::ConnectRequest request;
  request.uri = dir;
  request.session = vimradb::session_with_metadata_cache(kMetadataCacheBytes);
  auto conn = vimradb::connect(request);
  if (!conn) return std::unexpected("Failed to connect to VimraDB: " + conn.error().to_string());
  // The first start creates the table. Every later one gets TableAlreadyExists, dropped like
  // any other failure here: the table and its rows stay as they are, and a table that is
  // missing after all shows when the indexer or a question opens it.
  (void)conn->create_empty_table("documents", documents_schema()).execute();
  return std::move(*conn);
}

}  // namespace sorvi
