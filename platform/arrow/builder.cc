/*
 * Checks and appends fixed-width values, and freezes the collected bytes and validity into an
 * array, leaving the builder empty for reuse.
 */
#include "platform/arrow/builder.h"

#include <fmt/format.h>

namespace arrow {

Result<void> FixedSizeBinaryBuilder::append_value(std::string_view v) {
  // Checked before either buffer changes, so a refused value adds no row.
  if (static_cast<int64_t>(v.size()) != width_) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("Byte slice does not have the same length as FixedSizeBinaryBuilder value lengths: {} != {}",
                    v.size(), width_)));
  }
  bytes_.extend(v.data(), width_);
  nulls_.append_non_null();
  return {};
}

std::shared_ptr<const FixedSizeBinaryArray> FixedSizeBinaryBuilder::finish() {
  ArrayData d;
  d.type = fixed_size_binary(width_);
  // Read before nulls_.finish(), which resets the count.
  d.length = nulls_.len();
  d.nulls = nulls_.finish();
  d.buffers = {std::move(bytes_).finish()};
  bytes_ = MutableBuffer();
  return std::make_shared<const FixedSizeBinaryArray>(std::move(d));
}

}  // namespace arrow
