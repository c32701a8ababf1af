/*
 * Packs an item's repetition and definition levels into one small word and unpacks them again. The
 * iterator sizes each level by the largest value in its list and builds a parser from those widths
 * to learn the word size; a reader has to build its parser from the same widths. With both levels
 * present, repetition sits in the bits above definition. A list that is absent, empty or all zeros
 * takes 0 bits and is then treated as not there by both sides.
 */
#include "vimra-encoding/structural/control_word.h"

#include <algorithm>
#include <bit>
#include <fmt/format.h>

#include "platform/rt/byte_reader.h"

namespace vimra::encoding {

uint32_t level_bit_length(uint32_t v) { return static_cast<uint32_t>(std::bit_width(v)); }

namespace {

using Kind = ControlWordParser::Kind;

// Picks the smallest word that holds the bits: 3 + 5 bits fit one byte, 3 + 6 need two, 16 + 16
// need four. The order of the Kind values matters, as range comparisons such as `kind_ <=
// Kind::BOTH32` depend on it.
Kind kind_for(uint32_t bits_rep, uint32_t bits_def) {
  auto by_width = [](uint32_t bits, Kind k8, Kind k16, Kind k32) { return bits <= 8 ? k8 : bits <= 16 ? k16 : k32; };
  if (bits_rep > 0 && bits_def > 0) return by_width(bits_rep + bits_def, Kind::BOTH8, Kind::BOTH16, Kind::BOTH32);
  if (bits_rep > 0) return by_width(bits_rep, Kind::REP8, Kind::REP16, Kind::REP32);
  if (bits_def > 0) return by_width(bits_def, Kind::DEF8, Kind::DEF16, Kind::DEF32);
  return Kind::NIL;
}

const char* kind_name(Kind k) {
  // Indexed by the enum's value, so the names must stay in the order of Kind.
  static const char* names[] = {"BOTH8", "BOTH16", "BOTH32", "REP8", "REP16",
                                "REP32", "DEF8",   "DEF16",  "DEF32", "NIL"};
  return names[static_cast<int>(k)];
}

}  // namespace

ControlWordParser::ControlWordParser(uint32_t bits_rep, uint32_t bits_def) : kind_(kind_for(bits_rep, bits_def)) {
  VIMRA_CHECK(bits_rep <= 16 && bits_def <= 16, "levels are 16-bit");
  // Words with a single level need neither shift nor mask, because the whole word is the level.
  // With 3 definition bits the shift is 3 and the mask 7.
  if (kind_ <= Kind::BOTH32) {
    shift_ = static_cast<uint8_t>(bits_def);
    def_mask_ = (1u << bits_def) - 1;
  }
}

Result<ControlWordParser> ControlWordParser::create(uint32_t bits_rep, uint32_t bits_def) {
  if (bits_rep > 16 || bits_def > 16) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("control words of {} repetition and {} definition bits: levels are 16-bit", bits_rep, bits_def)));
  }
  return ControlWordParser(bits_rep, bits_def);
}

uint32_t ControlWordParser::bytes_per_word() const {
  switch (kind_) {
    case Kind::BOTH8: case Kind::REP8: case Kind::DEF8: return 1;
    case Kind::BOTH16: case Kind::REP16: case Kind::DEF16: return 2;
    case Kind::BOTH32: case Kind::REP32: case Kind::DEF32: return 4;
    case Kind::NIL: return 0;
  }
  return 0;
}

uint32_t ControlWordParser::read_word(const uint8_t* src) const {
  switch (bytes_per_word()) {
    case 1: return src[0];
    case 2: return rt::load_le<uint16_t>(src);
    case 4: return rt::load_le<uint32_t>(src);
    default: return 0;
  }
}

// With 3 definition bits the word 43 splits into repetition 5 and definition 3. A level the page
// lacks leaves its list untouched, so a list does not grow in step with the items unless its level
// is present.
void ControlWordParser::parse(const uint8_t* src, std::vector<uint16_t>& rep, std::vector<uint16_t>& def) const {
  if (kind_ == Kind::NIL) return;
  const uint32_t w = read_word(src);
  if (kind_ <= Kind::BOTH32) {
    rep.push_back(static_cast<uint16_t>(w >> shift_));
    def.push_back(static_cast<uint16_t>(w & def_mask_));
  } else if (kind_ <= Kind::REP32) {
    rep.push_back(static_cast<uint16_t>(w));
  } else {
    def.push_back(static_cast<uint16_t>(w));
  }
}

