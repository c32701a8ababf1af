#pragma once
// ReadBatchParams: which rows of a file or fragment a read wants: a range, a list of
// ranges, everything, a prefix, a suffix, or a list of row offsets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/error.h"
#include "vimra-core/row_range.h"

namespace vimra::io {

using RowOffsets = std::shared_ptr<const arrow::UInt32Array>;

// Half-open 32-bit row ranges, one at a time, with the exact count left.
class RowRangeIter {
 public:
  // One range per index value (i up to i+1), nulls not looked at.
  static RowRangeIter per_index(RowOffsets indices);
  // One range per listed range (low 32 bits of start and end).
  static RowRangeIter per_range(std::shared_ptr<const std::vector<RowRange>> ranges);
  static RowRangeIter single(uint32_t start, uint32_t end);

  size_t remaining() const { return end_ - pos_; }
  std::optional<std::pair<uint32_t, uint32_t>> next();
  // The n-th item from here (0 = the next), skipping the ones before it.
  std::optional<std::pair<uint32_t, uint32_t>> nth(size_t n);

 private:
  std::pair<uint32_t, uint32_t> at(size_t i) const;
  RowOffsets indices_;
  std::shared_ptr<const std::vector<RowRange>> ranges_;
  std::pair<uint32_t, uint32_t> single_{0, 0};
  size_t pos_ = 0;
  size_t end_ = 0;
};

class ReadBatchParams {
 public:
  struct Range {
    size_t start, end;
  };
  struct Ranges {
    std::shared_ptr<const std::vector<RowRange>> ranges;
  };
  struct RangeFull {};
  struct RangeTo {
    size_t end;
  };
  struct RangeFrom {
    size_t start;
  };
  struct Indices {
    RowOffsets indices;
  };
  using Variant = std::variant<Range, Ranges, RangeFull, RangeTo, RangeFrom, Indices>;

  ReadBatchParams(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  static ReadBatchParams range(size_t start, size_t end) { return Variant(Range{start, end}); }
  static ReadBatchParams ranges(std::vector<RowRange> r) {
    return Variant(Ranges{std::make_shared<const std::vector<RowRange>>(std::move(r))});
  }
  static ReadBatchParams full() { return Variant(RangeFull{}); }
  static ReadBatchParams to(size_t end) { return Variant(RangeTo{end}); }
  static ReadBatchParams from(size_t start) { return Variant(RangeFrom{start}); }
  static ReadBatchParams indices(RowOffsets a) { return Variant(Indices{std::move(a)}); }

  const Variant& variant() const { return v_; }

  // The selection as row offsets; RangeFull and RangeFrom need a total.
  Result<RowOffsets> materialize() const;
  RowOffsets materialize_with_total(uint32_t total) const;
  bool fits_length(size_t n) const;
  // The rows [position, position + length) of the selection.
  Result<ReadBatchParams> slice(size_t position, size_t length) const;
  // The range iterator that suits the selection (RangeFull and RangeFrom run to `total`).
  RowRangeIter iter_ranges(uint32_t total) const;

  std::string to_string() const;
  // The diagnostic form read errors quote: Range(0..10), Ranges([0..10, 20..30]),
  // RangeFull, RangeTo(..10), RangeFrom(5..), Indices(<the array's debug text>).
  std::string debug_string() const;

 private:
  Variant v_;
};

}  // namespace vimra::io
