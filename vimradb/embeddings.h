#pragma once
// Embedding functions by name: the connection's registry, handed to every table, from which
// adding rows takes the functions that fill a table's embedding columns.

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/arrow/array.h"
#include "platform/arrow/datatype.h"
#include "vimra-sqlplan/record_batch_reader.h"
#include "vimradb/error.h"
#include "vimradb/table_definition.h"

namespace vimradb {

// Computes one embedding per row of a source column.
class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  // The type of the arrays `embed_source` gives.
  virtual Result<arrow::DataTypeRef> output_type() const = 0;
  virtual Result<arrow::ArrayRef> embed_source(const arrow::ArrayRef& source) const = 0;
};

class EmbeddingRegistry {
 public:
  virtual ~EmbeddingRegistry() = default;
  virtual std::string debug_string() const = 0;
  virtual std::set<std::string> function_names() const = 0;
  // Replaces a function already registered under the name.
  virtual void register_function(const std::string& name, std::shared_ptr<EmbeddingFunction> function) = 0;
  // Null when the name is unknown.
  virtual std::shared_ptr<EmbeddingFunction> get(const std::string& name) const = 0;
};

// Kept in memory only. Copies of the registry (it is held shared) see the same functions.
class MemoryRegistry final : public EmbeddingRegistry {
 public:
  // MemoryRegistry { functions: RwLock { data: {"name", ..} } }, "<locked>" while written.
  std::string debug_string() const override;
  std::set<std::string> function_names() const override;
  void register_function(const std::string& name, std::shared_ptr<EmbeddingFunction> function) override;
  std::shared_ptr<EmbeddingFunction> get(const std::string& name) const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<EmbeddingFunction>> functions_;
};

struct EmbeddingPair {
  EmbeddingDefinition definition;
  std::shared_ptr<EmbeddingFunction> function;
};

// "{source}_embedding" unless the definition names its destination.
std::string dest_column_name(const EmbeddingDefinition& d);

// Wraps the rows of an add: without pairs it passes the caller's reader through; with pairs
// every batch gains one computed column per pair, in pair order, and the schema reports those
// columns and records every column's definition in its metadata.
class EmbeddingReader final : public vimra::sqlplan::RecordBatchReader {
 public:
  EmbeddingReader(std::unique_ptr<vimra::sqlplan::RecordBatchReader> inner, std::vector<EmbeddingPair> pairs);
  // Where a pair's source column or output type cannot be had: the add fails before it starts.
  arrow::Result<arrow::SchemaRef> try_schema() const;
  // The schema above; the input's schema when it cannot be built (try_schema tells why).
  arrow::SchemaRef schema() const override;

  // The iterator's skipping forms: `n` items (batches or errors) pulled and dropped; the
  // number that could not be skipped because the end came first (0 when all were).
  size_t advance_by(size_t n);
  // The item after `n` skipped ones, or the end.
  arrow::Result<std::optional<arrow::RecordBatch>> nth(size_t n);

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override;
  void on_end() override { inner_.reset(); }

  std::unique_ptr<vimra::sqlplan::RecordBatchReader> inner_;
  std::vector<EmbeddingPair> pairs_;
  arrow::SchemaRef input_schema_;
};

}  // namespace vimradb
