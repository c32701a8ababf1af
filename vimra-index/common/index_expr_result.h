#pragma once
// The answer of an index expression: a row mask and how far it can be trusted, combined
// through NOT, AND and OR, and its two-row record-batch form between plan nodes.

#include <cstdint>
#include <string>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-index/common/scalar_query.h"

namespace vimra::index {

struct IndexExprResult {
  ResultKind kind = ResultKind::Exact;
  RowIdMask mask;

  // The complement, a bound turned into the other: a lone list changes sides; with both, the
  // rows they select (allow minus block) become the block list.
  static IndexExprResult not_(IndexExprResult r);
  // Of an AND, a lower bound beside an exact answer or an upper bound is dropped; of an OR,
  // an upper bound beside a lower one is.
  static IndexExprResult and_(IndexExprResult l, IndexExprResult r);
  static IndexExprResult or_(IndexExprResult l, IndexExprResult r);

  // The kind from its stored code; any code but 0, 1, 2 is InvalidInput
  // "Invalid IndexExprResult discriminant: {}".
  static Result<IndexExprResult> from_parts(RowIdMask mask, uint32_t code);

  // Two rows of `index_result_schema()`: "result" holds the block list (row 0) and the allow
  // list (row 1), null for an absent list; "discriminant" the kind's code twice;
  // "fragments_covered" the portable bitmap of `fragments_covered` in row 0. A mask whose two
  // lists together need more than 2^31 - 1 bytes is InvalidInput.
  Result<arrow::RecordBatch> to_record_batch(const RoaringBitmap& fragments_covered) const;

  bool operator==(const IndexExprResult&) const = default;
  std::string debug_string() const;
};

// An index result read back from its batch, with the fragments the answer covers.
struct DecodedIndexResult {
  IndexExprResult result;
  RoaringBitmap fragments_covered;
};

// Reads a batch in the layout above. A batch that does not have it (fewer than two rows,
// a missing or mistyped column, a null or unknown code, lists or a bitmap that do not
// decode) is InvalidInput or the decoder's error; nothing of it is trusted.
Result<DecodedIndexResult> decode_index_result(const arrow::RecordBatch& batch);

// "result" (Binary), "discriminant" (UInt32), "fragments_covered" (Binary), all nullable;
// built once.
const arrow::SchemaRef& index_result_schema();

}  // namespace vimra::index
