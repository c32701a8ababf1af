#pragma once
// The session: the caches and store registry that every dataset opened with it shares.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vimra-core/cache.h"
#include "vimra-io/registry.h"

namespace vimra {

class OpenedFileCache;

// Work a session runs in the background for the datasets opened with it, at most one piece
// per key for the session's life. The work looks at its stop flag between its steps; the
// session sets the flag and waits for every piece before it ends.
class BackgroundWork {
 public:
  using Fn = std::function<void(const std::atomic<bool>& stopping)>;
  // Where the work runs: on the task pool, or on a thread of its own that the scheduler runs
  // only when no other thread wants its CPU, and whose disk reads wait behind every other
  // reader's (work nobody waits for, which must not slow the commits and scans beside it).
  enum class Priority { Pool, Idle };
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { stop(); }

  // Starts `work` on the task pool unless work under `key` was started before (running or
  // over) or the session is stopping; whether it started.
  bool start_once(const std::string& key, Fn work, Priority priority = Priority::Pool);
  // Returns once no work under `key` is running.
  void wait(const std::string& key);
  // Tells the work under `key` to stop, then returns once it is over: for a caller that
  // would otherwise wait for work it can do faster itself.
  void stop_and_wait(const std::string& key);
  // Whether work under `key` runs now.
  bool running(const std::string& key) const;
  // Tells every piece to stop and waits for all of them; nothing starts afterwards.
  void stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable done;
    struct Piece {
      bool running = true;
      // Set by stop() for every piece and by stop_and_wait() for this one.
      std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    };
    std::map<std::string, Piece> pieces;  // every key started
    size_t active = 0;
    bool stopping = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The caches and store registry shared by every dataset opened with one session.
struct Session {
  VimraCache index_cache = VimraCache::no_cache();
  VimraCache file_metadata_cache = VimraCache::no_cache();
  std::map<std::string, std::shared_ptr<void>> index_extensions;
  std::shared_ptr<io::ObjectStoreRegistry> store_registry;
  // What opening data files learned (vimra/reader/opened_files.h); none: nothing kept.
  std::shared_ptr<OpenedFileCache> opened_files;
  // What the old-version cleanup keeps of each dataset between its runs, by key
  // (vimra/dataset/cleanup.cc).
  std::mutex kept_for_cleanup_mu;
  std::map<std::string, std::shared_ptr<void>> kept_for_cleanup;
  // Declared last, so it stops (and its work lets go of the caches) before they go.
  BackgroundWork background;

  static std::shared_ptr<Session> create(uint64_t index_cache_bytes, uint64_t metadata_cache_bytes,
                                         std::shared_ptr<io::ObjectStoreRegistry> registry);
  // 6 GiB of index cache, 1 GiB of metadata cache, the default registry.
  static std::shared_ptr<Session> new_default();

  // "Session { index_cache: IndexCache(items=N), file_metadata_cache: VimraCache(items=N,
  // size_bytes=B), index_extensions: [\"name\", ...] }"; the counts are read as they stand.
  std::string debug_string() const;
};

}  // namespace vimra
