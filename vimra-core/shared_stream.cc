/*
 * Renders a stream's capacity as text, showing the bound if set.
 */
#include "vimra-core/shared_stream.h"

#include <fmt/format.h>

namespace vimra {

std::string SharedStreamCapacity::to_string() const { return bound ? fmt::format("Bounded({})", *bound) : "Unbounded"; }

}  // namespace vimra
