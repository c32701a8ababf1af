#include "vimra-sqlplan/spill.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/arrow/ipc/io.h"
#include "platform/arrow/ipc/ipc.h"
#include "platform/rt/os_error.h"
#include "platform/rt/pool.h"

namespace vimra::sqlplan {
namespace {

constexpr int64_t kFileBufferSize = 8192;
constexpr const char* kDropped = "Spill has been dropped before reader has finish.";
constexpr const char* kAlreadyFinished = "Spill has already been finished";
constexpr const char* kSentError = "Spill has sent an error";

arrow::Error os_error(const char* what, const std::string& path) {
  int e = errno;
  return arrow::Error::io(std::string(what) + " " + path + ": " + rt::os_error_text(e));
}

// Runs file work on the blocking pool and waits for it. A task that dies or is dropped
// unrun means the runtime itself is broken; there is nothing sensible to hand back.
template <typename F>
auto run_blocking(F&& f) {
  auto joined = rt::spawn_blocking(std::forward<F>(f)).get();
  VIMRA_CHECK(joined.has_value(), "spill file task did not complete");
  return std::move(*joined);
}

// The spill file's sink: a fresh file (never an existing one, never through a link, only
// this user may read it) behind a write buffer. flush() hands the buffer to the kernel
// so readers see every complete batch; the file is not synced, it lives only as long as
// the spill.
class SpillFileOutput final : public arrow::ipc::OutputStream {
 public:
  static arrow::Result<std::unique_ptr<SpillFileOutput>> create(const std::string& path) {
    // Not create-or-truncate: an existing file at the path (or a link to another's file) is
    // never emptied.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error("cannot create spill file", path));
    return std::unique_ptr<SpillFileOutput>(new SpillFileOutput(fd, path));
  }
  ~SpillFileOutput() override {
    (void)flush();
    ::close(fd_);
  }

  arrow::Result<void> write(const void* data, int64_t len) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (static_cast<int64_t>(buf_.size()) + len > kFileBufferSize) {
      if (auto r = flush(); !r) return r;
    }
    if (len >= kFileBufferSize) {
      if (auto r = write_fd(p, len); !r) return r;
    } else {
      buf_.insert(buf_.end(), p, p + len);
    }
    pos_ += len;
    return {};
  }

  arrow::Result<void> flush() override {
    if (buf_.empty()) return {};
    auto r = write_fd(buf_.data(), static_cast<int64_t>(buf_.size()));
    buf_.clear();
    return r;
  }

  int64_t position() const override { return pos_; }

 private:
  SpillFileOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kFileBufferSize); }

  arrow::Result<void> write_fd(const uint8_t* p, int64_t len) {
    while (len > 0) {
      ssize_t n = ::write(fd_, p, static_cast<size_t>(len));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("cannot write spill file", path_));
      }
      p += n;
      len -= n;
    }
    return {};
  }

  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  int64_t pos_ = 0;
};

// The spill file's source behind a read buffer. The file may still be growing, so the
// bytes left are measured afresh each time the IPC reader asks (it uses them to refuse
// lengths that point past the end before allocating for them).
class SpillFileInput final : public arrow::ipc::InputStream {
 public:
  static arrow::Result<std::unique_ptr<SpillFileInput>> open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("cannot open spill file", path));
    return std::unique_ptr<SpillFileInput>(new SpillFileInput(fd, path));
  }
  ~SpillFileInput() override { ::close(fd_); }

  arrow::Result<int64_t> read(void* out, int64_t len) override {
    auto* p = static_cast<uint8_t*>(out);
    int64_t total = 0;
    while (total < len) {
      if (start_ == end_) {
        if (len - total >= kFileBufferSize) {
          auto n = read_fd(p + total, len - total);
          if (!n) return n;
          if (*n == 0) break;
          total += *n;
          continue;
        }
        auto n = read_fd(buf_, kFileBufferSize);
        if (!n) return n;
        if (*n == 0) break;
        start_ = 0;
        end_ = *n;
      }
      int64_t take = std::min(len - total, end_ - start_);
      std::memcpy(p + total, buf_ + start_, static_cast<size_t>(take));
      start_ += take;
      total += take;
    }
    consumed_ += total;
    return total;
  }

  std::optional<int64_t> remaining() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return std::max<int64_t>(0, st.st_size - consumed_);
  }

 private:
  SpillFileInput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  arrow::Result<int64_t> read_fd(uint8_t* p, int64_t len) {
    for (;;) {
      ssize_t n = ::read(fd_, p, static_cast<size_t>(len));
      if (n >= 0) return static_cast<int64_t>(n);
      if (errno != EINTR) return std::unexpected(os_error("cannot read spill file", path_));
    }
  }

  int fd_;
  std::string path_;
  uint8_t buf_[kFileBufferSize];
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t consumed_ = 0;
};

// One reader stream's open file; the lock is taken by the blocking task that uses it.
struct LockedSpillReplay {
  std::mutex mu;
  std::unique_ptr<arrow::ipc::StreamReader> reader;
};

