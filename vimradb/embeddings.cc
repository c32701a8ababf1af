/*
 * Keeps embedding functions by name and adds their output as extra columns to batches read from
 * another reader. The registry guards its map with a read/write lock and hands out shared
 * pointers, so a function is used outside the lock. The reader is given pairs of a definition and
 * a function already resolved; for each batch, pull runs the pairs in order and appends one column
 * per pair. try_schema derives the matching schema without reading a batch, and records in its
 * metadata how each column came about.
 */
#include "vimradb/embeddings.h"

#include <map>
#include <mutex>

#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/debug_format.h"

namespace vimradb {

std::string MemoryRegistry::debug_string() const {
  std::shared_lock lock(mu_, std::try_to_lock);
  std::string data = "<locked>";
  if (lock.owns_lock()) {
    // Sorted so that the text does not depend on the map's order.
    std::map<std::string, std::string> shown;
    for (const auto& [name, f] : functions_) shown[name] = "EmbeddingFunction";
    data = "{";
    bool first = true;
    for (const auto& [name, f] : shown) {
      data += (first ? "" : ", ") + utf8::debug_quoted(name) + ": " + f;
      first = false;
    }
    data += "}";
  }
  return vimra::debug::Struct("MemoryRegistry")
      .field_text("functions", vimra::debug::Struct("RwLock").field_text("data", data).finish())
      .finish();
}

std::set<std::string> MemoryRegistry::function_names() const {
  std::shared_lock lock(mu_);
  std::set<std::string> names;
  for (const auto& [name, f] : functions_) names.insert(name);
  return names;
}

// A name already present gets the new function; callers that fetched the old one keep it alive
// through their pointer.
void MemoryRegistry::register_function(const std::string& name, std::shared_ptr<EmbeddingFunction> function) {
  std::unique_lock lock(mu_);
  functions_[name] = std::move(function);
}

// Null when the name is not registered.
std::shared_ptr<EmbeddingFunction> MemoryRegistry::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : it->second;
}

// Without a given destination, source "text" yields "text_embedding".
std::string dest_column_name(const EmbeddingDefinition& d) {
  return d.dest_column ? *d.dest_column : d.source_column + "_embedding";
}

// The schema is read through inner_, because the parameter has been moved from by then.
EmbeddingReader::EmbeddingReader(std::unique_ptr<vimra::sqlplan::RecordBatchReader> inner,
                                 std::vector<EmbeddingPair> pairs)
    : inner_(std::move(inner)), pairs_(std::move(pairs)), input_schema_(inner_->schema()) {
  // After an error the reader can be asked for the batches after it.
  set_after_error(rt::AfterError::GoOn);
}

arrow::Result<arrow::SchemaRef> EmbeddingReader::try_schema() const {
  if (pairs_.empty()) return input_schema_;
  arrow::Fields fields = input_schema_->fields();
  // Runs parallel to fields: one physical entry per input column, then one embedding entry per
  // pair. Two input columns and one pair give three of each.
  std::vector<ColumnDefinition> defs(input_schema_->num_fields(), ColumnDefinition::physical());
  for (const auto& p : pairs_) {
    auto source = input_schema_->field_with_name(p.definition.source_column);
    if (!source) {
      return std::unexpected(arrow::Error::schema("embedding source column " + p.definition.source_column +
                                                  " is not in the rows added"));
    }
    auto type = p.function->output_type();
    // error text kept as a display: the reader's errors are Arrow's, whose kinds take a message
    if (!type) return std::unexpected(arrow::Error::compute("Error computing embedding: " + type.error().to_string()));
    fields.push_back(arrow::field(dest_column_name(p.definition), *type, source->is_nullable()));
    defs.push_back(ColumnDefinition::embedding(p.definition));
  }
  arrow::Metadata metadata = input_schema_->metadata();
  auto text = column_definitions_to_json(defs);
  // error text kept as a display: an Arrow error takes only a message
  if (!text) return std::unexpected(arrow::Error::invalid_argument(text.error().to_string()));
  // Replaces column definitions the input metadata may already carry under this key.
  metadata[std::string(kColumnDefinitionsKey)] = std::move(*text);
  return arrow::schema(std::move(fields), std::move(metadata));
}

// This signature cannot carry an error, so a failure shows as the input schema without the
// embedding columns; try_schema gives the reason.
arrow::SchemaRef EmbeddingReader::schema() const {
  auto s = try_schema();
  return s ? *s : input_schema_;
}

// Returns the steps left undone, 0 when n items were passed. An error item counts as a step, only
// the end stops early: n = 5 on a stream of two items returns 3.
size_t EmbeddingReader::advance_by(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto item = next();
    if (item && !*item) return n - i;
  }
  return 0;
}

arrow::Result<std::optional<arrow::RecordBatch>> EmbeddingReader::nth(size_t n) {
  // A stream that ends while skipping gives the end, not an error; n = 0 skips nothing and reads
  // the next item.
  if (advance_by(n) != 0) return std::optional<arrow::RecordBatch>();
  return next();
}

arrow::Result<std::optional<arrow::RecordBatch>> EmbeddingReader::pull() {
  auto item = inner_->next();
  // Errors, the end, and batches with no pairs to compute pass through unchanged.
  if (!item || !*item || pairs_.empty()) return item;
  arrow::RecordBatch batch = std::move(**item);
  for (const auto& p : pairs_) {
    auto index = batch.schema()->index_of(p.definition.source_column);
    if (!index) {
      // The batch has already been taken from the inner reader, so an error here stands in its
      // place and the next pull goes on with the following batch.
      return std::unexpected(arrow::Error::schema("embedding source column " + p.definition.source_column +
                                                  " is not in the batch"));
    }
    auto computed = p.function->embed_source(batch.column(*index));
    // error text kept as a display: a failed embedding is an Arrow compute error with the function's text
    if (!computed) return std::unexpected(arrow::Error::compute("Error computing embedding: " + computed.error().to_string()));
    // Type and nullability come from the computed array itself: nullable only if it carries a null
    // buffer.
    auto field = arrow::field(dest_column_name(p.definition), (*computed)->data_type(), (*computed)->nulls().has_value());
    batch = VIMRA_TRY(vimra::RecordBatchExt::try_with_column(batch, field, *computed));
  }
  return batch;
}

}  // namespace vimradb
