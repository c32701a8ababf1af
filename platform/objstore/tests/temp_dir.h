#pragma once
// A fresh folder under the system's temporary folder, removed with its contents.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace objstore::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "objstore-test-XXXXXX").string();
    // A full disk (or no inode left) makes mkdtemp fail: the test then fails with the reason
    // instead of going on without a folder.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a test folder " + tmpl);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The system's temporary folder (TMPDIR) pointed at a fresh test folder while it lives, so a
// test can count the scratch folders ("tmp*" names) that code under test leaves behind.
class ScratchRoot {
 public:
  ScratchRoot() {
    if (const char* t = std::getenv("TMPDIR")) old_ = t;
    ::setenv("TMPDIR", root_.path().c_str(), 1);
  }
  ~ScratchRoot() {
    if (old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  // Entries of the folder whose names start with ".tmp".
  size_t left() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.path())) {
      n += e.path().filename().string().rfind(".tmp", 0) == 0;
    }
    return n;
  }
  const std::string& path() const { return root_.path(); }

 private:
  TempDir root_;
  std::string old_;
};

}  // namespace objstore::testing