class SpillReadStream final : public sql::RecordBatchStream {
 public:
  SpillReadStream(std::string path, arrow::SchemaRef schema, rt::WatchReceiver<SpillStatus> rx)
      : path_(std::move(path)), schema_(std::move(schema)), rx_(std::move(rx)) {}

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  void on_end() override { file_.reset(); }

  sql::BatchResult pull() override {
    SpillStatus p = rx_.borrow_and_update();
    while (!(p.error || p.finished || p.available > delivered_)) {
      // changed() is false only when the writer is gone and nothing newer than the
      // value just looked at was published: nothing more will come.
      if (!rx_.changed()) return std::unexpected(sql::SqlError::execution(kDropped));
      p = rx_.borrow_and_update();
    }
    if (p.error) return std::unexpected(p.error->take());
    if (p.buffered) {
      const auto& list = *p.buffered;
      if (delivered_ >= list.size()) return std::optional<arrow::RecordBatch>();
      return std::optional<arrow::RecordBatch>(list[delivered_++]);
    }
    if (file_ == nullptr) {
      VIMRA_TRY(open_file());
    }
    auto got = run_blocking([file = file_]() -> arrow::Result<std::optional<arrow::RecordBatch>> {
      std::lock_guard lock(file->mu);
      return file->reader->next();
    });
    auto batch = VIMRA_TRY(std::move(got));
    if (batch.has_value()) ++delivered_;
    return batch;
  }

  // Opens the file and skips what this stream already returned from memory, so the
  // next batch read is the one after them.
  sql::Result<void> open_file() {
    auto opened = run_blocking([path = path_]() -> arrow::Result<std::shared_ptr<LockedSpillReplay>> {
      auto in = VIMRA_TRY(SpillFileInput::open(path));
      auto reader = VIMRA_TRY(arrow::ipc::StreamReader::open(std::move(in)));
      auto locked = std::make_shared<LockedSpillReplay>();
      locked->reader = std::move(reader);
      return locked;
    });
    auto file = VIMRA_TRY(std::move(opened));
    for (uint64_t i = 0; i < delivered_; ++i) {
      auto skipped = run_blocking([file]() -> arrow::Result<bool> {
        std::lock_guard lock(file->mu);
        auto b = VIMRA_TRY(file->reader->next());
        return b.has_value();
      });
      if (!VIMRA_TRY(std::move(skipped))) break;
    }
    file_ = std::move(file);
    return {};
  }

  std::string path_;
  arrow::SchemaRef schema_;
  rt::WatchReceiver<SpillStatus> rx_;
  std::shared_ptr<LockedSpillReplay> file_;
  uint64_t delivered_ = 0;
};

}  // namespace

// The IPC stream writer over the spill file; the lock is held for one operation at a
// time, by the blocking task doing it.
class SpillFileWriter {
 public:
  static arrow::Result<std::shared_ptr<SpillFileWriter>> create(const std::string& path,
                                                                const arrow::SchemaRef& schema) {
    auto out = VIMRA_TRY(SpillFileOutput::create(path));
    auto w = std::make_shared<SpillFileWriter>();
    w->out_ = std::move(out);
    w->writer_ = VIMRA_TRY(arrow::ipc::StreamWriter::open(w->out_.get(), schema));
    return w;
  }

  arrow::Result<void> write(const arrow::RecordBatch& batch) {
    std::lock_guard lock(mu_);
    if (auto r = writer_->write(batch); !r) return r;
    return out_->flush();
  }

  arrow::Result<void> finish() {
    std::lock_guard lock(mu_);
    if (auto r = writer_->finish(); !r) return r;
    return out_->flush();
  }

 private:
  std::mutex mu_;
  // Declared before the writer, which points at it, so it goes last.
  std::unique_ptr<SpillFileOutput> out_;
  std::unique_ptr<arrow::ipc::StreamWriter> writer_;
};

sql::SqlError SpillErrorSlot::take() {
  std::lock_guard lock(mu_);
  if (auto* text = std::get_if<std::string>(&content_)) return sql::SqlError::execution(*text);
  auto error = std::move(std::get<sql::SqlError>(content_));
  content_ = error.to_string();
  return error;
}

std::string SpillErrorSlot::text() const {
  std::lock_guard lock(mu_);
  if (auto* text = std::get_if<std::string>(&content_)) return *text;
  return std::get<sql::SqlError>(content_).to_string();
}

void DistinctBufferTally::add(const arrow::RecordBatch& batch) {
  for (const auto& column : batch.columns()) add_data(column->data());
}

void DistinctBufferTally::add_data(const arrow::ArrayData& data) {
  for (const auto& b : data.buffers) add_buffer(b);
  if (data.nulls) add_buffer(data.nulls->buffer());
  for (const auto& child : data.children) add_data(child);
}

void DistinctBufferTally::add_buffer(const arrow::Buffer& buffer) {
  const uint8_t* start = buffer.allocation_ptr();
  if (start == nullptr) return;
  if (seen_.insert(start).second) total_ += static_cast<uint64_t>(buffer.capacity());
}

