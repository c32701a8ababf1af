#pragma once
// The execution-plan interface: a tree of immutable, shared plan nodes. Executing partition
// p of a node starts nothing until its stream is pulled. Nodes are made with make_shared
// (with_new_children may hand back the node itself through shared_from_this).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/error.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/metrics.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/physical_expr.h"
#include "platform/sql/scalar.h"

namespace sql {

class ExecutionPlan;
using ExecutionPlanRef = std::shared_ptr<const ExecutionPlan>;

struct Partitioning {
  enum class Kind : uint8_t { RoundRobinBatch, Hash, Unknown };
  Kind kind = Kind::Unknown;
  size_t count = 1;
  std::vector<PhysicalExprRef> hash_exprs;  // Hash only

  static Partitioning round_robin(size_t n) { return {Kind::RoundRobinBatch, n, {}}; }
  static Partitioning hash(std::vector<PhysicalExprRef> exprs, size_t n) { return {Kind::Hash, n, std::move(exprs)}; }
  static Partitioning unknown(size_t n) { return {Kind::Unknown, n, {}}; }
  size_t partition_count() const { return count; }
  // "RoundRobinBatch(4)", "Hash([a@0], 8)", "UnknownPartitioning(1)"
  std::string to_string() const;
};

enum class EmissionType : uint8_t { Incremental, Final, Both };

struct Boundedness {
  bool bounded = true;
  bool requires_infinite_memory = false;  // unbounded only
  static Boundedness Bounded() { return {true, false}; }
  static Boundedness Unbounded(bool infinite_memory) { return {false, infinite_memory}; }
};

// What is known of a node's output: schema, ordering and constant columns.
struct EquivalenceProperties {
  arrow::SchemaRef schema;
  std::optional<LexOrdering> output_ordering;
  std::vector<PhysicalExprRef> constants;
  explicit EquivalenceProperties(arrow::SchemaRef s) : schema(std::move(s)) {}
};

struct PlanProperties {
  EquivalenceProperties eq_properties;
  Partitioning partitioning;
  EmissionType emission_type = EmissionType::Incremental;
  Boundedness boundedness;

  PlanProperties(EquivalenceProperties eq, Partitioning p, EmissionType e, Boundedness b)
      : eq_properties(std::move(eq)), partitioning(std::move(p)), emission_type(e), boundedness(b) {}
  const arrow::SchemaRef& schema() const { return eq_properties.schema; }
  const std::optional<LexOrdering>& output_ordering() const { return eq_properties.output_ordering; }
};

// An exact, estimated or unknown value.
template <typename T>
struct Precision {
  enum class Kind : uint8_t { Exact, Inexact, Absent };
  Kind kind = Kind::Absent;
  T value{};
  static Precision exact(T v) { return {Kind::Exact, std::move(v)}; }
  static Precision inexact(T v) { return {Kind::Inexact, std::move(v)}; }
  static Precision absent() { return {}; }
  bool is_exact() const { return kind == Kind::Exact; }
  std::optional<T> get() const { return kind == Kind::Absent ? std::nullopt : std::optional<T>(value); }
  Precision to_inexact() const { return kind == Kind::Exact ? Precision{Kind::Inexact, value} : *this; }
};

struct ColumnStatistics {
  Precision<size_t> null_count;
  Precision<ScalarValue> max_value;
  Precision<ScalarValue> min_value;
  Precision<ScalarValue> sum_value;
  Precision<size_t> distinct_count;
};

struct Statistics {
  Precision<size_t> num_rows;
  Precision<size_t> total_byte_size;
  std::vector<ColumnStatistics> column_statistics;
  // Nothing known: every column's statistics absent.
  static Statistics new_unknown(const arrow::Schema& schema);
};

enum class DisplayFormatType : uint8_t { Default, Verbose, TreeRender };

struct Distribution {
  enum class Kind : uint8_t { Unspecified, SinglePartition, HashPartitioned };
  Kind kind = Kind::Unspecified;
  std::vector<PhysicalExprRef> exprs;
};

enum class CardinalityEffect : uint8_t { Unknown, Equal, LowerEqual, GreaterEqual };

class ExecutionPlan : public std::enable_shared_from_this<ExecutionPlan> {
 public:
  virtual ~ExecutionPlan() = default;

