#pragma once
// How index searches open the scalar index they need: by the index's name, for a column.
// The dataset answers it, opening through its index cache.

#include <memory>
#include <string_view>

#include "vimra-core/error.h"

namespace vimra::index {

class ScalarIndex;
class MetricsCollector;

class ScalarIndexLoader {
 public:
  virtual ~ScalarIndexLoader() = default;
  // The index named `index_name` on `column`, its loading counted on `metrics`.
  virtual Result<std::shared_ptr<const ScalarIndex>> load_index(std::string_view column, std::string_view index_name,
                                                                MetricsCollector& metrics) const = 0;
};

}  // namespace vimra::index
