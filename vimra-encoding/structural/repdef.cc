/*
 * Records the nesting layers of an array and flattens them into one repetition and one definition
 * level per entry. While recording, each layer checks its entry count against the `len` left by
 * the layer above and leaves its own count for the next, so layers must be added outermost first.
 * Serializing joins the builders layer by layer, then walks from the outermost layer inward,
 * widening the entries at each list layer. Higher levels belong to outer layers, and entries that
 * end at a null or empty list stay in the streams while deeper layers pass over them.
 */
#include "vimra-encoding/structural/repdef.h"

#include <algorithm>

#include "vimra-core/error.h"

namespace vimra::encoding {

std::string_view to_string(DefinitionInterpretation d) {
  switch (d) {
    case DefinitionInterpretation::AllValidItem: return "AllValidItem";
    case DefinitionInterpretation::AllValidList: return "AllValidList";
    case DefinitionInterpretation::NullableItem: return "NullableItem";
    case DefinitionInterpretation::NullableList: return "NullableList";
    case DefinitionInterpretation::EmptyableList: return "EmptyableList";
    case DefinitionInterpretation::NullableAndEmptyableList: return "NullableAndEmptyableList";
  }
  return "?";
}

uint16_t num_def_levels(DefinitionInterpretation d) {
  switch (d) {
    case DefinitionInterpretation::AllValidItem:
    case DefinitionInterpretation::AllValidList: return 0;
    case DefinitionInterpretation::NullableAndEmptyableList: return 2;
    default: return 1;
  }
}

bool is_list_layer(DefinitionInterpretation d) {
  return d == DefinitionInterpretation::AllValidList || d == DefinitionInterpretation::NullableList ||
         d == DefinitionInterpretation::EmptyableList || d == DefinitionInterpretation::NullableAndEmptyableList;
}

// EmptyableList counts here although it owns a level: that level marks empty lists, not nulls.
bool is_all_valid(DefinitionInterpretation d) {
  return d == DefinitionInterpretation::AllValidItem || d == DefinitionInterpretation::AllValidList ||
         d == DefinitionInterpretation::EmptyableList;
}

uint16_t SerializedRepDefs::max_rep() const {
  return static_cast<uint16_t>(std::count_if(def_meaning.begin(), def_meaning.end(), is_list_layer));
}

std::size_t SerializedRepDefs::num_levels() const {
  // `serialize` cuts both streams to the same length, so either one gives the count.
  if (repetition_levels) return repetition_levels->size();
  if (definition_levels) return definition_levels->size();
  return 0;
}

namespace {

// `len` is unset only before the first layer, which may therefore have any count.
void check_len(const std::optional<uint64_t>& len, uint64_t entries) {
  VIMRA_CHECK(!len || *len == entries, "a layer's entry count must match the layer above");
}

// Only differences between offsets are used, so a slice may start above 0. Offsets {5, 7, 7, 9}
// with the last list null are stored as {0, 2, 2, 2}: 2 specials, `empty` set by the second list,
// `garbage` set by the third, and `len` 2 for the layer below.
template <typename O>
bool add_offsets_impl(RepDefBuilder& b, std::span<const O> offsets, const std::optional<arrow::NullBuffer>& validity) {
  VIMRA_CHECK(!offsets.empty(), "list offsets hold at least one value");
  const uint64_t n = offsets.size() - 1;
  check_len(b.len, n);
  auto out = std::make_shared<std::vector<int64_t>>();
  out->reserve(n + 1);
  out->push_back(0);
  int64_t running = 0;
  uint64_t specials = 0;
  bool empty = false, garbage = false;
  for (uint64_t i = 0; i < n; ++i) {
    const int64_t len = static_cast<int64_t>(offsets[i + 1]) - static_cast<int64_t>(offsets[i]);
    if (validity && validity->is_null(static_cast<int64_t>(i))) {
      ++specials;
      if (len != 0) garbage = true;
    } else if (len == 0) {
      ++specials;
      empty = true;
    } else {
      running += len;
    }
    out->push_back(running);
  }
  b.len = static_cast<uint64_t>(running);
  b.repdefs.emplace_back(OffsetDesc{std::move(out), validity, empty, n, specials});
  return garbage;
}

// Layer i of every builder as one layer.
RawRepDef concat_layer(const std::vector<RepDefBuilder>& builders, std::size_t i) {
  const bool is_offsets = std::holds_alternative<OffsetDesc>(builders[0].repdefs[i]);
  bool any_bitmap = false;
  uint64_t num_values = 0;
  for (const auto& b : builders) {
    VIMRA_CHECK(b.repdefs.size() == builders[0].repdefs.size() &&
                    std::holds_alternative<OffsetDesc>(b.repdefs[i]) == is_offsets,
                "every builder of a page has the same layers");
    std::visit([&](const auto& d) {
      any_bitmap |= d.validity.has_value();
      num_values += d.num_values;
    }, b.repdefs[i]);
  }
  std::optional<arrow::NullBuffer> validity;
  // A bitmap in one builder gives the whole layer a validity, since a page has one meaning per
  // layer; builders without a bitmap contribute set bits.
  if (any_bitmap) {
    if (builders.size() == 1) {
      validity = std::visit([](const auto& d) { return d.validity; }, builders[0].repdefs[i]);
    } else {
      arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_values));
      for (const auto& b : builders) {
        std::visit([&](const auto& d) {
          if (d.validity) {
            bits.append_bits(d.validity->inner().data(), d.validity->inner().offset(), d.validity->len());
          } else {
            bits.append_n(static_cast<int64_t>(d.num_values), true);
          }
        }, b.repdefs[i]);
      }
      validity = arrow::NullBuffer(bits.finish());
    }
  }
  if (!is_offsets) return ValidityDesc{std::move(validity), num_values};
  if (builders.size() == 1) {
    auto d = std::get<OffsetDesc>(builders[0].repdefs[i]);
    return d;
  }
  OffsetDesc out;
  auto offsets = std::make_shared<std::vector<int64_t>>();
  offsets->push_back(0);
  for (const auto& b : builders) {
    const auto& d = std::get<OffsetDesc>(b.repdefs[i]);
    // Each builder's offsets start at 0, so they are shifted by the values before them and their
    // leading 0 is skipped: {0, 2, 5} and {0, 3} join to {0, 2, 5, 8}.
    const int64_t base = offsets->back();
    for (std::size_t k = 1; k < d.offsets->size(); ++k) offsets->push_back((*d.offsets)[k] + base);
    out.has_empty_lists |= d.has_empty_lists;
    out.num_specials += d.num_specials;
  }
  out.offsets = std::move(offsets);
  out.validity = std::move(validity);
  out.num_values = num_values;
  return out;
}

