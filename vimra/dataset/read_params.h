#pragma once
// The options of a dataset open that the layers above carry: cache sizes, session, store
// options, commit handler and file reader options. Apart from the open itself
// (dataset_builder.h), so that carrying them does not bring in the engine.

#include <cstdint>
#include <memory>
#include <optional>

#include "vimra-file/file_reader_options.h"
#include "vimra-io/object_store_params.h"

namespace vimra {

namespace table_format {
class CommitHandler;
}  // namespace table_format

struct Session;

inline constexpr uint64_t kDefaultIndexCacheBytes = 6ull << 30;
inline constexpr uint64_t kDefaultMetadataCacheBytes = 1ull << 30;

struct ReadParams {
  uint64_t index_cache_size_bytes = kDefaultIndexCacheBytes;
  uint64_t metadata_cache_size_bytes = kDefaultMetadataCacheBytes;
  std::shared_ptr<Session> session;
  std::optional<io::ObjectStoreParams> store_options;
  std::shared_ptr<const table_format::CommitHandler> commit_handler;  // a table_format::CommitHandlerRef
  std::optional<datafile::FileReaderOptions> file_reader_options;
};

}  // namespace vimra
