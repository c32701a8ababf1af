#pragma once
// Reading a file descriptor at an offset, for every layer that holds one: the system may
// return fewer bytes than asked or be interrupted, and each caller would otherwise loop.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace rt {

// Reads `n` bytes at `offset` into `out`, retrying short reads and EINTR. The count read is
// below `n` only when the file ends first; the error is the errno of a failed read.
std::expected<size_t, int> read_at(int fd, uint8_t* out, size_t n, uint64_t offset);

// read_at, taking only bytes the system holds in memory already (its page cache), never
// waiting for the disk: nothing when some of the bytes are not there, or when the file's
// system cannot read without waiting (what was copied into `out` is then unspecified).
std::expected<std::optional<size_t>, int> read_cached_at(int fd, uint8_t* out, size_t n, uint64_t offset);

}  // namespace rt