// Marks an entry that ended at a null or empty list and has no slot in deeper layers. The low bits
// hold its level minus 1, so level 3 is kept as 0x8002 until the walk is over.
constexpr uint16_t kSpecial = 0x8000;

}  // namespace

// Null entries still count towards `len`: the layer below needs a slot for them, unlike for null
// lists.
void RepDefBuilder::add_validity_bitmap(arrow::NullBuffer validity) {
  const auto n = static_cast<uint64_t>(validity.len());
  check_len(len, n);
  len = n;
  repdefs.emplace_back(ValidityDesc{std::move(validity), n});
}

void RepDefBuilder::add_no_null(uint64_t count) {
  check_len(len, count);
  len = count;
  repdefs.emplace_back(ValidityDesc{std::nullopt, count});
}

bool RepDefBuilder::add_offsets(std::span<const int32_t> offsets, const std::optional<arrow::NullBuffer>& validity) {
  return add_offsets_impl(*this, offsets, validity);
}
bool RepDefBuilder::add_offsets(std::span<const int64_t> offsets, const std::optional<arrow::NullBuffer>& validity) {
  return add_offsets_impl(*this, offsets, validity);
}

bool RepDefBuilder::is_simple_validity() const {
  return repdefs.size() == 1 && std::holds_alternative<ValidityDesc>(repdefs[0]);
}

