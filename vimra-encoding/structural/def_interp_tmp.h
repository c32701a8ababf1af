// TEMPORARY until the levels land: replaced by the writer's header.
#pragma once
#include <cstdint>
namespace vimra::encoding {
// Says whether one item or list layer can hold nulls, empty lists, both or neither; the helpers
// below derive the rest from it.
enum class DefinitionInterpretation : uint8_t {
  AllValidItem = 0,
  AllValidList = 1,
  NullableItem = 2,
  NullableList = 3,
  EmptyableList = 4,
  NullableAndEmptyableList = 5,
};
}  // namespace vimra::encoding
namespace vimra::encoding {
// One level for each special state: nulls and empties together take two, a layer with neither
// takes none.
inline uint16_t num_def_levels(DefinitionInterpretation d) {
  return d == DefinitionInterpretation::AllValidItem || d == DefinitionInterpretation::AllValidList ? 0
         : d == DefinitionInterpretation::NullableAndEmptyableList                                    ? 2
                                                                                                      : 1;
}
inline bool is_list_layer(DefinitionInterpretation d) {
  return d == DefinitionInterpretation::AllValidList || d == DefinitionInterpretation::NullableList ||
         d == DefinitionInterpretation::EmptyableList || d == DefinitionInterpretation::NullableAndEmptyableList;
}
// EmptyableList is all valid yet still has one definition level, so true here does not mean
// num_def_levels is 0.
inline bool is_all_valid(DefinitionInterpretation d) {
  return d == DefinitionInterpretation::AllValidItem || d == DefinitionInterpretation::AllValidList ||
         d == DefinitionInterpretation::EmptyableList;
}
}  // namespace vimra::encoding
