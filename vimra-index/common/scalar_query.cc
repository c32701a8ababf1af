/*
 * Builds the queries put to scalar indices and turns each into diagnostic text, plan text and a
 * filter expression. A SargableQuery holds the fields of all its kinds side by side, so its
 * methods switch on the kind before they read any. IsNull has no fields and leaves each of those
 * switches for the return after it. Label and text queries get their plan text by printing their
 * filter expression, so the two cannot drift apart.
 */
#include "vimra-index/common/scalar_query.h"

#include <fmt/format.h>

#include "platform/arrow/array_base.h"
#include "platform/arrow/array_data.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/compute/concat.h"
#include "vimra-core/error.h"

namespace vimra::index {

namespace {

// An empty list gives empty text, so the callers' brackets print as [].
std::string join_values(const std::vector<sql::ScalarValue>& values, std::string_view separator, bool debug) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += debug ? values[i].debug_string() : values[i].to_string();
  }
  return out;
}

}  // namespace

bool RangeBound::operator==(const RangeBound& other) const {
  if (kind != other.kind) return false;
  // The value of an unbounded end is not looked at, so two such ends are equal whatever their
  // value fields hold.
  return kind == Kind::Unbounded || value == other.value;
}

std::string RangeBound::debug_string() const {
  switch (kind) {
    case Kind::Included: return "Included(" + value.debug_string() + ")";
    case Kind::Excluded: return "Excluded(" + value.debug_string() + ")";
    case Kind::Unbounded: break;
  }
  return "Unbounded";
}

// ---- SargableQuery ----

SargableQuery SargableQuery::range(RangeBound lower, RangeBound upper) {
  SargableQuery q;
  q.kind_ = Kind::Range;
  q.lower_ = std::move(lower);
  q.upper_ = std::move(upper);
  return q;
}

SargableQuery SargableQuery::is_in(std::vector<sql::ScalarValue> values) {
  SargableQuery q;
  q.kind_ = Kind::IsIn;
  q.values_ = std::move(values);
  return q;
}

SargableQuery SargableQuery::equals(sql::ScalarValue value) {
  SargableQuery q;
  q.kind_ = Kind::Equals;
  q.value_ = std::move(value);
  return q;
}

SargableQuery SargableQuery::full_text_search(FullTextSearchQuery query) {
  SargableQuery q;
  q.kind_ = Kind::FullTextSearch;
  // Copies of the query share this one constant search. The pointer stays null for the other
  // kinds, so full_text() may be called only on a query made here.
  q.fts_ = std::make_shared<const FullTextSearchQuery>(std::move(query));
  return q;
}

// A default-constructed query already has the kind IsNull and needs nothing else set.
SargableQuery SargableQuery::is_null() { return SargableQuery(); }

