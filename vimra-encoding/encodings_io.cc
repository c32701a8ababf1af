/*
 * Serves byte-range reads from a file image in memory, through futures already complete on return.
 */
#include "vimra-encoding/encodings_io.h"

#include <fmt/format.h>

namespace vimra::encoding {

io::ReadFuture InMemoryEncodingsIo::submit_request(std::vector<ByteRange> ranges, uint64_t /*priority*/) {
  ReadBuffers out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    // One bad range fails the whole request; start == end == size passes as an empty read.
    if (r.start > r.end || r.end > data_.size())
      return io::ReadFuture::ready(std::unexpected(
          origin_.corrupt(fmt::format("read of bytes [{}, {}) outside a file of {} bytes", r.start, r.end, data_.size()))));
    out.push_back(data_.slice(r.start, r.end));
  }
  return io::ReadFuture::ready(std::move(out));
}

}  // namespace vimra::encoding
