#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/objstore/local.h"
#include "platform/rt/fd_io.h"
#include "platform/rt/os_error.h"
#include "vimra-core/io_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-io/reader.h"

#include "platform/rt/blocking.h"
#include "vimra-io/io_settings.h"

namespace vimra::io {
namespace {

constexpr const char* kLocalStore = "LocalFileSystem";

objstore::Error local_io_error(int err) {
  return objstore::Error::generic(kLocalStore, IoError::from_errno(err).to_string());
}

int64_t nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

LocalObjectReader::Stamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::string size_debug(const std::optional<uint64_t>& v) {
  return v ? fmt::format("OnceCell({})", *v) : "OnceCell(Uninit)";
}

}  // namespace

// ---- LocalObjectReader ----

Result<ReaderRef> LocalObjectReader::open(const Path& path, uint64_t block_size, std::optional<uint64_t> known_size) {
  auto file = VIMRA_TRY(objstore::LocalFileSystem::filesystem_path("/", path));
  // Never blocking on a named pipe (or a device) put in a table file's place.
  // A table's files are read without updating their access time: on a small lookup's few
  // hundred scattered reads the kernel's atime work was a tenth of their cost. Only the
  // file's owner may ask that; anyone else opens it as usual.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // Only a missing file is NotFound; a file in place of a parent folder (ENOTDIR) is an
    // IO error like every other failed open.
    if (err == ENOENT) return std::unexpected(VimraError::not_found(path.as_str()));
    return std::unexpected(VimraError::from_io_error(
        IoError::with_kind(IoError::from_errno(err).kind(), fmt::format("Unable to open {}: {}", file, rt::os_error_text(err)))));
  }
  // The file's metadata is read at the open, not at the first size request: a named pipe or
  // a device in a table file's place is refused here instead of hanging or feeding a reader
  // endless bytes, and the stamp tells the open-file cache when the file was replaced.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(VimraError::from_io_error(IoError::with_kind(
        IoError::from_errno(err).kind(), fmt::format("Unable to access metadata for {}: {}", file, rt::os_error_text(err)))));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(VimraError::io_from_message(fmt::format("{} is not a regular file", file)));
  }
  return ReaderRef(new LocalObjectReader(fd, path, block_size, known_size, stamp_of(st)));
}

bool LocalObjectReader::is_current() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  return st.st_nlink > 0 && stamp_of(st) == stamp_;
}

LocalObjectReader::~LocalObjectReader() { ::close(fd_); }

// Scans back to back, and the reads of one indexing run, take and give back blocks far
// more often than this.
constexpr std::chrono::milliseconds kReadPoolQuietInterval{2000};

objstore::BlockPool& read_buffer_pool() {
  // Never destroyed: buffers may come back from threads still running at exit.
  static const std::shared_ptr<objstore::BlockPool>* pool = [] {
    objstore::BlockPool::Options options;
    // A scan joins adjoining pages into one range target of up to a few tens of MiB.
    options.max_block = size_t{64} << 20;
    // A scan of ten fragments has a few dozen pages of one class in flight at once: with 16
    // kept per class, each scan gave some back and faulted fresh ones in again. The byte cap
    // still bounds what is kept.
    options.max_free_per_class = 64;
    options.max_free_bytes = static_cast<size_t>(IoSettings::from_process().read_buffer_pool_bytes());
    // What a busy stretch of reads filled the lists with (an indexing run: up to the cap)
    // was kept for good once it ended; quiet for a while, the pool keeps a few blocks.
    options.quiet_interval = kReadPoolQuietInterval;
    options.idle_free_bytes = std::min<size_t>(options.max_free_bytes, size_t{16} << 20);
    return new std::shared_ptr<objstore::BlockPool>(objstore::BlockPool::make(options));
  }();
  return **pool;
}

objstore::BlockPool& small_read_buffer_pool() {
  // The pages of a scan that are too small for the large classes (the offsets of a string
  // page, a page of 64-bit values) were a fresh allocation per read, each of whose pages
  // faulted in and was cleared on the read's first touch: a tenth of a full scan's time.
  static const std::shared_ptr<objstore::BlockPool>* pool = [] {
    objstore::BlockPool::Options options;
    options.step = size_t{64} << 10;
    options.max_block = read_buffer_pool().options().min_request;
    options.min_request = options.step;
    options.max_free_per_class = 32;
    options.max_free_bytes =
        std::min<size_t>(size_t{32} << 20, static_cast<size_t>(IoSettings::from_process().read_buffer_pool_bytes()));
    options.quiet_interval = kReadPoolQuietInterval;
    options.idle_free_bytes = std::min<size_t>(options.max_free_bytes, size_t{2} << 20);
    return new std::shared_ptr<objstore::BlockPool>(objstore::BlockPool::make(options));
  }();
  return **pool;
}

