#include "vimra-io/read_batch_params.h"

#include <fmt/format.h>

namespace vimra::io {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

RowOffsets iota(uint64_t start, uint64_t end) {
  std::vector<uint32_t> v;
  if (start < end) v.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) v.push_back(static_cast<uint32_t>(i));
  return arrow::UInt32Array::from_vector(std::move(v));
}

VimraError slice_error(size_t p, size_t k, size_t size) {
  return VimraError::invalid_input(
      fmt::format("Cannot slice from {} with length {} given a selection of size {}", p, k, size));
}

}  // namespace

RowRangeIter RowRangeIter::per_index(RowOffsets indices) {
  RowRangeIter it;
  it.end_ = static_cast<size_t>(indices->length());
  it.indices_ = std::move(indices);
  return it;
}

RowRangeIter RowRangeIter::per_range(std::shared_ptr<const std::vector<RowRange>> ranges) {
  RowRangeIter it;
  it.end_ = ranges->size();
  it.ranges_ = std::move(ranges);
  return it;
}

RowRangeIter RowRangeIter::single(uint32_t start, uint32_t end) {
  RowRangeIter it;
  it.single_ = {start, end};
  it.end_ = 1;
  return it;
}

std::pair<uint32_t, uint32_t> RowRangeIter::at(size_t i) const {
  if (indices_) {
    uint32_t v = indices_->value(static_cast<int64_t>(i));
    return {v, v + 1};
  }
  if (ranges_) {
    const auto& r = (*ranges_)[i];
    return {static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end)};
  }
  return single_;
}

std::optional<std::pair<uint32_t, uint32_t>> RowRangeIter::next() {
  if (pos_ >= end_) return std::nullopt;
  return at(pos_++);
}

std::optional<std::pair<uint32_t, uint32_t>> RowRangeIter::nth(size_t n) {
  if (n >= remaining()) {
    pos_ = end_;
    return std::nullopt;
  }
  pos_ += n;
  return next();
}

Result<RowOffsets> ReadBatchParams::materialize() const {
  return std::visit(Overloaded{
                        [](const Range& r) -> Result<RowOffsets> { return iota(r.start, r.end); },
                        [](const Ranges& r) -> Result<RowOffsets> {
                          std::vector<uint32_t> v;
                          for (auto [s, e] : *r.ranges) {
                            for (uint64_t i = s; i < e; ++i) v.push_back(static_cast<uint32_t>(i));
                          }
                          return arrow::UInt32Array::from_vector(std::move(v));
                        },
                        [](const RangeFull&) -> Result<RowOffsets> {
                          return std::unexpected(VimraError::invalid_input("cannot materialize RangeFull"));
                        },
                        [](const RangeTo& r) -> Result<RowOffsets> { return iota(0, r.end); },
                        [](const RangeFrom&) -> Result<RowOffsets> {
                          return std::unexpected(VimraError::invalid_input("cannot materialize RangeFrom"));
                        },
                        [](const Indices& i) -> Result<RowOffsets> { return i.indices; },
                    },
                    v_);
}

RowOffsets ReadBatchParams::materialize_with_total(uint32_t total) const {
  if (std::holds_alternative<RangeFull>(v_)) return iota(0, total);
  if (auto* f = std::get_if<RangeFrom>(&v_)) return iota(f->start, total);
  return *materialize();
}

bool ReadBatchParams::fits_length(size_t n) const {
  return std::visit(Overloaded{
                        [n](const Range& r) { return r.start < n && r.end <= n; },
                        [n](const Ranges& r) {
                          for (auto [s, e] : *r.ranges) {
                            if (e > n) return false;
                          }
                          return true;
                        },
                        [](const RangeFull&) { return true; },
                        [n](const RangeTo& r) { return r.end <= n; },
                        [n](const RangeFrom& r) { return r.start < n; },
                        [n](const Indices& i) {
                          // A null slot counts as 0.
                          for (int64_t k = 0; k < i.indices->length(); ++k) {
                            uint32_t v = i.indices->is_null(k) ? 0 : i.indices->value(k);
                            if (v >= n) return false;
                          }
                          return true;
                        },
                    },
                    v_);
}

