/*
 * Renders full-text queries as text, reports the columns they name and binds columns to the parts
 * that have none. A query is a tree: FtsQuery holds one of five kinds, and boost and boolean
 * queries hold further FtsQuery values, so most methods here handle the leaves directly and
 * recurse into the rest. Binding builds a new query and leaves the source unchanged. A new kind
 * needs a branch in every method: the visitors stop compiling without one, but the get_if chains
 * do not.
 */
#include "vimra-index/common/fts_query.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/utf8/quoted.h"
#include "vimra-core/debug_format.h"

namespace vimra::index {

namespace {

// The text is quoted inside the optional wrapper, so a column whose name reads like an absent
// value can still be told from one that is absent.
std::string text_opt(const std::optional<std::string>& v) {
  return v ? debug::some_text(utf8::debug_quoted(*v)) : debug::none();
}
template <typename T>
std::string num_opt(const std::optional<T>& v) {
  return v ? debug::some_text(std::to_string(*v)) : debug::none();
}
std::string float_opt(const std::optional<float>& v) {
  return v ? debug::some_text(debug::float_text(*v)) : debug::none();
}
// Every item type used here has its own debug_string; the items are rendered without the alternate
// flag.
template <typename T>
std::string list(const std::vector<T>& v) {
  return debug::list(v, [](const T& item) { return item.debug_string(); });
}
// Nested queries are rendered without passing the flag on, and the outermost call lays out the
// finished line as a whole. Passing the flag down would hand already laid-out text to
// debug::pretty.
std::string finish(std::string line, bool alternate) { return alternate ? debug::pretty(line) : line; }

}  // namespace

std::string MatchQuery::debug_string(bool alternate) const {
  return finish(debug::Struct("MatchQuery")
                    .field_text("column", text_opt(column))
                    .field_text("terms", utf8::debug_quoted(terms))
                    .field_text("boost", debug::float_text(boost))
                    .field_text("fuzziness", num_opt(fuzziness))
                    .field_text("max_expansions", std::to_string(max_expansions))
                    .field_text("operator", op == Operator::And ? "And" : "Or")
                    .field_text("prefix_length", std::to_string(prefix_length))
                    .finish(),
                alternate);
}

std::string PhraseQuery::debug_string(bool alternate) const {
  return finish(debug::Struct("PhraseQuery")
                    .field_text("column", text_opt(column))
                    .field_text("terms", utf8::debug_quoted(terms))
                    .field_text("slop", std::to_string(slop))
                    .finish(),
                alternate);
}

std::string BoostQuery::debug_string(bool alternate) const {
  return finish(debug::Struct("BoostQuery")
                    .field_text("positive", positive.debug_string())
                    .field_text("negative", negative.debug_string())
                    .field_text("negative_boost", debug::float_text(negative_boost))
                    .finish(),
                alternate);
}

std::string MultiMatchQuery::debug_string(bool alternate) const {
  return finish(debug::Struct("MultiMatchQuery").field_text("match_queries", list(match_queries)).finish(), alternate);
}

std::string BooleanQuery::debug_string(bool alternate) const {
  return finish(debug::Struct("BooleanQuery")
                    .field_text("should", list(should))
                    .field_text("must", list(must))
                    .field_text("must_not", list(must_not))
                    .finish(),
                alternate);
}

std::string FullTextSearchQuery::debug_string(bool alternate) const {
  return finish(debug::Struct("FullTextSearchQuery")
                    .field_text("query", query.debug_string())
                    .field_text("limit", num_opt(limit))
                    .field_text("wand_factor", float_opt(wand_factor))
                    .finish(),
                alternate);
}

// Puts the name of the kind around the text of the query it holds, so a match reads as Match(...)
// with the MatchQuery text inside.
std::string FtsQuery::debug_string(bool alternate) const {
  struct Visit {
    std::string operator()(const MatchQuery& q) const { return "Match(" + q.debug_string() + ")"; }
    std::string operator()(const PhraseQuery& q) const { return "Phrase(" + q.debug_string() + ")"; }
    std::string operator()(const Owned<BoostQuery>& q) const { return "Boost(" + q->debug_string() + ")"; }
    std::string operator()(const Owned<MultiMatchQuery>& q) const { return "MultiMatch(" + q->debug_string() + ")"; }
    std::string operator()(const Owned<BooleanQuery>& q) const { return "Boolean(" + q->debug_string() + ")"; }
  };
  return finish(std::visit(Visit{}, kind), alternate);
}

// Differs from debug_string for boost and boolean queries. A boost renders its two halves through
// to_string again, so nested boosts keep this form; the other kinds reuse their debug text, as do
// the items of a boolean query's lists.
std::string FtsQuery::to_string() const {
  struct Visit {
    std::string operator()(const MatchQuery& q) const { return "Match(" + q.debug_string() + ")"; }
    std::string operator()(const PhraseQuery& q) const { return "Phrase(" + q.debug_string() + ")"; }
    std::string operator()(const Owned<BoostQuery>& q) const {
      return "Boosting(positive=" + q->positive.to_string() + ", negative=" + q->negative.to_string() +
             ", negative_boost=" + debug::plain_float_text(q->negative_boost) + ")";
    }
    std::string operator()(const Owned<MultiMatchQuery>& q) const { return "MultiMatch(" + q->debug_string() + ")"; }
    std::string operator()(const Owned<BooleanQuery>& q) const {
      return "Boolean(must=" + list(q->must) + ", should=" + list(q->should) + ")";
    }
  };
  return std::visit(Visit{}, kind);
}

std::string FtsSearchParams::debug_string(bool alternate) const {
  return finish(debug::Struct("FtsSearchParams")
                    .field_text("limit", num_opt(limit))
                    .field_text("wand_factor", debug::float_text(wand_factor))
                    .field_text("fuzziness", num_opt(fuzziness))
                    .field_text("max_expansions", std::to_string(max_expansions))
                    .field_text("phrase_slop", num_opt(phrase_slop))
                    .field_text("prefix_length", std::to_string(prefix_length))
                    .finish(),
                alternate);
}

// Makes one member per column, in the order given, all with the same terms: "title" and "body"
// give two members. A column listed twice gives two equal members. Fields other than the column
// and terms keep the defaults of MatchQuery.
Result<MultiMatchQuery> MultiMatchQuery::try_new(const std::string& terms, const std::vector<std::string>& columns) {
  if (columns.empty()) return std::unexpected(VimraError::invalid_input("Cannot create MultiMatchQuery with no columns"));
  MultiMatchQuery q;
  q.match_queries.reserve(columns.size());
  for (const std::string& c : columns) {
    MatchQuery m;
    m.column = c;
    m.terms = terms;
    q.match_queries.push_back(std::move(m));
  }
  return q;
}

namespace {

// Adds to out rather than returning a set, so one set gathers the names of the whole tree and
// repeated names fall together. A leaf without a column adds nothing.
void collect_columns(const FtsQuery& q, std::set<std::string>& out) {
  auto leaf = [&](const std::optional<std::string>& column) {
    if (column) out.insert(*column);
  };
  if (const auto* m = std::get_if<MatchQuery>(&q.kind)) {
    leaf(m->column);
  } else if (const auto* p = std::get_if<PhraseQuery>(&q.kind)) {
    leaf(p->column);
  } else if (const auto* b = std::get_if<Owned<BoostQuery>>(&q.kind)) {
    collect_columns((*b)->positive, out);
    collect_columns((*b)->negative, out);
  } else if (const auto* mm = std::get_if<Owned<MultiMatchQuery>>(&q.kind)) {
    for (const auto& m : (*mm)->match_queries) leaf(m.column);
  } else if (const auto* bq = std::get_if<Owned<BooleanQuery>>(&q.kind)) {
    for (const auto* list : {&(*bq)->must, &(*bq)->should}) {
      for (const auto& sub : *list) collect_columns(sub, out);
    }
  }
}

const char* const kNoIndexedColumn =
    "Cannot perform full text search unless an INVERTED index has been created on at least one column";
const char* const kColumnNotGiven = "the column must be specified in the query";

// Keeps the order of the list and stops at the first query that cannot be filled, returning its
// error in place of a partial list. An empty list gives an empty list.
Result<std::vector<FtsQuery>> fill_list(const std::vector<FtsQuery>& list, const std::vector<std::string>& columns,
                                        bool replace) {
  std::vector<FtsQuery> out;
  out.reserve(list.size());
  for (const FtsQuery& q : list) {
    VIMRA_ASSIGN_OR_RETURN(FtsQuery filled, q.fill_column(columns, replace));
    out.push_back(std::move(filled));
  }
  return out;
}

}  // namespace

// The names come out unique and in sorted order, not in the order they appear in the query.
std::set<std::string> FtsQuery::columns() const {
  std::set<std::string> out;
  collect_columns(*this, out);
  return out;
}

bool FtsQuery::is_missing_column() const {
  if (const auto* m = std::get_if<MatchQuery>(&kind)) return !m->column;
  if (const auto* p = std::get_if<PhraseQuery>(&kind)) return !p->column;
  if (const auto* b = std::get_if<Owned<BoostQuery>>(&kind)) {
    // One unbound half is enough; fill_column then goes into both and leaves a bound half as it is
    // unless replace is set.
    return (*b)->positive.is_missing_column() || (*b)->negative.is_missing_column();
  }
  if (const auto* mm = std::get_if<Owned<MultiMatchQuery>>(&kind)) {
    // One unbound member is enough, and a multi-match without members counts as bound.
    for (const auto& m : (*mm)->match_queries) {
      if (!m.column) return true;
    }
    return false;
  }
  // The four other kinds have returned by now. std::get throws std::bad_variant_access if a
  // further kind ever gets this far.
  const auto& bq = *std::get<Owned<BooleanQuery>>(kind);
  for (const auto* list : {&bq.must, &bq.should}) {
    for (const auto& sub : *list) {
      if (sub.is_missing_column()) return true;
    }
  }
  return false;
}

// Without replace, a query that needs nothing is returned as a copy before columns is looked at,
// so an empty list is no error for it. This test runs again at each level of the recursion, which
// is why the leaf branches below may overwrite the column: they are reached only when it is unset
// or replace is set.
Result<FtsQuery> FtsQuery::fill_column(const std::vector<std::string>& columns, bool replace) const {
  if (!replace && !is_missing_column()) return *this;
  if (const auto* m = std::get_if<MatchQuery>(&kind)) {
    if (columns.empty()) return std::unexpected(VimraError::invalid_input(kNoIndexedColumn));
    // The number of columns decides the result: none is an error, one keeps a plain match bound to
    // it, and two or more turn the match into a multi-match with a member for each.
    if (columns.size() == 1) {
      MatchQuery bound = *m;
      bound.column = columns[0];
      return FtsQuery{std::move(bound)};
    }
    VIMRA_ASSIGN_OR_RETURN(MultiMatchQuery multi, MultiMatchQuery::try_new(m->terms, columns));
    return FtsQuery{Owned<MultiMatchQuery>(std::move(multi))};
  }
  if (const auto* p = std::get_if<PhraseQuery>(&kind)) {
    if (columns.empty()) return std::unexpected(VimraError::invalid_input(kNoIndexedColumn));
    // A phrase cannot be spread over several columns as a match can, because the members of a
    // multi-match are MatchQuery values. Exactly one column is left after this line, so columns[0]
    // exists.
    if (columns.size() > 1) return std::unexpected(VimraError::invalid_input(kColumnNotGiven));
    PhraseQuery bound = *p;
    bound.column = columns[0];
    return FtsQuery{std::move(bound)};
  }
  if (const auto* b = std::get_if<Owned<BoostQuery>>(&kind)) {
    // Both halves get the same columns and the same replace flag, and either one's error fails the
    // whole boost. The negative_boost is carried over unchanged.
    VIMRA_ASSIGN_OR_RETURN(FtsQuery positive, (*b)->positive.fill_column(columns, replace));
    VIMRA_ASSIGN_OR_RETURN(FtsQuery negative, (*b)->negative.fill_column(columns, replace));
    return FtsQuery{Owned<BoostQuery>(BoostQuery{std::move(positive), std::move(negative), (*b)->negative_boost})};
  }
  if (const auto* mm = std::get_if<Owned<MultiMatchQuery>>(&kind)) {
    MultiMatchQuery out;
    out.match_queries.reserve((*mm)->match_queries.size());
    for (const MatchQuery& member : (*mm)->match_queries) {
      // Wrapping the member in an FtsQuery reuses the match branch above. With replace set and one
      // column given, all members end up on that column; with two columns, even a member that was
      // already bound is refused below.
      VIMRA_ASSIGN_OR_RETURN(FtsQuery filled, FtsQuery{member}.fill_column(columns, replace));
      // A member facing several columns would become a multi-match of its own, which a
      // multi-match cannot hold.
      const auto* bound = std::get_if<MatchQuery>(&filled.kind);
      if (bound == nullptr) return std::unexpected(VimraError::invalid_input(kColumnNotGiven));
      out.match_queries.push_back(*bound);
    }
    return FtsQuery{Owned<MultiMatchQuery>(std::move(out))};
  }
  // Only the boolean kind is left here. The three lists are filled in turn, and the first error
  // ends the call.
  const auto& bq = *std::get<Owned<BooleanQuery>>(kind);
  BooleanQuery out;
  VIMRA_ASSIGN_OR_RETURN(out.must, fill_list(bq.must, columns, replace));
  VIMRA_ASSIGN_OR_RETURN(out.should, fill_list(bq.should, columns, replace));
  VIMRA_ASSIGN_OR_RETURN(out.must_not, fill_list(bq.must_not, columns, replace));
  return FtsQuery{Owned<BooleanQuery>(std::move(out))};
}

// Gives one string for the whole query, so some kinds lose detail: a phrase gets double quotes
// around its terms, without escaping quotes inside them, a boost gives its positive half only, and
// a boolean query gives an empty string.
std::string FtsQuery::query_text() const {
  struct Visit {
    std::string operator()(const MatchQuery& q) const { return q.terms; }
    std::string operator()(const PhraseQuery& q) const { return "\"" + q.terms + "\""; }
    std::string operator()(const Owned<BoostQuery>& q) const { return q->positive.query_text(); }
    std::string operator()(const Owned<MultiMatchQuery>& q) const {
      // Members built by try_new share the same terms, so the first speaks for all. The empty test
      // is needed because front() on an empty vector is undefined.
      return q->match_queries.empty() ? std::string() : q->match_queries.front().terms;
    }
    std::string operator()(const Owned<BooleanQuery>&) const { return {}; }
  };
  return std::visit(Visit{}, kind);
}

}  // namespace vimra::index
