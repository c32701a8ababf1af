#pragma once
// What a database and its tables do, as the application calls them. The on-disk engine
// implements these interfaces; tests use an in-memory double.
//
// Calls block until done; the application runs them on its task threads.

#include <chrono>
#include <functional>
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
#include "platform/rt/cancel.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-linalg/distance_type.h"
#include "vimra-sqlplan/record_batch_reader.h"
#include "vimra/dataset/read_params.h"
#include "vimra/write/write_params.h"
#include "vimradb/embeddings.h"
#include "vimradb/error.h"
#include "vimradb/merge_insert_request.h"
#include "vimradb/table_definition.h"
#include "vimradb/update_request.h"

// What the interfaces below only name: their callers and implementers include the headers
// that define them (vimra/dataset/dataset.h, vimra/write/add_columns.h,
// vimra/write/alter_columns.h, vimradb/table_indices.h, vimradb/optimize.h,
// vimradb/table_tags.h), so that the application sees no more of the engine than it uses.
namespace vimra {
struct ColumnChange;
struct DatasetVersion;
struct NewColumnSource;
}  // namespace vimra

namespace vimradb {
struct IndexBuilder;
struct IndexConfig;
struct IndexStatistics;
struct OptimizeAction;
struct OptimizeStats;
struct TableStatistics;
class TableTagOps;
}  // namespace vimradb

namespace vimradb {

// A pulled stream of result batches: a batch, the end (nullopt), or an error. A query's result
// stream reads on after an error item (the batches after it follow); the caller decides
// whether to pull on.
using ResultBatchStream = arrow::BatchStream<VimraDBError>;
using ResultBatchStreamRef = std::unique_ptr<ResultBatchStream>;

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

// How hybrid search brings both result lists to one scale.
enum class NormalizeMethod { Score, Rank };

struct TableQueryRequest {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  Selection select;
  std::optional<RequestFilter> filter;
  std::optional<vimra::index::FullTextSearchQuery> full_text_search;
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

// The options of one `add`.
struct AddRequest {
  // Used as they are, their own write mode included, when given.
  std::optional<vimra::WriteParams> write_params;
  // Where the table's embedding columns find their functions; none: rows are written as given.
  std::shared_ptr<EmbeddingRegistry> embedding_registry;
  AddMode mode = AddMode::Append;
};

// One opened table.
class BaseTable {
 public:
  virtual ~BaseTable() = default;
  virtual const std::string& name() const = 0;
  // "NativeTable(documents, uri=/db/documents.vimra, read_consistency_interval=None)"
  virtual std::string to_string() const { return name(); }
  virtual std::string debug_string() const { return to_string(); }
  // The URI of the table's dataset directory.
  virtual std::string dataset_uri() const { return {}; }

