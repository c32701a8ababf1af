#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/projection_plan.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/rt/clock.h"
#include "platform/sql/ast.h"
#include "platform/sql/udf.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/schema.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/convert.h"
#include "vimra-sqlplan/dialect.h"
#include "vimra-sqlplan/literal_coercion.h"
#include "vimra-sqlplan/planner_context.h"

namespace vimra::sqlplan {

namespace {

// The wrapped statement's WHERE expression, or nothing when it is not a plain SELECT with one.
const sql::ast::ExprPtr* where_of(const sql::ast::Statement& s) {
  const auto& select = s.query.select;
  if (!select || !select->selection) return nullptr;
  return &select->selection;
}

bool is_regexp_match_call(const sql::Expr& e) {
  auto* f = e.as<sql::ScalarFunction>();
  if (f == nullptr) return false;
  return (f->func ? f->func->name() : f->name) == "regexp_match";
}

// A text parsed over a schema: parsing is a pure function of the two (every planner has the
// same built-in functions), and a query's plan parses its filter and each of its output
// columns anew, which cost a point lookup more than its index search. The last few are kept
// per thread, found by the text and the schema's value; failures are not kept.
struct ParsedText {
  bool filter = false;
  std::string text;
  arrow::SchemaRef schema;
  sql::ExprRef expr;
};

RecentValues<std::shared_ptr<const ParsedText>, 16>& parsed_texts() {
  thread_local RecentValues<std::shared_ptr<const ParsedText>, 16> kept;
  return kept;
}

sql::ExprRef find_parsed(bool filter, std::string_view text, const arrow::SchemaRef& schema) {
  if (schema == nullptr) return nullptr;
  const auto* found = parsed_texts().find([&](const std::shared_ptr<const ParsedText>& p) {
    return p->filter == filter && p->text == text && (p->schema == schema || *p->schema == *schema);
  });
  return found != nullptr ? (*found)->expr : nullptr;
}

void keep_parsed(bool filter, std::string_view text, const arrow::SchemaRef& schema, const sql::ExprRef& expr) {
  if (schema == nullptr) return;
  parsed_texts().put(std::make_shared<const ParsedText>(ParsedText{filter, std::string(text), schema, expr}));
}

}  // namespace

namespace {

// The session every planner looks its functions up in. Nothing changes it once made (the
// built-in functions are the same for every planner), so one serves every planner of the
// process instead of a copy of the registry per planner, which a query makes several of.
struct SharedSession {
  std::shared_ptr<const sql::SessionState> state;
  std::shared_ptr<const PlannerContextProvider> provider;
};

const SharedSession& shared_session() {
  static const SharedSession session = [] {
    auto state = std::make_shared<sql::SessionState>();
    state->config = sql::SessionConfig::default_config();
    auto runtime = sql::RuntimeEnvBuilder().build();
    state->runtime = runtime ? *runtime : std::make_shared<const sql::RuntimeEnv>();
    state->functions = sql::FunctionRegistry::builtin();
    auto provider = std::make_shared<const PlannerContextProvider>(state);
    return SharedSession{std::move(state), std::move(provider)};
  }();
  return session;
}

}  // namespace

std::shared_ptr<const FilterPlanner> FilterPlanner::make(arrow::SchemaRef schema) {
  const SharedSession& session = shared_session();
  return std::make_shared<const FilterPlanner>(std::move(schema), session.state, session.provider);
}

Result<sql::ExprRef> FilterPlanner::parse_filter(std::string_view filter) const {
  if (sql::ExprRef kept = find_parsed(true, filter, schema_)) return kept;
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef parsed, parse_filter_text(filter));
  keep_parsed(true, filter, schema_, parsed);
  return parsed;
}

Result<sql::ExprRef> FilterPlanner::parse_filter_text(std::string_view filter) const {
  VIMRA_ASSIGN_OR_RETURN(auto statement, parse_sql_statement(fmt::format("SELECT 1 FROM t WHERE {}", filter)));
  const sql::ast::ExprPtr* where = where_of(statement);
  if (where == nullptr) return std::unexpected(VimraError::invalid_input(fmt::format("Filter is not valid: {}", filter)));
  sql::ast::ExprPtr condition = *where;
  VIMRA_ASSIGN_OR_RETURN(auto expr, convert_sql_expr(*this, *condition));
  VIMRA_ASSIGN_OR_RETURN(auto schema, Schema::try_from_arrow(*schema_));
  auto coerced = coerce_filter_literals(expr, schema);
  if (!coerced) {
    return std::unexpected(VimraError::invalid_input(box_error(std::move(coerced).error()))
                               .with_context(fmt::format("Error resolving filter expression {}", filter)));
  }
  expr = std::move(*coerced);
  // A bare regular-expression match is a condition: it holds where the match is not null.
  if (is_regexp_match_call(*expr)) return sql::is_not_null(std::move(expr));
  return expr;
}

