#pragma once
// Whether an engine error says that the object it read or opened is not there: the store's
// or the file system's not-found under an IO error, or NotFound itself. Callers that may
// meet an object another process removed a moment ago tell that case from a failing read.

#include "vimra-core/error.h"

namespace vimra {

bool is_missing_object(const VimraError& e);

}  // namespace vimra