// Lists [a, null], null and [] over a nullable leaf give repetition 1, 0, 1, 1 and definition 0,
// 1, 2, 3: 1 is a null item, 2 a null list and 3 an empty list.
SerializedRepDefs RepDefBuilder::serialize(const std::vector<RepDefBuilder>& builders) {
  VIMRA_CHECK(!builders.empty() && !builders[0].repdefs.empty(), "a page has levels of at least one layer");
  SerializedRepDefs out;
  const std::size_t num_layers = builders[0].repdefs.size();

  // Tests whether bitmaps exist, not what they hold: a bitmap without nulls still costs a level,
  // and a list layer always takes the full path.
  bool all_valid = true;
  for (const auto& b : builders) {
    for (const auto& l : b.repdefs) {
      const auto* v = std::get_if<ValidityDesc>(&l);
      if (v == nullptr || v->validity) all_valid = false;
    }
  }
  if (all_valid) {
    out.def_meaning.assign(num_layers, DefinitionInterpretation::AllValidItem);
    return out;
  }

  std::vector<RawRepDef> layers;
  layers.reserve(num_layers);
  for (std::size_t i = 0; i < num_layers; ++i) layers.push_back(concat_layer(builders, i));

  uint64_t total_specials = 0;
  uint16_t max_rep = 0, max_def = 0;
  // The widest stage of the walk bounds the arrays; the last stage is the final length.
  uint64_t widest = 0;
  for (const auto& l : layers) {
    if (const auto* o = std::get_if<OffsetDesc>(&l)) {
      ++max_rep;
      max_def += (o->validity ? 1 : 0) + (o->has_empty_lists ? 1 : 0);
      total_specials += o->num_specials;
    } else {
      max_def += std::get<ValidityDesc>(l).validity ? 1 : 0;
    }
    widest = std::max(widest, std::visit([](const auto& d) { return d.num_values; }, l));
  }
  // Each null or empty list takes one entry of its own beside the leaf values: 2 leaf values and 2
  // such lists make 4.
  const uint64_t len =
      std::visit([](const auto& d) { return d.num_values; }, layers.back()) + total_specials;
  const uint64_t cap = std::max(len, widest + total_specials);

  // A list layer can write more entries than it reads, so it writes to the spare arrays and swaps
  // them in. Leftovers beyond `count` are not read.
  std::vector<uint16_t> rep, rep_spare, def, def_spare;
  if (max_rep > 0) {
    rep.assign(cap, 0);
    rep_spare.assign(cap, 0);
  }
  if (max_def > 0) {
    def.assign(cap, 0);
    def_spare.assign(cap, 0);
  }
  uint16_t rep_level = max_rep, def_level = max_def;
  // Entries currently described: the top-level rows before the first layer.
  uint64_t count = std::visit([](const auto& d) { return d.num_values; }, layers.front());

  auto record_validity = [&](const arrow::NullBuffer& bits, uint16_t level) {
    int64_t j = 0;
    for (uint64_t e = 0; e < count && j < bits.len(); ++e) {
      // A list that ended further out has no bit in this layer, so `j` must not advance.
      if (def[e] & kSpecial) continue;
      // A null set by an outer layer wins, but the entry still uses up its bit.
      if (def[e] == 0 && bits.is_null(j)) def[e] = level;
      ++j;
    }
    VIMRA_CHECK(j == bits.len(), "a validity layer covers every visible entry");
  };

  std::vector<DefinitionInterpretation> meaning;
  for (const auto& l : layers) {
    if (const auto* v = std::get_if<ValidityDesc>(&l)) {
      if (v->validity) {
        meaning.push_back(DefinitionInterpretation::NullableItem);
        record_validity(*v->validity, def_level);
        --def_level;
      } else {
        meaning.push_back(DefinitionInterpretation::AllValidItem);
      }
      continue;
    }
    const auto& o = std::get<OffsetDesc>(l);
    uint16_t null_level = 0, empty_level = 0;
    if (o.validity && o.has_empty_lists) {
      meaning.push_back(DefinitionInterpretation::NullableAndEmptyableList);
      // With a nullable leaf below, `def_level` is 3 here: empty takes 3, null takes 2, and 1 is
      // left for the leaf.
      empty_level = def_level;
      null_level = def_level - 1;
      def_level -= 2;
    } else if (o.validity) {
      meaning.push_back(DefinitionInterpretation::NullableList);
      null_level = def_level;
      def_level -= 1;
    } else if (o.has_empty_lists) {
      meaning.push_back(DefinitionInterpretation::EmptyableList);
      empty_level = def_level;
      def_level -= 1;
    } else {
      meaning.push_back(DefinitionInterpretation::AllValidList);
    }
    const uint16_t layer_rep = rep_level--;
    // Must run before the walk, which reads `def` to find the null lists and replaces the entries
    // that the bits line up with.
    if (o.validity) record_validity(*o.validity, null_level);

    const auto& offs = *o.offsets;
    uint64_t in = 0, outp = 0;
    if (max_def > 0) {
      for (uint64_t i = 0; i < o.num_values; ++i) {
        // Entries ended by outer layers are carried over in place and use up none of this layer's
        // lists.
        while (in < count && (def[in] & kSpecial)) {
          rep_spare[outp] = rep[in];
          def_spare[outp++] = def[in++];
        }
        VIMRA_CHECK(in < count, "a list layer has an entry for every list");
        const uint16_t r0 = rep[in];
        const uint16_t d = def[in++];
        // An entry that already starts an outer list keeps that higher level. Outer lists of 2 and
        // 1 inner lists enter as 2, 0, 2; inner lengths 2, 1, 1 turn them into 2, 0, 1, 2.
        const uint16_t first_rep = r0 != 0 ? r0 : layer_rep;
        const int64_t window = offs[i + 1] - offs[i];
        if (d == 0 && window > 0) {
          rep_spare[outp] = first_rep;
          def_spare[outp++] = 0;
          for (int64_t k = 1; k < window; ++k) {
            rep_spare[outp] = 0;
            def_spare[outp++] = 0;
          }
        } else {
          VIMRA_CHECK(d != 0 || empty_level != 0, "an empty list needs a level");
          // A null from this list or an enclosing struct ends the entry here, so values in its
          // window would have no entry and shift everything after them.
          VIMRA_CHECK(d == 0 || window == 0, "lists under nulls hand no values down");
          rep_spare[outp] = first_rep;
          def_spare[outp++] = static_cast<uint16_t>(kSpecial | ((d != 0 ? d : empty_level) - 1));
        }
      }
      // Ended entries after the last list are not reached by the loop above.
      while (in < count) {
        rep_spare[outp] = rep[in];
        def_spare[outp++] = def[in++];
      }
      std::swap(def, def_spare);
    } else {
      for (uint64_t i = 0; i < o.num_values; ++i) {
        const uint16_t r0 = rep[in++];
        const int64_t window = offs[i + 1] - offs[i];
        VIMRA_CHECK(window > 0, "a list layer without levels has no empty lists");
        rep_spare[outp++] = r0 != 0 ? r0 : layer_rep;
        for (int64_t k = 1; k < window; ++k) rep_spare[outp++] = 0;
      }
    }
    std::swap(rep, rep_spare);
    count = outp;
  }
  VIMRA_CHECK(count == len, "the levels cover every leaf value and every null or empty list");

  if (max_def > 0) {
    def.resize(len);
    for (auto& d : def) {
      // Brings marked entries back to their plain level: 0x8002 becomes 3.
      if (d & kSpecial) d = static_cast<uint16_t>((d & ~kSpecial) + 1);
    }
    out.definition_levels = std::make_shared<const std::vector<uint16_t>>(std::move(def));
  }
  if (max_rep > 0) {
    rep.resize(len);
    out.repetition_levels = std::make_shared<const std::vector<uint16_t>>(std::move(rep));
  }
  // The walk went outermost first, while `def_meaning` is kept innermost first.
  std::reverse(meaning.begin(), meaning.end());
  if (max_rep > 0) {
    // Adds up the levels of the layers inside the innermost list. Those are the lowest levels, and
    // entries carrying them still have a value slot; a nullable leaf directly under a list gives
    // 1.
    uint16_t visible = 0;
    for (auto m : meaning) {
      if (is_list_layer(m)) break;
      visible += num_def_levels(m);
    }
    out.max_visible_level = visible;
  }
  out.def_meaning = std::move(meaning);
  return out;
}

}  // namespace vimra::encoding
