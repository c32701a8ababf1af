/*
 * Answers equality, range, null and list queries over one batch of values and row ids held in
 * memory. Both search and count try sorted_equal_range first, which bisects a page known to be
 * sorted; when it declines, selected builds a boolean mask with one slot per row, and the callers
 * filter the ids by it or count its true slots. Remapping goes through remap_flat_batch, which
 * makes a new batch and leaves the held one unchanged. On the btree's side, train_page shapes a
 * chunk into a page and load_subindex checks a page before wrapping it, so later code can read row
 * ids as raw integers.
 */
#include "vimra-index/scalar/flat/flat_index.h"

#include <algorithm>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/compute/take.h"
#include "platform/sql/expr.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/orderable.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

namespace {

using BoolRef = std::shared_ptr<const arrow::BooleanArray>;

// `value` as a kernel operand: as it is. A value of another type than the column's, even an
// interchangeable one (LargeUtf8 for Utf8), is refused by the comparison kernel with its
// Arrow error, or by the IN-list with the SQL engine's.
Result<sql::ScalarValue> operand(const sql::ScalarValue& value, const arrow::DataTypeRef&) { return value; }

// The mask of rows on the allowed side of one bound: an included 5 as lower bound asks for values
// >= 5, an excluded 8 as upper bound for values < 8. A kind other than Included is taken as
// excluded here, so the caller must test is_bounded first.
Result<BoolRef> compare_with(const arrow::ArrayRef& values, const RangeBound& bound, bool lower) {
  VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue v, operand(bound.value, values->data_type()));
  const arrow::compute::Datum rhs = arrow::compute::scalar(v.array());
  const bool included = bound.kind == RangeBound::Kind::Included;
  arrow::Result<BoolRef> r = lower ? (included ? arrow::compute::gt_eq(values, rhs) : arrow::compute::gt(values, rhs))
                            : (included ? arrow::compute::lt_eq(values, rhs) : arrow::compute::lt(values, rhs));
  VIMRA_ASSIGN_OR_RETURN(BoolRef out, std::move(r));
  return out;
}

BoolRef all_false(int64_t n) { return arrow::BooleanArray::from_vector(std::vector<bool>(static_cast<size_t>(n), false)); }

}  // namespace

// Both fields are nullable, yet load_subindex refuses a page with null row ids; the schema alone
// does not enforce that rule.
arrow::SchemaRef flat_index_schema(const arrow::DataTypeRef& value_type) {
  return std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("values", value_type, true), arrow::field("row_ids", arrow::uint64(), true)});
}

// Collects the positions to keep and their new ids side by side, then gathers the values by
// position. With ids 10, 11, 12 and a mapping of 10 to 70 and 11 to none, kept becomes 0, 2 and
// the new ids 70, 12.
Result<arrow::RecordBatch> remap_flat_batch(const arrow::RecordBatch& batch, const RowIdMap& mapping) {
  // A missing second column and one of another type both end as a null pointer, so one test covers
  // the two.
  const auto* ids = batch.num_columns() < 2 ? nullptr : dynamic_cast<const arrow::UInt64Array*>(batch.column(1).get());
  if (ids == nullptr) return std::unexpected(VimraError::internal("a flat index batch holds UInt64 row ids in column 1"));
  std::vector<uint64_t> kept;
  std::vector<uint64_t> new_ids;
  kept.reserve(static_cast<size_t>(ids->length()));
  new_ids.reserve(static_cast<size_t>(ids->length()));
  for (int64_t i = 0; i < ids->length(); ++i) {
    // The raw slot is read without a null test, so the ids must hold no nulls.
    const uint64_t id = ids->value(i);
    auto it = mapping.find(id);
    // Absent from the mapping and mapped to none are different answers: an absent id was not
    // touched and stays, while one mapped to none loses its row.
    if (it == mapping.end()) {
      kept.push_back(static_cast<uint64_t>(i));
      new_ids.push_back(id);
    } else if (it->second.has_value()) {
      kept.push_back(static_cast<uint64_t>(i));
      new_ids.push_back(*it->second);
    }
  }
  // Taking by the same positions that produced new_ids keeps each value beside its own id; the two
  // columns must end up equally long for try_new.
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef values,
                         arrow::compute::take(*batch.column(0), *arrow::UInt64Array::from_vector(std::move(kept))));
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch out,
                         arrow::RecordBatch::try_new(batch.schema(), {values, arrow::UInt64Array::from_vector(std::move(new_ids))}));
  return out;
}

// The null count is read from the member, since the argument has been moved from by then. This
// relies on data_ being declared before has_nulls_, as members are initialised in declaration
// order.
FlatScalarIndex::FlatScalarIndex(arrow::RecordBatch data, bool values_sorted)
    : data_(std::move(data)), values_sorted_(values_sorted), has_nulls_(data_.column(0)->logical_null_count() > 0) {}