Result<ReadBatchParams> ReadBatchParams::slice(size_t p, size_t k) const {
  return std::visit(
      Overloaded{
          [&](const Range& r) -> Result<ReadBatchParams> {
            if (r.start + p + k <= r.end) return range(r.start + p, r.start + p + k);
            return std::unexpected(slice_error(p, k, r.end - r.start));
          },
          [&](const RangeFull&) -> Result<ReadBatchParams> { return range(p, p + k); },
          [&](const RangeTo& r) -> Result<ReadBatchParams> {
            if (p + k <= r.end) return range(p, p + k);
            return std::unexpected(slice_error(p, k, r.end));
          },
          [&](const RangeFrom& r) -> Result<ReadBatchParams> { return range(r.start + p, r.start + p + k); },
          [&](const Indices& i) -> Result<ReadBatchParams> {
            size_t len = static_cast<size_t>(i.indices->length());
            if (p + k > len) return std::unexpected(slice_error(p, k, len));
            auto sliced = i.indices->slice(static_cast<int64_t>(p), static_cast<int64_t>(k));
            auto typed = std::dynamic_pointer_cast<const arrow::UInt32Array>(sliced);
            if (!typed) typed = std::make_shared<const arrow::UInt32Array>(sliced->data());
            return indices(std::move(typed));
          },
          [&](const Ranges& r) -> Result<ReadBatchParams> {
            std::vector<RowRange> out;
            uint64_t skip = p, take = k, total = 0;
            for (auto [s, e] : *r.ranges) {
              uint64_t size = e - s;
              total += size;
              if (size < skip) {
                skip -= size;
                continue;
              }
              uint64_t piece = std::min<uint64_t>(take, size - skip);
              out.emplace_back(s + skip, s + skip + piece);
              skip = 0;
              if (piece >= take) return ranges(std::move(out));
              take -= piece;
            }
            if (take == 0) return ranges(std::move(out));
            return std::unexpected(slice_error(p, k, total));
          },
      },
      v_);
}

RowRangeIter ReadBatchParams::iter_ranges(uint32_t total) const {
  if (auto* i = std::get_if<Indices>(&v_)) return RowRangeIter::per_index(i->indices);
  if (auto* r = std::get_if<Ranges>(&v_)) return RowRangeIter::per_range(r->ranges);
  if (auto* r = std::get_if<Range>(&v_)) return RowRangeIter::single(static_cast<uint32_t>(r->start), static_cast<uint32_t>(r->end));
  if (auto* r = std::get_if<RangeTo>(&v_)) return RowRangeIter::single(0, static_cast<uint32_t>(r->end));
  if (auto* r = std::get_if<RangeFrom>(&v_)) return RowRangeIter::single(static_cast<uint32_t>(r->start), total);
  return RowRangeIter::single(0, total);
}

std::string ReadBatchParams::to_string() const {
  return std::visit(Overloaded{
                        [](const Range& r) { return fmt::format("Range({}..{})", r.start, r.end); },
                        [](const Ranges& r) {
                          std::vector<std::string> parts;
                          for (auto [s, e] : *r.ranges) parts.push_back(fmt::format("{}..{}", s, e));
                          return fmt::format("Ranges({})", fmt::join(parts, ","));
                        },
                        [](const RangeFull&) { return std::string("RangeFull"); },
                        [](const RangeTo& r) { return fmt::format("RangeTo({})", r.end); },
                        [](const RangeFrom& r) { return fmt::format("RangeFrom({})", r.start); },
                        [](const Indices& i) {
                          // Null slots show the value stored in them.
                          auto vals = i.indices->values();
                          return fmt::format("Indices({})", fmt::join(vals, ","));
                        },
                    },
                    v_);
}

std::string ReadBatchParams::debug_string() const {
  return std::visit(Overloaded{
                        [](const Range& r) { return fmt::format("Range({}..{})", r.start, r.end); },
                        [](const Ranges& r) {
                          std::vector<std::string> parts;
                          for (auto [s, e] : *r.ranges) parts.push_back(fmt::format("{}..{}", s, e));
                          return fmt::format("Ranges([{}])", fmt::join(parts, ", "));
                        },
                        [](const RangeFull&) { return std::string("RangeFull"); },
                        [](const RangeTo& r) { return fmt::format("RangeTo(..{})", r.end); },
                        [](const RangeFrom& r) { return fmt::format("RangeFrom({}..)", r.start); },
                        [](const Indices& i) {
                          return "Indices(" + (i.indices ? i.indices->debug_string() : std::string("None")) + ")";
                        },
                    },
                    v_);
}

}  // namespace vimra::io
