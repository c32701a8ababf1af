#include "vimra-core/temp_dir.h"

#include "platform/rt/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vimra {

TempDir::State::~State() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Result<TempDir> TempDir::make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const int e = errno;
    return std::unexpected(
        VimraError::io_from_message("cannot create a folder in " + base.string() + ": " + rt::os_error_text(e)));
  }
  auto state = std::make_shared<State>();
  // Symbolic links in the temporary folder's own path resolved, so that the path names the
  // folder whatever the current directory.
  state->path = std::filesystem::canonical(tmpl, ec);
  if (ec) {
    std::filesystem::remove_all(tmpl, ec);
    return std::unexpected(VimraError::from_io_error(ec));
  }
  return TempDir(std::move(state));
}

}  // namespace vimra
