#pragma once
// Index kinds registered with a session instead of being built into the engine.

#include <memory>
#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-index/common/index_params.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra-io/reader.h"

namespace vimra {

class Dataset;
class VectorIndexExtension;

// An index kind registered with a session (`Session::index_extensions`, under
// `index_extension_key`) instead of being built into the engine.
class IndexExtension {
 public:
  virtual ~IndexExtension() = default;
  // Its vector form; null when it is none.
  virtual const VectorIndexExtension* as_vector() const = 0;
};

class VectorIndexExtension {
 public:
  virtual ~VectorIndexExtension() = default;
  // Writes the index of `column` into `_indices/<uuid>` of the dataset.
  virtual Status create_index(const Dataset& dataset, const std::string& column, const std::string& uuid,
                              const index::IndexParams& params) const = 0;
  // Opens the index of `column` in `_indices/<uuid>` whose version 0.2 `index.idx` names the
  // extension's type; `reader` reads that file. NotSupported unless the extension opens its
  // indices.
  virtual Result<index::VectorSearchIndexRef> load_index(const Dataset& dataset, const std::string& column,
                                                         const std::string& uuid, io::ReaderRef reader) const;
};

// "{type debug name}/{marker}", e.g. "Vector/my_ext"; the registry holds
// `std::shared_ptr<IndexExtension>` values.
std::string index_extension_key(index::IndexType type, std::string_view marker);

}  // namespace vimra
