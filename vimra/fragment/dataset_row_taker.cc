#include "vimra/fragment/dataset_row_taker.h"

#include <fmt/format.h>

#include "vimra/dataset/schema_source.h"
#include "vimra/fragment/take_rows.h"

namespace vimra {

namespace {

class DatasetRowTakerAdapter final : public index::DatasetRowTaker {
 public:
  explicit DatasetRowTakerAdapter(std::shared_ptr<const Dataset> dataset) : dataset_(std::move(dataset)) {}

  std::string debug_string() const override {
    // Both caches are the session's whole stores seen through the dataset's handles.
    const uint64_t items = dataset_->index_cache.item_count() + dataset_->metadata_cache.item_count() +
                           (dataset_->session ? dataset_->session->index_extensions.size() : 0);
    return fmt::format("Dataset {{ base: \"{}\", version: {}, cache_num_items: {} }}", dataset_->base.as_str(),
                       dataset_->version(), items);
  }
  const Schema& schema() const override { return dataset_->manifest->schema; }

  Work<arrow::RecordBatch> take_rows(const std::vector<uint64_t>& row_ids, const Schema& projection) const override {
    // Copies now, not at the first run: the work may run after the caller's ids and projection
    // are gone, and references to them would then read freed memory.
    return [dataset = std::make_shared<const Dataset>(*dataset_), ids = row_ids,
            requested = std::make_shared<const Schema>(projection)]() mutable -> Result<arrow::RecordBatch> {
      auto plan = std::make_shared<const sqlplan::ProjectionPlan>(
          VIMRA_TRY(sqlplan::ProjectionPlan::from_schema(dataset_schema_source(dataset), *requested)));
      row_take::TakeRequest request;
      request.dataset = dataset;
      request.row_ids = std::move(ids);
      request.projection = std::move(plan);
      request.with_row_address = false;
      return request.execute();
    };
  }

 private:
  std::shared_ptr<const Dataset> dataset_;
};

}  // namespace

std::shared_ptr<const index::DatasetRowTaker> dataset_row_taker(std::shared_ptr<const Dataset> dataset) {
  return std::make_shared<const DatasetRowTakerAdapter>(std::move(dataset));
}

}  // namespace vimra
