#pragma once
// The scanner's own rewrites of a finished plan. Building a plan step by step leaves a take
// right over another take, and projections that hand their input on unchanged; these rules
// remove both without changing the rows or columns returned.

#include <memory>
#include <string>
#include <vector>

#include "platform/sql/exec/plan.h"

namespace vimra {

// A take over a take (or over a batch-coalescing node over one) becomes one take from the
// lower take's input, reordered back to the upper take's columns when their order differs.
class CoalesceTake final : public sql::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "coalesce_take"; }
  sql::Result<sql::ExecutionPlanRef> optimize(sql::ExecutionPlanRef plan, const sql::SessionConfig& config) const override;
  bool schema_check() const override { return true; }
};

// A projection whose input schema equals its output and whose expressions are the input's
// columns in place, under their own names, is replaced by its input.
class SimplifyProjection final : public sql::PhysicalOptimizerRule {
 public:
  std::string name() const override { return "simplify_projection"; }
  sql::Result<sql::ExecutionPlanRef> optimize(sql::ExecutionPlanRef plan, const sql::SessionConfig& config) const override;
  bool schema_check() const override { return true; }
};

// The rules every scanner plan goes through, in order: CoalesceTake, then SimplifyProjection.
const std::vector<std::shared_ptr<const sql::PhysicalOptimizerRule>>& scanner_optimizer_rules();

}  // namespace vimra
