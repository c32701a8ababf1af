// Repetition and definition levels of format 2.1. Struct, list and leaf encoders record one
// layer per nesting level of every array they hand down; a page's builders are serialized
// together into two streams of 16-bit levels plus the meaning of every layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/buffer.h"

namespace vimra::encoding {

// The meaning of one layer's definition levels; stored in page layouts as this value + 1.
enum class DefinitionInterpretation : uint8_t {
  AllValidItem = 0,
  AllValidList = 1,
  NullableItem = 2,
  NullableList = 3,
  EmptyableList = 4,
  NullableAndEmptyableList = 5,
};

std::string_view to_string(DefinitionInterpretation d);
// Level values the layer owns: 0, 1 or 2.
uint16_t num_def_levels(DefinitionInterpretation d);
bool is_list_layer(DefinitionInterpretation d);
// Layers that never rebuild a validity bitmap (all-valid items, all-valid or only-empty lists).
bool is_all_valid(DefinitionInterpretation d);

// A list layer: relative 64-bit offsets starting at 0, null lists given empty windows.
struct OffsetDesc {
  std::shared_ptr<const std::vector<int64_t>> offsets;
  std::optional<arrow::NullBuffer> validity;
  bool has_empty_lists = false;
  uint64_t num_values = 0;    // lists
  uint64_t num_specials = 0;  // null lists plus valid empty lists
};

// A struct or leaf layer.
struct ValidityDesc {
  std::optional<arrow::NullBuffer> validity;
  uint64_t num_values = 0;
};

using RawRepDef = std::variant<OffsetDesc, ValidityDesc>;

struct SerializedRepDefs {
  // Absent (null) when the page has no list layer / no layer owning levels.
  std::shared_ptr<const std::vector<uint16_t>> repetition_levels;
  std::shared_ptr<const std::vector<uint16_t>> definition_levels;
  // Innermost layer first.
  std::vector<DefinitionInterpretation> def_meaning;
  // Definition levels above it are null or empty lists without a value slot; absent
  // without list layers.
  std::optional<uint16_t> max_visible_level;

  uint16_t max_rep() const;
  // Number of entries of the level streams (0 when neither is present).
  std::size_t num_levels() const;
};

// Layers recorded for one array, outermost first. Copies share offsets and bitmaps.
struct RepDefBuilder {
  std::vector<RawRepDef> repdefs;
  std::optional<uint64_t> len;

  void add_validity_bitmap(arrow::NullBuffer validity);
  void add_no_null(uint64_t count);
  // Records a list layer; true when some null list covers values (which the list encoder
  // must then drop before handing the values down).
  bool add_offsets(std::span<const int32_t> offsets, const std::optional<arrow::NullBuffer>& validity);
  bool add_offsets(std::span<const int64_t> offsets, const std::optional<arrow::NullBuffer>& validity);

  bool is_empty() const { return repdefs.empty(); }
  // Exactly one layer and that a validity layer: a flat column.
  bool is_simple_validity() const;

  // The levels of one page. Every builder must have the same layer structure.
  static SerializedRepDefs serialize(const std::vector<RepDefBuilder>& builders);
};

}  // namespace vimra::encoding