Result<sql::ExprRef> FilterPlanner::parse_expr(std::string_view text) const {
  if (sql::ExprRef kept = find_parsed(false, text, schema_)) return kept;
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef parsed, parse_expr_text(text));
  keep_parsed(false, text, schema_, parsed);
  return parsed;
}

Result<sql::ExprRef> FilterPlanner::parse_expr_text(std::string_view text) const {
  VIMRA_ASSIGN_OR_RETURN(auto statement, parse_sql_statement(fmt::format("SELECT {} FROM t", text)));
  const auto& select = statement.query.select;
  if (!select || select->projection.empty() || select->projection[0].kind != sql::ast::SelectItem::Kind::Expr) {
    return std::unexpected(VimraError::io_from_message(fmt::format("Expression is not valid: {}", text)));
  }
  sql::ast::ExprPtr item = select->projection[0].expr;
  VIMRA_ASSIGN_OR_RETURN(auto expr, convert_sql_expr(*this, *item));
  VIMRA_ASSIGN_OR_RETURN(auto schema, Schema::try_from_arrow(*schema_));
  return coerce_filter_literals(expr, schema);
}

Result<sql::PhysicalExprRef> FilterPlanner::create_physical_expr(const sql::Expr& expr) const {
  return physical_expr_over(expr, *schema_);
}

Result<sql::PhysicalExprRef> FilterPlanner::physical_expr_over(const sql::Expr& expr, const arrow::Schema& schema) {
  // A repeated field name is refused: a column would be read from the first field of that
  // name, whichever the expression meant.
  std::unordered_set<std::string> seen;
  for (const auto& f : schema.fields()) {
    if (!seen.insert(f->name()).second) {
      return std::unexpected(VimraError::from_sql_engine_error(
          sql::SqlError::schema(fmt::format("Schema contains duplicate unqualified field name {}", f->name()))));
    }
  }
  return VIMRA_TRY(sql::create_physical_expr(expr, schema, execution_props_now()));
}

// The expression is watched, not held: a plan's filter may be a handle that also holds its
// stream's dataset and scheduler, which a held copy kept alive (and the scheduler's I/O
// tasks with it) for as long as the thread lived. While its watcher says it lives, the
// address is that expression's. Listing the names anew for each query cost the bench's
// point lookup 2 allocations in its plan and 2 in its read.
const std::vector<std::string>& FilterPlanner::kept_column_names(const sql::ExprRef& filter) {
  struct Kept {
    std::weak_ptr<const sql::Expr> watch;
    const sql::Expr* at = nullptr;
    std::vector<std::string> names;
  };
  thread_local RecentValues<Kept, 8> kept;
  auto is_filter = [&](const Kept& k) { return k.at == filter.get() && !k.watch.expired(); };
  if (const Kept* found = kept.find(is_filter)) return found->names;
  kept.put(Kept{filter, filter.get(), column_names_in_expr(*filter)});
  return kept.find(is_filter)->names;
}

bool FilterPlanner::calls_only_immutable_functions(const sql::ExprRef& expr) {
  bool immutable = true;
  (void)sql::visit(expr, [&](const sql::Expr& e) -> sql::Result<sql::Recursion> {
    if (const auto* call = e.as<sql::ScalarFunction>()) {
      auto fn = sql::resolve_scalar_function(*call);
      if (!fn || *fn == nullptr || (*fn)->signature().volatility != sql::Volatility::Immutable) {
        immutable = false;
        return sql::Recursion::Stop;
      }
    }
    return sql::Recursion::Continue;
  });
  return immutable;
}

std::vector<std::string> FilterPlanner::column_names_in_expr(const sql::Expr& expr) {
  std::vector<std::string> found;
  // The get_field names above the next column, outermost first. Pre-order: an outer
  // get_field adds its name before the inner calls add theirs, so the column finally
  // reached reads the path from the back (innermost) to the front.
  std::vector<std::string> pending;
  auto walk = [&](const sql::Expr& e, auto& self) -> void {
    if (auto* c = e.as<sql::Column>()) {
      std::string path = c->name;
      for (auto p = pending.rbegin(); p != pending.rend(); ++p) path += "." + *p;
      pending.clear();
      found.push_back(std::move(path));
    } else if (auto* f = e.as<sql::ScalarFunction>(); f && f->name == "get_field") {
      const sql::Literal* name = f->args.size() >= 2 ? f->args[1]->as<sql::Literal>() : nullptr;
      if (name != nullptr && name->value.data_type()->id() == arrow::TypeId::Utf8 && !name->value.is_null()) {
        pending.emplace_back(*name->value.as_str());
      } else {
        pending.clear();
      }
    } else {
      pending.clear();
    }
    for (const auto& child : e.children()) self(*child, self);
  };
  walk(expr, walk);
  // Sorted and distinct.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace vimra::sqlplan
