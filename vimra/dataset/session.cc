#include "vimra/dataset/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>
#include <thread>

#include "platform/rt/blocking.h"
#include "platform/rt/pool.h"
#include "platform/rt/thread_priority.h"
#include "vimra/dataset/read_params.h"
#include "vimra/reader/opened_files.h"

namespace vimra {

bool BackgroundWork::start_once(const std::string& key, Fn work, Priority priority) {
  std::shared_ptr<std::atomic<bool>> stopping;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->pieces.contains(key)) return false;
    stopping = state_->pieces[key].stopping;
    ++state_->active;
  }
  // Detached: stop() and wait() watch the state, which the task holds.
  auto run = [state = state_, key, stopping, work = std::move(work)] {
    // Over however the work ends (a throw becomes the task's panic).
    struct Over {
      State& state;
      const std::string& key;
      ~Over() {
        std::lock_guard lock(state.mu);
        state.pieces[key].running = false;
        --state.active;
        state.done.notify_all();
      }
    } over{*state, key};
    work(*stopping);
  };
  // The start undone unless the task runs: the pool drops what is handed to it once it is
  // shut down, which would leave the work counted as running for good and the session's
  // end waiting for it.
  struct UnlessRun {
    UnlessRun(std::shared_ptr<State> s, std::string k) : state(std::move(s)), key(std::move(k)) {}
    UnlessRun(const UnlessRun&) = delete;
    UnlessRun& operator=(const UnlessRun&) = delete;
    std::shared_ptr<State> state;
    std::string key;
    bool ran = false;
    ~UnlessRun() {
      if (ran) return;
      std::lock_guard lock(state->mu);
      state->pieces.erase(key);
      --state->active;
      state->done.notify_all();
    }
  };
  auto start = std::make_shared<UnlessRun>(state_, key);
  if (priority == Priority::Pool) {
    (void)rt::spawn([start, run = std::move(run)] {
      start->ran = true;
      run();
    });
    return true;
  }
  // The thread is made by a task of the pool: making one takes 50-150 us on a virtual
  // machine, which the caller (a commit, which starts the cleanup's warm-up) paid in its own
  // time. Where no thread is to be had, the work is told to stop and runs there, as work
  // stopped before its first step does (what it holds for its run is let go), and may be
  // started again.
  (void)rt::spawn([start, stopping, run = std::move(run)] {
    start->ran = true;
    try {
      std::thread([run]() mutable {
        rt::lower_to_idle_priority("vimra-idle");
        run();
      }).detach();
    } catch (const std::system_error&) {
      stopping->store(true, std::memory_order_relaxed);
      run();
      std::lock_guard lock(start->state->mu);
      start->state->pieces.erase(start->key);
    }
  });
  return true;
}

// The waits below wait for work that may be a task of the pool: each is a wait it knows of.
void BackgroundWork::wait(const std::string& key) {
  rt::detail::BlockingRegion blocking;
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [&] {
    auto it = state_->pieces.find(key);
    return it == state_->pieces.end() || !it->second.running;
  });
}

void BackgroundWork::stop_and_wait(const std::string& key) {
  rt::detail::BlockingRegion blocking;
  std::unique_lock lock(state_->mu);
  auto it = state_->pieces.find(key);
  if (it == state_->pieces.end()) return;
  it->second.stopping->store(true, std::memory_order_relaxed);
  state_->done.wait(lock, [&] { return !it->second.running; });
}

bool BackgroundWork::running(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->pieces.find(key);
  return it != state_->pieces.end() && it->second.running;
}

void BackgroundWork::stop() {
  rt::detail::BlockingRegion blocking;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  for (auto& [key, piece] : state_->pieces) piece.stopping->store(true, std::memory_order_relaxed);
  state_->done.wait(lock, [&] { return state_->active == 0; });
}

std::shared_ptr<Session> Session::create(uint64_t index_cache_bytes, uint64_t metadata_cache_bytes,
                                         std::shared_ptr<io::ObjectStoreRegistry> registry) {
  auto s = std::make_shared<Session>();
  s->index_cache = VimraCache::with_capacity(index_cache_bytes);
  s->file_metadata_cache = VimraCache::with_capacity(metadata_cache_bytes);
  if (const uint64_t bytes = OpenedFileCache::default_capacity(); bytes > 0) {
    s->opened_files = std::make_shared<OpenedFileCache>(bytes);
  }
  // A session made without a registry resolves stores through the default one.
  s->store_registry = registry ? std::move(registry) : io::ObjectStoreRegistry::make_default();
  return s;
}

std::string Session::debug_string() const {
  std::vector<std::string> names;
  for (const auto& [name, extension] : index_extensions) names.push_back(fmt::format("\"{}\"", name));
  return fmt::format(
      "Session {{ index_cache: IndexCache(items={}), file_metadata_cache: VimraCache(items={}, size_bytes={}), "
      "index_extensions: [{}] }}",
      index_cache.item_count(), file_metadata_cache.item_count(), file_metadata_cache.size_bytes(), fmt::join(names, ", "));
}

std::shared_ptr<Session> Session::new_default() {
  return create(kDefaultIndexCacheBytes, kDefaultMetadataCacheBytes, io::ObjectStoreRegistry::make_default());
}

}  // namespace vimra