  virtual std::string name() const = 0;
  virtual const PlanProperties& properties() const = 0;
  virtual arrow::SchemaRef schema() const { return properties().schema(); }
  virtual std::vector<ExecutionPlanRef> children() const = 0;
  // The one child of a node that has exactly one, without a list of the children; null (the
  // default) for a node of none or several, or one that does not say: children() tells. A rewrite that
  // walks a plan of such nodes lists nothing: a list for each node was 8 of the 421
  // allocations of peer_queries_bench's point lookup plan, two rules over four nodes.
  virtual const ExecutionPlanRef* single_child() const { return nullptr; }
  // This node over new children. May return a node of another type, or this node itself.
  virtual Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const = 0;
  virtual Result<SendableRecordBatchStream> execute(size_t partition, const TaskContextRef& ctx) const = 0;

  // One entry per child unless a node says otherwise.
  virtual std::vector<Distribution> required_input_distribution() const;
  virtual std::vector<std::optional<LexOrdering>> required_input_ordering() const;
  virtual std::vector<bool> maintains_input_order() const;  // default: false per child
  virtual std::vector<bool> benefits_from_input_partitioning() const;  // default: true per child

  virtual std::optional<MetricsSet> metrics() const { return std::nullopt; }
  // Default: unknown.
  virtual Result<Statistics> statistics() const;
  // Of one output partition, or of the whole output when nullopt. Default: unknown.
  virtual Result<Statistics> partition_statistics(std::optional<size_t> partition) const;
  virtual CardinalityEffect cardinality_effect() const { return CardinalityEffect::Unknown; }

  // Limit push-down.
  virtual bool supports_limit_pushdown() const { return false; }
  virtual std::optional<size_t> fetch() const { return std::nullopt; }
  // A copy of this node that stops after `limit` rows, if it can.
  virtual std::optional<ExecutionPlanRef> with_fetch(std::optional<size_t> limit) const {
    (void)limit;
    return std::nullopt;
  }

  // One line for this node alone (no children): "FilterExec: a@0 > 1".
  virtual std::string display(DisplayFormatType t) const = 0;
  // The debug form: a record with the node's fields.
  virtual std::string debug_string() const { return name(); }
};

// The plan tree, one node per line, children indented by two spaces:
//   ProjectionExec: expr=[a@0 as a]
//     FilterExec: a@0 > 1
std::string displayable(const ExecutionPlan& plan, DisplayFormatType t = DisplayFormatType::Default,
                        bool show_metrics = false);

// Every node, the node before its children, children in their order.
void visit_plan(const ExecutionPlanRef& plan, const std::function<void(const ExecutionPlan&)>& f);

// Reads every partition of `plan` in turn and returns all batches.
Result<std::vector<arrow::RecordBatch>> collect_plan(const ExecutionPlanRef& plan, const TaskContextRef& ctx);

// A rewrite of physical plans. Rules are applied in order by whoever plans.
class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  virtual std::string name() const = 0;
  virtual Result<ExecutionPlanRef> optimize(ExecutionPlanRef plan, const SessionConfig& config) const = 0;
  virtual bool schema_check() const { return true; }
};

// Top-down rewrite: `f` is called on a node first, then the walk goes on into the children
// of what it returned; a node whose children changed is rebuilt with with_new_children.
Result<ExecutionPlanRef> transform_down(const ExecutionPlanRef& plan,
                                        const std::function<Result<ExecutionPlanRef>(ExecutionPlanRef)>& f);
Result<ExecutionPlanRef> transform_up(const ExecutionPlanRef& plan,
                                      const std::function<Result<ExecutionPlanRef>(ExecutionPlanRef)>& f);

}  // namespace sql
