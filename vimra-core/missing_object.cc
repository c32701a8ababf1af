/*
 * Looks through an IO error to the concrete store or file error it wraps; an IO error without a
 * source, or with another type, gives false.
 */
#include "vimra-core/missing_object.h"

#include "platform/objstore/error.h"
#include "vimra-core/io_error.h"

namespace vimra {

bool is_missing_object(const VimraError& e) {
  if (e.kind() == VimraError::Kind::NotFound) return true;
  if (e.kind() != VimraError::Kind::IO || e.source() == nullptr) return false;
  if (const auto* os = e.source()->as<objstore::Error>()) return os->kind() == objstore::ErrorKind::NotFound;
  if (const auto* io = e.source()->as<IoError>()) return io->kind() == IoErrorKind::NotFound;
  return false;
}

}  // namespace vimra
