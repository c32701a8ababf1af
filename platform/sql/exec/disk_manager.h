#pragma once
// Temporary files for spilling operators. Each file is created exclusively (O_EXCL, mode
// 0600) inside a private folder (mode 0700) that the manager makes under the system's
// temporary directory; the file is deleted when its last handle goes, the folder when the
// manager goes. The bytes written through the manager's files are capped in total.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sql/error.h"

namespace sql {

class DiskManager;

// One temporary file: its path stays valid while a handle lives.
class TempFile {
 public:
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }
  // Tells the manager how large the file is now (counted against the cap); refuses with
  // ResourcesExhausted when the cap would be passed.
  Result<void> update_disk_usage(uint64_t bytes);

 private:
  friend class DiskManager;
  TempFile(std::filesystem::path p, std::shared_ptr<DiskManager> m) : path_(std::move(p)), manager_(std::move(m)) {}
  std::filesystem::path path_;
  std::shared_ptr<DiskManager> manager_;
  uint64_t counted_ = 0;
};
using TempFileRef = std::shared_ptr<TempFile>;

class DiskManager : public std::enable_shared_from_this<DiskManager> {
 public:
  enum class Mode : uint8_t { OsTmpDirectory, Disabled };
  static constexpr uint64_t kDefaultMaxTempDirectorySize = 107374182400ull;  // 100 GiB

  static std::shared_ptr<DiskManager> create(Mode mode = Mode::OsTmpDirectory,
                                             uint64_t max_temp_directory_size = kDefaultMaxTempDirectorySize);
  ~DiskManager();

  bool tmp_files_enabled() const { return mode_ == Mode::OsTmpDirectory; }
  uint64_t max_temp_directory_size() const { return max_; }
  uint64_t used_disk_space() const { return used_.load(); }
  // A new empty file; `description` goes into its name. A Configuration error when disabled.
  Result<TempFileRef> create_tmp_file(const std::string& description);

 private:
  friend class TempFile;
  DiskManager(Mode mode, uint64_t max) : mode_(mode), max_(max) {}
  Mode mode_;
  uint64_t max_;
  std::atomic<uint64_t> used_{0};
  std::mutex mu_;
  std::filesystem::path dir_;  // made on first use
  uint64_t next_id_ = 0;
};
using DiskManagerRef = std::shared_ptr<DiskManager>;

}  // namespace sql
