#pragma once
// How index work is counted: opening and searching indices report the parts and indices they
// loaded and the comparisons they made. Reports may come from several searches at once.

#include <cstddef>

namespace vimra::index {

class MetricsCollector {
 public:
  virtual ~MetricsCollector() = default;
  virtual void record_parts_loaded(size_t n) = 0;
  void record_part_load() { record_parts_loaded(1); }
  virtual void record_index_loads(size_t n) = 0;
  void record_index_load() { record_index_loads(1); }
  virtual void record_comparisons(size_t n) = 0;
};

// For callers that keep no metrics (prewarming, coverage, index management).
class NoOpMetricsCollector final : public MetricsCollector {
 public:
  void record_parts_loaded(size_t) override {}
  void record_index_loads(size_t) override {}
  void record_comparisons(size_t) override {}
};

}  // namespace vimra::index
