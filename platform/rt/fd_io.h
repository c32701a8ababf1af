#pragma once
// Reading a file descriptor at an offset, for every layer that holds one: the system may
// return fewer bytes than asked or be interrupted, and each caller would otherwise loop.

#include <cstddef>
#include <cstdint>
#include <expected>

namespace rt {

// Reads `n` bytes at `offset` into `out`, retrying short reads and EINTR. The count read is
// below `n` only when the file ends first; the error is the errno of a failed read.
std::expected<size_t, int> read_at(int fd, uint8_t* out, size_t n, uint64_t offset);

}  // namespace rt