std::string SargableQuery::debug_string() const {
  switch (kind_) {
    case Kind::Range: return fmt::format("Range({}, {})", lower_.debug_string(), upper_.debug_string());
    case Kind::IsIn: return "IsIn([" + join_values(values_, ", ", true) + "])";
    case Kind::Equals: return "Equals(" + value_.debug_string() + ")";
    case Kind::FullTextSearch: {
      // Optional numbers print as Some(10) when set and None when not.
      auto opt = [](const auto& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
      return fmt::format("FullTextSearch(FullTextSearchQuery {{ query: {}, limit: {}, wand_factor: {} }})",
                         fts_->query.debug_string(), opt(fts_->limit), opt(fts_->wand_factor));
    }
    case Kind::IsNull: break;
  }
  return "IsNull";
}

std::string SargableQuery::format(const std::string& column) const {
  switch (kind_) {
    case Kind::Range: {
      const auto& l = lower_;
      const auto& u = upper_;
      // An unbounded end gets an operator here too, but the branches below print an operator only
      // for a bounded end.
      const char* lop = l.kind == RangeBound::Kind::Included ? ">=" : ">";
      const char* uop = u.kind == RangeBound::Kind::Included ? "<=" : "<";
      if (l.is_bounded() && u.is_bounded()) {
        return fmt::format("{} {} {} && {} {} {}", column, lop, l.value.to_string(), column, uop, u.value.to_string());
      }
      if (l.is_bounded()) return fmt::format("{} {} {}", column, lop, l.value.to_string());
      if (u.is_bounded()) return fmt::format("{} {} {}", column, uop, u.value.to_string());
      return "true";
    }
    case Kind::IsIn: return fmt::format("{} IN [{}]", column, join_values(values_, ",", false));
    case Kind::Equals: return fmt::format("{} = {}", column, value_.to_string());
    case Kind::FullTextSearch: return fmt::format("fts({})", fts_->query.to_string());
    case Kind::IsNull: break;
  }
  return column + " IS NULL";
}

sql::ExprRef SargableQuery::to_expr(const std::string& column) const {
  switch (kind_) {
    case Kind::Range: {
      const auto& l = lower_;
      const auto& u = upper_;
      // BETWEEN takes in both of its ends, so only a range with two included ends may use it. From
      // 1 included to 5 excluded must become x >= 1 and x < 5, or rows holding 5 would match.
      if (l.kind == RangeBound::Kind::Included && u.kind == RangeBound::Kind::Included) {
        return sql::between(sql::col(column), sql::lit(l.value), sql::lit(u.value));
      }
      // Deferred in lambdas so that a literal is built only for a bounded end; an unbounded one
      // has no meaningful value to compare with.
      auto lower = [&] {
        return sql::binary(sql::col(column),
                           l.kind == RangeBound::Kind::Included ? sql::Operator::GtEq : sql::Operator::Gt,
                           sql::lit(l.value));
      };
      auto upper = [&] {
        return sql::binary(sql::col(column),
                           u.kind == RangeBound::Kind::Included ? sql::Operator::LtEq : sql::Operator::Lt,
                           sql::lit(u.value));
      };
      if (l.is_bounded() && u.is_bounded()) return sql::and_(lower(), upper());
      if (l.is_bounded()) return lower();
      if (u.is_bounded()) return upper();
      return sql::lit(sql::ScalarValue::boolean(true));
    }
    case Kind::IsIn: {
      std::vector<sql::ExprRef> list;
      list.reserve(values_.size());
      for (const auto& v : values_) list.push_back(sql::lit(v));
      return sql::in_list(sql::col(column), std::move(list));
    }
    case Kind::Equals: return sql::eq(sql::col(column), sql::lit(value_));
    case Kind::FullTextSearch:
      // Not a pattern over the column: evaluated on rows it fails instead of matching
      // whatever the query's text happens to spell.
      return sql::call("fts", {sql::lit(sql::ScalarValue::utf8(fts_->query.to_string()))});
    case Kind::IsNull: break;
  }
  return sql::is_null(sql::col(column));
}

// A query of another class fails the cast and is simply unequal. The kinds are compared before the
// contents, so the switch reads only fields that both sides have set, and the full-text pointers
// it dereferences were filled by the factory.
bool SargableQuery::dyn_eq(const AnyQuery& other) const {
  const auto* o = dynamic_cast<const SargableQuery*>(&other);
  if (o == nullptr || o->kind_ != kind_) return false;
  switch (kind_) {
    case Kind::Range: return lower_ == o->lower_ && upper_ == o->upper_;
    // The order counts: IN [1, 2] and IN [2, 1] are different queries here, although they select
    // the same rows.
    case Kind::IsIn: return values_ == o->values_;
    case Kind::Equals: return value_ == o->value_;
    case Kind::FullTextSearch: return *fts_ == *o->fts_;
    case Kind::IsNull: break;
  }
  return true;
}

// ---- LabelListQuery ----

std::string LabelListQuery::debug_string() const {
  return fmt::format("{}([{}])", kind_ == Kind::HasAllLabels ? "HasAllLabels" : "HasAnyLabel",
                     join_values(labels_, ", ", true));
}

// Builds the full expression just to print it, so the rule that all labels share one type holds
// for display as well.
std::string LabelListQuery::format(const std::string& column) const { return to_expr(column)->to_string(); }

sql::ExprRef LabelListQuery::to_expr(const std::string& column) const {
  // The labels as the one row of a list literal whose items are not nullable.
  arrow::ArrayRef items;
  // Without labels there is no array to take an item type from, so the literal becomes an empty
  // list of the null type.
  if (labels_.empty()) {
    items = arrow::new_empty_array(arrow::null());
  } else {
    std::vector<arrow::ArrayRef> parts;
    parts.reserve(labels_.size());
    for (const auto& label : labels_) parts.push_back(label.array());
    auto joined = arrow::compute::concat(parts);
    // The parser takes the labels from one typed list literal, so they share one type.
    VIMRA_CHECK(joined.has_value(), "the labels of a label-list query are of one data type");
    items = std::move(*joined);
  }
  arrow::ArrayData d;
  d.type = arrow::list(arrow::field("item", items->data_type(), false));
  d.length = 1;
  // A list array of one row has two offsets, the start and end of that row's items. Three labels
  // give 0 and 3, so the row spans all of them; no labels give 0 and 0, an empty list rather than
  // a null one.
  d.buffers.push_back(arrow::Buffer::from_vector(std::vector<int32_t>{0, static_cast<int32_t>(items->length())}));
  d.children = {items->data()};
  auto literal = sql::ScalarValue::from_one_row(arrow::make_array(std::move(d)));
  VIMRA_CHECK(literal.has_value(), "a one-row list array is a scalar value");
  return sql::call(kind_ == Kind::HasAllLabels ? "array_has_all" : "array_has_any",
                   {sql::col(column), sql::lit(std::move(*literal))});
}

bool LabelListQuery::dyn_eq(const AnyQuery& other) const {
  const auto* o = dynamic_cast<const LabelListQuery*>(&other);
  // Labels are compared in order and with their duplicates, so [a, b] and [b, a] are unequal even
  // though they ask for the same rows.
  return o != nullptr && o->kind_ == kind_ && o->labels_ == labels_;
}

// ---- TextQuery ----

std::string TextQuery::debug_string() const { return fmt::format("StringContains(\"{}\")", text_); }

// The debug string says StringContains whatever the function is; this text comes from the call
// itself, which carries the function's name.
std::string TextQuery::format(const std::string& column) const { return to_expr(column)->to_string(); }

sql::ExprRef TextQuery::to_expr(const std::string& column) const {
  return sql::call(function_, {sql::col(column), sql::lit(sql::ScalarValue::utf8(text_))});
}

// The function is part of the identity: the same text through contains and through contains_tokens
// can match different rows, so one query must not stand in for the other.
bool TextQuery::dyn_eq(const AnyQuery& other) const {
  const auto* o = dynamic_cast<const TextQuery*>(&other);
  return o != nullptr && o->text_ == text_ && o->function_ == function_;
}

std::string_view to_string(ResultKind kind) {
  switch (kind) {
    case ResultKind::Exact: return "Exact";
    case ResultKind::AtMost: return "AtMost";
    case ResultKind::AtLeast: return "AtLeast";
  }
  // Reached only by a number outside the three codes, such as 7 cast to a ResultKind.
  return "Unknown";
}

}  // namespace vimra::index
