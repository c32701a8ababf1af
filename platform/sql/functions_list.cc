// List functions: array_element, array_has_all, array_has_any.

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/row_equal.h"
#include "platform/sql/functions_builtin.h"

namespace sql {

namespace {

// Looks inside list values, row by row: one function picks an element by position, the other tests
// whether one list's items occur in another. For both, coerce_types checks the argument types at
// planning, and invoke_with_args relies on that outcome. Execution brings the arguments to a
// common row count with arg_arrays, computes one answer per row and hands it to result_value,
// which gives a scalar back when every argument was one. Rows are addressed by offsets into the
// list's shared child values, so a position within a row needs the row's start added.
bool is_list(const arrow::DataTypeRef& t) {
  auto id = t->id();
  return id == arrow::TypeId::List || id == arrow::TypeId::LargeList || id == arrow::TypeId::FixedSizeList;
}

// array_element(list, n): the n-th element, counted from 1; a negative n counts from the
// end (-1 is the last). Null when the list or n is null, n is 0, or the list is shorter.
class ArrayElement final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "array_element"; }
  const Signature& signature() const override { return sig_; }
  Result<std::vector<arrow::DataTypeRef>> coerce_types(const std::vector<arrow::DataTypeRef>& t) const override {
    if (t.size() != 2) {
      return std::unexpected(SqlError::plan(fmt::format("array_element takes a list and an index, got {} arguments", t.size())));
    }
    if (!is_list(t[0]) && t[0]->id() != arrow::TypeId::Null) {
      return std::unexpected(SqlError::plan("array_element needs a list, not " + t[0]->to_string()));
    }
    if (!t[1]->is_integer() && t[1]->id() != arrow::TypeId::Null) {
      return std::unexpected(SqlError::plan("array_element needs an integer index, not " + t[1]->to_string()));
    }
    // The list type stays as it is, while the index becomes Int64 whatever its integer width,
    // because execution reads it as an Int64Array. An untyped null index is turned into Int64 too.
    return std::vector<arrow::DataTypeRef>{t[0], arrow::int64()};
  }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& t) const override {
    // The Null type has to be handled first, as it has no item field to read the type from.
    if (t.at(0)->id() == arrow::TypeId::Null) return arrow::null();
    return t.at(0)->field()->data_type();
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    auto a = VIMRA_TRY(arg_arrays(args));
    const arrow::ArrayRef& list = a.arrays.at(0);
    const arrow::Array& index = *a.arrays.at(1);
    // An untyped null list has no child values to take from, and would otherwise end in the error
    // of the switch below.
    if (list->type_id() == arrow::TypeId::Null) return result_value(arrow::new_null_array(arrow::null(), a.rows), a);
    // Stays null for an index array of type Null, which pick_rows then treats as a null index in
    // every row.
    const auto* idx = dynamic_cast<const arrow::Int64Array*>(&index);
    if (idx == nullptr && index.type_id() != arrow::TypeId::Null) {
      return std::unexpected(SqlError::internal("array_element index is not Int64"));
    }
    // Where each row's element sits among the list's child values (null: no element).
    arrow::Int64Builder picks(a.rows);
    arrow::ArrayRef values;
    // Start and length come in as callables because the list classes report them differently; the
    // fixed-size one has a single length for all rows.
    auto pick_rows = [&](auto start, auto length, const arrow::Array& l) {
      for (int64_t i = 0; i < a.rows; ++i) {
        if (l.is_null(i) || idx == nullptr || idx->is_null(i)) {
          picks.append_null();
          continue;
        }
        int64_t n = idx->value(i), len = length(i);
        // With 3 elements, n = 1 gives 0 and n = -1 gives 2, while n = 4 gives 3 and n = -4 gives
        // -1, both outside the list and so null. The sum can't overflow, since n is zero or
        // negative there and len isn't negative.
        int64_t pos = n > 0 ? n - 1 : len + n;
        if (n == 0 || pos < 0 || pos >= len) {
          picks.append_null();
        } else {
          // take needs a position among all child values: a row starting at 5 with pos 2 picks 7.
          picks.append_value(start(i) + pos);
        }
      }
    };
    switch (list->type_id()) {
      case arrow::TypeId::List: {
        const auto& l = arrow::as<arrow::ListArray>(*list);
        values = l.values();
        pick_rows([&](int64_t i) { return l.value_offset(i); }, [&](int64_t i) { return l.value_length(i); }, l);
        break;
      }
      case arrow::TypeId::LargeList: {
        const auto& l = arrow::as<arrow::LargeListArray>(*list);
        values = l.values();
        pick_rows([&](int64_t i) { return l.value_offset(i); }, [&](int64_t i) { return l.value_length(i); }, l);
        break;
      }
      case arrow::TypeId::FixedSizeList: {
        const auto& l = arrow::as<arrow::FixedSizeListArray>(*list);
        values = l.values();
        pick_rows([&](int64_t i) { return l.value_offset(i); }, [&](int64_t) { return int64_t{l.value_length()}; }, l);
        break;
      }
      default: return std::unexpected(SqlError::internal("array_element over a non-list value"));
    }
    // The loop only collected positions; the elements are gathered here in one pass, which works
    // for any item type take supports. A null pick becomes a null row.
    auto out = VIMRA_TRY(arrow::compute::take(*values, *picks.finish()));
    return result_value(std::move(out), a);
  }

 private:
  Signature sig_ = Signature::user_defined(Volatility::Immutable);
};