std::pair<SpillWriter, SpillReplay> start_spill(std::string path, arrow::SchemaRef schema, uint64_t memory_limit) {
  SpillStatus initial;
  initial.buffered = std::make_shared<const std::vector<arrow::RecordBatch>>();
  auto [tx, rx] = rt::watch(std::move(initial));
  SpillReplay reader(path, schema, std::move(rx));
  SpillWriter writer(std::move(path), std::move(schema), memory_limit, std::move(tx));
  return {std::move(writer), std::move(reader)};
}

sql::Result<void> SpillWriter::write(arrow::RecordBatch batch) {
  if (std::holds_alternative<Failed>(phase_)) return std::unexpected(sql::SqlError::execution(kSentError));
  if (std::holds_alternative<Done>(phase_)) return std::unexpected(sql::SqlError::execution(kAlreadyFinished));
  if (auto* held = std::get_if<InMemory>(&phase_)) {
    held->tally.add(batch);
    if (held->tally.total() <= memory_limit_) {
      held->batches.push_back(std::move(batch));
      publish();
      return {};
    }
    if (auto r = move_to_disk(*held); !r) return r;
  }
  auto& disk = std::get<OnDisk>(phase_);
  if (auto r = write_to_disk(disk, batch); !r) return r;
  publish();
  return {};
}

// Nothing is published here: readers keep taking the held batches from the last
// published list until the first batch after the switch is in the file too.
sql::Result<void> SpillWriter::move_to_disk(InMemory& held) {
  auto created = VIMRA_TRY(run_blocking([path = path_, schema = schema_] { return SpillFileWriter::create(path, schema); }));
  OnDisk disk{std::move(created), 0};
  for (const auto& b : held.batches) {
    if (auto r = write_to_disk(disk, b); !r) return r;
  }
  phase_ = std::move(disk);
  return {};
}

sql::Result<void> SpillWriter::write_to_disk(OnDisk& disk, const arrow::RecordBatch& batch) {
  VIMRA_TRY(run_blocking([file = disk.file, batch] { return file->write(batch); }));
  ++disk.batches_written;
  return {};
}

sql::Result<void> SpillWriter::finish() {
  if (std::holds_alternative<Failed>(phase_)) return std::unexpected(sql::SqlError::execution(kSentError));
  if (std::holds_alternative<Done>(phase_)) return std::unexpected(sql::SqlError::execution(kAlreadyFinished));
  if (auto* held = std::get_if<InMemory>(&phase_)) {
    auto list = std::make_shared<const std::vector<arrow::RecordBatch>>(std::move(held->batches));
    uint64_t n = list->size();
    phase_ = Done{std::move(list), n};
    publish();
    return {};
  }
  auto& disk = std::get<OnDisk>(phase_);
  auto r = run_blocking([file = disk.file] { return file->finish(); });
  // On failure the spill stays on disk, so the caller can still fail it.
  VIMRA_TRY(std::move(r));
  uint64_t written = disk.batches_written;
  phase_ = Done{nullptr, written};  // the last handle on the file writer closes the file
  publish();
  return {};
}

void SpillWriter::fail(sql::SqlError error) {
  phase_ = Failed{std::make_shared<SpillErrorSlot>(std::move(error))};
  publish();
}

void SpillWriter::publish() {
  SpillStatus p;
  if (auto* held = std::get_if<InMemory>(&phase_)) {
    p.buffered = std::make_shared<const std::vector<arrow::RecordBatch>>(held->batches);
    p.available = held->batches.size();
  } else if (auto* disk = std::get_if<OnDisk>(&phase_)) {
    p.available = disk->batches_written;
  } else if (auto* done = std::get_if<Done>(&phase_)) {
    p.buffered = done->batches;
    p.available = done->batches_written;
    p.finished = true;
  } else {
    p.error = std::get<Failed>(phase_).error;
    p.buffered = std::make_shared<const std::vector<arrow::RecordBatch>>();
    p.finished = true;
  }
  progress_.send(std::move(p));
}

sql::SendableRecordBatchStream SpillReplay::read() const {
  return std::make_unique<SpillReadStream>(path_, schema_, progress_);
}

rt::Future<SpillWriter> spill_stream(SpillWriter writer, sql::SendableRecordBatchStream input) {
  return rt::spawn([writer = std::move(writer), input = std::move(input)]() mutable -> SpillWriter {
    for (;;) {
      auto item = input->next();
      if (!item.has_value()) {
        writer.fail(std::move(item).error());
        break;
      }
      if (!item->has_value()) break;
      if (auto r = writer.write(std::move(**item)); !r) {
        writer.fail(std::move(r).error());
        break;
      }
    }
    // After a failure the finish is refused ("Spill has sent an error"), and that refusal is
    // what the spill then holds for its readers.
    if (auto r = writer.finish(); !r) writer.fail(std::move(r).error());
    input.reset();
    return std::move(writer);
  });
}

std::string spill_path(const TempDir& dir) { return (dir.path() / "spill.arrows").string(); }

}  // namespace vimra::sqlplan
