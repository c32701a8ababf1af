/*
 * Builds a scratch folder and ties its lifetime to a shared State. create does the file-system
 * work and passes back the raw system error; make turns that error into a message naming the base
 * folder.
 */
#include "vimra-core/temp_dir.h"

#include "platform/rt/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vimra {

TempDir::State::~State() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the program.
  std::filesystem::remove_all(path, ec);
}

namespace {

std::filesystem::path temp_base() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : base;
}

}  // namespace

std::expected<TempDir, std::error_code> TempDir::create(std::string_view prefix) {
  std::string tmpl = (temp_base() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::error_code(errno, std::system_category()));
  auto state = std::make_shared<State>();
  // Symbolic links in the temporary folder's own path resolved, so that the path names the
  // folder whatever the current directory.
  std::error_code ec;
  state->path = std::filesystem::canonical(tmpl, ec);
  if (ec) {
    std::error_code ignored;
    // On failure canonical returned an empty path, so ~State has nothing to remove; the folder has
    // to go here, by its mkdtemp name.
    std::filesystem::remove_all(tmpl, ignored);
    return std::unexpected(ec);
  }
  return TempDir(std::move(state));
}

Result<TempDir> TempDir::make(std::string_view prefix) {
  auto made = create(prefix);
  if (!made) {
    return std::unexpected(VimraError::io_from_message("cannot create a folder in " + temp_base().string() + ": " +
                                                       rt::os_error_text(made.error().value())));
  }
  return std::move(*made);
}

}  // namespace vimra