namespace {

// The positions of the rows equal to `value` among sorted rows [from, end) of `values`.
template <typename A>
std::pair<int64_t, int64_t> equal_range_in(const arrow::Array& values, const arrow::Array& value, int64_t from) {
  // The casts are unchecked: both arrays must really be of type A, which sorted_equal_range
  // ensures by comparing the types before it gets here.
  const auto& a = static_cast<const A&>(values);
  const auto v = static_cast<const A&>(value).value(0);
  // Bisection starts past the nulls, because the slot under a null holds no meaningful value and
  // could break the rising order the search depends on.
  int64_t lo = from, hi = a.length();
  // Finds the first row not below v. For 3, 5, 5, 8 and v = 5 it stops at 1; for v = 6 it stops at
  // 3, where 6 would be inserted.
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (a.value(mid) < v) lo = mid + 1; else hi = mid;
  }
  // The second search finds the first row above v and can start at lo, since no earlier row
  // exceeds v. The example gives 1 to 3 for 5, and the empty range 3 to 3 for the absent 6.
  int64_t end = lo;
  hi = a.length();
  while (end < hi) {
    const int64_t mid = end + (hi - end) / 2;
    if (v < a.value(mid)) hi = mid; else end = mid + 1;
  }
  return {lo, end};
}

}  // namespace

// No result means "not answered here" and sends the caller to the mask; an empty range is a full
// answer saying that no row matches. A null value is declined because its matches are the null
// rows, which the bisected part leaves out.
std::optional<std::pair<int64_t, int64_t>> FlatScalarIndex::sorted_equal_range(const SargableQuery& query) const {
  if (!values_sorted_ || query.kind() != SargableQuery::Kind::Equals || query.value().is_null()) return std::nullopt;
  const arrow::ArrayRef& values = data_.column(0);
  const arrow::ArrayRef& value = query.value().array();
  // Another type, even an interchangeable one, is the kernel's to refuse.
  if (!value->data_type()->equals(*values->data_type()) || value->length() != 1) return std::nullopt;
  // A sorted page holds its nulls first.
  const int64_t from = values->logical_null_count();
  // Each case must name the array class of its type id, as the helper casts by it. Types without a
  // case, floating point among them, fall back to the comparison kernel.
  switch (values->type_id()) {
    case arrow::TypeId::Int8: return equal_range_in<arrow::Int8Array>(*values, *value, from);
    case arrow::TypeId::Int16: return equal_range_in<arrow::Int16Array>(*values, *value, from);
    case arrow::TypeId::Int32: return equal_range_in<arrow::Int32Array>(*values, *value, from);
    case arrow::TypeId::Int64: return equal_range_in<arrow::Int64Array>(*values, *value, from);
    case arrow::TypeId::UInt8: return equal_range_in<arrow::UInt8Array>(*values, *value, from);
    case arrow::TypeId::UInt16: return equal_range_in<arrow::UInt16Array>(*values, *value, from);
    case arrow::TypeId::UInt32: return equal_range_in<arrow::UInt32Array>(*values, *value, from);
    case arrow::TypeId::UInt64: return equal_range_in<arrow::UInt64Array>(*values, *value, from);
    case arrow::TypeId::Utf8: return equal_range_in<arrow::StringArray>(*values, *value, from);
    case arrow::TypeId::LargeUtf8: return equal_range_in<arrow::LargeStringArray>(*values, *value, from);
    default: return std::nullopt;
  }
}

std::string FlatScalarIndex::debug_string() const {
  return debug::Struct("FlatIndex").field_text("data", data_.debug_string()).field("has_nulls", has_nulls_).finish();
}

size_t FlatScalarIndex::deep_size_of_children(DeepSizeContext&) const {
  size_t n = 0;
  for (const auto& c : data_.columns()) n += static_cast<size_t>(c->memory_size());
  return n;
}

// The number counts rows, so null values are included.
Result<nlohmann::json> FlatScalarIndex::statistics() const {
  return nlohmann::json{{"num_values", static_cast<uint64_t>(data_.num_rows())}};
}

Result<RoaringBitmap> FlatScalarIndex::calculate_included_frags() const {
  const auto& ids = arrow::as<arrow::UInt64Array>(*data_.column(1));
  std::vector<uint32_t> fragments;
  fragments.reserve(static_cast<size_t>(ids.length()));
  for (uint64_t id : ids.values()) fragments.push_back(fragment_of(id));
  // Sorting has to come before unique, which drops only neighbouring duplicates: fragments 3, 0, 3
  // become 0, 3, 3 and then 0, 3.
  std::sort(fragments.begin(), fragments.end());
  fragments.erase(std::unique(fragments.begin(), fragments.end()), fragments.end());
  return RoaringBitmap::from_values(fragments);
}

