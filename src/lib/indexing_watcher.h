#pragma once
// Recursive folder watcher over inotify, for the indexing task.
//
// One thread per watcher reads the kernel's events and hands each change to the handler, on
// that thread. Folders created (or moved in) below a watched folder are watched as they
// appear. Kinds follow the desktop watcher the indexer was designed for: a new name is a
// creation, a removed name a removal, a finished write or a change of attributes a
// modification, and a rename two modifications (old path, then new path).

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sorvi {

enum class WatchEventKind { Any, Access, Create, Modify, Remove, Other };

struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::filesystem::path> paths;
};

// A change, or a watcher error (for example a kernel queue overflow).
using WatchResult = std::expected<WatchEvent, std::string>;
using WatchHandler = std::function<void(WatchResult)>;

class FolderWatcher {
 public:
  // Starts the watcher's thread. Fails when inotify is unavailable.
  static std::expected<std::unique_ptr<FolderWatcher>, std::string> create(WatchHandler handler);
  // Stops the thread; no handler call runs after this returns.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches `root` and every folder below it. Fails only when `root` itself cannot be
  // watched; a sub-folder that cannot be watched (no access, vanished) is left out.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

 private:
  FolderWatcher(int inotify_fd, int wake_fd, WatchHandler handler);
  void run();
  // Adds watches for `dir` and below; false when `dir` itself failed.
  // `follow`: the root of a watch may itself be a link; nothing below it is followed.
  bool add_tree(const std::filesystem::path& dir, std::string* error, bool follow = false);
  bool add_one(const std::filesystem::path& dir, std::string* error, bool follow);

  int fd_;
  int wake_fd_;
  WatchHandler handler_;
  std::mutex mu_;  // guards dirs_
  std::unordered_map<int, std::filesystem::path> dirs_;
  std::thread thread_;
};

}  // namespace sorvi
