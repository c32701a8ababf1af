#include "vimra/dataset/session.h"

#include "platform/rt/pool.h"
#include "vimra/dataset/read_params.h"
#include "vimra/fragment/opened_files.h"

namespace vimra {

bool BackgroundWork::start_once(const std::string& key, Fn work) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping.load(std::memory_order_relaxed) || state_->running.contains(key)) return false;
    state_->running.emplace(key, true);
    ++state_->active;
  }
  // Detached: stop() and wait() watch the state, which the task holds.
  (void)rt::spawn([state = state_, key, work = std::move(work)] {
    // Over however the work ends (a throw becomes the task's panic).
    struct Over {
      State& state;
      const std::string& key;
      ~Over() {
        std::lock_guard lock(state.mu);
        state.running[key] = false;
        --state.active;
        state.done.notify_all();
      }
    } over{*state, key};
    work(state->stopping);
  });
  return true;
}

void BackgroundWork::wait(const std::string& key) {
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [&] {
    auto it = state_->running.find(key);
    return it == state_->running.end() || !it->second;
  });
}

bool BackgroundWork::running(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->running.find(key);
  return it != state_->running.end() && it->second;
}

void BackgroundWork::stop() {
  std::unique_lock lock(state_->mu);
  state_->stopping.store(true, std::memory_order_relaxed);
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

std::shared_ptr<Session> Session::new_default() {
  return create(kDefaultIndexCacheBytes, kDefaultMetadataCacheBytes, io::ObjectStoreRegistry::make_default());
}

}  // namespace vimra
