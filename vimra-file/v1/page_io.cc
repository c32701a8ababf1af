/*
 * Reads a page's byte range only after comparing it with the object's size, then compares the
 * returned count too; empty ranges and spans reach neither the store nor the writer.
 */
#include "vimra-file/v1/page_io.h"

#include <fmt/format.h>

#include "vimra-core/objstore_error.h"

namespace vimra::datafile::v1 {

Result<objstore::Bytes> read_page_range(io::Reader& reader, uint64_t start, uint64_t end) {
  // A reversed range counts as empty, and neither is held against the object's size: 9..9 passes
  // even in an object of 5 bytes.
  if (end <= start) return objstore::Bytes();
  const uint64_t size = VIMRA_TRY(reader.size());
  if (end > size) {
    return std::unexpected(VimraError::corrupt_file(
        std::string(reader.path().as_str()),
        fmt::format("a page at bytes {}..{} runs past the end of the file ({} bytes)", start, end, size)));
  }
  objstore::Bytes bytes = VIMRA_TRY(reader.get_range(start, end));
  if (bytes.size() != end - start) {
    return std::unexpected(VimraError::corrupt_file(
        std::string(reader.path().as_str()),
        fmt::format("a read of bytes {}..{} returned {} bytes", start, end, bytes.size())));
  }
  return bytes;
}

Status write_page_bytes(io::Writer& writer, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  VIMRA_TRY(writer.write_all(bytes));
  return {};
}

}  // namespace vimra::datafile::v1
