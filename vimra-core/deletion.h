// The deleted row offsets of one fragment, and the mapping from positions
// counted over live rows to physical row offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vimra-core/roaring_portable.h"

namespace vimra {

// What a sequence knows of its own length before it is walked.
struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;

  static SizeHint exact(size_t n) { return {n, n}; }
  static SizeHint unknown() { return {0, std::nullopt}; }
};

// Ascending deleted offsets, each once.
class DeletedOffsetIter {
 public:
  std::optional<uint32_t> next();

 private:
  friend class DeletionVector;
  DeletedOffsetIter() = default;

  std::vector<uint32_t> sorted_;  // the Empty and Set forms
  size_t pos_ = 0;
  std::shared_ptr<const RoaringBitmap> bitmap_;  // the Bitmap form
  std::optional<RoaringBitmap::Iter> it_;
};

class DeletionVector {
 public:
  // Up to this many offsets, extension keeps a hash set; above, a bitmap.
  static constexpr size_t kThreshold = 5000;

  enum class Form { Empty, Set, Bitmap };
  using OffsetSet = std::unordered_set<uint32_t>;

  DeletionVector() = default;
  static DeletionVector from_set(OffsetSet offsets) { return DeletionVector(std::move(offsets)); }
  static DeletionVector from_bitmap(RoaringBitmap bitmap) {
    return DeletionVector(std::make_shared<RoaringBitmap>(std::move(bitmap)));
  }

  Form form() const { return static_cast<Form>(value_.index()); }
  // Null unless the vector has that form.
  const OffsetSet* set() const { return std::get_if<OffsetSet>(&value_); }
  const RoaringBitmap* bitmap() const {
    auto* b = std::get_if<std::shared_ptr<RoaringBitmap>>(&value_);
    return b == nullptr ? nullptr : b->get();
  }

  size_t len() const;
  bool contains(uint32_t offset) const;
  // Deleted offsets in [0, x].
  uint32_t deleted_up_to(uint32_t x) const;
  // Whether every offset 0 .. n - 1 is deleted; true for n = 0.
  bool contains_range(uint32_t n) const;

  DeletedOffsetIter into_sorted_iter() &&;
  DeletedOffsetIter to_sorted_iter() const;
  std::vector<uint32_t> to_sorted_vector() const;

  // Adds offsets, choosing the form by the size hint and the resulting count.
  template <std::ranges::input_range R>
  void extend(R&& offsets, SizeHint hint) {
    auto it = std::ranges::begin(offsets);
    auto end = std::ranges::end(offsets);
    extend_impl(
        [&]() -> std::optional<uint32_t> {
          if (it == end) return std::nullopt;
          uint32_t v = static_cast<uint32_t>(*it);
          ++it;
          return v;
        },
        hint);
  }
  // The hint is exact for sized ranges, unknown otherwise.
  template <std::ranges::input_range R>
  void extend(R&& offsets) {
    SizeHint hint = SizeHint::unknown();
    if constexpr (std::ranges::sized_range<R>) hint = SizeHint::exact(static_cast<size_t>(std::ranges::size(offsets)));
    extend(std::forward<R>(offsets), hint);
  }

  // Weight of a cached vector: 64 bytes, plus 4 per offset its hash set holds before it
  // grows, or the bitmap's portable size without runs (8, then 8 per container and 2 per
  // value of an array container or 8,192 for a bitmap container).
  uint64_t cache_weight() const;
  size_t deep_size() const;
  std::string debug_string() const;
  bool operator==(const DeletionVector& other) const;

 private:
  template <typename Next>
  void extend_impl(Next&& next, SizeHint hint);
  explicit DeletionVector(OffsetSet s) : value_(std::move(s)) {}
  explicit DeletionVector(std::shared_ptr<RoaringBitmap> b) : value_(std::move(b)) {}
  void set_to_bitmap_if_over();

  // The bitmap is held through a shared handle so that a sorted walk of a
  // shared vector needs no copy.
  std::variant<std::monostate, OffsetSet, std::shared_ptr<RoaringBitmap>> value_;
};

template <typename Next>
void DeletionVector::extend_impl(Next&& next, SizeHint hint) {
  switch (form()) {
    case Form::Empty: {
      if (hint.upper && *hint.upper == 0) return;
      if (hint.lower >= kThreshold) {
        RoaringBitmap b;
        while (auto v = next()) b.add(*v);
        value_ = std::make_shared<RoaringBitmap>(std::move(b));
        return;
      }
      OffsetSet s;
      s.reserve(hint.lower);
      while (auto v = next()) s.insert(*v);
      value_ = std::move(s);
      set_to_bitmap_if_over();
      return;
    }
    case Form::Set: {
      OffsetSet& s = std::get<OffsetSet>(value_);
      while (auto v = next()) s.insert(*v);
      set_to_bitmap_if_over();
      return;
    }
    case Form::Bitmap: {
      // Copy on write: a sorted walk started earlier may still hold the bitmap.
      auto& shared = std::get<std::shared_ptr<RoaringBitmap>>(value_);
      if (shared.use_count() > 1) shared = std::make_shared<RoaringBitmap>(*shared);
      while (auto v = next()) shared->add(*v);
      return;
    }
  }
}

// Maps the p-th live row of a fragment (counting only rows not deleted) to its
// physical offset. Built per fragment; reuses its state between calls, which
// is cheapest when positions do not decrease.
class LiveRowMapper {
 public:
  explicit LiveRowMapper(std::shared_ptr<const DeletionVector> deletions) : deletions_(std::move(deletions)) {}

  uint32_t physical_offset(uint32_t position);

 private:
  std::shared_ptr<const DeletionVector> deletions_;
  uint32_t floor_ = 0;     // no answer for this or a later position lies below
  uint32_t last_gap_ = 0;  // previous answer minus its position
  uint32_t last_position_ = 0;
};

}  // namespace vimra
