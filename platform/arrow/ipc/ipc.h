#pragma once
// The Arrow IPC stream and file formats (metadata version V5).
//
// Stream: an encapsulated schema message, dictionary and record-batch messages, then the
// end-of-stream marker. File: "ARROW1", padding, the same messages, a footer listing the
// dictionary and record-batch blocks, the footer's length and "ARROW1" again.
//
// The readers take untrusted bytes: every length, offset and count is checked before it
// is used, and a damaged file gives an error.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/ipc/codec.h"
#include "platform/arrow/ipc/io.h"
#include "platform/arrow/record_batch.h"

namespace arrow::ipc {

struct WriteOptions {
  // Metadata and every body buffer are padded to this many bytes (8, 16, 32 or 64).
  int64_t alignment = 64;
  // Body compression, per buffer.
  std::optional<Codec> compression;
};

struct ReadOptions {
  // The largest buffer a compressed body may expand to.
  int64_t max_decompressed_buffer = int64_t{1} << 31;
};

class StreamWriter {
 public:
  static Result<std::unique_ptr<StreamWriter>> open(OutputStream* out, SchemaRef schema, WriteOptions options = {});
  ~StreamWriter();
  // Dictionaries are sent before the first batch that uses them, and again whenever a
  // later batch carries a different dictionary.
  Result<void> write(const RecordBatch& batch);
  // Writes the end-of-stream marker.
  Result<void> finish();

 private:
  struct Impl;
  explicit StreamWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class FileWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> open(OutputStream* out, SchemaRef schema, WriteOptions options = {});
  ~FileWriter();
  // A dictionary may not change between batches of a file.
  Result<void> write(const RecordBatch& batch);
  // Writes the end-of-stream marker, footer and trailing magic.
  Result<void> finish();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The batches of a stream, one per pull; a damaged message ends it with its error (the
// reader does not read on past it).
class StreamReader final : public BatchStream<Error> {
 public:
  static Result<std::unique_ptr<StreamReader>> open(std::unique_ptr<InputStream> in, ReadOptions options = {});
  ~StreamReader() override;
  SchemaRef schema() const override;

 private:
  Result<std::optional<RecordBatch>> pull() override;

  struct Impl;
  explicit StreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class FileReader {
 public:
  static Result<std::unique_ptr<FileReader>> open(Buffer file, ReadOptions options = {});
  ~FileReader();
  const SchemaRef& schema() const;
  int64_t num_record_batches() const;
  Result<RecordBatch> read(int64_t i);
  const Metadata& custom_metadata() const;

 private:
  struct Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whole-buffer helpers.
Result<Buffer> write_stream(const SchemaRef& schema, const std::vector<RecordBatch>& batches, WriteOptions options = {});
Result<Buffer> write_file(const SchemaRef& schema, const std::vector<RecordBatch>& batches, WriteOptions options = {});
Result<std::vector<RecordBatch>> read_stream(Buffer bytes, ReadOptions options = {});
Result<std::vector<RecordBatch>> read_file(Buffer bytes, ReadOptions options = {});

}  // namespace arrow::ipc
