#pragma once
// The application's handles on the database layer: connection, table, queries.

#include <memory>
#include <string>
#include <vector>

#include "vimradb/database.h"

namespace vimradb {

class TableQuery;
class TableVectorQuery;

class Table {
 public:
  Table(std::shared_ptr<BaseTable> inner, std::shared_ptr<EmbeddingRegistry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  const std::string& name() const { return inner_->name(); }
  TableQuery query() const;
  // The version the delete committed.
  Result<uint64_t> delete_(std::string_view filter) const { return inner_->delete_where(filter); }
  // The version the add committed; the table's embedding functions come from the connection.
  Result<uint64_t> add(std::unique_ptr<RecordBatchReader> reader, AddMode mode = AddMode::Append) const {
    AddRequest request;
    request.embedding_registry = registry_;
    request.mode = mode;
    return inner_->add(std::move(reader), std::move(request));
  }
  const std::shared_ptr<BaseTable>& base() const { return inner_; }

 private:
  std::shared_ptr<BaseTable> inner_;
  std::shared_ptr<EmbeddingRegistry> registry_;
};

// The setters a plain and a nearest-neighbour query share, each on the plain request the
// query holds (`Self::plain_request`).
template <typename Self>
class QuerySetters {
 public:
  Self& limit(uint64_t n) {
    plain().limit = n;
    return self();
  }
  Self& offset(uint64_t n) {
    plain().offset = n;
    return self();
  }
  Self& only_if(std::string sql) {
    plain().filter = RequestFilter{std::move(sql)};
    return self();
  }
  Self& select(Selection selection) {
    plain().select = std::move(selection);
    return self();
  }
  Self& with_row_id() {
    plain().with_row_id = true;
    return self();
  }
  Self& postfilter() {
    plain().prefilter = false;
    return self();
  }
  Self& full_text_search(vimra::index::FullTextSearchQuery q) {
    plain().full_text_search = std::move(q);
    return self();
  }
  Self& rerank(std::shared_ptr<const Reranker> reranker) {
    plain().reranker = std::move(reranker);
    return self();
  }
  Self& norm(NormalizeMethod method) {
    plain().score_normalization = method;
    return self();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  TableQueryRequest& plain() { return self().plain_request(); }
};

// A plain query being built; executing it plans and starts it through the table. The
// query is only read by execution, so it can run again, also at once.
class TableQuery : public QuerySetters<TableQuery> {
 public:
  explicit TableQuery(std::shared_ptr<BaseTable> table) : table_(std::move(table)) {}
  TableQuery(std::shared_ptr<BaseTable> table, TableQueryRequest request)
      : table_(std::move(table)), request_(std::move(request)) {}

  TableQuery& filter(std::string sql) { return only_if(std::move(sql)); }
  TableQuery& only_if_expr(sql::ExprRef expr) {
    request_.filter = RequestFilter{std::move(expr)};
    return *this;
  }
  TableQuery& select_columns(std::vector<std::string> names) {
    return select(Selection{Selection::Columns{std::move(names)}});
  }
  TableQuery& fast_search() {
    request_.fast_search = true;
    return *this;
  }

  // The nearest-neighbour form of this query: same request as its base, vector defaults.
  TableVectorQuery into_vector_query() const;
  // `into_vector_query` with `vector` as its query vector.
  TableVectorQuery nearest_to(const std::vector<float>& vector) const;

  Result<ResultBatchStreamRef> execute_with_options(const QueryExecutionOptions& options) const {
    return table_->query(PlanRequest{request_}, options);
  }
  Result<std::string> explain_plan(bool verbose) const { return table_->explain_plan(PlanRequest{request_}, verbose); }
  Result<std::string> analyze_plan(const QueryExecutionOptions& options = {}) const {
    return table_->analyze_plan(PlanRequest{request_}, options);
  }
  const TableQueryRequest& request() const { return request_; }
  const std::shared_ptr<BaseTable>& table() const { return table_; }

 private:
  friend class QuerySetters<TableQuery>;
  TableQueryRequest& plain_request() { return request_; }

  std::shared_ptr<BaseTable> table_;
  TableQueryRequest request_;
};

class TableVectorQuery : public QuerySetters<TableVectorQuery> {
 public:
  TableVectorQuery(std::shared_ptr<BaseTable> table, TableVectorQueryRequest request)
      : table_(std::move(table)), request_(std::move(request)) {}

  TableVectorQuery& column(std::string name) {
    request_.column = std::move(name);
    return *this;
  }
  // One more query vector; several over a plain vector column give `query_index` first.
  TableVectorQuery& add_query_vector(arrow::ArrayRef vector) {
    request_.query_vectors.push_back(std::move(vector));
    return *this;
  }
  TableVectorQuery& distance_type(DistanceType t) {
    request_.distance_type = t;
    return *this;
  }
  TableVectorQuery& minimum_nprobes(uint64_t n) {
    request_.minimum_nprobes = n;
    return *this;
  }
  TableVectorQuery& maximum_nprobes(std::optional<uint64_t> n) {
    request_.maximum_nprobes = n;
    return *this;
  }
  TableVectorQuery& ef(uint64_t n) {
    request_.ef = n;
    return *this;
  }
  TableVectorQuery& refine_factor(uint32_t n) {
    request_.refine_factor = n;
    return *this;
  }
  TableVectorQuery& distance_range(std::optional<float> lower, std::optional<float> upper) {
    request_.lower_bound = lower;
    request_.upper_bound = upper;
    return *this;
  }
  TableVectorQuery& bypass_vector_index() {
    request_.use_index = false;
    return *this;
  }

