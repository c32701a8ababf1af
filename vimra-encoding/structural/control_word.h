// Control words of full-zip pages: each item's repetition and definition levels packed into
// one little-endian word of 0, 1, 2 or 4 bytes written just before the item's value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vimra-core/error.h"

namespace vimra::encoding {

struct ControlWordDesc {
  bool is_new_row = true;
  bool is_visible = true;
  bool is_valid_item = true;
  bool operator==(const ControlWordDesc&) const = default;
};

// Number of bits needed to write v: 0 for 0, 1 for 1, 2 for 2 and 3, ...
uint32_t level_bit_length(uint32_t v);

// Reads the words of one page. Built from the page's bits_rep and bits_def.
class ControlWordParser {
 public:
  enum class Kind : uint8_t { BOTH8, BOTH16, BOTH32, REP8, REP16, REP32, DEF8, DEF16, DEF32, NIL };

  // Both widths must be at most 16 (levels are 16-bit); `create` checks it for values read
  // from a page description.
  ControlWordParser(uint32_t bits_rep, uint32_t bits_def);
  static Result<ControlWordParser> create(uint32_t bits_rep, uint32_t bits_def);

  Kind kind() const { return kind_; }
  bool has_rep() const { return kind_ <= Kind::REP32; }
  bool has_def() const { return kind_ <= Kind::BOTH32 || (kind_ >= Kind::DEF8 && kind_ <= Kind::DEF32); }
  // 0, 1, 2 or 4.
  uint32_t bytes_per_word() const;

  // The caller guarantees `src` holds bytes_per_word() bytes. Appends the word's levels to
  // the lists of the levels the page has.
  void parse(const uint8_t* src, std::vector<uint16_t>& rep, std::vector<uint16_t>& def) const;
  ControlWordDesc parse_desc(const uint8_t* src, uint16_t max_rep, uint16_t max_visible_def) const;

  // "ControlWordParser { kind: BOTH8, shift: 3, def_mask: 7 }"
  std::string debug_string() const;

 private:
  uint32_t read_word(const uint8_t* src) const;
  Kind kind_;
  uint8_t shift_ = 0;
  uint32_t def_mask_ = 0;
};

// Writes the words of one page in level order and describes each.
class ControlWordIterator {
 public:
  // Level lists may be absent; `num_items` entries are produced either way.
  ControlWordIterator(std::optional<std::span<const uint16_t>> rep, std::optional<std::span<const uint16_t>> def,
                      std::optional<uint16_t> max_visible_level, std::size_t num_items);

  uint32_t bits_rep() const { return bits_rep_; }
  uint32_t bits_def() const { return bits_def_; }
  uint32_t bytes_per_word() const { return parser_.bytes_per_word(); }
  uint16_t max_rep() const { return max_rep_; }
  std::size_t num_items() const { return num_items_; }

  // Appends the next word to `out`; nothing once every item has its word.
  std::optional<ControlWordDesc> append_next(std::vector<uint8_t>& out);

 private:
  std::optional<std::span<const uint16_t>> rep_, def_;
  uint16_t max_visible_;
  std::size_t num_items_;
  std::size_t pos_ = 0;
  uint16_t max_rep_ = 0;
  uint32_t bits_rep_ = 0, bits_def_ = 0;
  ControlWordParser parser_;
};

}  // namespace vimra::encoding
