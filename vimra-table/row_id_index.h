#pragma once
// Where each stable row id of one dataset version lives now: row id -> row address.
// Built once per version from every fragment's sequence, then shared read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-table/row_id_sequence.h"

namespace vimra::table_format {

// An ordered map of disjoint inclusive ranges. Inserting a range replaces the parts of
// earlier ranges it overlaps; the parts outside it keep their value.
template <typename T>
class RangeInclusiveMap {
 public:
  void insert(uint64_t first, uint64_t last, T value) {
    auto shared = std::make_shared<const T>(std::move(value));
    // The first range that could overlap: the one starting at or before `first`.
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first <= last) {
      uint64_t s = it->first, e = it->second.last;
      if (e < first) {
        ++it;
        continue;
      }
      auto old = it->second.value;
      it = ranges_.erase(it);
      if (s < first) ranges_.emplace(s, Entry{first - 1, old});
      if (e > last) {
        ranges_.emplace(last + 1, Entry{e, old});
        break;
      }
    }
    ranges_.emplace(first, Entry{last, std::move(shared)});
  }

  // The value of the range holding `key`.
  const T* get(uint64_t key) const {
    auto it = ranges_.upper_bound(key);
    if (it == ranges_.begin()) return nullptr;
    --it;
    return key <= it->second.last ? it->second.value.get() : nullptr;
  }

  size_t size() const { return ranges_.size(); }
  // f(value handle) for every range, ascending; ranges split from one insert share a value.
  template <typename F>
  void for_each_value(F&& f) const {
    for (const auto& [s, e] : ranges_) f(e.value);
  }
  // (first, last) of every range, ascending.
  std::vector<std::pair<uint64_t, uint64_t>> ranges() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& [s, e] : ranges_) out.emplace_back(s, e.last);
    return out;
  }

 private:
  struct Entry {
    uint64_t last;
    std::shared_ptr<const T> value;
  };
  std::map<uint64_t, Entry> ranges_;
};

class RowIdIndex {
 public:
  struct Mapping {
    U64Segment row_ids;
    U64Segment addresses;
  };

  // NotSupported "Overlapping ranges are not yet supported" when two segments' id ranges
  // overlap and that is not tolerated; tolerated overlaps go to the later segment.
  static Result<RowIdIndex> make(const std::vector<std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>>& fragments,
                                 bool allow_overlap);

  std::optional<uint64_t> get(uint64_t row_id) const;

  // The cache weight's measure: the record, a fixed amount per map entry (its id range and
  // its two segments), and the heap bytes of the segments by capacity (each value once).
  // The map's own nodes are not counted.
  size_t deep_size() const;

 private:
  RangeInclusiveMap<Mapping> map_;
};

}  // namespace vimra::table_format
