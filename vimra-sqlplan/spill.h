#pragma once
// Spilling a record-batch stream so that any number of readers can read it, while it is
// still being produced and again afterwards.
//
// The writer keeps batches in memory until the memory they take passes a limit; from then
// on every batch (first the ones already held) goes to one file in the Arrow IPC stream
// format, flushed after each batch. After every change the writer publishes a
// `SpillStatus` on a latest-value channel; each reader stream follows it, taking
// batches from the published list or from the file.
//
//   auto dir = VIMRA_TRY(TempDir::make("vimra-spill-"));
//   auto [writer, reader] = start_spill(spill_path(dir), schema, limit);
//   auto done = spill_stream(std::move(writer), std::move(input));
//   auto s1 = reader.read();  // reads from the start, as often as wanted
//
// The spill file is created exclusively (never over an existing file) and private to
// this user; the spill never removes it: the folder belongs to whoever opened the spill.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/rt/future.h"
#include "platform/rt/watch.h"
#include "platform/sql/error.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-core/temp_dir.h"

namespace vimra::sqlplan {

// The producer's failure as readers receive it: the first reader to meet it takes the
// error value itself; every later one gets an execution error with the same text.
class SpillErrorSlot {
 public:
  explicit SpillErrorSlot(sql::SqlError error) : content_(std::move(error)) {}
  sql::SqlError take();
  // The display text of the error, whoever holds it now.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::variant<sql::SqlError, std::string> content_;
};

using SpillBatchList = std::shared_ptr<const std::vector<arrow::RecordBatch>>;

// What readers see of the writer; always the latest value.
struct SpillStatus {
  std::shared_ptr<SpillErrorSlot> error;
  // The batches held in memory, in write order; absent once they are in the file.
  SpillBatchList buffered;
  // Batches a reader can take now: the list's length, or the batches in the file.
  uint64_t available = 0;
  bool finished = false;
};

// Bytes of distinct buffer allocations: a buffer shared by several batches counts once.
class DistinctBufferTally {
 public:
  void add(const arrow::RecordBatch& batch);
  uint64_t total() const { return total_; }

 private:
  void add_data(const arrow::ArrayData& data);
  void add_buffer(const arrow::Buffer& buffer);
  std::unordered_set<const uint8_t*> seen_;
  uint64_t total_ = 0;
};

class SpillFileWriter;
class SpillReplay;

class SpillWriter {
 public:
  SpillWriter(SpillWriter&&) noexcept = default;
  SpillWriter& operator=(SpillWriter&&) noexcept = default;
  // Dropping the writer before finish() or fail() closes the progress channel: readers
  // deliver what is available and then fail.
  ~SpillWriter() = default;

  // Adds one batch. A file error gives the Arrow error; writing to a finished or failed
  // spill is refused. File work runs on the blocking pool; this call waits for it.
  sql::Result<void> write(arrow::RecordBatch batch);
  // Ends the spill; with the data on disk the end-of-stream marker is written first.
  sql::Result<void> finish();
  // Records a producer failure; readers stop with it.
  void fail(sql::SqlError error);

  const std::string& path() const { return path_; }
  const arrow::SchemaRef& schema() const { return schema_; }
  uint64_t memory_limit() const { return memory_limit_; }

 private:
  struct InMemory {
    std::vector<arrow::RecordBatch> batches;
    DistinctBufferTally tally;
  };
  struct OnDisk {
    std::shared_ptr<SpillFileWriter> file;
    uint64_t batches_written = 0;
  };
  struct Done {
    SpillBatchList batches;  // null when the data went to the file
    uint64_t batches_written = 0;
  };
  struct Failed {
    std::shared_ptr<SpillErrorSlot> error;
  };
  using Phase = std::variant<InMemory, OnDisk, Done, Failed>;

  friend std::pair<SpillWriter, SpillReplay> start_spill(std::string path, arrow::SchemaRef schema,
                                                        uint64_t memory_limit);
  SpillWriter(std::string path, arrow::SchemaRef schema, uint64_t memory_limit, rt::WatchSender<SpillStatus> tx)
      : path_(std::move(path)), schema_(std::move(schema)), memory_limit_(memory_limit), progress_(std::move(tx)) {}

  sql::Result<void> move_to_disk(InMemory& held);
  sql::Result<void> write_to_disk(OnDisk& disk, const arrow::RecordBatch& batch);
  void publish();

  std::string path_;
  arrow::SchemaRef schema_;
  uint64_t memory_limit_;
  Phase phase_ = InMemory{};
  rt::WatchSender<SpillStatus> progress_;
};

// The readers' handle; copies are cheap and independent.
class SpillReplay {
 public:
  // A new stream over the spill from its first batch. Streams may be made before,
  // during or after production; each opens the file on its own when it needs it.
  sql::SendableRecordBatchStream read() const;

  const std::string& path() const { return path_; }
  const arrow::SchemaRef& schema() const { return schema_; }
  // The latest published status.
  SpillStatus status() const { return progress_.borrow(); }

 private:
  friend std::pair<SpillWriter, SpillReplay> start_spill(std::string path, arrow::SchemaRef schema,
                                                        uint64_t memory_limit);
  SpillReplay(std::string path, arrow::SchemaRef schema, rt::WatchReceiver<SpillStatus> rx)
      : path_(std::move(path)), schema_(std::move(schema)), progress_(std::move(rx)) {}

  std::string path_;
  arrow::SchemaRef schema_;
  rt::WatchReceiver<SpillStatus> progress_;
};

// A writer in memory and its reader over a new progress channel. Creates no file (the
// file appears at `path` when the memory first passes `memory_limit`) and cannot fail.
std::pair<SpillWriter, SpillReplay> start_spill(std::string path, arrow::SchemaRef schema, uint64_t memory_limit);

// Copies `input` into the spill on the task pool and hands the writer back, finishing the
// spill at the end. An input error or a failed write fails the spill; the finish then
// refused fails it again, so readers see "Spill has sent an error".
rt::Future<SpillWriter> spill_stream(SpillWriter writer, sql::SendableRecordBatchStream input);

// "spill.arrows" inside the folder.
std::string spill_path(const TempDir& dir);

}  // namespace vimra::sqlplan
