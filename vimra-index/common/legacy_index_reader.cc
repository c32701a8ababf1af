#include "vimra-index/common/legacy_index_reader.h"

#include <fmt/format.h>

namespace vimra::index {

Result<std::shared_ptr<IndexReader>> open_legacy_index_file(const io::ObjectStoreRef&, const objstore::Path& path,
                                                            const VimraCache&) {
  return std::unexpected(VimraError::not_supported(
      fmt::format("Index file {} is a version-1 data file, which this build cannot read", path.as_str())));
}

}  // namespace vimra::index
