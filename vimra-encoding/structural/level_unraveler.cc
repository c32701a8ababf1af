/*
 * Turns the flat repetition and definition levels of decoded pages back into validity bits and
 * list offsets, one layer per call. try_new checks the levels and builds `levels_to_rep_`, which
 * unravel_validity later indexes by level. The caller walks the layers from front to back, with
 * unravel_validity for an item or struct layer and unravel_offsets for a list layer; the wrong
 * call for a layer is an error. Both calls advance the unraveler's cursors, and unravel_offsets
 * also rewrites the levels in place, so a layer cannot be read a second time.
 */
#include "vimra-encoding/structural/level_unraveler.h"

#include <fmt/format.h>

#include <limits>

namespace vimra::encoding {

using DI = DefinitionInterpretation;

// `levels_to_rep_[d]` is the number of lists that must be peeled before an entry with definition
// level d shows up in a validity bitmap. A nullable item in a nullable list gives {0, 0, 1}: level
// 1, a null item, shows at once, while level 2, a null list, shows after one unravel_offsets.
Result<LevelUnraveler> LevelUnraveler::try_new(std::optional<std::vector<uint16_t>> rep,
                                               std::optional<std::vector<uint16_t>> def, DefMeaning def_meaning,
                                               uint64_t num_entries, FileOrigin origin, std::string_view what) {
  if (!def_meaning) def_meaning = std::make_shared<const std::vector<DI>>();
  LevelUnraveler u(std::move(origin));
  // Every list layer counts towards the depth at which a level becomes visible, the all-valid
  // ones too: unravel_offsets counts them the same way, and an entry null at a struct around an
  // all-valid list must not be taken for a leaf item.
  u.levels_to_rep_.push_back(0);
  uint16_t counter = 0;
  uint16_t list_layers = 0;
  for (DI d : *def_meaning) {
    switch (d) {
      case DI::AllValidItem:
        break;
      case DI::AllValidList:
        ++counter;
        break;
      case DI::NullableItem:
        u.levels_to_rep_.push_back(counter);
        break;
      case DI::NullableList:
      case DI::EmptyableList:
        u.levels_to_rep_.push_back(++counter);
        break;
      case DI::NullableAndEmptyableList:
        ++counter;
        u.levels_to_rep_.push_back(counter);
        u.levels_to_rep_.push_back(counter);
        break;
      default:
        return std::unexpected(
            u.origin_.corrupt(fmt::format("{}: layer {} is not a valid layer", what, static_cast<int>(d))));
    }
    if (is_list_layer(d)) ++list_layers;
  }
  if (rep && rep->size() != num_entries)
    return std::unexpected(
        u.origin_.corrupt(fmt::format("{}: {} repetition levels for {} entries", what, rep->size(), num_entries)));
  if (def && def->size() != num_entries)
    return std::unexpected(
        u.origin_.corrupt(fmt::format("{}: {} definition levels for {} entries", what, def->size(), num_entries)));
  // unravel_offsets lowers a repetition level by one for each list layer, so a level above the
  // layer count would still be non-zero once the lists are used up.
  if (rep) {
    for (uint16_t r : *rep)
      if (r > list_layers)
        return std::unexpected(
            u.origin_.corrupt(fmt::format("{}: repetition level {} with only {} list layers", what, r, list_layers)));
  }
  if (def) {
    // The table has one slot per level, level 0 included, so the highest legal level is limit - 1.
    const size_t limit = u.levels_to_rep_.size();
    for (uint16_t d : *def)
      if (d >= limit)
        return std::unexpected(
            u.origin_.corrupt(fmt::format("{}: definition level {} with only {} levels", what, d, limit - 1)));
  }
  u.rep_ = std::move(rep);
  u.def_ = std::move(def);
  u.def_meaning_ = std::move(def_meaning);
  u.num_entries_ = num_entries;
  return u;
}

// Past the last layer nothing is left that could be null. The bound is tested first because the
// index would otherwise run off the layers.
bool LevelUnraveler::is_all_valid() const {
  return current_layer_ >= def_meaning_->size() || ::vimra::encoding::is_all_valid((*def_meaning_)[current_layer_]);
}

std::string LevelUnraveler::debug_string() const {
  return fmt::format(
      "LevelUnraveler {{ rep_levels: {}, def_levels: {}, levels_to_rep: {}, def_meaning: {} layers, "
      "current_def_cmp: {}, current_rep_cmp: {}, current_layer: {} }}",
      rep_ ? fmt::format("Some({} levels)", rep_->size()) : "None",
      def_ ? fmt::format("Some({} levels)", def_->size()) : "None", levels_to_rep_.size(), def_meaning_->size(),
      current_def_cmp_, current_rep_cmp_, current_layer_);
}

Result<std::optional<arrow::NullBuffer>> unravel_validity(std::span<LevelUnraveler> unravelers, uint64_t num_values) {
  // Every page is checked before any cursor moves, so a page with the wrong layer leaves all
  // unravelers where they were.
  for (auto& u : unravelers) {
    if (u.current_layer_ >= u.def_meaning_->size())
      return std::unexpected(u.origin_.corrupt("a page has fewer level layers than its field's nesting"));
    if (is_list_layer((*u.def_meaning_)[u.current_layer_]))
      return std::unexpected(u.origin_.corrupt("a page has a list layer where its field has a struct"));
  }
  bool all_valid = true;
  for (const auto& u : unravelers) all_valid = all_valid && u.is_all_valid();
  if (all_valid) {
    // `current_def_cmp_` stays as it is: an all-valid layer owns no definition level.
    for (auto& u : unravelers) ++u.current_layer_;
    return std::optional<arrow::NullBuffer>();
  }
  arrow::BooleanBufferBuilder bits(static_cast<int64_t>(num_values));
  for (auto& u : unravelers) {
    const DI layer = (*u.def_meaning_)[u.current_layer_];
    ++u.current_layer_;
    // Levels up to c were used by the layers inside this one, so they leave this layer valid.
    // Anything above c is a null here or in a struct around it, which makes this entry null too.
    // With two nullable layers the outer one sees c = 1: levels 0 and 1 give a valid bit, level 2
    // a null.
    const uint16_t c = u.current_def_cmp_;
    u.current_def_cmp_ += num_def_levels(layer);
    if (!u.def_) {
      // A page without nulls stores no levels: every entry it holds is valid here.
      bits.append_n(static_cast<int64_t>(u.num_entries_), true);
      continue;
    }
    for (uint16_t d : *u.def_) {
      if (u.levels_to_rep_[d] > u.current_rep_cmp_) continue;  // a null or empty list not visible here
      bits.append(d <= c);
    }
  }
  if (static_cast<uint64_t>(bits.len()) != num_values) {
    const auto what = fmt::format("the levels of a page give {} validity bits for {} values", bits.len(), num_values);
    // Without a page there are no levels to blame: the caller asked for values it has not got.
    if (unravelers.empty()) return std::unexpected(VimraError::internal(what));
    return std::unexpected(unravelers.front().origin_.corrupt(what));
  }
  return std::optional<arrow::NullBuffer>(arrow::NullBuffer(bits.finish()));
}

// Each non-zero repetition level opens a list and, if the list is visible, pushes its start; one
// last push closes the final list. For a nullable list of all-valid items, rep {1,0,1,1} and def
// {0,0,1,0} give offsets {0,2,2,3} and validity 1,0,1, and leave rep {0,0,0} and def {0,1,0} for
// the next layer.
template <typename O>
Status unravel_offsets(LevelUnraveler& u, std::vector<O>& offsets, arrow::BooleanBufferBuilder* validity) {
  if (!u.rep_) return std::unexpected(u.origin_.corrupt("a list page has no repetition levels"));
  if (u.current_layer_ >= u.def_meaning_->size() || !is_list_layer((*u.def_meaning_)[u.current_layer_]))
    return std::unexpected(u.origin_.corrupt("a page has no list layer where its field has a list"));
  const DI layer = (*u.def_meaning_)[u.current_layer_];
  const uint16_t v = u.current_def_cmp_;
  // 0 means that the layer has no such level. A real one is at least v + 1, so the two cannot be
  // confused.
  uint16_t null_level = 0, empty_level = 0;
  switch (layer) {
    case DI::NullableList:
      null_level = v + 1;
      break;
    case DI::EmptyableList:
      empty_level = v + 1;
      break;
    case DI::NullableAndEmptyableList:
      null_level = v + 1;
      empty_level = v + 2;
      break;
    default:
      break;
  }
  ++u.current_layer_;
  // The levels of the layers inside this list stay below it even when the list itself owns
  // none: an all-valid list of nullable items keeps a row whose first item is null.
  const uint16_t list_max = std::max<uint16_t>({v, null_level, empty_level});
  // A null struct between this list and the next list outward still needs an offset here, so its
  // levels are counted in and come out as null lists of length zero. The scan stops at the next
  // list, whose own null or empty entries have no slot in this layer.
  uint16_t visible_max = list_max;
  for (size_t i = u.current_layer_; i < u.def_meaning_->size(); ++i) {
    const DI outer = (*u.def_meaning_)[i];
    if (outer == DI::NullableItem) {
      ++visible_max;
    } else if (outer != DI::AllValidItem) {
      break;
    }
  }
  u.current_def_cmp_ = static_cast<uint16_t>(v + num_def_levels(layer));

  const size_t start_size = offsets.size();
  uint64_t running = 0;
  O saved_last = 0;
  // The old last offset is popped because the first push writes it again as the start of the next
  // list. Continuing {0, 3} with one list of two items gives {0, 3, 5}.
  if (!offsets.empty()) {
    saved_last = offsets.back();
    running = static_cast<uint64_t>(saved_last);
    offsets.pop_back();
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<O>::max());
  auto& rep = *u.rep_;
  size_t write = 0;
  bool overflow = false;
  auto push = [&](uint64_t value) {
    if (value > limit) overflow = true;
    offsets.push_back(static_cast<O>(value));
  };
  if (u.def_) {
    auto& def = *u.def_;
    for (size_t i = 0; i < rep.size(); ++i) {
      const uint16_t r = rep[i];
      const uint16_t d = def[i];
      if (r == 0) {
        ++running;
        continue;
      }
      // The levels are compacted in place: `write` is never ahead of `i`, so no unread level is
      // lost. The entry is kept even when it pushes no offset, since a layer further out still has
      // to read it.
      rep[write] = static_cast<uint16_t>(r - 1);
      def[write] = d;
      ++write;
      if (d > visible_max) continue;  // a null or empty list further out: its layer takes it
      if ((null_level != 0 && d == null_level) || d > list_max) {
        push(running);
        if (validity) validity->append(false);
      } else if (empty_level != 0 && d == empty_level) {
        push(running);
        if (validity) validity->append(true);
      } else {
        // A list with content: this entry opens the list and is its first item as well, hence the
        // extra step of `running`.
        push(running);
        if (validity) validity->append(true);
        ++running;
      }
    }
    def.resize(write);
  } else {
    for (size_t i = 0; i < rep.size(); ++i) {
      const uint16_t r = rep[i];
      if (r > 0) {
        push(running);
        if (validity) validity->append(true);
        rep[write++] = static_cast<uint16_t>(r - 1);
      }
      ++running;
    }
  }
  rep.resize(write);
  u.num_entries_ = write;
  // From here on, entries that were null or empty at this list count as entries of the layers
  // around it.
  ++u.current_rep_cmp_;
  push(running);
  if (overflow) {
    // The pushes wrote over the popped last offset, so it is put back after the cut. This undoes
    // the change to `offsets` alone: the levels are already peeled and the validity bits already
    // appended.
    offsets.resize(start_size);
    if (start_size > 0) offsets.back() = saved_last;
    return std::unexpected(VimraError::invalid_input(
        "A single batch had more than i32::MAX values and so a large container type is required"));
  }
  return {};
}

template Status unravel_offsets<int32_t>(LevelUnraveler&, std::vector<int32_t>&, arrow::BooleanBufferBuilder*);
template Status unravel_offsets<int64_t>(LevelUnraveler&, std::vector<int64_t>&, arrow::BooleanBufferBuilder*);

}  // namespace vimra::encoding
