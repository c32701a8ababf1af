#include "tests/support/memory_db.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/unsupported_table.h"

namespace sorvi::testing {
namespace {

using vimradb::Result;
using vimradb::VimraDBError;

// Parses `<column> = '<literal>'` with '' for a quote inside the literal.
std::optional<std::pair<std::string, std::string>> parse_filter(std::string_view f) {
  // For path = 'p1' the separator is at 4 and the size is 11, so the body is the 11 - 4 - 5 = 2
  // characters from 8 on: p1. The size check keeps the opening quote from also serving as the
  // closing one when nothing follows it.
  size_t eq = f.find(" = '");
  if (eq == std::string_view::npos || f.size() < eq + 5 || f.back() != '\'') return std::nullopt;
  std::string column(f.substr(0, eq));
  std::string_view body = f.substr(eq + 4, f.size() - eq - 5);
  std::string value;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\'') {
      // A single quote inside the body means the literal ended early, so a compound filter such as
      // a = 'x' OR b = 'y' is refused instead of being read as one long value.
      if (i + 1 >= body.size() || body[i + 1] != '\'') return std::nullopt;
      ++i;
    }
    value += body[i];
  }
  return std::pair{column, value};
}

// Hands out its batches in order, one per pull, then an empty item. A queued error comes first and
// is given once; a caller that pulls again after it gets the batches from the start.
class VectorStream final : public vimradb::ResultBatchStream {
 public:
  VectorStream(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches,
               std::optional<VimraDBError> first_error)
      : schema_(std::move(schema)), batches_(std::move(batches)), error_(std::move(first_error)) {}
  arrow::SchemaRef schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> pull() override {
    if (error_) {
      auto e = *error_;
      error_.reset();
      return std::unexpected(e);
    }
    if (pos_ >= batches_.size()) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(batches_[pos_++]);
  }

 private:
  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
  std::optional<VimraDBError> error_;
  size_t pos_ = 0;
};

