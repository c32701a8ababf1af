#pragma once
// Reader: random access to one object. Three kinds: LocalObjectReader (positioned reads of
// a local file), CloudObjectReader (requests to a store client, with retries) and
// SmallReader (one whole-object load serving every later read).
//
// Calls block the calling thread; the I/O scheduler runs them on blocking threads. Every
// reader may be used from many threads at once. Errors are the object-store layer's;
// engine code converts them with VimraError::from_object_store_error.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objstore/block_pool.h"
#include "platform/objstore/object_store.h"
#include "vimra-core/error.h"

namespace vimra::io {

// The process's pool of read buffers (VIMRA_READ_BUFFER_POOL_BYTES bounds what it keeps
// free): range reads land in blocks that earlier reads have already faulted in. Its classes
// are 1 MiB apart, from 512 KiB up.
objstore::BlockPool& read_buffer_pool();
// The pool of the reads below those classes, from 64 KiB, in classes 64 KiB apart.
objstore::BlockPool& small_read_buffer_pool();
// A buffer for a read of `size` bytes from the pool whose classes hold that size; a plain
// one below them.
objstore::MutableBytes acquire_read_buffer(size_t size);

using objstore::Bytes;
using objstore::Path;
using ClientRef = std::shared_ptr<objstore::ObjectStore>;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::string debug_string() const = 0;
  // The memory this reader accounts for: its own record plus what it owns beyond it.
  virtual size_t deep_size_of() const = 0;
  virtual size_t deep_size_of_children() const { return 0; }
  virtual const Path& path() const = 0;
  virtual uint64_t block_size() const = 0;
  virtual uint64_t io_parallelism() const = 0;
  virtual objstore::Result<uint64_t> size() = 0;
  // Exactly the bytes [start, end).
  virtual objstore::Result<Bytes> get_range(uint64_t start, uint64_t end) = 0;
  // The bytes [start, end) into out[0, end - start): the pieces of one large range read
  // straight into that range's buffer. By default a get_range and a copy.
  virtual objstore::Result<void> read_into(uint64_t start, uint64_t end, uint8_t* out);
  // read_into, done only when the bytes are in memory already (true); false, with `out`
  // unspecified, when reading them would wait for a disk. By default a read_into: a reader
  // that cannot tell reads.
  virtual objstore::Result<bool> read_into_if_cached(uint64_t start, uint64_t end, uint8_t* out);
  virtual objstore::Result<Bytes> get_all() = 0;
};

using ReaderRef = std::shared_ptr<Reader>;

// A value computed once; concurrent first askers wait for the one computation. A failed
// computation leaves the cell empty, so the next asker tries again.
class SizeCell {
 public:
  explicit SizeCell(std::optional<uint64_t> known = std::nullopt) : value_(known) {}
  template <typename F>
  objstore::Result<uint64_t> get_or_init(F&& init) {
    std::lock_guard lock(mu_);
    if (value_) return *value_;
    auto r = init();
    if (r) value_ = *r;
    return r;
  }
  std::optional<uint64_t> peek() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> value_;
};

class LocalObjectReader final : public Reader {
 public:
  // Opens the file the path names ("/" + the path's decoded segments). A missing file is
  // NotFound with the path text; other failures are IO.
  static Result<ReaderRef> open(const Path& path, uint64_t block_size, std::optional<uint64_t> known_size = std::nullopt);
  ~LocalObjectReader() override;

  std::string debug_string() const override;
  size_t deep_size_of() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  uint64_t io_parallelism() const override { return 8; }
  objstore::Result<uint64_t> size() override;
  objstore::Result<Bytes> get_range(uint64_t start, uint64_t end) override;
  objstore::Result<void> read_into(uint64_t start, uint64_t end, uint8_t* out) override;
  objstore::Result<bool> read_into_if_cached(uint64_t start, uint64_t end, uint8_t* out) override;
  objstore::Result<Bytes> get_all() override;
  // Whether the file is still the one opened: still linked, with the size and the
  // modification and change times it had then. A kept-open reader is handed out again only
  // while this holds.
  bool is_current() const;

  // What identifies the opened file's state.
  struct Stamp {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  LocalObjectReader(int fd, Path path, uint64_t block_size, std::optional<uint64_t> size, Stamp stamp)
      : fd_(fd), path_(std::move(path)), size_(size), block_size_(block_size), stamp_(stamp) {}
  int fd_;
  Path path_;
  SizeCell size_;
  uint64_t block_size_;
  Stamp stamp_;
};

class CloudObjectReader final : public Reader {
 public:
  CloudObjectReader(ClientRef store, Path path, uint64_t block_size, std::optional<uint64_t> known_size,
                    uint64_t download_retry_count)
      : store_(std::move(store)), path_(std::move(path)), size_(known_size), block_size_(block_size),
        download_retry_count_(download_retry_count) {}

  std::string debug_string() const override;
  size_t deep_size_of() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  uint64_t io_parallelism() const override { return 64; }
  objstore::Result<uint64_t> size() override;
  objstore::Result<Bytes> get_range(uint64_t start, uint64_t end) override;
  objstore::Result<Bytes> get_all() override;

 private:
  // A request, retried at once up to 3 more times on any error; then a body read that,
  // when it fails, restarts the request up to download_retry_count times.
  objstore::Result<Bytes> get_with_body_retry(const objstore::GetOptions& opts);

  ClientRef store_;
  Path path_;
  SizeCell size_;
  uint64_t block_size_;
  uint64_t download_retry_count_;
};

class SmallReader final : public Reader {
 public:
  SmallReader(ClientRef store, Path path, uint64_t download_retry_count, uint64_t size);

  std::string debug_string() const override;
  size_t deep_size_of() const override { return sizeof(*this) + deep_size_of_children(); }
  size_t deep_size_of_children() const override;
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return 65536; }
  uint64_t io_parallelism() const override { return 1024; }
  objstore::Result<uint64_t> size() override { return size_; }
  objstore::Result<Bytes> get_range(uint64_t start, uint64_t end) override;
  objstore::Result<Bytes> get_all() override;

 private:
  // The loaded bytes, loading them on first use; the outcome is kept for good.
  objstore::Result<Bytes> wait();

  ClientRef store_;
  Path path_;
  uint64_t download_retry_count_;
  uint64_t size_;
  struct State {
    std::mutex mu;
    std::condition_variable done;
    bool loading = false;
    std::optional<Result<Bytes>> finished;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vimra::io