  // A request carrying a full-text query runs as a hybrid search (vimradb/hybrid.h).
  Result<ResultBatchStreamRef> execute_with_options(const QueryExecutionOptions& options) const;
  // The nearest-neighbour search alone, whatever the request carries.
  Result<ResultBatchStreamRef> execute_vector(const QueryExecutionOptions& options) const {
    return table_->query(PlanRequest{request_}, options);
  }
  // Both searches, fused by the request's reranker (reciprocal-rank fusion when none).
  Result<ResultBatchStreamRef> execute_hybrid(const QueryExecutionOptions& options) const;
  Result<std::string> explain_plan(bool verbose) const { return table_->explain_plan(PlanRequest{request_}, verbose); }
  Result<std::string> analyze_plan(const QueryExecutionOptions& options = {}) const {
    return table_->analyze_plan(PlanRequest{request_}, options);
  }
  const TableVectorQueryRequest& request() const { return request_; }
  const std::shared_ptr<BaseTable>& table() const { return table_; }

 private:
  friend class QuerySetters<TableVectorQuery>;
  TableQueryRequest& plain_request() { return request_.base; }

  std::shared_ptr<BaseTable> table_;
  TableVectorQueryRequest request_;
};

// A shared Float32 array holding a copy of `values`, without nulls.
arrow::ArrayRef to_query_vector(const std::vector<float>& values);

inline TableQuery Table::query() const { return TableQuery(inner_); }

inline TableVectorQuery TableQuery::into_vector_query() const {
  TableVectorQueryRequest r;
  r.base = request_;
  return TableVectorQuery(table_, std::move(r));
}

inline TableVectorQuery TableQuery::nearest_to(const std::vector<float>& vector) const {
  TableVectorQuery q = into_vector_query();
  q.add_query_vector(to_query_vector(vector));
  return q;
}

class OpenTableBuilder {
 public:
  OpenTableBuilder(std::shared_ptr<Database> db, std::string name, std::shared_ptr<EmbeddingRegistry> registry)
      : db_(std::move(db)), registry_(std::move(registry)) {
    request_.name = std::move(name);
  }
  // Index cache entries of 20 MiB; used only without read parameters.
  OpenTableBuilder& index_cache_entries(uint32_t entries) {
    request_.index_cache_entries = entries;
    return *this;
  }
  OpenTableBuilder& read_params(vimra::ReadParams params) {
    request_.read_params = std::move(params);
    return *this;
  }
  // Opens the table afresh, at the newest committed version.
  Result<Table> execute() const {
    auto t = VIMRA_TRY(db_->open_table(request_));
    return Table(std::move(t), registry_);
  }

 private:
  std::shared_ptr<Database> db_;
  OpenTableRequest request_;
  std::shared_ptr<EmbeddingRegistry> registry_;
};

class CreateTableBuilder {
 public:
  // An empty table of `schema`, every column plain, mode Create, no write parameters.
  CreateTableBuilder(std::shared_ptr<Database> db, std::string name, arrow::SchemaRef schema,
                     std::shared_ptr<EmbeddingRegistry> registry)
      : db_(std::move(db)), registry_(std::move(registry)) {
    request_.name = std::move(name);
    request_.data = NewTableData::empty(std::move(schema));
  }
  CreateTableBuilder& mode(CreateTableMode mode) {
    request_.mode = std::move(mode);
    return *this;
  }
  CreateTableBuilder& write_params(vimra::WriteParams params) {
    request_.write_params = std::move(params);
    return *this;
  }
  // The builder's request is handed over: execute once.
  Result<Table> execute() {
    auto t = VIMRA_TRY(db_->create_table(std::move(request_)));
    return Table(std::move(t), registry_);
  }

 private:
  std::shared_ptr<Database> db_;
  CreateTableRequest request_;
  std::shared_ptr<EmbeddingRegistry> registry_;
};

class Connection {
 public:
  // The registry defaults to a new, empty in-memory one.
  Connection(std::string uri, std::shared_ptr<Database> db, std::shared_ptr<EmbeddingRegistry> registry = nullptr)
      : uri_(std::move(uri)),
        db_(std::move(db)),
        registry_(registry ? std::move(registry) : std::make_shared<MemoryRegistry>()) {}

  const std::string& uri() const { return uri_; }
  OpenTableBuilder open_table(std::string name) const { return OpenTableBuilder(db_, std::move(name), registry_); }
  CreateTableBuilder create_empty_table(std::string name, arrow::SchemaRef schema) const {
    return CreateTableBuilder(db_, std::move(name), std::move(schema), registry_);
  }
  const std::shared_ptr<Database>& database() const { return db_; }

 private:
  std::string uri_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<EmbeddingRegistry> registry_;
};

}  // namespace vimradb
