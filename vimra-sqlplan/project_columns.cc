/*
 * Narrows a plan to wanted fields in two steps: compute_projection decides for each field whether
 * the input column passes whole or a struct is rebuilt, and projection_item_expr turns that
 * decision into an expression. project_plan_columns runs both, binds the expressions to the
 * input's schema and puts a projection node on top. Nested structs are handled by recursion,
 * matching names level by level against the input's fields. projection_item_field derives the
 * resulting field from the same items.
 */
#include "vimra-sqlplan/project_columns.h"

#include <fmt/format.h>

#include "platform/arrow/datatype.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/sql_error.h"

namespace vimra::sqlplan {

namespace {

// The first field of that name wins. The pointer refers into `fields` and is valid only as long as
// that list is.
const arrow::FieldRef* find_field(const arrow::Fields& fields, const std::string& name) {
  for (const auto& f : fields) {
    if (f->name() == name) return &f;
  }
  return nullptr;
}

std::string fields_debug(const arrow::Fields& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i]->debug_string();
  return out + "]";
}

VimraError internal(std::string message) {
  return VimraError::from_sql_engine_error(sql::SqlError::internal(std::move(message)));
}

}  // namespace

Result<std::vector<ProjectionItem>> compute_projection(const arrow::Fields& input, const arrow::Fields& wanted) {
  std::vector<ProjectionItem> items;
  items.reserve(wanted.size());
  for (const auto& w : wanted) {
    const arrow::FieldRef* in = find_field(input, w->name());
    // The wanted type decides the branch: anything but a struct is matched by name alone and keeps
    // the input's type.
    if (w->data_type()->id() != arrow::TypeId::Struct) {
      // Callers ask only for columns their input carries; one that is missing would
      // otherwise surface later as an out-of-range column index.
      if (!in) {
        return std::unexpected(internal(fmt::format("compute_projection: projected field {} not found in schema {}",
                                                    w->name(), fields_debug(input))));
      }
      items.push_back(ProjectionItem::column(w->name()));
      continue;
    }
    if (!in) {
      return std::unexpected(internal(
          fmt::format("compute_projection: projected field {} not found in schema {}", w->name(), fields_debug(input))));
    }
    const arrow::DataType& type = *(*in)->data_type();
    // A LargeBinary column has no child fields to select from, so it passes whole and the wanted
    // children are not looked at.
    if (type.id() == arrow::TypeId::LargeBinary) {
      items.push_back(ProjectionItem::column(w->name()));
      continue;
    }
    if (type.id() != arrow::TypeId::Struct) {
      return std::unexpected(
          internal(fmt::format("Field '{}' expected struct or LargeBinary, found {}", w->name(), type.to_string())));
    }
    VIMRA_ASSIGN_OR_RETURN(auto children, compute_projection(type.fields(), w->data_type()->fields()));
    // A struct passes whole only if as many children are wanted as exist and none of them is
    // itself rebuilt. For input s{a, c{x, y}} and wanted s{a, c{x}}, the counts of s agree at two,
    // but c becomes a Struct item, so s is rebuilt too.
    bool whole = children.size() == type.fields().size();
    for (const auto& c : children) whole = whole && c.kind == ProjectionItem::Kind::Column;
    if (whole) {
      items.push_back(ProjectionItem::column(w->name()));
    } else {
      items.push_back({ProjectionItem::Kind::Struct, w->name(), std::move(children)});
    }
  }
  return items;
}

Result<sql::ExprRef> projection_item_expr(const ProjectionItem& item, const arrow::Fields& input,
                                          const sql::ExprRef& parent) {
  const arrow::FieldRef* in = find_field(input, item.name);
  if (!in) {
    return std::unexpected(internal(fmt::format("projection: field {} not found in schema {}", item.name,
                                                fields_debug(input))));
  }
  // At the top the name is a column; below it, a field of the parent expression. Taking only a
  // from s{a, b} gives named_struct("a", get_field(s, "a")).
  sql::ExprRef self = parent ? sql::call("get_field", {parent, sql::lit(sql::ScalarValue::utf8(item.name))})
                             : sql::col(item.name);
  if (item.kind == ProjectionItem::Kind::Column) return self;
  if ((*in)->data_type()->id() != arrow::TypeId::Struct) {
    return std::unexpected(internal(fmt::format("Field '{}' expected struct, found {}", item.name,
                                                (*in)->data_type()->to_string())));
  }
  std::vector<sql::ExprRef> args;
  // Two arguments per child, because named_struct takes names and values in turn.
  args.reserve(item.children.size() * 2);
  for (const auto& child : item.children) {
    args.push_back(sql::lit(sql::ScalarValue::utf8(child.name)));
    // The field list and the parent expression go down one level together; the child's name is
    // looked up in the one and read from the other.
    VIMRA_ASSIGN_OR_RETURN(sql::ExprRef value, projection_item_expr(child, (*in)->data_type()->fields(), self));
    args.push_back(std::move(value));
  }
  return sql::call("named_struct", std::move(args));
}

arrow::FieldRef projection_item_field(const arrow::Field& input, const ProjectionItem& item) {
  // A Struct item over a column that is not a struct, such as LargeBinary, keeps the input's type.
  if (item.kind == ProjectionItem::Kind::Column || input.data_type()->id() != arrow::TypeId::Struct) {
    return arrow::field(input.name(), input.data_type(), true);
  }
  arrow::Fields children;
  for (const auto& child : item.children) {
    // A child the input lacks is left out here, whereas projection_item_expr reports it as an
    // error.
    if (const arrow::FieldRef* f = find_field(input.data_type()->fields(), child.name)) {
      children.push_back(projection_item_field(**f, child));
    }
  }
  return arrow::field(input.name(), arrow::struct_(std::move(children)), true);
}

Result<sql::ExecutionPlanRef> project_plan_columns(sql::ExecutionPlanRef input, const arrow::Schema& wanted) {
  // Held separately because the expressions below need the schema and `input` is moved into the
  // node at the end.
  const arrow::SchemaRef schema = input->schema();
  VIMRA_ASSIGN_OR_RETURN(auto items, compute_projection(schema->fields(), wanted.fields()));
  std::vector<sql::ProjectionExpr> columns;
  columns.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    VIMRA_ASSIGN_OR_RETURN(sql::ExprRef expr, projection_item_expr(items[i], schema->fields()));
    auto physical = VIMRA_TRY(sql::create_physical_expr(*expr, *schema, sql::ExecutionProps{}));
    // Items come one per wanted field in the same order, so index i names the right output column.
    columns.push_back({std::move(physical), wanted.fields()[i]->name()});
  }
  auto node = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(columns), std::move(input)));
  return sql::ExecutionPlanRef(std::move(node));
}

}  // namespace vimra::sqlplan
