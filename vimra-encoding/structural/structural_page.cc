/*
 * Converts a page's stored layer numbers to meanings in their stored order, stopping at the first
 * invalid one, and adds up the lengths of row ranges.
 */
#include "vimra-encoding/structural/structural_page.h"

#include <fmt/format.h>

namespace vimra::encoding {

Result<DefMeaning> def_meaning_from_layers(const google::protobuf::RepeatedField<int>& layers, const FileOrigin& origin) {
  auto out = std::make_shared<std::vector<DefinitionInterpretation>>();
  out->reserve(layers.size());
  for (int layer : layers) {
    if (layer == 0) return std::unexpected(origin.corrupt("Unspecified repdef layer"));
    if (layer < 0 || layer > 6) return std::unexpected(origin.corrupt(fmt::format("repdef layer {} is not a valid layer", layer)));
    // The range check above makes the cast valid: 1 becomes AllValidItem and 6 becomes
    // NullableAndEmptyableList.
    out->push_back(static_cast<DefinitionInterpretation>(layer - 1));
  }
  return DefMeaning(std::move(out));
}

uint64_t total_rows(const std::vector<RowRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.len();
  return n;
}

}  // namespace vimra::encoding
