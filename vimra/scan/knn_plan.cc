// The flat nearest-neighbour source of a scan: every vector read, its distance to the query
// computed, the k nearest kept.

#include <fmt/format.h>

#include <cmath>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/datatype.h"
#include "platform/arrow/list_array.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/projection.h"
#include "vimra-core/sql_error.h"
#include "vimra/commit/commit.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/knn.h"
#include "vimra/exec/scalar_index_exec.h"
#include "vimra/scan/scanner.h"
#include "vimra/dataset/index_list.h"

namespace vimra {

namespace {

// The position of the first NaN or infinite value of a float query, if any. Such a query has
// no nearest rows: the distances are all NaN, which a flat search orders one way and an index
// search another.
template <typename A>
std::optional<int64_t> first_non_finite_in(const arrow::Array& values, auto is_finite) {
  const auto& a = static_cast<const A&>(values);
  for (int64_t i = 0; i < a.length(); ++i) {
    if (a.is_valid(i) && !is_finite(a.value(i))) return i;
  }
  return std::nullopt;
}

std::optional<int64_t> first_non_finite(const arrow::Array& values) {
  switch (values.type_id()) {
    case arrow::TypeId::Float16:
      return first_non_finite_in<arrow::Float16Array>(values, [](arrow::Half h) { return (h.bits & 0x7C00) != 0x7C00; });
    case arrow::TypeId::Float32:
      return first_non_finite_in<arrow::Float32Array>(values, [](float f) { return std::isfinite(f); });
    case arrow::TypeId::Float64:
      return first_non_finite_in<arrow::Float64Array>(values, [](double f) { return std::isfinite(f); });
    default: return std::nullopt;
  }
}

}  // namespace

Status Scanner::nearest(const std::string& column, const arrow::ArrayRef& key, uint64_t k) {
  if (fragments_ && !prefilter_) {
    return std::unexpected(VimraError::io_from_message("This operation is not supported for fragment scan"));
  }
  if (k == 0) return std::unexpected(VimraError::invalid_input("k must be positive"));
  if (!key || key->length() == 0) {
    return std::unexpected(VimraError::invalid_input("Query vector must have non-zero length"));
  }
  const arrow::SchemaRef schema = VIMRA_TRY(Projection::full(projection_plan_.base).to_arrow_schema());
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, column));
  VIMRA_ASSIGN_OR_RETURN(uint64_t dim, vector_column_dim(*schema, column));
  auto dim_error = [&](int64_t got) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("query dim({}) doesn't match the column {} vector dim({})", got, column, dim)));
  };
  arrow::ArrayRef values = key;
  const arrow::TypeId key_id = key->data_type()->id();
  if (key_id == arrow::TypeId::List || key_id == arrow::TypeId::FixedSizeList) {
    if (column_type.column_type->id() != arrow::TypeId::List) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Query is multivector but column {}({})is not multivector",
                                                                   column, column_type.column_type->to_string())));
    }
    if (key_id == arrow::TypeId::List) {
      const auto& list = static_cast<const arrow::ListArray&>(*key);
      for (int64_t i = 0; i < list.length(); ++i) {
        if (static_cast<uint64_t>(list.value_length(i)) != dim) return dim_error(list.value_length(i));
      }
      values = list.values()->slice(list.value_offset(0), list.value_offset(list.length()) - list.value_offset(0));
    } else {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(*key);
      if (static_cast<uint64_t>(list.value_length()) != dim) return dim_error(list.value_length());
      values = list.values()->slice(list.value_offset(0), list.length() * list.value_length());
    }
  } else if (static_cast<uint64_t>(key->length()) != dim) {
    return dim_error(key->length());
  }
  const arrow::DataTypeRef& element = column_type.element_type;
  if (!values->data_type()->equals(*element)) {
    if (element->is_floating() && values->data_type()->id() == arrow::TypeId::Float32) {
      values = VIMRA_TRY(arrow::compute::cast(*values, element));
    } else {
      return std::unexpected(VimraError::invalid_input(fmt::format("Column {} has element type {} and the query vector is {}",
                                                                   column, element->to_string(),
                                                                   values->data_type()->to_string())));
    }
  }
  // After the conversion, which can make a value too large for the column's float type infinite.
  if (auto at = first_non_finite(*values)) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Query vector must hold finite values: the value at position {} is NaN or infinite", *at)));
  }
  VectorQuery query;
  query.column = column;
  query.key = std::move(values);
  query.k = k;
  nearest_ = std::move(query);
  return {};
}

Scanner& Scanner::distance_bounds(std::optional<float> lower, std::optional<float> upper) {
  if (nearest_) {
    nearest_->lower_bound = lower;
    nearest_->upper_bound = upper;
  }
  return *this;
}
Scanner& Scanner::minimum_nprobes(uint64_t n) {
  if (nearest_) nearest_->minimum_nprobes = n;
  return *this;
}
Scanner& Scanner::maximum_nprobes(uint64_t n) {
  if (nearest_) nearest_->maximum_nprobes = n;
  return *this;
}
Scanner& Scanner::ef(uint64_t n) {
  if (nearest_) nearest_->ef = n;
  return *this;
}
Scanner& Scanner::refine_factor(uint32_t n) {
  if (nearest_) nearest_->refine_factor = n;
  return *this;
}
Scanner& Scanner::metric_type(linalg::DistanceType t) {
  if (nearest_) nearest_->metric_type = t;
  return *this;
}
Scanner& Scanner::use_index(bool on) {
  if (nearest_) nearest_->use_index = on;
  return *this;
}

