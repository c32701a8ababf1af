#pragma once
// What an index search answers and how its work is counted: the kind of an answer (exact, or
// a bound on the rows that satisfy the expression), the row mask it selects, the NOT, AND and
// OR of answers, the counters searches report to, and the IN-list query of range-style
// indices.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sql/exec/metrics.h"
#include "platform/sql/scalar.h"
#include "vimra-core/row_id_mask.h"

namespace vimra {

enum class IndexExprResult : uint32_t { Exact = 0, AtMost = 1, AtLeast = 2 };

// "Exact", "AtMost", "AtLeast".
std::string_view to_string(IndexExprResult kind);

// An answer of an index expression: the rows it selects and how far they can be trusted
// (`AtMost`: every satisfying row is selected, some selected ones may not satisfy it;
// `AtLeast`: every selected row satisfies it, some satisfying ones may be missing).
struct ScalarIndexResult {
  IndexExprResult kind = IndexExprResult::Exact;
  RowIdMask mask;

  // The complement: lists exchanged, a bound turned into the other.
  static ScalarIndexResult not_(ScalarIndexResult r);
  // Of an AND an answer that bounds from below beside one that bounds from above is dropped;
  // of an OR the upper bound beside a lower one is.
  static ScalarIndexResult and_(ScalarIndexResult l, ScalarIndexResult r);
  static ScalarIndexResult or_(ScalarIndexResult l, ScalarIndexResult r);

  bool operator==(const ScalarIndexResult&) const = default;
};

// How index searches report their work. Calls may come from several searches at once.
class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  virtual void record_parts_loaded(size_t n) = 0;
  virtual void record_index_loads(size_t n) = 0;
  virtual void record_comparisons(size_t n) = 0;
  void record_part_load() { record_parts_loaded(1); }
  void record_index_load() { record_index_loads(1); }
};

// The three counters "indices_loaded", "parts_loaded" and "index_comparisons" of one
// partition, registered in a node's metric set in that order.
class IndexSearchMetrics final : public MetricsCollector {
 public:
  IndexSearchMetrics(sql::ExecutionPlanMetricsSet& metrics, size_t partition);
  void record_parts_loaded(size_t n) override { parts_loaded_->add(n); }
  void record_index_loads(size_t n) override { indices_loaded_->add(n); }
  void record_comparisons(size_t n) override { index_comparisons_->add(n); }

 private:
  std::shared_ptr<sql::Count> indices_loaded_;
  std::shared_ptr<sql::Count> parts_loaded_;
  std::shared_ptr<sql::Count> index_comparisons_;
};

}  // namespace vimra