objstore::MutableBytes acquire_read_buffer(size_t size) {
  objstore::BlockPool& large = read_buffer_pool();
  return size >= large.options().min_request ? large.acquire(size) : small_read_buffer_pool().acquire(size);
}

objstore::Result<void> Reader::read_into(uint64_t start, uint64_t end, uint8_t* out) {
  if (end <= start) return {};
  auto bytes = VIMRA_TRY(get_range(start, end));
  if (bytes.size() != end - start) {
    return std::unexpected(objstore::Error::generic(
        debug_string(), fmt::format("read returned {} bytes for a range of {} bytes", bytes.size(), end - start)));
  }
  std::memcpy(out, bytes.data(), bytes.size());
  return {};
}

objstore::Result<bool> Reader::read_into_if_cached(uint64_t start, uint64_t end, uint8_t* out) {
  VIMRA_TRY(read_into(start, end, out));
  return true;
}

std::string LocalObjectReader::debug_string() const {
  return fmt::format("LocalObjectReader {{ file: File {{ fd: {} }}, path: {}, size: {}, block_size: {} }}", fd_,
                     path_.as_str(), size_debug(size_.peek()), block_size_);
}

objstore::Result<uint64_t> LocalObjectReader::size() {
  return size_.get_or_init([&]() -> objstore::Result<uint64_t> {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return std::unexpected(local_io_error(errno));
    return static_cast<uint64_t>(st.st_size);
  });
}