// The database pointer does not own its target, so the database must outlive its table handles.
// Two handles with the same name see the same rows.
class MemoryTable final : public UnsupportedTable {
 public:
  MemoryTable(MemoryDatabase* db, std::string name) : db_(db), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }

  // The rows matching a filter (all rows when none).
  Result<std::vector<size_t>> match(MemoryDatabase::TableData& t, const std::optional<std::string>& filter) {
    std::vector<size_t> out;
    if (!filter) {
      out.resize(t.rows.size());
      std::iota(out.begin(), out.end(), 0);
      return out;
    }
    auto parsed = parse_filter(*filter);
    if (!parsed) return std::unexpected(VimraDBError::invalid_input("the test database cannot parse: " + *filter));
    // Checked against the schema, not the rows, so an unknown column is an error even in an empty
    // table. A column that exists but is not a string column matches no row, since only string
    // values are stored for filtering.
    if (!t.schema->index_of(parsed->first)) {
      return std::unexpected(VimraDBError::invalid_input("No field named " + parsed->first));
    }
    for (size_t i = 0; i < t.rows.size(); ++i) {
      auto it = t.strings[i].find(parsed->first);
      if (it != t.strings[i].end() && it->second == parsed->second) out.push_back(i);
    }
    return out;
  }

  // Plans are the engine's: this double answers queries directly.
  Result<sql::ExecutionPlanRef> create_plan(const vimradb::PlanRequest&, const vimradb::QueryExecutionOptions&) override {
    return std::unexpected(VimraDBError::not_supported("the test database makes no plans"));
  }
  Result<std::string> explain_plan(const vimradb::PlanRequest&, bool) override {
    return std::unexpected(VimraDBError::not_supported("the test database makes no plans"));
  }

  Result<vimradb::ResultBatchStreamRef> query(const vimradb::PlanRequest& request,
                                              const vimradb::QueryExecutionOptions& options) override {
    if (const auto* v = std::get_if<vimradb::TableVectorQueryRequest>(&request.kind)) return vector_query(*v, options);
    return plain_query(std::get<vimradb::TableQueryRequest>(request.kind), options);
  }

  // The filter text, when the request has one (the only form this double reads).
  static std::optional<std::string> filter_text(const vimradb::TableQueryRequest& r) {
    if (!r.filter) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&r.filter->form)) return *text;
    // Any other form becomes text that parse_filter refuses. The query then fails; returning
    // nothing here would mean "no filter" and select every row.
    return std::string("<not SQL text>");
  }

  // Answers from the filter and the limit alone: matching rows come back whole, in insertion
  // order, as one-row batches.
  Result<vimradb::ResultBatchStreamRef> plain_query(const vimradb::TableQueryRequest& request,
                                                    const vimradb::QueryExecutionOptions&) {
    std::lock_guard lock(db_->mutex());
    const std::optional<std::string> filter = filter_text(request);
    // With a filter and a limit of 5 the entry reads: query path = 'p1' limit 5. Without a filter
    // the space after "query" stays.
    db_->record("query " + filter.value_or("") +
                (request.limit ? " limit " + std::to_string(*request.limit) : ""));
    if (auto e = db_->take_failure(DbOp::Query)) return std::unexpected(*e);
    auto* t = db_->table_locked(name_);
    if (!t) return std::unexpected(VimraDBError::table_not_found(name_));
    auto m = VIMRA_TRY(match(*t, filter));
    std::vector<arrow::RecordBatch> out;
    for (size_t i : m) {
      // Tested before the push, so a limit of 0 gives no rows.
      if (request.limit && out.size() >= *request.limit) break;
      out.push_back(t->rows[i]);
    }
    // A Stream failure is taken only once the query has succeeded. If the query fails earlier,
    // that failure stays queued for the next one.
    return std::make_unique<VectorStream>(t->schema, std::move(out), db_->take_failure(DbOp::Stream));
  }

  // Brute-force nearest search over all rows, using the first query vector and the limit. The
  // vector is read before the lock is taken, so one of another type is refused without a log entry
  // and without using up a queued failure.
  Result<vimradb::ResultBatchStreamRef> vector_query(const vimradb::TableVectorQueryRequest& request,
                                                     const vimradb::QueryExecutionOptions&) {
    std::vector<float> query_vector;
    if (!request.query_vectors.empty()) {
      auto f = arrow::downcast<arrow::Float32Array>(request.query_vectors.front());
      if (!f) return std::unexpected(VimraDBError::invalid_input("the test database reads Float32 query vectors only"));
      for (int64_t i = 0; i < f->length(); ++i) query_vector.push_back(f->value(i));
    }
    std::lock_guard lock(db_->mutex());
    db_->record("nearest " + std::to_string(query_vector.size()) + " limit " +
                std::to_string(request.base.limit.value_or(10)));
    if (auto e = db_->take_failure(DbOp::VectorQuery)) return std::unexpected(*e);
    auto* t = db_->table_locked(name_);
    if (!t) return std::unexpected(VimraDBError::table_not_found(name_));
    // The vector column is the one whose list length equals the query's.
    std::optional<size_t> col;
    for (size_t i = 0; i < t->schema->num_fields(); ++i) {
      const auto& type = t->schema->field(i)->data_type();
      if (type->id() == arrow::TypeId::FixedSizeList &&
          static_cast<size_t>(type->fixed_size()) == query_vector.size()) {
        // The loop runs on, so of several columns with the query's dimension the last one is used.
        col = i;
      }
    }
    if (!col) return std::unexpected(VimraDBError::invalid_input("no vector column of the query's dimension"));
    std::vector<std::pair<float, size_t>> scored;
    for (size_t r = 0; r < t->rows.size(); ++r) {
      auto list = arrow::downcast<arrow::FixedSizeListArray>(t->rows[r].column(*col));
      // Stored rows are one-row batches, so the row's vector is at index 0 of its own list column.
      auto values = arrow::downcast<arrow::Float32Array>(list->value(0));
      float d = 0;
      for (size_t k = 0; k < query_vector.size(); ++k) {
        float x = values->value(static_cast<int64_t>(k)) - query_vector[k];
        // Squared Euclidean distance, with no root taken: [1, 2] against [4, 6] gives 9 + 16 = 25.
        // The order is the same as with the root, but the _distance values a test sees are the
        // squares.
        d += x * x;
      }
      scored.emplace_back(d, r);
    }
    // Pairs sort by distance and then by row index, so equally distant rows come back in insertion
    // order and results are repeatable.
    std::sort(scored.begin(), scored.end());
    std::vector<arrow::RecordBatch> out;
    auto dist_field = arrow::field("_distance", arrow::float32(), true);
    // The stream's schema gets the same _distance field that each returned row gets below, so the
    // two agree.
    auto schema = t->schema->try_with_column(dist_field);
    for (const auto& [d, r] : scored) {
      if (out.size() >= request.base.limit.value_or(10)) break;
      auto b = t->rows[r].add_column(t->rows[r].num_columns(), dist_field, arrow::Float32Array::from_vector({d}));
      if (!b) return std::unexpected(VimraDBError::arrow(b.error().to_string()));
      out.push_back(*b);
    }
    return std::make_unique<VectorStream>(schema ? *schema : t->schema, std::move(out),
                                          db_->take_failure(DbOp::Stream));
  }

  Result<uint64_t> delete_where(std::string_view filter) override {
    std::lock_guard lock(db_->mutex());
    db_->record("delete " + std::string(filter));
    if (auto e = db_->take_failure(DbOp::Delete)) return std::unexpected(*e);
    auto* t = db_->table_locked(name_);
    if (!t) return std::unexpected(VimraDBError::table_not_found(name_));
    auto m = VIMRA_TRY(match(*t, std::string(filter)));
    // Erases from the highest index down. With matches 1 and 3, erasing row 1 first would move row
    // 3 to index 2 and the next erase would hit the wrong row. `rows` and `strings` shrink
    // together, because match pairs them by index.
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      t->rows.erase(t->rows.begin() + static_cast<ptrdiff_t>(*it));
      t->strings.erase(t->strings.begin() + static_cast<ptrdiff_t>(*it));
    }
    // The version goes up even when no row matched; a filter that cannot be parsed returns earlier
    // and leaves it alone.
    return ++t->version;
  }

  // Reads the whole input before locking, so the reader's code, its destruction included, does not
  // run under the database's lock. A reader that fails part way leaves the table, the log and the
  // queued failures untouched.
  Result<uint64_t> add(std::unique_ptr<vimradb::RecordBatchReader> reader, vimradb::AddRequest) override {
    std::vector<arrow::RecordBatch> batches;
    for (;;) {
      auto item = reader->next();
      if (!item) return std::unexpected(VimraDBError::arrow(item.error().to_string()));
      if (!*item) break;
      batches.push_back(std::move(**item));
    }
    reader.reset();
    std::lock_guard lock(db_->mutex());
    db_->record("add " + std::to_string(batches.size()));
    if (auto e = db_->take_failure(DbOp::Add)) return std::unexpected(*e);
    auto* t = db_->table_locked(name_);
    if (!t) return std::unexpected(VimraDBError::table_not_found(name_));
    // Every batch is checked before the first row is stored, so a mismatch in a later batch leaves
    // none of the earlier ones behind.
    for (const auto& b : batches) {
      if (!b.schema()->fields_equal(*t->schema)) {
        return std::unexpected(VimraDBError::schema("batch schema differs from the table's"));
      }
    }
    for (const auto& b : batches) {
      for (int64_t r = 0; r < b.num_rows(); ++r) {
        // Rows are stored singly so that delete_where can drop one and a query can pick one
        // without rebuilding a batch.
        arrow::RecordBatch row = b.slice(r, 1);
        std::map<std::string, std::string, std::less<>> strings;
        for (size_t c = 0; c < row.num_columns(); ++c) {
          if (auto s = arrow::downcast<arrow::StringArray>(row.column(c))) {
            // Keyed by column name, which is how match finds the value to compare with the
            // literal.
            strings[row.schema()->field(c)->name()] = std::string(s->value(0));
          }
        }
        t->rows.push_back(std::move(row));
        t->strings.push_back(std::move(strings));
      }
    }
    // One step per call, however many batches came: batches of 3 and 2 rows add five rows and one
    // version, and the log says "add 2".
    return ++t->version;
  }

 private:
  MemoryDatabase* db_;
  std::string name_;
};

}  // namespace

