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

class TableQuery {
 public:
  explicit TableQuery(std::shared_ptr<BaseTable> table) : table_(std::move(table)) {}
  TableQuery& filter(std::string sql) {
    request_.filter = std::move(sql);
    return *this;
  }
  TableQuery& limit(uint64_t n) {
    request_.limit = n;
    return *this;
  }
  // A nearest-neighbour search with this one vector; an unset limit becomes 10.
  Result<TableVectorQuery> nearest_to(const std::vector<float>& vector) const;
  Result<RecordBatchStreamRef> execute_with_options(const QueryExecutionOptions& options) const {
    return table_->plain_query(request_, options);
  }

 private:
  std::shared_ptr<BaseTable> table_;
  QueryRequest request_;
};

class TableVectorQuery {
 public:
  TableVectorQuery(std::shared_ptr<BaseTable> table, VectorQueryRequest request)
      : table_(std::move(table)), request_(std::move(request)) {}
  TableVectorQuery& limit(uint64_t n) {
    request_.base.limit = n;
    return *this;
  }
  Result<RecordBatchStreamRef> execute_with_options(const QueryExecutionOptions& options) const {
    return table_->vector_query(request_, options);
  }
  const VectorQueryRequest& request() const { return request_; }

 private:
  std::shared_ptr<BaseTable> table_;
  VectorQueryRequest request_;
};

inline TableQuery Table::query() const { return TableQuery(inner_); }

inline Result<TableVectorQuery> TableQuery::nearest_to(const std::vector<float>& vector) const {
  VectorQueryRequest r;
  r.base = request_;
  if (!r.base.limit) r.base.limit = 10;
  r.query_vector = vector;
  return TableVectorQuery(table_, std::move(r));
}

class OpenTableBuilder {
 public:
  OpenTableBuilder(std::shared_ptr<Database> db, std::string name, std::shared_ptr<EmbeddingRegistry> registry)
      : db_(std::move(db)), name_(std::move(name)), registry_(std::move(registry)) {}
  Result<Table> execute() const {
    auto t = db_->open_table(name_);
    if (!t) return std::unexpected(t.error());
    return Table(std::move(*t), registry_);
  }

 private:
  std::shared_ptr<Database> db_;
  std::string name_;
  std::shared_ptr<EmbeddingRegistry> registry_;
};

class CreateTableBuilder {
 public:
  CreateTableBuilder(std::shared_ptr<Database> db, std::string name, arrow::SchemaRef schema,
                     std::shared_ptr<EmbeddingRegistry> registry)
      : db_(std::move(db)), name_(std::move(name)), schema_(std::move(schema)), registry_(std::move(registry)) {}
  Result<Table> execute() {
    auto t = db_->create_table({name_, schema_, nullptr});
    if (!t) return std::unexpected(t.error());
    return Table(std::move(*t), registry_);
  }

 private:
  std::shared_ptr<Database> db_;
  std::string name_;
  arrow::SchemaRef schema_;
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
