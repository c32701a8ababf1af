#include "src/lib/database.h"

#include <glib.h>


#include "platform/os/fs.h"
#include "platform/os/known_folders.h"
#include "platform/os/os_error.h"

namespace sorvi {
namespace {

// Until the database layer can open a folder, the connection answers every table request
// with this error.
class ClosedDatabase final : public vimradb::Database {
 public:
  vimradb::Result<std::shared_ptr<vimradb::BaseTable>> create_table(vimradb::CreateTableRequest) override {
    return std::unexpected(closed());
  }
  vimradb::Result<std::shared_ptr<vimradb::BaseTable>> open_table(vimradb::OpenTableRequest) override {
    return std::unexpected(closed());
  }

 private:
  static vimradb::VimraDBError closed() { return vimradb::VimraDBError::runtime("The index database is not open"); }
};

}  // namespace

std::expected<std::string, std::string> database_dir() {
  auto data = os::data_home_dir();
  if (!data) return std::unexpected("Could not determine config directory");
  std::string dir = *data;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "com.wevra.rag-app/db";
}

std::expected<vimradb::Connection, std::string> init_database() {
  auto dir = database_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = os::create_dir_all(*dir); !made)
    return std::unexpected("Failed to create database directory: " + os::os_error_text(made.error()));
  if (!g_utf8_validate(dir->data(), static_cast<gssize>(dir->size()), nullptr))
    return std::unexpected("Database path is not valid UTF-8");
  return vimradb::Connection(*dir, std::make_shared<ClosedDatabase>());
}

}  // namespace sorvi