Result<SearchResult> FlatScalarIndex::search(const AnyQuery& query, MetricsCollector& metrics) const {
  // Recorded before the query is looked at, so the full row count is charged even when bisection
  // reads far fewer rows or the query is refused.
  metrics.record_comparisons(static_cast<size_t>(data_.num_rows()));
  const auto* q = dynamic_cast<const SargableQuery*>(&query);
  if (q == nullptr) return std::unexpected(VimraError::invalid_input("a flat index answers sargable queries only"));
  RowIdTreeMap rows_found;
  if (auto range = sorted_equal_range(*q)) {
    // The rows of one value of a sorted page are one run: bisected, their ids go in in the
    // order the kernel's mask gives them. The kernel over every row of the page, then the
    // filter of its ids, took 5% of a point lookup's time (peer_queries_bench, 1M rows).
    const auto ids = arrow::as<arrow::UInt64Array>(*data_.column(1)).values();
    // The range is half open while subspan wants a start and a length: 1 to 3 becomes offset 1,
    // length 2.
    insert_row_ids(rows_found, ids.subspan(static_cast<size_t>(range->first),
                                           static_cast<size_t>(range->second - range->first)));
    return SearchResult::exact(std::move(rows_found));
  }
  VIMRA_ASSIGN_OR_RETURN(BoolRef mask, selected(*q));
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef chosen, arrow::compute::filter(*data_.column(1), *mask));
  const auto& ids = arrow::as<arrow::UInt64Array>(*chosen);
  insert_row_ids(rows_found, ids.values());
  return SearchResult::exact(std::move(rows_found));
}

// Counts rows, not distinct ids, and takes the same two paths as search; a change to how one of
// them picks its path must be made in the other too.
Result<uint64_t> FlatScalarIndex::count(const SargableQuery& query, MetricsCollector& metrics) const {
  metrics.record_comparisons(static_cast<size_t>(data_.num_rows()));
  if (auto range = sorted_equal_range(query)) return static_cast<uint64_t>(range->second - range->first);
  VIMRA_ASSIGN_OR_RETURN(BoolRef mask, selected(query));
  // Slots that are null in the mask, as a comparison with a null value leaves them, are not
  // counted.
  return static_cast<uint64_t>(mask->true_count());
}

// Builds the mask for the query kinds a flat index can answer. Its slots may be null as well as
// false, and neither selects the row, so callers must look for true and not for "not false".
Result<std::shared_ptr<const arrow::BooleanArray>> FlatScalarIndex::selected(const SargableQuery& query) const {
  const SargableQuery* q = &query;
  const arrow::ArrayRef& values = data_.column(0);
  const int64_t rows = data_.num_rows();
  BoolRef mask;
  switch (q->kind()) {
    case SargableQuery::Kind::FullTextSearch:
      return std::unexpected(
          VimraError::invalid_input("full text search is not supported for flat index, build a inverted index for it"));
    case SargableQuery::Kind::IsNull: mask = arrow::compute::is_null(*values); break;
    case SargableQuery::Kind::Equals: {
      // Equality with null means "is null" here, unlike SQL's =, which would select nothing.
      if (q->value().is_null()) {
        mask = arrow::compute::is_null(*values);
        break;
      }
      VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue v, operand(q->value(), values->data_type()));
      VIMRA_ASSIGN_OR_RETURN(mask, arrow::compute::eq(values, arrow::compute::scalar(v.array())));
      break;
    }
    case SargableQuery::Kind::Range: {
      const RangeBound& lo = q->lower();
      const RangeBound& hi = q->upper();
      // With no bound there is nothing to compare, but a range still leaves out the null rows, as
      // the bounded forms do.
      if (!lo.is_bounded() && !hi.is_bounded()) {
        mask = arrow::compute::is_not_null(*values);
      } else if (!hi.is_bounded()) {
        VIMRA_ASSIGN_OR_RETURN(mask, compare_with(values, lo, true));
      } else if (!lo.is_bounded()) {
        VIMRA_ASSIGN_OR_RETURN(mask, compare_with(values, hi, false));
      } else {
        VIMRA_ASSIGN_OR_RETURN(BoolRef l, compare_with(values, lo, true));
        VIMRA_ASSIGN_OR_RETURN(BoolRef h, compare_with(values, hi, false));
        // For 5 <= v < 8 over 3, 5, 8 the masks are false, true, true and true, true, false, which
        // leaves only the 5. A null value is null in both masks and stays unselected.
        VIMRA_ASSIGN_OR_RETURN(mask, arrow::compute::and_(*l, *h));
      }
      break;
    }
    case SargableQuery::Kind::IsIn: {
      // An empty list selects no row, null rows included, and needs no expression built.
      if (q->values().empty()) {
        mask = all_false(rows);
        break;
      }
      // The expression finds its column by name, so this schema, the col below and the input batch
      // must agree on "values"; the held batch's own column name plays no part.
      auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("values", values->data_type(), true)});
      std::vector<sql::ExprRef> items;
      items.reserve(q->values().size());
      bool list_has_null = false;
      for (const sql::ScalarValue& v : q->values()) {
        list_has_null = list_has_null || v.is_null();
        VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue item, operand(v, values->data_type()));
        items.push_back(sql::lit(std::move(item)));
      }
      VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef in_list,
                             sql::create_physical_expr(*sql::in_list(sql::col("values"), std::move(items)), *schema, {}));
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch input, arrow::RecordBatch::try_new(schema, {values}));
      VIMRA_ASSIGN_OR_RETURN(sql::ColumnarValue result, in_list->evaluate(input));
      VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef array, result.to_array(rows));
      mask = arrow::downcast<arrow::BooleanArray>(array);
      if (mask == nullptr) return std::unexpected(VimraError::internal("InList evaluation should return boolean array"));
      // SQL's IN gives null for a null value; a null in the list means the null rows too.
      if (list_has_null && has_nulls_) {
        // Kleene logic is needed because null or true must give true; a plain or would leave it
        // null. For values null, 1, 2 and the list 1, null, IN gives null, true, null; joined with
        // the null mask this is true, true, null, so the first two rows are selected.
        VIMRA_ASSIGN_OR_RETURN(mask, arrow::compute::or_kleene(*mask, *arrow::compute::is_null(*values)));
      }
      break;
    }
  }
  return mask;
}

