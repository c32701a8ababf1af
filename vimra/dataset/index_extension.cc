/*
 * Supplies the fallback for extensions that cannot open their indices, and the registry key text.
 */
#include "vimra/dataset/index_extension.h"

#include <fmt/format.h>

namespace vimra {

using index::IndexType;

// Create-only extensions inherit this; the reader is never touched.
Result<index::VectorSearchIndexRef> VectorIndexExtension::load_index(const Dataset&, const std::string&,
                                                                    const std::string&, io::ReaderRef) const {
  return std::unexpected(VimraError::not_supported("this index extension does not open its indices"));
}

std::string index_extension_key(IndexType type, std::string_view marker) {
  // The marker is copied unchanged, so lookups must match its case exactly.
  return fmt::format("{}/{}", index::debug_name(type), marker);
}

}  // namespace vimra
