#pragma once
// The background indexing task: a walk of the user's folders, then a watch of them, handing
// every regular file that appears or changes to the indexer, one file at a time.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/rt/channel.h"
#include "src/lib/indexing_watcher.h"

namespace sorvi {

struct AppState;

// Pending watcher events; the watcher's thread waits while the task is behind.
inline constexpr size_t kWatchChannelCapacity = 10;

using FileIndexer = std::function<void(const std::filesystem::path&)>;

// One line on standard output.
void print_watch_diagnostic(const std::string& line);

struct IndexingOptions {
  std::chrono::milliseconds start_delay{2000};
  // Opens the table `documents`; on success gives the function that indexes one file (its
  // errors are the indexer's own affair: the task never sees them).
  std::function<std::expected<FileIndexer, std::string>()> open;
  // Desktop, Documents, Downloads in that order; unresolved entries are empty. Asked once,
  // after the table has been opened.
  std::function<std::vector<std::optional<std::filesystem::path>>()> folders;
  // Called once every watch is set, before the first event is taken (optional).
  std::function<void()> watching;
  // Where a folder that cannot be watched, or read by the walk, is named: the one thing the
  // task prints, since its files would otherwise go unindexed without a sign. Standard
  // output by default.
  WatchDiagnostic diagnostic = print_watch_diagnostic;
};

class IndexingTask {
 public:
  explicit IndexingTask(IndexingOptions options) : options_(std::move(options)) {}

  // The task's body. Returns when the table cannot be opened, the watcher cannot be
  // created, a folder that exists cannot be watched, or after stop(). Prints only the
  // folders it cannot watch or read. When the watcher lost events, its folders are walked again.
  void run();
  // Ends run() soon: before the next file or event. Safe from any thread.
  void stop();

 private:
  IndexingOptions options_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  rt::Receiver<WatchEvent>* receiver_ = nullptr;  // while the event loop runs
};

// The task as start-up runs it: the table `documents` of the state's database, index_file with the state's embedding port, and the user's
// Desktop, Documents and Downloads folders. Errors of single files are dropped unread.
IndexingOptions indexing_options_for(std::shared_ptr<const AppState> state);

// The watcher's handler: errors are dropped; events go into the channel with a blocking
// send, and are dropped when the channel is closed.
void forward_watch_event(rt::Sender<WatchEvent>& sender, WatchResult result);

// Pre-order walk below `root` (the root followed when it is a link, links below it not
// followed, entries in listing order, vanished entries skipped), calling `offer` for every
// regular file. `offer` returns false to end the walk. One folder is open at a time,
// whatever the depth. Folders that cannot be read are named in one line to `diagnostic`
// ("Cannot read <folder> and N other folders (<reason>): files there are not indexed").
void walk_regular_files(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& offer,
                        const WatchDiagnostic& diagnostic = nullptr);

}  // namespace sorvi
