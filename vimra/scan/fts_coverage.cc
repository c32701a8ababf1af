/*
 * Walks a full-text query and unites the fragments that its columns' inverted indices cover. Each
 * leaf looks up the index of its column and adds that bitmap to the one set the caller passes in,
 * while inner nodes go through their members. The returned bool says whether the set is complete:
 * after a false it may hold only part of the coverage, and build_fts_source then keeps all scanned
 * fragments.
 */
#include "vimra/scan/fts_coverage.h"

#include <fmt/format.h>

#include "vimra/dataset/index_lookup.h"

namespace vimra {

namespace {

Result<bool> leaf(const std::optional<std::string>& column, const Dataset& dataset, RoaringBitmap& covered) {
  if (!column) return std::unexpected(VimraError::invalid_input("the column must be specified in the query"));
  return add_column_index_fragments(dataset, *column, covered);
}

}  // namespace

Result<bool> add_column_index_fragments(const Dataset& dataset, std::string_view column, RoaringBitmap& covered) {
  IndexCriteria criteria;
  criteria.column = std::string(column);
  criteria.kind = index::ScalarIndexType::Inverted;
  VIMRA_ASSIGN_OR_RETURN(std::optional<IndexMetadata> found, find_index(dataset, criteria));
  if (!found) return std::unexpected(VimraError::invalid_input(fmt::format("Column {} has no inverted index", column)));
  // No bitmap means the coverage is unknown, which is no error but must not pass for an empty one.
  if (!found->fragment_bitmap) return false;
  // Coverage is a union, not an intersection: columns indexed over {0, 1} and {1, 2} give {0, 1,
  // 2}.
  covered.union_with(*found->fragment_bitmap);
  return true;
}

Result<bool> collect_indexed_fragments(const index::FtsQuery& query, const Dataset& dataset, RoaringBitmap& covered) {
  if (const auto* m = std::get_if<index::MatchQuery>(&query.kind)) return leaf(m->column, dataset, covered);
  if (const auto* p = std::get_if<index::PhraseQuery>(&query.kind)) return leaf(p->column, dataset, covered);
  if (const auto* multi = std::get_if<index::Owned<index::MultiMatchQuery>>(&query.kind)) {
    for (const auto& member : (*multi)->match_queries) {
      VIMRA_ASSIGN_OR_RETURN(bool all, leaf(member.column, dataset, covered));
      if (!all) return false;
    }
    return true;
  }
  if (const auto* boost = std::get_if<index::Owned<index::BoostQuery>>(&query.kind)) {
    VIMRA_ASSIGN_OR_RETURN(bool positive, collect_indexed_fragments((*boost)->positive, dataset, covered));
    VIMRA_ASSIGN_OR_RETURN(bool negative, collect_indexed_fragments((*boost)->negative, dataset, covered));
    return positive && negative;
  }
  // The one kind left after the tests above; std::get throws if the query holds anything else.
  const auto& boolean = *std::get<index::Owned<index::BooleanQuery>>(query.kind);
  // must_not leaves too: their searches take the same prefilter, and a fragment only their
  // index covers was left out of it, so the rows they exclude there came back.
  for (const auto* list : {&boolean.should, &boolean.must, &boolean.must_not}) {
    for (const auto& sub : *list) {
      VIMRA_ASSIGN_OR_RETURN(bool all, collect_indexed_fragments(sub, dataset, covered));
      if (!all) return false;
    }
  }
  return true;
}

}  // namespace vimra
