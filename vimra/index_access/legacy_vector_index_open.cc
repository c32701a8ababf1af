/*
 * Opens vector indices of file versions 0.0 to 0.2, choosing the path by the request's version
 * numbers. The two oldest versions go through a record located from the file's tail, while 0.2
 * goes through the directory of the index, with a callback for types the built-in opener hands
 * back. Any other version is refused with an error.
 */
#include "vimra/index_access/legacy_vector_index_open.h"

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-index/vector/v1/legacy_records.h"
#include "vimra-io/frames.h"
#include "vimra/dataset/index_extension.h"

namespace vimra {

Result<index::VectorSearchIndexRef> open_legacy_vector_index_roads(const LegacyVectorIndexRequest& request) {
  if (request.major == 0 && request.minor <= 1) {
    // The tail holds the position of the record, so it must be decoded before the record itself
    // can be read.
    VIMRA_ASSIGN_OR_RETURN(const uint64_t position, io::read_metadata_offset(request.tail));
    VIMRA_ASSIGN_OR_RETURN(index::IndexProto record, index::read_legacy_index_proto_at(*request.reader, position));
    return index::open_legacy_vector_index(record.vector_index(), request.uuid, request.reader, request.index_cache,
                                           request.frag_reuse_index);
  }
  if (request.major == 0 && request.minor == 2) {
    const objstore::Path dir = request.dataset->base.child("_indices").child(request.uuid);
    // Types of their own are opened by the extension the session registered under them.
    auto other_type = [&request](const std::string& type) -> Result<index::VectorSearchIndexRef> {
      // The request is captured by reference, so this callback must not outlive the call. A
      // dataset may have no session; the placeholder iterator is then never compared, because the
      // null test comes first.
      const auto& session = request.dataset->session;
      auto it = session ? session->index_extensions.find(index_extension_key(index::IndexType::Vector, type))
                        : decltype(session->index_extensions.end()){};
      if (!session || it == session->index_extensions.end()) {
        return std::unexpected(VimraError::index(fmt::format("Unsupported index type: {}", type)));
      }
      // The static cast checks nothing at run time: it relies on what is registered under this key
      // being an IndexExtension. Whether it handles vectors is tested next.
      const auto extension = std::static_pointer_cast<const IndexExtension>(it->second);
      const VectorIndexExtension* vector = extension ? extension->as_vector() : nullptr;
      if (vector == nullptr) return std::unexpected(VimraError::internal("unable to cast index extension to vector"));
      return vector->load_index(*request.dataset, request.column, request.uuid, request.reader);
    };
    return index::open_ivf_hnsw_index(*request.dataset->object_store, dir, request.uuid, request.reader,
                                      request.index_cache, request.frag_reuse_index, other_type);
  }
  return std::unexpected(VimraError::index(
      fmt::format("index file version {}.{} is not a version-1 layout", request.major, request.minor)));
}

}  // namespace vimra
