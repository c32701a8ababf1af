#pragma once
// The stable row ids of one fragment, in row order: position p holds the row id of the
// row at offset p, deleted rows included. Shared read-only once loaded; operations that
// change a sequence work on the caller's own copy.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-core/row_range.h"
#include "vimra-table/segment.h"

namespace vimra::table_format {

class RowIdSequence {
 public:
  RowIdSequence() = default;
  explicit RowIdSequence(std::vector<U64Segment> segments) : segments_(std::move(segments)) {}
  static RowIdSequence from_range(uint64_t start, uint64_t end) { return RowIdSequence({U64Segment::range(start, end)}); }

  uint64_t len() const;
  bool empty() const { return len() == 0; }
  const std::vector<U64Segment>& segments() const { return segments_; }

  // Appends the segments of `other`, joining touching ranges at the seam.
  void extend(RowIdSequence other);

  // Calls f(id) for every id in order; f returns false to stop.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& s : segments_) {
      bool go = true;
      s.for_each([&](uint64_t v) { return go = f(v); });
      if (!go) return;
    }
  }
  std::vector<uint64_t> to_vector() const;

  // The ids at the given positions, in the order given. Positions past the end give
  // nothing. Ascending positions cost one forward pass; others restart the walk.
  class Selector {
   public:
    explicit Selector(const RowIdSequence& seq) : seq_(&seq) {}
    std::optional<uint64_t> get(uint64_t position);

   private:
    const RowIdSequence* seq_;
    size_t segment_ = 0;
    uint64_t first_ = 0;
    std::optional<uint64_t> segment_len_;
  };
  // Appends the ids at every position of the half-open ranges, in order.
  void select_ranges(std::span<const RowRange> ranges, std::vector<uint64_t>& out) const;
  // As select_ranges, into `out` up to its size; returns the number of ids written.
  size_t select_into(std::span<const RowRange> ranges, std::span<uint64_t> out) const;
  std::vector<uint64_t> select(std::span<const uint64_t> positions) const;

  // Half-open position ranges whose ids the mask selects, ascending; runs are not joined
  // across segments.
  std::vector<RowRange> mask_to_offset_ranges(const RowIdMask& mask) const;

  // Removes the ids at these positions; positions past the end are ignored.
  void mask(std::span<const uint32_t> positions);

  bool operator==(const RowIdSequence&) const = default;

  // The weight of a cached sequence: 32, 56 per reserved segment slot, and each segment's
  // payload (holes and arrays by element count and width, a bitmap by its bytes).
  size_t deep_size() const;

 private:
  std::vector<U64Segment> segments_;
};

// The ids of a sequence as a set of row addresses (fragment in the upper 32 bits).
RowIdTreeMap tree_map_from_sequence(const RowIdSequence& sequence);

// The ids of `sequences`, in order, cut into one sequence per chunk of `lengths` rows
// (touching ranges joined). InvalidInput "Got too few segments for the provided chunk
// lengths" when the ids run out before the chunks are filled, "Got too many segments for
// the provided chunk lengths" when ids are left after the last chunk.
Result<std::vector<RowIdSequence>> cut_id_sequences(const std::vector<RowIdSequence>& sequences,
                                                    std::span<const uint64_t> lengths);

}  // namespace vimra::table_format