Result<sql::ExecutionPlanRef> Scanner::build_vector_search_plan(const FilterPlan& filter_plan) const {
  if (!nearest_) return std::unexpected(VimraError::invalid_input("No nearest query"));
  const VectorQuery& query = *nearest_;
  if (include_deleted_rows_) {
    return std::unexpected(VimraError::invalid_input("Cannot include deleted rows in a nearest neighbor search"));
  }
  // The search's rows are addressed by id only; an address column would need a take that
  // the plan cannot serve.
  if (with_row_address_) {
    return std::unexpected(
        VimraError::invalid_input("with_row_address is not supported together with a nearest neighbor search"));
  }
  const arrow::SchemaRef dataset_schema = VIMRA_TRY(Projection::full(projection_plan_.base).to_arrow_schema());
  VIMRA_ASSIGN_OR_RETURN(const VectorColumnType column_type, check_vector_column_type(*dataset_schema, query.column));
  const Field* vector_field = dataset_->manifest->schema.field(query.column);
  if (vector_field == nullptr) return std::unexpected(VimraError::schema("Vector column not in schema"));
  if (query.use_index) {
    VIMRA_ASSIGN_OR_RETURN(auto indices, load_indices(*dataset_));
    for (const auto& index : *indices) {
      if (std::find(index.fields.begin(), index.fields.end(), vector_field->id) == index.fields.end()) continue;
      if (query.refine_factor == 0u) {
        return std::unexpected(VimraError::invalid_input("Refine factor cannot be zero"));
      }
      // With the prefilter on, the filter restricts which rows the index search may return,
      // answered by scalar indices where they can.
      return build_index_search_plan(query, index, filter_plan, column_type);
    }
  }
  VIMRA_ASSIGN_OR_RETURN(bool legacy, uses_legacy_family());

  // Only the vectors and the row ids are read for every row; the k results take the rest.
  // A prefilter's columns are read by the filtered read itself.
  Projection read = Projection::empty_of(projection_plan_.base);
  read.with_row_id = true;
  VIMRA_ASSIGN_OR_RETURN(read, std::move(read).union_columns({query.column}, MissingMode::Fail));

  // Only the scanner's listed fragments are searched: a search asked of some fragments must not answer with rows of others.
  // Version-1 fragments are scanned whole, the prefilter applied over the scan; a filtered
  // read applies it itself, through the scalar indices that answer part of it. Deleted rows
  // come as rows of nulls: their distance is null, and the search drops them.
  const FilterPlan prefilter =
      legacy ? (filter_plan.full_expr ? FilterPlan::refine_only(filter_plan.full_expr) : FilterPlan{}) : filter_plan;
  VIMRA_ASSIGN_OR_RETURN(ScanSourcePlan source,
                         build_scan_source(prefilter, std::move(read), true, fragments_, std::nullopt, true));
  // Without a prefilter the plan driver filters the k nearest rows, which may leave fewer.
  return build_flat_knn_plan(std::move(source.plan), query);
}

Result<sql::ExecutionPlanRef> Scanner::build_flat_knn_plan(sql::ExecutionPlanRef input, const VectorQuery& query) {
  VIMRA_ASSIGN_OR_RETURN(auto distances,
                         KNNVectorDistanceExec::try_new(std::move(input), query.column, query.key, query.metric_type));
  sql::ExecutionPlanRef plan = distances;
  // Bounds pick the candidates before the top k, not after.
  sql::ExprRef bounds;
  if (query.lower_bound) {
    bounds = sql::binary(sql::col("_distance"), sql::Operator::GtEq, sql::lit(sql::ScalarValue::float32(*query.lower_bound)));
  }
  if (query.upper_bound) {
    sql::ExprRef upper =
        sql::binary(sql::col("_distance"), sql::Operator::Lt, sql::lit(sql::ScalarValue::float32(*query.upper_bound)));
    bounds = bounds ? sql::and_(bounds, upper) : upper;
  }
  if (bounds) {
    VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(std::move(bounds), std::move(plan)));
  }
  sql::LexOrdering keys;
  for (const std::string& name : {std::string("_distance"), std::string(kRowIdColumn)}) {
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(name, *plan->schema()));
    keys.push_back({std::move(expr), sql::SortOptions{false, false}});
  }
  VIMRA_ASSIGN_OR_RETURN(plan, sql::SortExec::try_new(std::move(keys), plan, static_cast<size_t>(query.k), false));
  // Null distances (null vectors, deleted rows) sort last; they are never a result.
  VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(sql::is_not_null(sql::col("_distance")), std::move(plan)));
  return plan;
}

}  // namespace vimra
