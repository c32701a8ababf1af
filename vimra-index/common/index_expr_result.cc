#include "vimra-index/common/index_expr_result.h"

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"

namespace vimra::index {

IndexExprResult IndexExprResult::not_(IndexExprResult r) {
  ResultKind kind = r.kind;
  if (kind == ResultKind::AtMost) kind = ResultKind::AtLeast;
  else if (kind == ResultKind::AtLeast) kind = ResultKind::AtMost;
  // With both lists the rows are allow minus block; their complement is everything but
  // that difference, which exchanging the lists would not give.
  if (r.mask.allow_list && r.mask.block_list) {
    RowIdTreeMap selected = std::move(*r.mask.allow_list);
    selected.subtract_in_place(*r.mask.block_list);
    return {kind, RowIdMask::from_block(std::move(selected))};
  }
  return {kind, RowIdMask{std::move(r.mask.block_list), std::move(r.mask.allow_list)}};
}

IndexExprResult IndexExprResult::and_(IndexExprResult l, IndexExprResult r) {
  using K = ResultKind;
  const bool l_lower = l.kind == K::AtLeast;
  const bool r_lower = r.kind == K::AtLeast;
  if (l_lower && r_lower) return {K::AtLeast, RowIdMask::and_(std::move(l.mask), std::move(r.mask))};
  // A lower bound says nothing of the rows it misses: beside an upper bound only that one holds.
  if (r_lower) return {K::AtMost, std::move(l.mask)};
  if (l_lower) return {K::AtMost, std::move(r.mask)};
  const K kind = l.kind == K::Exact && r.kind == K::Exact ? K::Exact : K::AtMost;
  return {kind, RowIdMask::and_(std::move(l.mask), std::move(r.mask))};
}

IndexExprResult IndexExprResult::or_(IndexExprResult l, IndexExprResult r) {
  using K = ResultKind;
  // An upper bound may select rows that do not satisfy it: beside a lower bound only the
  // lower one is kept.
  if (l.kind == K::AtMost && r.kind == K::AtLeast) return {K::AtLeast, std::move(r.mask)};
  if (l.kind == K::AtLeast && r.kind == K::AtMost) return {K::AtLeast, std::move(l.mask)};
  K kind = K::Exact;
  if (l.kind == K::AtLeast || r.kind == K::AtLeast) kind = K::AtLeast;
  else if (l.kind == K::AtMost || r.kind == K::AtMost) kind = K::AtMost;
  return {kind, RowIdMask::or_(std::move(l.mask), std::move(r.mask))};
}

Result<IndexExprResult> IndexExprResult::from_parts(RowIdMask mask, uint32_t code) {
  if (code > 2) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Invalid IndexExprResult discriminant: {}", code)));
  }
  return IndexExprResult{static_cast<ResultKind>(code), std::move(mask)};
}

const arrow::SchemaRef& index_result_schema() {
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("result", arrow::binary(), true),
      arrow::field("discriminant", arrow::uint32(), true),
      arrow::field("fragments_covered", arrow::binary(), true),
  });
  return schema;
}

Result<arrow::RecordBatch> IndexExprResult::to_record_batch(const RoaringBitmap& fragments_covered) const {
  VIMRA_ASSIGN_OR_RETURN(auto lists, mask.to_binary_array());
  const auto code = static_cast<uint32_t>(kind);
  auto codes = arrow::UInt32Array::from_vector({code, code});
  const size_t covered_size = fragments_covered.portable_size();
  arrow::MutableBuffer covered_bytes;
  covered_bytes.resize_uninitialized(static_cast<int64_t>(covered_size));
  auto written = fragments_covered.write_portable(std::span<uint8_t>(covered_bytes.data(), covered_size));
  // The buffer was sized for the bitmap: a write that does not fit is the bitmap code's fault.
  // error text kept as a display: Internal with the bitmap writer's message
  if (!written) return std::unexpected(VimraError::internal(written.error().to_string()));
  arrow::NullBufferBuilder covered_nulls;
  covered_nulls.append_non_null();
  covered_nulls.append_null();
  VIMRA_ASSIGN_OR_RETURN(auto covered,
                         arrow::BinaryArray::try_new(arrow::Buffer::from_vector(std::vector<int32_t>{
                                                         0, static_cast<int32_t>(covered_size),
                                                         static_cast<int32_t>(covered_size)}),
                                                     std::move(covered_bytes).finish(), covered_nulls.finish()));
  return VIMRA_TRY(arrow::RecordBatch::try_new(index_result_schema(), {std::move(lists), std::move(codes),
                                                                       std::move(covered)}));
}

std::string IndexExprResult::debug_string() const {
  return fmt::format("IndexExprResult {{ kind: {}, mask: {} }}", to_string(kind), mask.debug_string());
}

Result<DecodedIndexResult> decode_index_result(const arrow::RecordBatch& batch) {
  if (batch.num_rows() != 2) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("The index search result must have 2 rows, it has {}", batch.num_rows())));
  }
  if (batch.num_columns() != 3) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("The index search result must have 3 columns, it has {}", batch.num_columns())));
  }
  auto lists = arrow::downcast<arrow::BinaryArray>(batch.column(0));
  auto codes = arrow::downcast<arrow::UInt32Array>(batch.column(1));
  auto covered = arrow::downcast<arrow::BinaryArray>(batch.column(2));
  if (!lists || !codes || !covered) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "The index search result must have columns binary, uint32, binary; it has {}", batch.schema()->debug_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(RowIdMask mask, RowIdMask::from_binary_array(*lists));
  if (codes->is_null(0)) return std::unexpected(VimraError::invalid_input("Invalid IndexExprResult discriminant: null"));
  VIMRA_ASSIGN_OR_RETURN(IndexExprResult result, IndexExprResult::from_parts(std::move(mask), codes->value(0)));
  std::span<const uint8_t> bytes;
  if (!covered->is_null(0)) {
    auto v = covered->value(0);
    bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  }
  auto bitmap = RoaringBitmap::read_portable(bytes);
  // A bitmap that does not read is the reader's error, as IO (as a row list that does not read).
  if (!bitmap) return std::unexpected(VimraError::io(box_error(std::move(bitmap).error())));
  return DecodedIndexResult{std::move(result), std::move(bitmap->bitmap)};
}

}  // namespace vimra::index
