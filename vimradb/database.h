#pragma once
// What a database and its tables do, as the application calls them. The on-disk engine
// implements these interfaces; tests use an in-memory double.
//
// Calls block until done; the application runs them on its task threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/record_batch.h"
#include "vimra-linalg/distance_type.h"
#include "vimra-sqlplan/record_batch_reader.h"
#include "vimradb/error.h"

namespace vimradb {

// A pulled stream of result batches: a batch, the end (nullopt), or an error, which ends
// the stream.
using RecordBatchStream = arrow::BatchStream<VimraDBError>;
using RecordBatchStreamRef = std::unique_ptr<RecordBatchStream>;

// Rows handed to `add`: the reader is read to its end and released by the table.
using RecordBatchReader = vimra::sqlplan::RecordBatchReader;

struct QueryExecutionOptions {
  uint32_t max_batch_length = 1024;  // rows per result batch
  std::optional<std::chrono::nanoseconds> timeout;
};

struct QueryRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<std::string> filter;  // SQL, parsed when the query runs
};

// The engine's distance types (codes, text forms and kernels are the engine's).
using DistanceType = vimra::linalg::DistanceType;

struct VectorQueryRequest {
  QueryRequest base;
  std::vector<float> query_vector;
  std::optional<std::string> column;  // none: the vector column whose list length matches
  std::optional<DistanceType> distance_type;  // none: L2
};

enum class AddMode { Append, Overwrite };

// One opened table.
class BaseTable {
 public:
  virtual ~BaseTable() = default;
  virtual const std::string& name() const = 0;
  // A filtered scan of the latest version the handle knows.
  virtual Result<RecordBatchStreamRef> plain_query(const QueryRequest& request, const QueryExecutionOptions& options) = 0;
  // Nearest rows first, every column plus `_distance`.
  virtual Result<RecordBatchStreamRef> vector_query(const VectorQueryRequest& request,
                                                    const QueryExecutionOptions& options) = 0;
  // Deletes the rows matching `filter`; always commits a new version.
  virtual Result<void> delete_where(std::string_view filter) = 0;
  // Appends every batch of `reader` as one new version.
  virtual Result<void> add(std::unique_ptr<RecordBatchReader> reader, AddMode mode) = 0;
};

struct CreateTableRequest {
  std::string name;
  arrow::SchemaRef schema;
  std::unique_ptr<RecordBatchReader> data;  // null: an empty table
};

// A directory of tables.
class Database {
 public:
  virtual ~Database() = default;
  // Fails with TableAlreadyExists when the table is there.
  virtual Result<std::shared_ptr<BaseTable>> create_table(CreateTableRequest request) = 0;
  // Opens afresh on every call; TableNotFound when there is no such table.
  virtual Result<std::shared_ptr<BaseTable>> open_table(const std::string& name) = 0;
};

// Embedding functions a connection carries for its tables; this program registers none.
class EmbeddingRegistry {
 public:
  virtual ~EmbeddingRegistry() = default;
};

class MemoryRegistry final : public EmbeddingRegistry {};

}  // namespace vimradb