objstore::Result<void> LocalObjectReader::read_into(uint64_t start, uint64_t end, uint8_t* out) {
  if (end <= start) return {};
  const size_t n = static_cast<size_t>(end - start);
  auto done = rt::read_at(fd_, out, n, start);
  if (!done) return std::unexpected(local_io_error(done.error()));
  if (*done < n) {
    return std::unexpected(objstore::Error::generic(
        kLocalStore, fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", n, *done)));
  }
  return {};
}

objstore::Result<bool> LocalObjectReader::read_into_if_cached(uint64_t start, uint64_t end, uint8_t* out) {
  if (end <= start) return true;
  const size_t n = static_cast<size_t>(end - start);
  auto done = rt::read_cached_at(fd_, out, n, start);
  if (!done) return std::unexpected(local_io_error(done.error()));
  if (!*done) return false;
  if (**done < n) {
    return std::unexpected(objstore::Error::generic(
        kLocalStore, fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", n, **done)));
  }
  return true;
}

objstore::Result<Bytes> LocalObjectReader::get_range(uint64_t start, uint64_t end) {
  if (end <= start) return Bytes();
  // Filled in place: not zeroed first.
  objstore::MutableBytes buf = acquire_read_buffer(static_cast<size_t>(end - start));
  VIMRA_TRY(read_into(start, end, buf.data()));
  return std::move(buf).freeze();
}

objstore::Result<Bytes> LocalObjectReader::get_all() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(local_io_error(errno));
  std::vector<uint8_t> buf;
  try {
    buf.reserve(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(objstore::Error::generic(kLocalStore, "out of memory"));
  }
  // Read straight into the buffer, at the offset of the bytes already read, until the end
  // of the file; a file that grew since its metadata was read makes the buffer grow.
  size_t filled = 0;
  try {
    buf.resize(std::max<size_t>(buf.capacity(), 1));
    while (true) {
      if (filled == buf.size()) buf.resize(buf.size() * 2);
      ssize_t r = ::pread(fd_, buf.data() + filled, buf.size() - filled, static_cast<off_t>(filled));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(local_io_error(errno));
      }
      if (r == 0) break;
      filled += static_cast<size_t>(r);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(objstore::Error::generic(kLocalStore, "out of memory"));
  }
  buf.resize(filled);
  return Bytes::from_vector(std::move(buf));
}

// ---- CloudObjectReader ----

namespace {

template <typename F>
auto retry_request(F&& request) -> decltype(request()) {
  uint32_t budget = 3;
  while (true) {
    auto r = request();
    if (r || budget == 0) return r;
    --budget;
  }
}

}  // namespace

std::string CloudObjectReader::debug_string() const {
  return fmt::format(
      "CloudObjectReader {{ object_store: {}, path: {}, size: {}, block_size: {}, download_retry_count: {} }}",
      store_->debug_string(), path_.as_str(), size_debug(size_.peek()), block_size_, download_retry_count_);
}

objstore::Result<uint64_t> CloudObjectReader::size() {
  return size_.get_or_init([&]() -> objstore::Result<uint64_t> {
    auto meta = VIMRA_TRY(retry_request([&] { return store_->head(path_); }));
    return meta.size;
  });
}

objstore::Result<Bytes> CloudObjectReader::get_with_body_retry(const objstore::GetOptions& opts) {
  uint64_t body_budget = download_retry_count_;
  while (true) {
    auto response = VIMRA_TRY(retry_request([&] { return store_->get_opts(path_, opts); }));
    auto body = response.bytes();
    if (body || body_budget == 0) return body;
    --body_budget;
  }
}

objstore::Result<Bytes> CloudObjectReader::get_range(uint64_t start, uint64_t end) {
  objstore::GetOptions opts;
  opts.range = objstore::GetRange::bounded(start, end);
  return get_with_body_retry(opts);
}

objstore::Result<Bytes> CloudObjectReader::get_all() { return get_with_body_retry(objstore::GetOptions{}); }

// ---- SmallReader ----

SmallReader::SmallReader(ClientRef store, Path path, uint64_t download_retry_count, uint64_t size)
    : store_(std::move(store)), path_(std::move(path)), download_retry_count_(download_retry_count), size_(size) {}

std::string SmallReader::debug_string() const {
  std::string state;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->finished) {
      state = "Loading";
    } else if (*state_->finished) {
      state = fmt::format("Finished({} bytes)", (*state_->finished)->size());
    } else {
      state = fmt::format("Finished({})", state_->finished->error().to_string());
    }
  }
  return fmt::format("SmallReader {{ path: {}, size: {}, state: {} }}", path_.as_str(), size_, state);
}

size_t SmallReader::deep_size_of_children() const {
  std::unique_lock lock(state_->mu, std::try_to_lock);
  if (!lock.owns_lock() || !state_->finished || !*state_->finished) return 0;
  return (*state_->finished)->size();
}

objstore::Result<Bytes> SmallReader::wait() {
  auto as_store_error = [](const VimraError& e) {
    return objstore::Error::generic_from("N/A", e.clone_error());
  };
  std::unique_lock lock(state_->mu);
  auto settled = [&] { return state_->finished.has_value() || !state_->loading; };
  if (!settled()) {
    // Another caller's load is running: the pool is told this thread waits for it.
    rt::detail::BlockingRegion blocking;
    state_->done.wait(lock, settled);
  }
  if (!state_->finished) {
    // This caller runs the one load; later callers wait for its outcome.
    state_->loading = true;
    lock.unlock();
    // A load that throws hands the load on: without this its waiters would sleep forever.
    struct Handover {
      State& state;
      bool armed = true;
      ~Handover() {
        if (!armed) return;
        std::lock_guard g(state.mu);
        state.loading = false;
        state.done.notify_all();
      }
    } handover{*state_};
    CloudObjectReader loader(store_, path_, 0, std::nullopt, download_retry_count_);
    Result<Bytes> outcome = [&]() -> Result<Bytes> { return VIMRA_TRY(loader.get_all()); }();
    handover.armed = false;
    lock.lock();
    state_->finished = std::move(outcome);
    state_->loading = false;
    state_->done.notify_all();
  }
  if (*state_->finished) return **state_->finished;
  return std::unexpected(as_store_error(state_->finished->error()));
}

objstore::Result<Bytes> SmallReader::get_range(uint64_t start, uint64_t end) {
  auto bytes = wait();
  if (!bytes) return bytes;
  uint64_t len = bytes->size();
  if (start >= len || end > len) {
    return std::unexpected(objstore::Error::generic(
        "memory", fmt::format("Invalid range {}..{} for object of size {} bytes", start, end, len)));
  }
  if (end <= start) return Bytes();
  return bytes->slice(start, end);
}

objstore::Result<Bytes> SmallReader::get_all() { return wait(); }

}  // namespace vimra::io
