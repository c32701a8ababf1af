/*
 * Builds the errors for bad data, adding the column only when one is known.
 */
#include "vimra-core/file_origin.h"

#include <fmt/format.h>

namespace vimra {

VimraError FileOrigin::corrupt(std::string_view message, Loc loc) const {
  if (!column_) return VimraError::corrupt_file(*path_, message, loc);
  return VimraError::corrupt_file(*path_, fmt::format("column {}: {}", *column_, message), loc);
}

VimraError FileOrigin::corrupt(ErrorPtr source, Loc loc) const {
  VimraError e = VimraError::corrupt_file(*path_, std::move(source), loc);
  if (!column_) return e;
  // The source is already wrapped whole, so the column is added as context around it instead of
  // being formatted into a message.
  return std::move(e).with_context(fmt::format("column {}", *column_));
}

VimraError corrupt_or_internal(const std::optional<FileOrigin>& origin, std::string_view message,
                               std::source_location loc) {
  if (origin) return origin->corrupt(message, loc);
  return VimraError::internal(std::string(message), loc);
}

}  // namespace vimra