// Describes a word without storing its levels. An item is visible up to `max_visible_def` but
// valid at definition 0 alone, so a null item can be visible.
ControlWordDesc ControlWordParser::parse_desc(const uint8_t* src, uint16_t max_rep, uint16_t max_visible_def) const {
  if (kind_ == Kind::NIL) return {};
  const uint32_t w = read_word(src);
  if (kind_ <= Kind::BOTH32) {
    const uint32_t def = w & def_mask_;
    return {static_cast<uint16_t>(w >> shift_) == max_rep, static_cast<uint16_t>(def) <= max_visible_def, def == 0};
  }
  if (kind_ <= Kind::REP32) return {static_cast<uint16_t>(w) == max_rep, true, true};
  // Without repetition levels there are no lists to hide an item, so each one is a visible row of
  // its own and `max_visible_def` is not consulted.
  return {true, true, static_cast<uint16_t>(w) == 0};
}

std::string ControlWordParser::debug_string() const {
  if (kind_ <= Kind::BOTH32) {
    return fmt::format("ControlWordParser {{ kind: {}, shift: {}, def_mask: {} }}", kind_name(kind_), shift_, def_mask_);
  }
  return fmt::format("ControlWordParser {{ kind: {} }}", kind_name(kind_));
}

namespace {
uint16_t max_of(const std::optional<std::span<const uint16_t>>& s) {
  if (!s || s->empty()) return 0;
  return *std::max_element(s->begin(), s->end());
}
}  // namespace

// The parser is built from the two widths, so it must stay declared after them: members are
// initialized in declaration order. Largest levels of 1 and 3 give widths 1 and 2, which share a
// one-byte word. With no visible limit given, every level counts as visible.
ControlWordIterator::ControlWordIterator(std::optional<std::span<const uint16_t>> rep,
                                         std::optional<std::span<const uint16_t>> def,
                                         std::optional<uint16_t> max_visible_level, std::size_t num_items)
    : rep_(rep),
      def_(def),
      max_visible_(max_visible_level.value_or(UINT16_MAX)),
      num_items_(num_items),
      max_rep_(max_of(rep)),
      bits_rep_(rep ? level_bit_length(max_of(rep)) : 0),
      bits_def_(def ? level_bit_length(max_of(def)) : 0),
      parser_(bits_rep_, bits_def_) {}

std::optional<ControlWordDesc> ControlWordIterator::append_next(std::vector<uint8_t>& out) {
  if (pos_ >= num_items_) return std::nullopt;
  // An absent list, or one shorter than `num_items`, reads as level 0 from there on.
  const uint16_t r = rep_ && pos_ < rep_->size() ? (*rep_)[pos_] : 0;
  const uint16_t d = def_ && pos_ < def_->size() ? (*def_)[pos_] : 0;
  ++pos_;
  uint32_t word = 0;
  ControlWordDesc desc;
  const bool has_rep = bits_rep_ > 0, has_def = bits_def_ > 0;
  const uint32_t rep_mask = (1u << bits_rep_) - 1, def_mask = (1u << bits_def_) - 1;
  if (has_rep && has_def) {
    // With 2 definition bits, repetition 1 and definition 2 make (1 << 2) + 2 = 6.
    word = ((r & rep_mask) << bits_def_) + (d & def_mask);
  } else if (has_rep) {
    word = r & rep_mask;
  } else if (has_def) {
    word = d & def_mask;
  }
  // Fields of a missing level keep their default of true, which matches what parse_desc reports
  // for the same word.
  if (has_rep) desc.is_new_row = r == max_rep_;
  if (has_def) {
    desc.is_visible = !has_rep || d <= max_visible_;
    desc.is_valid_item = d == 0;
  }
  // Low byte first, as read_word expects. With a word size of 0 nothing is written, but the item
  // still gets its description.
  for (uint32_t b = 0; b < parser_.bytes_per_word(); ++b) out.push_back(static_cast<uint8_t>(word >> (8 * b)));
  return desc;
}

}  // namespace vimra::encoding
