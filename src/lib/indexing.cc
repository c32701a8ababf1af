#include "src/lib/indexing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "platform/os/known_folders.h"
#include "platform/rt/clock.h"
#include "platform/rt/os_error.h"
#include "src/files/index_file.h"
#include "src/files/search.h"
#include "src/lib/app_state.h"
#include "sorvi_allocator.h"
#if SORVI_USES_MIMALLOC
#include <mimalloc.h>
#endif

namespace sorvi {
namespace {

// The folders of one walk that could not be read, for one line on standard output.
struct UnreadFolders {
  size_t count = 0;
  std::filesystem::path first;
  int error = 0;
};

void report(const UnreadFolders& unread, const WatchDiagnostic& diagnostic) {
  if (unread.count == 0 || !diagnostic) return;
  std::string line = "Cannot read " + unread.first.string();
  if (unread.count == 2) line += " and 1 other folder";
  if (unread.count > 2) line += " and " + std::to_string(unread.count - 1) + " other folders";
  line += " (" + rt::os_error_text(unread.error) + "): files there are not indexed";
  diagnostic(line);
}

// Returns false when the walk was ended by `offer`. In pre-order, each folder's listing read
// whole and the folder closed before any folder below it is entered: a folder held open per
// level ran out of descriptors in a deep tree, and the folders below were skipped without a
// word. A folder that still cannot be read is counted in `unread`.
bool walk_dir(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& offer,
              UnreadFolders& unread) {
  struct Level {
    std::filesystem::path dir;
    std::vector<FolderEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> levels;
  auto enter = [&](std::filesystem::path dir) {
    Level level{std::move(dir), {}, 0};
    if (int e = list_folder(level.dir, level.entries); e != 0 && e != ENOENT && e != ENOTDIR) {
      // Gone since it was listed is no loss; anything else leaves its files unindexed.
      if (unread.count++ == 0) {
        unread.first = level.dir;
        unread.error = e;
      }
    }
    levels.push_back(std::move(level));
  };
  enter(root);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    const FolderEntry& e = level.entries[level.next++];
    std::filesystem::path child = level.dir / e.name;
    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (lstat(child.c_str(), &st) != 0) continue;  // vanished
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (!offer(child)) return false;
    } else if (type == DT_DIR) {
      enter(std::move(child));  // `level` is not used after this: the vector may move
    }
  }
  return true;
}

// Once the indexing of a burst of files is over, this thread waits for the next change,
// often for hours. What it freed in its allocator's pages stays resident meanwhile: the
// allocator gives freed spans back only after a delay, checked at this thread's next
// allocation. So the task hands them back once quiet (about 4 MB after a home of a
// thousand files).
constexpr auto kQuietBeforeGivingBack = std::chrono::seconds(2);

void give_back_freed_memory() {
#if SORVI_USES_MIMALLOC
  mi_collect(true);
#endif
}

}  // namespace

void walk_regular_files(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& offer,
                        const WatchDiagnostic& diagnostic) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) return;  // missing root: an error entry, skipped
  if (S_ISREG(st.st_mode)) {
    offer(root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  UnreadFolders unread;
  walk_dir(root, offer, unread);
  report(unread, diagnostic);
}

IndexingOptions indexing_options_for(std::shared_ptr<const AppState> state) {
  IndexingOptions o;
  o.open = [state]() -> std::expected<FileIndexer, std::string> {
    auto table = state->db.open_table("documents").execute();
    if (!table) return std::unexpected(table.error().to_string());
    return FileIndexer([state, table = *table](const std::filesystem::path& p) {
      (void)index_file(p, table, state->embedding_port, std::cout);
    });
  };
  o.folders = [] {
    std::vector<std::optional<std::filesystem::path>> out;
    for (os::UserDir d : {os::UserDir::Desktop, os::UserDir::Documents, os::UserDir::Downloads}) {
      auto p = os::user_dir(d);
      out.push_back(p ? std::optional<std::filesystem::path>(*p) : std::nullopt);
    }
    return out;
  };
  return o;
}

void print_watch_diagnostic(const std::string& line) { std::cout << line << std::endl; }

void forward_watch_event(rt::Sender<WatchEvent>& sender, WatchResult result) {
  if (!result) return;
  (void)sender.send(std::move(*result));
}

void IndexingTask::stop() {
  stopped_ = true;
  std::lock_guard lock(mu_);
  if (receiver_ != nullptr) receiver_->close();
}

void IndexingTask::run() {
  // The wait is cut short by stop(), so a test (or shutdown) need not sit it out.
  auto deadline = std::chrono::steady_clock::now() + options_.start_delay;
  while (!stopped_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
  }
  if (stopped_) return;

  auto indexer = options_.open();
  if (!indexer) return;
  std::vector<std::optional<std::filesystem::path>> folders = options_.folders();

  auto walk = [&](const std::filesystem::path& root) {
    walk_regular_files(
        root,
        [&](const std::filesystem::path& p) {
          if (stopped_) return false;
          (*indexer)(p);
          return true;
        },
        options_.diagnostic);
  };
  for (const auto& folder : folders) {
    if (!folder || stopped_) continue;
    walk(*folder);
  }
  if (stopped_) return;

  auto [sender, receiver] = rt::bounded<WatchEvent>(kWatchChannelCapacity);
  auto shared_sender = std::make_shared<rt::Sender<WatchEvent>>(std::move(sender));
  auto watcher = FolderWatcher::create(
      [shared_sender](WatchResult r) { forward_watch_event(*shared_sender, std::move(r)); }, options_.diagnostic);
  shared_sender.reset();  // the watcher's handler holds the only sender
  if (!watcher) return;
  for (const auto& folder : folders) {
    if (!folder) continue;
    struct stat st;
    if (stat(folder->c_str(), &st) != 0) continue;  // gone since the walk: not watched
    if (!(*watcher)->watch_recursive(*folder)) {
      receiver.close();  // frees a watcher thread blocked in a send before it is joined
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    receiver_ = &receiver;
    if (stopped_) receiver.close();
  }
  if (options_.watching) options_.watching();
  bool given_back = false;
  for (;;) {
    std::optional<WatchEvent> event;
    if (given_back) {
      event = receiver.recv();
    } else if (auto got = receiver.recv_until(rt::now() + kQuietBeforeGivingBack)) {
      event = std::move(*got);
    } else if (got.error() == rt::RecvTimeoutError::Timeout) {
      give_back_freed_memory();
      given_back = true;
      continue;
    }
    if (!event) break;
    given_back = false;
    if (stopped_) break;
    if (event->kind == WatchEventKind::Rescan) {
      // The changes in between are unknown: offer everything again; unchanged files cost
      // the indexer only their stored time.
      for (const auto& root : event->paths) {
        if (stopped_) break;
        walk(root);
      }
      continue;
    }
    if (event->kind != WatchEventKind::Create && event->kind != WatchEventKind::Modify) continue;
    for (const auto& path : event->paths) {
      if (stopped_) break;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;  // gone again
      if (S_ISDIR(st.st_mode)) {
        // A folder moved in brings files that no event names: without this walk they would
        // wait for the next start. (Changes in place of a folder's own entry offer nothing.)
        if (event->arrived) walk(path);
        continue;
      }
      // A link counts as what it leads to: a link to a regular file is offered under its own
      // path; a link to a folder is not walked.
      if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) continue;
      // Reading a named pipe (or a device) would block the indexer for good.
      if (!S_ISREG(st.st_mode)) continue;
      (*indexer)(path);
    }
  }
  {
    std::lock_guard lock(mu_);
    receiver_ = nullptr;
  }
  receiver.close();
}

}  // namespace sorvi
