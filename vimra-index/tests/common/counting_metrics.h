#pragma once
// Metrics that count what index loads and searches report, for every index test.

#include <atomic>
#include <cstddef>

#include "vimra-index/common/metrics.h"

namespace vimra::index::testing {

class CountingMetrics final : public MetricsCollector {
 public:
  void record_parts_loaded(size_t n) override { parts += n; }
  void record_index_loads(size_t n) override { indices += n; }
  void record_comparisons(size_t n) override { comparisons += n; }
  std::atomic<size_t> parts{0}, indices{0}, comparisons{0};
};

}  // namespace vimra::index::testing
