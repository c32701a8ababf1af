#pragma once
// What a read loads and what it returns: the physical projection (stored columns plus the
// `_rowid` / `_rowaddr` flags) and, optionally, named output expressions over the loaded
// columns (a computed output such as y = x * 2).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/rt/clock.h"
#include "platform/sql/expr.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/error.h"
#include "vimra-core/projection.h"

namespace vimra::sqlplan {

struct RequestedOutput {
  sql::ExprRef expr;  // over the loaded columns, by name
  std::string name;
};

// One output column of the final projection node.
struct OutputExpr {
  sql::PhysicalExprRef expr;
  std::string name;
};

class ProjectionPlan {
 public:
  // The source that names are resolved against.
  std::shared_ptr<const SchemaSource> base;
  // What is read from storage.
  Projection physical_projection;
  // Unset: every loaded column is output unchanged. Set (possibly empty): exactly these.
  std::optional<std::vector<RequestedOutput>> requested_outputs;

  // Every field of `base`, no row columns, no requested outputs.
  static ProjectionPlan full(std::shared_ptr<const SchemaSource> base);
  // The base's fields that `requested` names, cut to its nested fields, output in the
  // requested order (not the base's); no row columns. A name the base lacks is the Schema
  // error "Field {} not found".
  static Result<ProjectionPlan> from_schema(std::shared_ptr<const SchemaSource> base, const Schema& requested);

  // Rebuilds the physical projection and the requested outputs from (output name, SQL
  // expression text) pairs: only the columns the expressions reference are read, the columns
  // the scan makes (`_rowid`, `_rowaddr`, `_distance`, `_score`) are left to it, any other
  // name the base lacks is left out of the read (the output step, compiling the expression
  // over the columns read, is where it fails), and the row-id / row-address flags stay as
  // they were. On failure the plan is unchanged.
  Status from_expressions(std::span<const std::pair<std::string_view, std::string_view>> outputs);
  Status from_expressions(const std::vector<std::pair<std::string, std::string>>& outputs);

  // The physical expressions and names the final projection evaluates over batches of
  // `input`. The current-time functions fold to the time read from `clock` at this call.
  Result<std::vector<OutputExpr>> output_expressions(const arrow::Schema& input,
                                                     const rt::Clock& clock = rt::Clock::system()) const;
  // The Arrow schema of the rows the read returns (no field or schema metadata).
  Result<arrow::SchemaRef> output_arrow_schema(const rt::Clock& clock = rt::Clock::system()) const;
};

// The execution properties of one planning call: the query start time is taken from the
// clock once, so now() and friends agree within the call. It is not fixed at the epoch:
// there now() would stand for 1970 and a filter such as `modified > now() - interval '1 day'`
// would match every row, a plainly wrong answer.
sql::ExecutionProps execution_props_now(const rt::Clock& clock = rt::Clock::system());

// `_rowid`, `_rowaddr`, `_distance` and `_score`: the columns a scan makes itself from its
// row switches and its searches; they never enter a projection plan.
bool is_scan_made_column(std::string_view name);

}  // namespace vimra::sqlplan