Result<std::shared_ptr<vimradb::BaseTable>> MemoryDatabase::create_table(vimradb::CreateTableRequest request) {
  std::lock_guard lock(mu_);
  record("create " + request.name);
  if (auto e = take_failure(DbOp::Create)) return std::unexpected(*e);
  if (tables_.count(request.name)) return std::unexpected(VimraDBError::table_already_exists(request.name));
  // Only the schema is taken from the request's data. The table starts with no rows at version 1,
  // so its first add or delete returns 2.
  tables_[request.name] = TableData{request.data.schema(), {}, {}, 1};
  return std::make_shared<MemoryTable>(this, request.name);
}

Result<std::shared_ptr<vimradb::BaseTable>> MemoryDatabase::open_table(vimradb::OpenTableRequest request) {
  const std::string& name = request.name;
  std::lock_guard lock(mu_);
  record("open " + name);
  if (auto e = take_failure(DbOp::Open)) return std::unexpected(*e);
  if (!tables_.count(name)) return std::unexpected(VimraDBError::table_not_found(name));
  return std::make_shared<MemoryTable>(this, name);
}

// Holds one error per operation; queuing another for the same operation replaces the first.
void MemoryDatabase::fail_next(DbOp op, vimradb::VimraDBError error) {
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(op, std::move(error));
}

// Removes the error as it returns it, so it hits one call and the next goes through. It takes no
// lock itself: the caller must already hold it, as with record and table_locked.
std::optional<vimradb::VimraDBError> MemoryDatabase::take_failure(DbOp op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  auto e = it->second;
  failures_.erase(it);
  return e;
}

void MemoryDatabase::record(std::string entry) { log_.push_back(std::move(entry)); }

// The pointer leads into the table map, so it must not be used after the caller releases the lock.
MemoryDatabase::TableData* MemoryDatabase::table_locked(const std::string& name) {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

// Gives 0 for a table that does not exist, which no existing table has, since they start at 1.
uint64_t MemoryDatabase::version(const std::string& table) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(table);
  return it == tables_.end() ? 0 : it->second.version;
}

std::vector<arrow::RecordBatch> MemoryDatabase::rows(const std::string& table) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(table);
  // A copy made under the lock, so a test can inspect it while other threads go on writing. A
  // missing table and an empty one look the same here; version tells them apart.
  return it == tables_.end() ? std::vector<arrow::RecordBatch>{} : it->second.rows;
}

std::vector<std::string> MemoryDatabase::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void MemoryDatabase::clear_log() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// The connection is handed a share of the database. A test that keeps its own pointer can queue
// failures and read the log while the code under test uses the connection.
vimradb::Connection memory_connection(std::shared_ptr<MemoryDatabase> db) {
  return vimradb::Connection("memory://test", std::move(db));
}

}  // namespace sorvi::testing
