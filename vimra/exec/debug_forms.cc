/*
 * Builds debug text from the argument alone, with no state kept between calls.
 */
#include "vimra/exec/debug_forms.h"

#include <fmt/format.h>

namespace vimra {

std::string dataset_debug(const Dataset& dataset) {
  return fmt::format("Dataset {{ uri: \"{}\", version: {} }}", dataset.uri, dataset.version());
}

std::string fragments_debug(const table_format::FragmentSeq& fragments) {
  std::string out = "[";
  for (const auto& f : fragments) {
    // The opening bracket alone has size 1, so no separator precedes the first fragment; no
    // fragments give "[]".
    if (out.size() > 1) out += ", ";
    out += f.debug_string();
  }
  return out + "]";
}

std::string metrics_debug(const sql::ExecutionPlanMetricsSet& metrics) {
  return "[" + metrics.clone_inner().to_string() + "]";
}

}  // namespace vimra
