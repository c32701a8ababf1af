#pragma once
// The options of a write and the observer of its progress: apart from the writing itself
// (write.h), so that the layers above can carry them without the engine's write path.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vimra-core/error.h"
#include "vimra-encoding/version.h"
#include "vimra-io/object_store_params.h"

namespace vimra {

namespace io {
class DeferredPuts;
}

namespace table_format {
class CommitHandler;
struct Fragment;
}  // namespace table_format

struct Session;

using table_format::Fragment;
using encoding::VimraFileVersion;

enum class WriteMode : uint8_t { Create = 0, Append = 1, Overwrite = 2 };

// Told when a fragment's data file is started and when one is closed on a limit.
class FragmentWriteProgress {
 public:
  virtual ~FragmentWriteProgress() = default;
  virtual std::string debug_string() const = 0;
  virtual Status fragment_started(const Fragment& fragment) = 0;
  virtual Status fragment_finished(const Fragment& fragment) = 0;
};

class NoopFragmentWriteProgress final : public FragmentWriteProgress {
 public:
  std::string debug_string() const override { return "NoopFragmentWriteProgress"; }
  Status fragment_started(const Fragment&) override { return {}; }
  Status fragment_finished(const Fragment&) override { return {}; }
};

struct AutoCleanupParams {
  uint64_t interval = 20;
  // Whole seconds and the nanoseconds below a second, as the stored text keeps them.
  std::chrono::nanoseconds older_than = std::chrono::days(14);
  bool operator==(const AutoCleanupParams&) const = default;
};

inline constexpr uint64_t kDefaultMaxRowsPerFile = 1024 * 1024;
inline constexpr uint64_t kDefaultMaxRowsPerGroup = 1024;
inline constexpr uint64_t kDefaultMaxBytesPerFile = 90ull << 30;

struct WriteParams {
  std::optional<AutoCleanupParams> auto_cleanup = AutoCleanupParams{};
  std::optional<io::ObjectStoreParams> store_params;
  std::shared_ptr<FragmentWriteProgress> progress = std::make_shared<NoopFragmentWriteProgress>();
  uint64_t max_rows_per_file = kDefaultMaxRowsPerFile;
  uint64_t max_rows_per_group = kDefaultMaxRowsPerGroup;
  uint64_t max_bytes_per_file = kDefaultMaxBytesPerFile;
  std::shared_ptr<const table_format::CommitHandler> commit_handler;  // a table_format::CommitHandlerRef
  std::shared_ptr<Session> session;
  std::shared_ptr<const std::map<std::string, std::string>> transaction_properties;
  bool enable_move_stable_row_ids = false;
  bool enable_v2_manifest_paths = false;
  bool skip_auto_cleanup = false;
  WriteMode mode = WriteMode::Create;
  std::optional<VimraFileVersion> data_storage_version;
  // Set only by a write that appends its fragments to an existing dataset itself: its
  // commit syncs the new data files and the data folder beside the transaction file,
  // before the version is published, so the data files' puts skip their own syncs of
  // bytes and folder. Blob files and version-1 files keep theirs.
  bool data_files_synced_by_commit = false;
  // With the above, the puts of the new data files: each is stored while the commit goes on
  // (io::DeferredPuts), and the commit waits for them before it syncs the files.
  std::shared_ptr<io::DeferredPuts> deferred_data_puts;
};

}  // namespace vimra
