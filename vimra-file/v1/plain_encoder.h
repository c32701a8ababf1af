#pragma once
// The plain page of version-1 files: the values of one column for a run of rows, back to
// back, with no header, padding or validity. Booleans are one bit per row (a null row is
// 0); every other fixed-width type stores the bytes its Arrow value buffer holds, null rows
// included; a fixed-size list stores its item values as a page of the item type.

#include <cstdint>
#include <span>

#include "platform/arrow/array.h"
#include "vimra-core/error.h"
#include "vimra-io/object_writer.h"

namespace vimra::datafile::v1 {

class PlainEncoder {
 public:
  PlainEncoder(io::Writer& writer, const arrow::DataType& data_type) : writer_(writer), data_type_(data_type) {}

  // Writes the arrays (the pieces of one column) as one page at the writer's position and
  // returns that position. `Schema` "Needed a FixedSizeListArray but got {type}" when the
  // declared type is a fixed-size list and an array is not, before anything is written.
  Result<uint64_t> encode(std::span<const arrow::ArrayRef> arrays);

  // The writer's position; when there are arrays, they are written under the first one's
  // type from there.
  static Result<uint64_t> write(io::Writer& writer, std::span<const arrow::ArrayRef> arrays);

 private:
  io::Writer& writer_;
  const arrow::DataType& data_type_;
};

}  // namespace vimra::datafile::v1