  // The Arrow schema of the version the handle holds, with its metadata.
  virtual Result<arrow::SchemaRef> schema() = 0;
  // Rows passing the SQL filter (all rows without one), deleted rows excluded.
  virtual Result<uint64_t> count_rows(std::optional<std::string> filter) = 0;
  // A filter given as an SQL-engine expression: not supported yet.
  virtual Result<uint64_t> count_rows(const sql::ExprRef& filter) {
    (void)filter;
    return std::unexpected(VimraDBError::not_supported("count_rows with an expression filter is not yet supported"));
  }
  // The plan of `request` over the dataset version the handle holds (one output partition).
  virtual Result<sql::ExecutionPlanRef> create_plan(const PlanRequest& request,
                                                    const QueryExecutionOptions& options) = 0;
  // The plan, started; its rows are read as the stream is pulled. A vector request gives its
  // nearest rows first with `_distance`.
  virtual Result<ResultBatchStreamRef> query(const PlanRequest& request, const QueryExecutionOptions& options) = 0;
  // The plan (built with default options) as indented text; nothing is run.
  virtual Result<std::string> explain_plan(const PlanRequest& request, bool verbose) = 0;
  // The query run once, its plan shown with what each node did.
  virtual Result<std::string> analyze_plan(const PlanRequest& request, const QueryExecutionOptions& options) = 0;
  // Appends (or replaces) the reader's rows as one new version; the version committed.
  virtual Result<uint64_t> add(std::unique_ptr<RecordBatchReader> reader, AddRequest request) = 0;
  // Deletes the rows matching `filter`; always commits a new version, which it returns.
  virtual Result<uint64_t> delete_where(std::string_view filter) = 0;
  // Builds one index over one column and commits it as a new version.
  virtual Result<void> create_index(IndexBuilder request) = 0;
  // The user indices of the version the handle holds, in index-list order.
  virtual Result<std::vector<IndexConfig>> list_indices() = 0;
  // Index names are the engine's; IndexNotFound "name={}" when none has the name.
  virtual Result<void> drop_index(std::string_view name) = 0;
  // Loads the named index into the engine's cache.
  virtual Result<void> prewarm_index(std::string_view name) = 0;
  // None when no index has the name.
  virtual Result<std::optional<IndexStatistics>> index_stats(std::string_view name) = 0;
  // Removes columns (dotted paths reach into structs); the version committed.
  virtual Result<uint64_t> drop_columns(const std::vector<std::string>& columns) = 0;
  // The version the handle holds (the checked-out one while pinned).
  virtual Result<uint64_t> version() = 0;
  virtual Result<void> checkout(uint64_t version) = 0;
  virtual Result<void> checkout_tag(std::string tag) = 0;
  virtual Result<void> checkout_latest() = 0;
  // Commits the checked-out version's content as the newest version and follows the newest again.
  virtual Result<void> restore() = 0;
  virtual Result<std::vector<vimra::DatasetVersion>> list_versions() = 0;
  virtual Result<TableDefinition> table_definition() = 0;
  // Assigns SQL expressions to columns of the rows the filter matches (every row without
  // one), as one new version; the rows written and that version.
  virtual Result<UpdateResult> update(const UpdateRequest& request) = 0;
  // Merges `new_rows` into the table by the request's key columns (upsert); the version
  // committed and the rows inserted, updated and deleted.
  virtual Result<MergeInsertResult> merge_insert(const MergeInsertRequest& request,
                                                 std::unique_ptr<RecordBatchReader> new_rows) = 0;
  // The tags of the table's dataset.
  virtual Result<std::shared_ptr<TableTagOps>> tags() = 0;
  virtual Result<OptimizeStats> optimize(const OptimizeAction& action) = 0;
  // New columns for every row; the version committed.
  virtual Result<uint64_t> add_columns(vimra::NewColumnSource source,
                                       std::optional<std::vector<std::string>> read_columns) = 0;
  // Renames, nullability and type changes; the version committed.
  virtual Result<uint64_t> alter_columns(const std::vector<vimra::ColumnChange>& changes) = 0;
  // Until every named index is listed and covers every row, polling once a second; at most
  // 7,200 s. Cancelling `cancel` ends the wait at once with a Runtime error.
  virtual Result<void> wait_for_index(const std::vector<std::string>& names, std::chrono::nanoseconds timeout,
                                      const rt::CancelToken& cancel) = 0;
  virtual Result<TableStatistics> stats() = 0;
};

// The initial content of a new table: rows from a reader or a stream, or a definition alone.
struct NewTableData {
  std::variant<std::unique_ptr<RecordBatchReader>, sql::SendableRecordBatchStream, TableDefinition> value;

  static NewTableData empty(arrow::SchemaRef schema) { return {TableDefinition::from_schema(std::move(schema))}; }
  // The Arrow schema the rows come with.
  arrow::SchemaRef schema() const;
};

struct OpenTableRequest {
  std::string name;
  // Without read parameters: the index cache holds this many entries of 20 MiB.
  std::optional<uint32_t> index_cache_entries;
  // Used as given when present (the database adds its storage options and session).
  std::optional<vimra::ReadParams> read_params;
};

struct CreateTableMode {
  enum class Kind { Create, OpenExisting, Overwrite };
  Kind kind = Kind::Create;
  // OpenExisting: turns the request prepared for the existing table into the one used.
  std::function<OpenTableRequest(OpenTableRequest)> open_request;

  static CreateTableMode create() { return {}; }
  static CreateTableMode overwrite() { return {Kind::Overwrite, {}}; }
  static CreateTableMode open_existing(std::function<OpenTableRequest(OpenTableRequest)> f = {}) {
    return {Kind::OpenExisting, std::move(f)};
  }
};

struct CreateTableRequest {
  std::string name;
  NewTableData data;
  CreateTableMode mode;
  std::optional<vimra::WriteParams> write_params;
};

struct TableNamesRequest {
  std::optional<std::string> start_after;
  std::optional<uint32_t> limit;
};

// A directory of tables.
class Database {
 public:
  virtual ~Database() = default;
  virtual std::string to_string() const { return "Database"; }
  virtual std::string debug_string() const { return to_string(); }
  // Names in byte order, after `start_after`, at most `limit`.
  virtual Result<std::vector<std::string>> table_names(const TableNamesRequest& request) = 0;
  // Fails with TableAlreadyExists when the table is there (mode Create).
  virtual Result<std::shared_ptr<BaseTable>> create_table(CreateTableRequest request) = 0;
  // Opens afresh on every call; TableNotFound when there is no such table.
  virtual Result<std::shared_ptr<BaseTable>> open_table(OpenTableRequest request) = 0;
  virtual Result<void> rename_table(std::string_view from, std::string_view to) = 0;
  virtual Result<void> drop_table(std::string_view name) = 0;
  virtual Result<void> drop_all_tables() = 0;
};

}  // namespace vimradb
