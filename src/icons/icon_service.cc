#include "src/icons/icon_service.h"

#include "platform/utf8/path_escape.h"
#include "src/icons/blake3.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/os/file_icons.h"

namespace sorvi {
namespace {

constexpr int kEdge = 256;
// A theme lookup on a slow network mount must not hold the caller for ever.
constexpr auto kWorkerWait = std::chrono::seconds(20);

using IconResult = std::expected<os::IconImage, std::string>;

struct IconRequest {
  std::string path;
  int edge;
  std::promise<IconResult> reply;
};

// The one thread that talks to the icon theme; requests are served in order.
class IconWorker {
 public:
  std::future<IconResult> submit(std::string path, int edge) {
    IconRequest req{std::move(path), edge, {}};
    auto fut = req.reply.get_future();
    std::lock_guard lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had now: this path gets no icon, a later request tries again.
        req.reply.set_value(std::unexpected(std::string("cannot start the icon worker")));
        return fut;
      }
      started_ = true;
      started_flag_.store(true);
    }
    queue_.push_back(std::move(req));
    cv_.notify_one();
    return fut;
  }
  bool started() const { return started_flag_.load(); }

 private:
  void loop() {
    os::IconRenderer renderer;
    for (;;) {
      IconRequest req;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        req = std::move(queue_.front());
        queue_.pop_front();
      }
      auto img = renderer.render(req.path, req.edge);
      // The answer carries the requested edge: a picture of another size then fails the
      // length check and is never cached.
      if (img) img->width = img->height = static_cast<uint32_t>(req.edge);
      req.reply.set_value(std::move(img));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IconRequest> queue_;
  bool started_ = false;
  std::atomic<bool> started_flag_{false};
};

IconWorker& worker() {
  static IconWorker* w = new IconWorker();  // lives until the process ends
  return *w;
}

// A concurrent map with readers in parallel; never evicted.
template <typename K, typename V, typename Hash = std::hash<K>>
class SharedMap {
 public:
  std::optional<V> get(const K& k) const {
    std::shared_lock lock(mu_);
    auto it = map_.find(k);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(const K& k, V v) {
    std::unique_lock lock(mu_);
    map_[k] = std::move(v);
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> map_;
};

struct DigestHash {
  size_t operator()(const Blake3Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // the digest's bytes are already uniform
    return h;
  }
};

// Path to the digest of its picture's pixels.
SharedMap<std::string, Blake3Digest>& digest_by_path() {
  static auto* m = new SharedMap<std::string, Blake3Digest>();
  return *m;
}
// Digest to the Base64 PNG of those pixels.
SharedMap<Blake3Digest, std::string, DigestHash>& text_by_digest() {
  static auto* m = new SharedMap<Blake3Digest, std::string, DigestHash>();
  return *m;
}

std::string png_base64(const os::IconImage& img) {
  GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                            static_cast<int>(img.height), static_cast<int>(img.width) * 4);
  g_bytes_unref(bytes);
  if (!pb) return {};
  gchar* buf = nullptr;
  gsize len = 0;
  gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, "png", nullptr, nullptr);
  g_object_unref(pb);
  if (!ok) return {};
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(buf), len);
  g_free(buf);
  std::string out = b64 ? b64 : "";
  g_free(b64);
  return out;
}

}  // namespace

std::string lookup_icon(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "";  // the system would read a shorter path
  if (auto digest = digest_by_path().get(path)) return text_by_digest().get(*digest).value_or("");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  auto fut = worker().submit(path, kEdge);
  if (fut.wait_for(kWorkerWait) != std::future_status::ready) return "";
  auto img = fut.get();
  if (!img) return "";
  if (img->rgba.size() != static_cast<size_t>(img->width) * img->height * 4) return "";
  Blake3Digest digest = blake3(img->rgba);
  if (auto text = text_by_digest().get(digest)) {
    digest_by_path().put(path, digest);
    return *text;
  }
  std::string text = png_base64(*img);
  if (text.empty()) return "";
  text_by_digest().put(digest, text);
  digest_by_path().put(path, digest);
  return text;
}

std::string get_icons_json(const std::vector<std::string>& paths) {
  // One item per path on the data-parallel pool, which runs with the threads it has (the
  // calling one at least), so a machine out of threads lists slower rather than failing.
  std::vector<std::string> texts(paths.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) texts[i] = lookup_icon(paths[i]);
  });

  std::map<std::string, std::string> members;
  for (size_t i = 0; i < paths.size(); ++i) members[paths[i]] = texts[i];
  // Member names are the paths as read_dir wrote them, bytes that are not UTF-8 included.
  std::string out = "{";
  for (auto& [p, t] : members) {
    if (out.size() > 1) out += ',';
    out += utf8::json_path_string(p) + ":" + nlohmann::json(t).dump();
  }
  out += '}';
  return out;
}

IconCacheStats icon_cache_stats() {
  return {worker().started(), digest_by_path().size(), text_by_digest().size()};
}

}  // namespace sorvi