// One row of a list array: its child values and where the row sits among them.
struct ListRow {
  // Not owned: the pointer is good only while the list array it came from lives.
  const arrow::Array* values = nullptr;
  int64_t start = 0;
  int64_t length = 0;
};

// The lists of a List or LargeList array (a null list array: every row null).
class ListRows {
 public:
  // Leaves at most one of list_ and large_ set, and neither for an array of type Null. The
  // function name serves only the error text.
  static Result<ListRows> of(const arrow::ArrayRef& a, const char* function) {
    ListRows r;
    r.array_ = a;
    switch (a->type_id()) {
      case arrow::TypeId::Null: break;
      case arrow::TypeId::List: r.list_ = &arrow::as<arrow::ListArray>(*a); break;
      case arrow::TypeId::LargeList: r.large_ = &arrow::as<arrow::LargeListArray>(*a); break;
      default: return std::unexpected(SqlError::internal(fmt::format("{} over a non-list value", function)));
    }
    return r;
  }
  std::optional<ListRow> row(int64_t i) const {
    // This test must come first: for an array of type Null both pointers below are null, and every
    // row has to leave here.
    if (array_->is_logical_null(i)) return std::nullopt;
    if (list_) return ListRow{list_->values().get(), list_->value_offset(i), list_->value_length(i)};
    return ListRow{large_->values().get(), large_->value_offset(i), large_->value_length(i)};
  }

 private:
  // Keeps the array alive for the raw pointers below and for the rows handed out.
  arrow::ArrayRef array_;
  const arrow::ListArray* list_ = nullptr;
  const arrow::LargeListArray* large_ = nullptr;
};

bool row_holds(const ListRow& haystack, const arrow::Array& values, int64_t j) {
  // A linear scan, so a row costs up to the product of its two list lengths. Here j is already a
  // position in the child values, while k counts from the row's start. An empty haystack holds
  // nothing.
  for (int64_t k = 0; k < haystack.length; ++k) {
    if (arrow::rows_equal(*haystack.values, haystack.start + k, values, j)) return true;
  }
  return false;
}

// array_has_all(list, items) / array_has_any(list, items): whether the list holds every one
// (any one) of the items; elements compare by value, a null element equal to a null one.
// Null when either list is null. Both lists are of one item type.
class ArrayHas final : public ScalarUDFImpl {
 public:
  explicit ArrayHas(bool all) : all_(all) {}
  std::string name() const override { return all_ ? "array_has_all" : "array_has_any"; }
  const Signature& signature() const override { return sig_; }
  Result<std::vector<arrow::DataTypeRef>> coerce_types(const std::vector<arrow::DataTypeRef>& t) const override {
    if (t.size() != 2) {
      return std::unexpected(SqlError::plan(fmt::format("{} takes two lists, got {} arguments", name(), t.size())));
    }
    for (const auto& type : t) {
      const auto id = type->id();
      // Fixed-size lists are refused here, unlike in array_element, because ListRows reads only
      // the two offset-based kinds.
      if (id != arrow::TypeId::List && id != arrow::TypeId::LargeList && id != arrow::TypeId::Null) {
        return std::unexpected(SqlError::plan(fmt::format("{} needs lists, not {}", name(), type->to_string())));
      }
    }
    // Only item types are compared, so a List may meet a LargeList. The Null checks come first
    // because that type has no item field. A second list whose items are of type Null passes
    // beside any first list.
    if (t[0]->id() != arrow::TypeId::Null && t[1]->id() != arrow::TypeId::Null &&
        !t[0]->field()->data_type()->equals(*t[1]->field()->data_type()) &&
        t[1]->field()->data_type()->id() != arrow::TypeId::Null) {
      return std::unexpected(SqlError::plan(fmt::format("{} needs lists of one item type, not {} and {}", name(),
                                                        t[0]->to_string(), t[1]->to_string())));
    }
    return t;
  }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::boolean();
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    auto a = VIMRA_TRY(arg_arrays(args));
    auto haystacks = VIMRA_TRY(ListRows::of(a.arrays.at(0), all_ ? "array_has_all" : "array_has_any"));
    auto needles = VIMRA_TRY(ListRows::of(a.arrays.at(1), all_ ? "array_has_all" : "array_has_any"));
    arrow::BooleanBuilder out(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      auto h = haystacks.row(i);
      auto n = needles.row(i);
      if (!h || !n) {
        out.append_null();
        continue;
      }
      // This is also the answer when there are no items: true for all, false for any. For the list
      // [1, 2, 3] and items [2, 5], any stops at 2 with true, while all goes on to 5 and turns
      // false.
      bool answer = all_;
      for (int64_t k = 0; k < n->length; ++k) {
        const bool held = row_holds(*h, *n->values, n->start + k);
        if (all_ && !held) {
          answer = false;
          break;
        }
        if (!all_ && held) {
          answer = true;
          break;
        }
      }
      out.append_value(answer);
    }
    return result_value(out.finish(), a);
  }

 private:
  // Selects the name, the starting answer and which finding ends the scan early; the rest is
  // shared by both functions.
  bool all_;
  Signature sig_ = Signature::user_defined(Volatility::Immutable);
};

}  // namespace

std::vector<ScalarUDFRef> list_functions() {
  return {std::make_shared<const ArrayElement>(), std::make_shared<const ArrayHas>(true),
          std::make_shared<const ArrayHas>(false)};
}

}  // namespace sql
