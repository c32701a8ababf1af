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
#include <variant>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-linalg/distance_type.h"
#include "vimra-sqlplan/record_batch_reader.h"
#include "vimra/fts_query.h"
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
  std::optional<std::chrono::nanoseconds> timeout;  // counted from the stream's first pull
};

// The engine's distance types (codes, text forms and kernels are the engine's).
using DistanceType = vimra::linalg::DistanceType;

class Reranker;

// Which columns a query returns.
struct Selection {
  struct All {};
  // Column names, nested ones as dotted paths.
  struct Columns {
    std::vector<std::string> names;
  };
  // (output name, SQL expression) pairs.
  struct Expressions {
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  std::variant<All, Columns, Expressions> kind = All{};
};

// A row filter: SQL text (parsed when the plan is built), Substrait bytes or an expression.
struct RequestFilter {
  struct Substrait {
    std::vector<uint8_t> bytes;
  };
  std::variant<std::string, Substrait, sql::ExprRef> form;
};

// A full-text query and its search settings.
struct FullTextSearchQuery {
  vimra::FtsQuery query;
  std::optional<int64_t> limit;
  std::optional<float> wand_factor;
  // The words searched for: the terms of the (first) match or phrase query in the tree.
  std::string query_text() const;
};

// How hybrid search brings both result lists to one scale.
enum class NormalizeMethod { Score, Rank };

struct TableQueryRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  Selection select;
  std::optional<RequestFilter> filter;
  std::optional<FullTextSearchQuery> full_text_search;
  bool fast_search = false;
  bool with_row_id = false;
  bool prefilter = true;
  std::shared_ptr<const Reranker> reranker;  // hybrid search only
  std::optional<NormalizeMethod> score_normalization;  // hybrid search only
};

struct TableVectorQueryRequest {
  TableQueryRequest base;
  std::optional<std::string> column;  // none: the one vector column of the query's dimension
  std::vector<arrow::ArrayRef> query_vectors;
  uint64_t minimum_nprobes = 20;
  std::optional<uint64_t> maximum_nprobes = 20;
  std::optional<float> lower_bound;
  std::optional<float> upper_bound;
  std::optional<uint64_t> ef;
  std::optional<uint32_t> refine_factor;
  std::optional<DistanceType> distance_type;  // none: L2
  bool use_index = true;
};

// What planning is given: a plain query or a nearest-neighbour one.
struct PlanRequest {
  std::variant<TableQueryRequest, TableVectorQueryRequest> kind;
};

enum class AddMode { Append, Overwrite };

// One opened table.
class BaseTable {
 public:
  virtual ~BaseTable() = default;
  virtual const std::string& name() const = 0;
  // The plan of `request` over the dataset version the handle holds (one output partition).
  virtual Result<sql::ExecutionPlanRef> create_plan(const PlanRequest& request,
                                                    const QueryExecutionOptions& options) = 0;
  // The plan, started; its rows are read as the stream is pulled. A vector request gives its
  // nearest rows first with `_distance`.
  virtual Result<RecordBatchStreamRef> query(const PlanRequest& request, const QueryExecutionOptions& options) = 0;
  // The plan (built with default options) as indented text; nothing is run.
  virtual Result<std::string> explain_plan(const PlanRequest& request, bool verbose) = 0;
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
