#pragma once
// The size bound shared by the record writers and the one record decoder.

#include <climits>
#include <cstddef>

namespace vimra::io {

// The largest record the decoder takes: libprotobuf parses at most INT_MAX bytes at once.
// Writers refuse anything larger, so that no file is committed that its own reader refuses.
inline constexpr size_t kMaxRecordBytes = static_cast<size_t>(INT_MAX);

}  // namespace vimra::io
