#pragma once
// Recursive folder watcher over inotify, for the indexing task.
//
// One thread per watcher reads the kernel's events and hands each change to the handler, on
// that thread. Folders created (or moved in) below a watched folder are watched as they
// appear. Kinds follow the desktop watcher the indexer was designed for: a new name is a
// creation, a removed name a removal, a finished write or a change of attributes a
// modification, and a rename two modifications (old path, then new path).
//
// Nothing is lost without a sign: a folder that cannot be watched (the kernel's limit on
// watches, no access) is named in a diagnostic line, and when the kernel's event queue
// overflows the watcher sets again every watch it can and asks for a rescan of its roots.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvi {

// Rescan: events below `paths` (the watched roots) were lost; walk them again.
enum class WatchEventKind { Any, Access, Create, Modify, Remove, Other, Rescan };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::filesystem::path> paths;
  // The name was added below a watched folder (made, or moved in), not changed in place.
  bool arrived = false;
};

// A change, or a watcher error (for example a kernel queue overflow).
using WatchResult = std::expected<WatchEvent, std::string>;
using WatchHandler = std::function<void(WatchResult)>;
// Receives one line for the user per failure to watch (see indexing.h for where it goes).
using WatchDiagnostic = std::function<void(const std::string& line)>;

// A name in a folder and its kind as the listing gives it (a DT_ value of dirent.h).
struct FolderEntry {
  std::string name;
  unsigned char type;
};

// The entries of `dir`, "." and ".." left out, read whole with the folder closed again
// before this returns: a walk that lists each folder before it enters any below holds one
// open folder at a time, whatever the depth. 0, or the errno of the failed open or read
// (the entries read before a failed read are kept).
int list_folder(const std::filesystem::path& dir, std::vector<FolderEntry>& out);

class FolderWatcher {
 public:
  // Starts the watcher's thread. Fails when inotify is unavailable.
  static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(WatchHandler handler,
                                                                           WatchDiagnostic diagnostic = nullptr);
  // Stops the thread; no handler call runs after this returns.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches `root` and every folder below it. Fails only when `root` itself cannot be
  // watched; a sub-folder that cannot be watched is left out (a vanished one silently, any
  // other with a diagnostic).
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

 private:
  // The folders of one pass that could not be watched, for one diagnostic line.
  struct Failures {
    size_t count = 0;
    std::filesystem::path first;
    int error = 0;
  };

  FolderWatcher(int inotify_fd, int wake_fd, WatchHandler handler, WatchDiagnostic diagnostic);
  void run();
  // After a queue overflow: every watch set again, then a rescan event for the roots.
  void recover_lost_events();
  // Adds watches for `dir` and below; 0, or the errno when `dir` itself failed.
  // `follow`: the root of a watch may itself be a link; nothing below it is followed.
  int add_tree(const std::filesystem::path& dir, Failures& failures, bool follow = false);
  // The watch of one folder of a tree, a failure counted in `failures` unless the folder
  // has vanished; 0, or the errno.
  int add_counted(const std::filesystem::path& dir, Failures& failures, bool follow);
  // 0, or the errno of the failed watch.
  int add_one(const std::filesystem::path& dir, bool follow);
  void report(const Failures& failures);

  int fd_;
  int wake_fd_;
  WatchHandler handler_;
  WatchDiagnostic diagnostic_;
  std::mutex mu_;  // guards dirs_, roots_, reported_
  std::unordered_map<int, std::filesystem::path> dirs_;
  std::vector<std::filesystem::path> roots_;
  // Folders already named in a diagnostic: an overflow retries them without repeating it.
  std::unordered_set<std::string> reported_;
  std::thread thread_;
};

}  // namespace sorvi
