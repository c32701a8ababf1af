/*
 * Finds the first text value that is not well-formed UTF-8 and reports it by column, row and byte.
 * The check first asks may_hold_text whether the column's type can contain text at all, then lets
 * first_bad walk the values, recursing through lists, structs and dictionaries. At each level of
 * nesting the position found in the child is turned back into the parent's row, while the byte is
 * passed up unchanged.
 */
#include "vimra/write/text_check.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/utf8/utf8.h"

namespace vimra {

namespace {

// The row of [begin, end) holding the first text value that is not UTF-8, with the byte.
using Bad = std::optional<std::pair<int64_t, int64_t>>;

// Declared ahead because the list helper and first_bad call each other. Both bounds and the
// returned row are indexes into `a` itself, so a caller passing a child array must map the row
// back.
Bad first_bad(const arrow::Array& a, int64_t begin, int64_t end);

// `A` must be the array class for the column's type id, as the cast is unchecked. A negative
// error_position means the value is well formed.
template <typename A>
Bad first_bad_text(const arrow::Array& column, int64_t begin, int64_t end) {
  const auto& texts = static_cast<const A&>(column);
  for (int64_t i = begin; i < end; ++i) {
    if (!texts.is_valid(i)) continue;
    if (int64_t at = utf8::error_position(texts.value(i)); at >= 0) return std::pair{i, at};
  }
  return std::nullopt;
}

// The child's row is replaced by the list's. With offsets 0, 2, 5, a bad value at child index 3
// lies in [2, 5) and is reported as row 1.
template <typename O>
Bad first_bad_in_lists(const arrow::GenericListArray<O>& lists, int64_t begin, int64_t end) {
  for (int64_t i = begin; i < end; ++i) {
    if (!lists.is_valid(i)) continue;
    if (auto bad = first_bad(*lists.values(), lists.value_offset(i), lists.value_offset(i + 1))) {
      return std::pair{i, bad->second};
    }
  }
  return std::nullopt;
}

Bad first_bad(const arrow::Array& a, int64_t begin, int64_t end) {
  switch (a.type_id()) {
    case arrow::TypeId::Utf8: return first_bad_text<arrow::StringArray>(a, begin, end);
    case arrow::TypeId::LargeUtf8: return first_bad_text<arrow::LargeStringArray>(a, begin, end);
    case arrow::TypeId::List:
      return first_bad_in_lists(static_cast<const arrow::ListArray&>(a), begin, end);
    case arrow::TypeId::LargeList:
      return first_bad_in_lists(static_cast<const arrow::LargeListArray&>(a), begin, end);
    case arrow::TypeId::FixedSizeList: {
      const auto& lists = static_cast<const arrow::FixedSizeListArray&>(a);
      const int64_t size = lists.value_length();
      for (int64_t i = begin; i < end; ++i) {
        if (!lists.is_valid(i)) continue;
        if (auto bad = first_bad(*lists.values(), lists.value_offset(i), lists.value_offset(i) + size)) {
          return std::pair{i, bad->second};
        }
      }
      return std::nullopt;
    }
    // Children are searched one by one, but the lowest row has to win, so each find narrows the
    // range for the children after it. If the first child is bad at row 7, the second is searched
    // below 7 only; on the same row the earlier child stands.
    case arrow::TypeId::Struct: {
      const auto& rows = static_cast<const arrow::StructArray&>(a);
      Bad first;
      for (const auto& child : rows.columns()) {
        // The child's first bad value may sit under a null struct row: look past it.
        for (int64_t from = begin; from < end;) {
          auto bad = first_bad(*child, from, first ? first->first : end);
          if (!bad) break;
          if (rows.is_valid(bad->first)) {
            first = bad;
            break;
          }
          from = bad->first + 1;
        }
      }
      return first;
    }
    case arrow::TypeId::Dictionary: {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(a);
      // Goes by the keys rather than the dictionary's values, so an entry that no row uses is not
      // reported. Rows with a null key or a key outside the dictionary are passed over.
      for (int64_t i = begin; i < end; ++i) {
        auto key = dict.get_key(i);
        if (!key || *key < 0 || *key >= dict.values()->length()) continue;
        if (auto bad = first_bad(*dict.values(), *key, *key + 1)) return std::pair{i, bad->second};
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// Decides from the type alone, so a column of integers or of integer lists costs no walk over its
// rows. It must accept each type first_bad descends into: one handled there but missing here would
// go unchecked.
bool may_hold_text(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8: return true;
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList:
    case arrow::TypeId::FixedSizeList: return may_hold_text(*t.field()->data_type());
    case arrow::TypeId::Struct:
      for (const auto& f : t.fields()) {
        if (may_hold_text(*f->data_type())) return true;
      }
      return false;
    case arrow::TypeId::Dictionary: return may_hold_text(*t.dictionary_value());
    default: return false;
  }
}

}  // namespace

Status check_text_is_utf8(const arrow::Array& column, const std::string& name) {
  if (!may_hold_text(*column.data_type())) return {};
  if (auto bad = first_bad(column, 0, column.length())) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "The column {} holds text that is not valid UTF-8 (row {}, byte {})", name, bad->first, bad->second)));
  }
  return {};
}

// Stops at the first column that fails, in batch order. The row reported counts from the start of
// this batch, not of the whole input.
Status check_text_is_utf8(const arrow::RecordBatch& batch) {
  for (size_t i = 0; i < batch.num_columns(); ++i) {
    VIMRA_TRY(check_text_is_utf8(*batch.column(i), batch.schema()->field(i)->name()));
  }
  return {};
}

}  // namespace vimra