// The batch is remapped before the file is created, so a failed remap leaves no new file behind.
// The status of finish is handed on, as the file is complete only once that succeeds.
Status FlatScalarIndex::remap(const RowIdMap& mapping, const IndexStore& destination) const {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch remapped, remap_flat_batch(data_, mapping));
  VIMRA_ASSIGN_OR_RETURN(auto writer, destination.new_index_file("data.vimra", remapped.schema()));
  VIMRA_TRY(writer->write_record_batch(std::move(remapped)));
  return writer->finish();
}

Status FlatScalarIndex::update(sql::SendableRecordBatchStream, const IndexStore&) const {
  return std::unexpected(VimraError::not_supported("a flat index is not updated: its btree rebuilds its pages"));
}

std::string FlatIndexMetadata::debug_string() const {
  return debug::Struct("FlatIndexMetadata").field_text("schema", schema_->debug_string()).finish();
}

size_t FlatIndexMetadata::deep_size_of_children(DeepSizeContext&) const {
  size_t n = 0;
  // Strings count by capacity, the memory they reserve, and not by length, plus an allowance of
  // four pointers an entry.
  auto metadata_size = [](const arrow::Metadata& m) {
    size_t s = 0;
    for (const auto& [k, v] : m) s += k.capacity() + v.capacity() + 4 * sizeof(void*);
    return s;
  };
  n += metadata_size(schema_->metadata());
  for (const auto& f : schema_->fields()) n += sizeof(arrow::Field) + f->name().capacity() + metadata_size(f->metadata());
  return n;
}

Result<arrow::RecordBatch> FlatIndexMetadata::train_page(const arrow::RecordBatch& chunk) const {
  VIMRA_CHECK(chunk.num_columns() >= 2, "a training chunk holds values and row ids");
  // The page takes this schema's field names whatever the chunk called its columns, and columns
  // after the second are dropped. The order of the rows is taken as given.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch page, arrow::RecordBatch::try_new(schema_, {chunk.column(0), chunk.column(1)}));
  return page;
}

Result<ScalarIndexRef> FlatIndexMetadata::load_subindex(arrow::RecordBatch page) const {
  // Pages are read from files: their shape is checked, not assumed.
  if (page.num_columns() < 2 || page.column(1)->type_id() != arrow::TypeId::UInt64 ||
      page.column(1)->null_count() != 0 || !arrow::type_equals(page.column(0)->data_type(), schema_->field(0)->data_type())) {
    // Refusing null ids here is what lets search, remapping and the fragment count read the id
    // column without null tests.
    return std::unexpected(VimraError::internal(
        "a btree page holds values of the index's type and UInt64 row ids without nulls, not " +
        page.schema()->debug_string()));
  }
  // values_sorted stays at its default of false, so an index made here answers through the mask.
  // Passing true would need the order of the values checked first, since bisection over unsorted
  // rows misses matches.
  return std::make_shared<const FlatScalarIndex>(std::move(page));
}

}  // namespace vimra::index
