#pragma once
// Whether a filtered read does better without its index answer. The read checks every row it
// reads against the whole filter, so reading every row of the fragments gives the answer too;
// when the index would select a large share of the rows, spread over the table, building that
// answer and reading its rows one by one costs more than reading them all.

#include "vimra-core/error.h"
#include "vimra-index/common/scalar_index_loader.h"
#include "vimra/index_access/scalar_index_expr.h"

namespace vimra {

// True when `expr` is one search of a btree of 64 pages or more that would select, by the
// btree's own estimate, a quarter of its rows or more, or at least 1/256 of them lying spread
// over the table rather than side by side (as the rows of one page of the answer show).
// False for every other expression, and when the index cannot be looked at (the search then
// reports why).
bool scan_beats_index_answer(const ScalarIndexExpr& expr, const index::ScalarIndexLoader& loader);

}  // namespace vimra
