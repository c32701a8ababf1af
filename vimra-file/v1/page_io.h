#pragma once
// Byte reads and writes of version-1 pages. Every position and length of a version-1 page
// comes from the file, so a read is checked against the object's size before anything is
// asked for or allocated, and a store that answers with fewer bytes than asked is a
// damaged file, never zero bytes standing in for data.

#include <cstdint>
#include <span>

#include "platform/objstore/bytes.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/error.h"
#include "vimra-io/object_writer.h"
#include "vimra-io/reader.h"

namespace vimra::datafile::v1 {

// The reads one task of a row-list read takes on at least: a small read costs a few
// microseconds, a task's hand-off tens of them.
inline constexpr size_t kReadsPerTask = 4;

// Bytes [start, end) of the object. CorruptFile (naming the object) when the range runs
// past the object's end or the store returns fewer bytes; the store's own errors as IO.
Result<objstore::Bytes> read_page_range(io::Reader& reader, uint64_t start, uint64_t end);

// All of `bytes`; a failed write or one that accepts nothing is IO.
Status write_page_bytes(io::Writer& writer, std::span<const uint8_t> bytes);

using rt::checked_add;
using rt::checked_mul;

}  // namespace vimra::datafile::v1
