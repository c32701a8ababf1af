#include "vimra-index/common/fts_query.h"

#include <fmt/format.h>

namespace vimra::index {

namespace {

std::string text_opt(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}
template <typename T>
std::string num_opt(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
template <typename T>
std::string list(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += v[i].debug_string();
  }
  return out + "]";
}

}  // namespace

std::string MatchQuery::debug_string() const {
  return fmt::format(
      "MatchQuery {{ column: {}, terms: \"{}\", boost: {}, fuzziness: {}, max_expansions: {}, operator: {}, "
      "prefix_length: {} }}",
      text_opt(column), terms, boost, num_opt(fuzziness), max_expansions, op == Operator::And ? "And" : "Or",
      prefix_length);
}

std::string PhraseQuery::debug_string() const {
  return fmt::format("PhraseQuery {{ column: {}, terms: \"{}\", slop: {} }}", text_opt(column), terms, slop);
}

std::string BoostQuery::debug_string() const {
  return fmt::format("BoostQuery {{ positive: {}, negative: {}, negative_boost: {} }}", positive.debug_string(),
                     negative.debug_string(), negative_boost);
}

std::string MultiMatchQuery::debug_string() const {
  return fmt::format("MultiMatchQuery {{ match_queries: {} }}", list(match_queries));
}

std::string BooleanQuery::debug_string() const {
  return fmt::format("BooleanQuery {{ should: {}, must: {}, must_not: {} }}", list(should), list(must),
                     list(must_not));
}

std::string FtsQuery::debug_string() const {
  struct Visit {
    std::string operator()(const MatchQuery& q) const { return "Match(" + q.debug_string() + ")"; }
    std::string operator()(const PhraseQuery& q) const { return "Phrase(" + q.debug_string() + ")"; }
    std::string operator()(const Owned<BoostQuery>& q) const { return "Boost(" + q->debug_string() + ")"; }
    std::string operator()(const Owned<MultiMatchQuery>& q) const { return "MultiMatch(" + q->debug_string() + ")"; }
    std::string operator()(const Owned<BooleanQuery>& q) const { return "Boolean(" + q->debug_string() + ")"; }
  };
  return std::visit(Visit{}, kind);
}

std::string FtsSearchParams::debug_string() const {
  return fmt::format(
      "FtsSearchParams {{ limit: {}, wand_factor: {}, fuzziness: {}, max_expansions: {}, phrase_slop: {}, "
      "prefix_length: {} }}",
      num_opt(limit), wand_factor, num_opt(fuzziness), max_expansions, num_opt(phrase_slop), prefix_length);
}

namespace {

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
    for (const auto* list : {&(*bq)->should, &(*bq)->must, &(*bq)->must_not}) {
      for (const auto& sub : *list) collect_columns(sub, out);
    }
  }
}

}  // namespace

std::set<std::string> FtsQuery::columns() const {
  std::set<std::string> out;
  collect_columns(*this, out);
  return out;
}

std::string FtsQuery::query_text() const {
  struct Visit {
    std::string operator()(const MatchQuery& q) const { return q.terms; }
    std::string operator()(const PhraseQuery& q) const { return "\"" + q.terms + "\""; }
    std::string operator()(const Owned<BoostQuery>& q) const { return q->positive.query_text(); }
    std::string operator()(const Owned<MultiMatchQuery>& q) const {
      return q->match_queries.empty() ? std::string() : q->match_queries.front().terms;
    }
    std::string operator()(const Owned<BooleanQuery>&) const { return {}; }
  };
  return std::visit(Visit{}, kind);
}

bool FtsQuery::lacks_column() const {
  const FtsQuery* node = this;
  // A boost is examined as its positive query, then as its negative one.
  while (const auto* b = std::get_if<Owned<BoostQuery>>(&node->kind)) {
    if ((*b)->positive.lacks_column()) return true;
    node = &(*b)->negative;
  }
  if (const auto* m = std::get_if<MatchQuery>(&node->kind)) return !m->column;
  if (const auto* p = std::get_if<PhraseQuery>(&node->kind)) return !p->column;
  if (const auto* mm = std::get_if<Owned<MultiMatchQuery>>(&node->kind)) {
    for (const auto& m : (*mm)->match_queries) {
      if (!m.column) return true;
    }
    return false;
  }
  const auto& bq = *std::get<Owned<BooleanQuery>>(node->kind);
  for (const auto* list : {&bq.must, &bq.should}) {
    for (const auto& sub : *list) {
      if (sub.lacks_column()) return true;
    }
  }
  return false;
}

}  // namespace vimra::index
