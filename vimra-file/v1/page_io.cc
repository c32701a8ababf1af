#include "vimra-file/v1/page_io.h"

#include <fmt/format.h>

namespace vimra::datafile::v1 {

Result<objstore::Bytes> read_page_range(io::Reader& reader, uint64_t start, uint64_t end) {
  if (end <= start) return objstore::Bytes();
  auto size = reader.size();
  if (!size) return std::unexpected(VimraError::io(box_error(std::move(size).error())));
  if (end > *size) {
    return std::unexpected(VimraError::corrupt_file(
        std::string(reader.path().as_str()),
        fmt::format("a page at bytes {}..{} runs past the end of the file ({} bytes)", start, end, *size)));
  }
  auto bytes = reader.get_range(start, end);
  if (!bytes) return std::unexpected(VimraError::io(box_error(std::move(bytes).error())));
  if (bytes->size() != end - start) {
    return std::unexpected(VimraError::corrupt_file(
        std::string(reader.path().as_str()),
        fmt::format("a read of bytes {}..{} returned {} bytes", start, end, bytes->size())));
  }
  return std::move(*bytes);
}

Status write_page_bytes(io::Writer& writer, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (auto r = writer.write_all(bytes); !r) return std::unexpected(VimraError::io(box_error(r.error())));
  return {};
}

}  // namespace vimra::datafile::v1
