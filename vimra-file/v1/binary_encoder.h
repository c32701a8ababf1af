#pragma once
// The binary page of version-1 files: the value bytes of every row back to back, then
// one absolute file position per row boundary (rows + 1 signed 64-bit values), so row k's
// bytes lie between positions k and k + 1. No validity: a null row holds the bytes its
// offsets give, normally none.

#include <cstdint>
#include <span>

#include "platform/arrow/array.h"
#include "vimra-core/error.h"
#include "vimra-io/object_writer.h"

namespace vimra::datafile::v1 {

class V1BinaryEncoder {
 public:
  explicit V1BinaryEncoder(io::Writer& writer) : writer_(writer) {}

  // Writes the arrays (Binary, LargeBinary, Utf8 or LargeUtf8, all of the first one's
  // type) as one page and returns where its positions begin. IO "Binary encoder does not
  // support {type}" for another first type, before anything is written.
  Result<uint64_t> encode(std::span<const arrow::ArrayRef> arrays);

 private:
  io::Writer& writer_;
};

class V1DictionaryEncoder {
 public:
  V1DictionaryEncoder(io::Writer& writer, const arrow::DataType& key_type) : writer_(writer), key_type_(key_type) {}

  // Writes the keys of the dictionary arrays as one plain page of the key type and returns
  // its position; the values are written once per file, not here. `Schema`
  // "DictionaryEncoder: unsupported key type: {type}" for a key type that is not an
  // integer, before anything is written.
  Result<uint64_t> encode(std::span<const arrow::ArrayRef> arrays);

 private:
  io::Writer& writer_;
  const arrow::DataType& key_type_;
};

}  // namespace vimra::datafile::v1
