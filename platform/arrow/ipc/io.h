#pragma once
// Byte sinks and sources for the IPC writers and readers: in memory or a file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/buffer.h"
#include "platform/arrow/error.h"

namespace arrow::ipc {

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual Result<void> write(const void* data, int64_t len) = 0;
  virtual Result<void> flush() { return {}; }
  // Bytes written so far.
  virtual int64_t position() const = 0;
};

class BufferOutputStream final : public OutputStream {
 public:
  Result<void> write(const void* data, int64_t len) override;
  int64_t position() const override { return static_cast<int64_t>(bytes_.size()); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Hands the bytes over as a buffer; the stream is empty afterwards.
  Buffer finish();

 private:
  std::vector<uint8_t> bytes_;
};

// Writes to a file descriptor it owns; the file is created or truncated.
class FileOutputStream final : public OutputStream {
 public:
  static Result<std::unique_ptr<FileOutputStream>> create(const std::string& path);
  ~FileOutputStream() override;
  Result<void> write(const void* data, int64_t len) override;
  Result<void> flush() override;
  int64_t position() const override { return pos_; }
  Result<void> close();

 private:
  FileOutputStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t pos_ = 0;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to len bytes; fewer only at the end of the data.
  virtual Result<int64_t> read(void* out, int64_t len) = 0;
  // Bytes left when the source knows it, so lengths read from the data can be checked
  // before anything is allocated for them.
  virtual std::optional<int64_t> remaining() const = 0;
};

class BufferInputStream final : public InputStream {
 public:
  explicit BufferInputStream(Buffer data) : data_(std::move(data)) {}
  Result<int64_t> read(void* out, int64_t len) override;
  std::optional<int64_t> remaining() const override { return data_.size() - pos_; }

 private:
  Buffer data_;
  int64_t pos_ = 0;
};

class FileInputStream final : public InputStream {
 public:
  static Result<std::unique_ptr<FileInputStream>> open(const std::string& path);
  ~FileInputStream() override;
  Result<int64_t> read(void* out, int64_t len) override;
  std::optional<int64_t> remaining() const override { return size_ - pos_; }

 private:
  FileInputStream(int fd, int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  int64_t size_;
  int64_t pos_ = 0;
};

}  // namespace arrow::ipc
