#pragma once
// The counters an index search reports its work to, as plan nodes register them.

#include <array>
#include <cstdint>
#include <memory>

#include "platform/sql/exec/metrics.h"
#include "vimra-index/common/metrics.h"

namespace vimra {

// The three counters "indices_loaded", "parts_loaded" and "index_comparisons" of one
// partition, registered in a node's metric set in that order. Additions are atomic: one
// collector serves searches that run at once.
class IndexSearchMetrics final : public index::MetricsCollector {
 public:
  IndexSearchMetrics(sql::ExecutionPlanMetricsSet& metrics, size_t partition);
  void record_parts_loaded(size_t n) override { parts_loaded_->add(n); }
  void record_index_loads(size_t n) override { indices_loaded_->add(n); }
  void record_comparisons(size_t n) override { index_comparisons_->add(n); }

 private:
  explicit IndexSearchMetrics(const std::array<std::shared_ptr<sql::Count>, 3>& counts);
  std::shared_ptr<sql::Count> indices_loaded_;
  std::shared_ptr<sql::Count> parts_loaded_;
  std::shared_ptr<sql::Count> index_comparisons_;
};

}  // namespace vimra
