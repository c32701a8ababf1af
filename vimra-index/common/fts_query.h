#pragma once
// The records of a full-text search: the query tree a caller hands to the scanner and the
// search parameters that travel with it. Plain values: a copy copies every sub-query, so a
// tree shares nothing with the one it was copied from.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vimra-core/error.h"

namespace vimra::index {

enum class Operator : uint8_t { And = 0, Or = 1 };

struct MatchQuery {
  std::optional<std::string> column;
  std::string terms;
  float boost = 1.0f;
  // The edit distance a fuzzy match allows; absent and 0 both match tokens exactly.
  std::optional<uint32_t> fuzziness = 0;
  size_t max_expansions = 50;
  Operator op = Operator::Or;
  uint32_t prefix_length = 0;

  // MatchQuery { column: None, terms: "x", boost: 1.0, fuzziness: Some(0), ... }; with
  // `alternate`, one field per line.
  std::string debug_string(bool alternate = false) const;
  bool operator==(const MatchQuery&) const = default;
};

struct PhraseQuery {
  std::optional<std::string> column;
  std::string terms;
  uint32_t slop = 0;
  std::string debug_string(bool alternate = false) const;
  bool operator==(const PhraseQuery&) const = default;
};

struct BoostQuery;
struct MultiMatchQuery;
struct BooleanQuery;

// An owned sub-query: copied whole with its owner.
template <typename T>
class Owned {
 public:
  Owned(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Owned(const Owned& o) : p_(std::make_unique<T>(*o.p_)) {}
  Owned(Owned&&) noexcept = default;
  Owned& operator=(const Owned& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Owned& operator=(Owned&&) noexcept = default;
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  T& operator*() { return *p_; }
  T* operator->() { return p_.get(); }
  bool operator==(const Owned& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct FtsQuery {
  std::variant<MatchQuery, PhraseQuery, Owned<BoostQuery>, Owned<MultiMatchQuery>, Owned<BooleanQuery>> kind;

  // "Match(MatchQuery { column: Some(\"text\"), ... })"; with `alternate`, one field per line.
  std::string debug_string(bool alternate = false) const;
  // The one-line form shown inside other texts: "Match(MatchQuery { .. })",
  // "Boosting(positive=.., negative=.., negative_boost=0.5)", "Boolean(must=[..], should=[..])".
  std::string to_string() const;
  // The columns the searched leaves name: boost queries both sides, boolean queries their
  // `must` and `should` queries (never `must_not`).
  std::set<std::string> columns() const;
  // Whether a searched leaf names no column: a match or phrase without one, a multi-match
  // member without one, a boost whose positive or negative query lacks one, a boolean query
  // one of whose `must` or `should` queries does (`must_not` queries are not looked at).
  bool is_missing_column() const;
  // The tree with its leaves bound to `columns` (the indexed text columns). Without
  // `replace`, a tree that misses no column comes back as it is, and so does every sub-tree
  // that misses none. A leaf with one column is bound to it; a match facing several becomes
  // a multi-match over all of them (terms only, every other setting the default). InvalidInput
  // "Cannot perform full text search unless an INVERTED index has been created on at least one
  // column" without columns, "the column must be specified in the query" for a phrase (or a
  // multi-match member) facing several.
  Result<FtsQuery> fill_column(const std::vector<std::string>& columns, bool replace) const;
  // The words searched for, as a reranker is given them: a match's terms, a phrase's terms in
  // double quotes, a boost's positive query's text, a multi-match's first member's terms
  // (empty without members), and empty for a boolean query.
  std::string query_text() const;
  // A tree equal to this one that shares nothing with it.
  FtsQuery clone() const { return *this; }
  bool operator==(const FtsQuery&) const = default;
};

struct BoostQuery {
  FtsQuery positive;
  FtsQuery negative;
  float negative_boost = 0.5f;
  std::string debug_string(bool alternate = false) const;
  bool operator==(const BoostQuery&) const = default;
};

struct MultiMatchQuery {
  std::vector<MatchQuery> match_queries;

  // One default match query per column, over a copy of the terms, in column order;
  // InvalidInput "Cannot create MultiMatchQuery with no columns" for none.
  static Result<MultiMatchQuery> try_new(const std::string& terms, const std::vector<std::string>& columns);
  std::string debug_string(bool alternate = false) const;
  bool operator==(const MultiMatchQuery&) const = default;
};

struct BooleanQuery {
  std::vector<FtsQuery> should;
  std::vector<FtsQuery> must;
  std::vector<FtsQuery> must_not;
  std::string debug_string(bool alternate = false) const;
  bool operator==(const BooleanQuery&) const = default;
};

// The scanner's full-text query: the tree, the results wanted (none: not given) and the
// WAND factor handed to the index search (none: 1.0).
struct FullTextSearchQuery {
  FtsQuery query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;
  std::string debug_string(bool alternate = false) const;
  bool operator==(const FullTextSearchQuery&) const = default;
};

struct FtsSearchParams {
  // The best rows kept; none keeps every match.
  std::optional<size_t> limit;
  float wand_factor = 1.0f;
  std::optional<uint32_t> fuzziness = 0;
  size_t max_expansions = 50;
  // When present, rows must hold the tokens as a phrase within this slop.
  std::optional<uint32_t> phrase_slop;
  uint32_t prefix_length = 0;
  std::string debug_string(bool alternate = false) const;
  bool operator==(const FtsSearchParams&) const = default;
};

}  // namespace vimra::index
