/*
 * Exposes a dataset's schema through the SchemaSource interface, so that a projection can be built
 * over it without knowing about datasets.
 */
#include "vimra/dataset/schema_source.h"

#include "vimra/dataset/dataset.h"

namespace vimra {

namespace {

class DatasetSchemaSource final : public SchemaSource {
 public:
  explicit DatasetSchemaSource(std::shared_ptr<const Dataset> d) : dataset_(std::move(d)) {}
  // Reads through the manifest pointer, so the dataset must have a manifest.
  const Schema& schema() const override { return dataset_->manifest->schema; }

 private:
  // Shared ownership keeps the returned schema reference valid.
  std::shared_ptr<const Dataset> dataset_;
};

}  // namespace

std::shared_ptr<const SchemaSource> dataset_schema_source(std::shared_ptr<const Dataset> dataset) {
  return std::make_shared<const DatasetSchemaSource>(std::move(dataset));
}

Projection empty_projection(std::shared_ptr<const Dataset> dataset) {
  return Projection::empty_of(dataset_schema_source(std::move(dataset)));
}

}  // namespace vimra
