#pragma once
// A private folder for scratch files: made by mkdtemp in the system's temporary folder
// (mode 0700, under a name nobody could have taken before), and removed with everything in
// it when the last handle goes. Handles are cheap copies of one shared folder.

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "vimra-core/error.h"

namespace vimra {

class TempDir {
 public:
  // A new folder named `prefix` and six random characters, e.g. ".tmpa1B2c3".
  static Result<TempDir> make(std::string_view prefix);
  // The same, failing with the system's error.
  static std::expected<TempDir, std::error_code> create(std::string_view prefix);

  // The folder's canonical path.
  const std::filesystem::path& path() const { return state_->path; }

 private:
  struct State {
    std::filesystem::path path;
    ~State();
  };
  explicit TempDir(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vimra
