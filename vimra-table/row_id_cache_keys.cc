/*
 * Derives a sequence's cache key from its stored form alone: a hash of the inline bytes, or the
 * file slice that holds them.
 */
#include "vimra-table/row_id_cache_keys.h"

#include <xxhash.h>

#include <fmt/format.h>

namespace vimra::table_format {

RowIdSequenceCacheKey::RowIdSequenceCacheKey(uint64_t fragment_id, const RowIdMeta& meta) {
  if (const auto* bytes = std::get_if<std::string>(&meta.value)) {
    XXH128_hash_t h = XXH3_128bits(bytes->data(), bytes->size());
    text = fmt::format("row_id_sequence/{}/inline/{}/{:016x}{:016x}", fragment_id, bytes->size(), h.high64, h.low64);
  } else {
    const auto& file = std::get<ExternalFile>(meta.value);
    // The path goes last, as it may itself contain slashes.
    text = fmt::format("row_id_sequence/{}/file/{}/{}/{}", fragment_id, file.offset, file.size, file.path);
  }
}

}  // namespace vimra::table_format
