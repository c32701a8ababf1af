#include "src/lib/database.h"

#include <glib.h>


#include "platform/os/fs.h"
#include "platform/os/known_folders.h"
#include "platform/os/os_error.h"

namespace sorvi {
namespace {

// Until the database layer is linked in, the connection is the folder it would open.
class FolderConnection : public IndexConnection {
 public:
  explicit FolderConnection(std::string uri) : uri_(std::move(uri)) {}
  const std::string& uri() const override { return uri_; }

 private:
  std::string uri_;
};

}  // namespace

std::expected<std::string, std::string> database_dir() {
  auto data = os::data_home_dir();
  if (!data) return std::unexpected("Could not determine config directory");
  std::string dir = *data;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "com.wevra.rag-app/db";
}

std::expected<std::shared_ptr<IndexConnection>, std::string> init_database() {
  auto dir = database_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto made = os::create_dir_all(*dir); !made)
    return std::unexpected("Failed to create database directory: " + os::os_error_text(made.error()));
  if (!g_utf8_validate(dir->data(), static_cast<gssize>(dir->size()), nullptr))
    return std::unexpected("Database path is not valid UTF-8");
  return std::make_shared<FolderConnection>(*dir);
}

}  // namespace sorvi
