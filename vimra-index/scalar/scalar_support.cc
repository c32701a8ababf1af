#include "vimra-index/scalar/scalar_support.h"

#include <algorithm>
#include <map>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/common/vimra_index_store.h"

namespace vimra::index {

void insert_row_ids(RowIdTreeMap& map, std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  // A few ids of one fragment (a point lookup's page) go into its bitmap from the stack:
  // the map of fragments and the list of offsets below cost such a lookup 2 allocations of
  // its ~440, and give the same set.
  constexpr size_t kFewIds = 64;
  if (ids.size() <= kFewIds) {
    const uint32_t f = fragment_of(ids.front());
    uint32_t offsets[kFewIds];
    size_t n = 0;
    for (uint64_t id : ids) {
      if (fragment_of(id) != f) break;
      offsets[n++] = offset_of(id);
    }
    if (n == ids.size()) {
      if (!std::is_sorted(offsets, offsets + n)) std::sort(offsets, offsets + n);
      RowIdTreeMap added;
      added.insert_bitmap(f, RoaringBitmap::from_values(std::span<const uint32_t>(offsets, n)));
      if (map.is_empty()) {
        map = std::move(added);
      } else {
        map.union_in_place(std::move(added));
      }
      return;
    }
  }
  std::map<uint32_t, std::vector<uint32_t>> by_fragment;
  std::vector<uint32_t>* run = nullptr;
  uint32_t run_fragment = 0;
  for (uint64_t id : ids) {
    const uint32_t f = fragment_of(id);
    if (run == nullptr || f != run_fragment) {
      run = &by_fragment[f];
      run_fragment = f;
    }
    run->push_back(offset_of(id));
  }
  RowIdTreeMap added;
  // Ascending offsets go into the bitmap at its end; a page's ids come in value order, and
  // taken as they come each lands inside a sorted container that then moves its tail.
  for (auto& [f, offsets] : by_fragment) {
    if (!std::is_sorted(offsets.begin(), offsets.end())) std::sort(offsets.begin(), offsets.end());
    added.insert_bitmap(f, RoaringBitmap::from_values(offsets));
  }
  if (map.is_empty()) {
    map = std::move(added);
  } else {
    map.union_in_place(std::move(added));
  }
}

Result<arrow::ArrayRef> scalars_to_array(const std::vector<sql::ScalarValue>& values, const arrow::DataTypeRef& type) {
  if (values.empty()) return arrow::new_empty_array(type);
  std::vector<const arrow::Array*> parts;
  parts.reserve(values.size());
  for (const auto& v : values) parts.push_back(v.array().get());
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef out, arrow::compute::concat(parts));
  return out;
}

std::string index_file_path(const IndexStore& store, std::string_view name) {
  if (const auto* s = dynamic_cast<const VimraIndexStore*>(&store)) return s->file_path(name).as_str();
  return std::string(name);
}

VimraError corrupt_index_file(const IndexStore& store, std::string_view name, std::string_view message,
                              std::source_location loc) {
  return VimraError::corrupt_file(index_file_path(store, name), message, loc);
}

VimraError corrupt_index_file(const IndexStore& store, std::string_view name, VimraError cause,
                              std::source_location loc) {
  if (cause.kind() == VimraError::Kind::CorruptFile) return cause;
  return VimraError::corrupt_file(index_file_path(store, name), box_error(std::move(cause)), loc);
}

}  // namespace vimra::index
