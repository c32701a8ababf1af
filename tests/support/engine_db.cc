/*
 * Opens a vimradb database in a directory and reads it back for tests: whole tables, version
 * numbers and nearest-neighbour ids. It also wraps a single batch as the reader the engine takes.
 * Queries are drained from a stream until it yields an empty item, and engine errors come back as
 * text, except in the version lookup, which turns them into 0.
 */
#include "tests/support/engine_db.h"

#include "platform/arrow/primitive_array.h"
#include "vimradb/listing.h"

namespace sorvi::testing {

std::expected<vimradb::Connection, std::string> engine_connection(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error here, so the same database can be opened again.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  vimradb::ConnectRequest request;
  request.uri = dir.string();
  auto conn = vimradb::connect(request);
  if (!conn) return std::unexpected(conn.error().to_string());
  return std::move(*conn);
}

std::expected<std::vector<arrow::RecordBatch>, std::string> table_rows(const vimradb::Connection& conn,
                                                                       const std::string& table) {
  auto t = conn.open_table(table).execute();
  if (!t) return std::unexpected(t.error().to_string());
  auto stream = t->query().execute_with_options(vimradb::QueryExecutionOptions{});
  if (!stream) return std::unexpected(stream.error().to_string());
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = (*stream)->next();
    // Two layers are tested in turn: a missing result is an error, while a result holding nothing
    // is the normal end. Batches without rows are dropped, so an empty table gives an empty
    // vector.
    if (!item) return std::unexpected(item.error().to_string());
    if (!*item) return out;
    if ((*item)->num_rows() > 0) out.push_back(std::move(**item));
  }
}

// 0 means that the table could not be opened or its version could not be read; the two cases look
// the same to the caller.
uint64_t table_version(const vimradb::Connection& conn, const std::string& table) {
  auto t = conn.open_table(table).execute();
  if (!t) return 0;
  auto v = t->base()->version();
  return v ? *v : 0;
}

namespace {

class OneBatch final : public vimradb::RecordBatchReader {
 public:
  explicit OneBatch(arrow::RecordBatch b) : batch_(std::move(b)) {}
  arrow::SchemaRef schema() const override { return batch_.schema(); }
  bool pulls_without_waiting() const override { return true; }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (done_) return std::nullopt;
    done_ = true;
    // Hands out a copy and keeps batch_, because schema() reads from it even after the pull. done_
    // makes the next pull report the end.
    return batch_;
  }
  arrow::RecordBatch batch_;
  bool done_ = false;
};

}  // namespace

std::unique_ptr<vimradb::RecordBatchReader> one_batch(arrow::RecordBatch batch) {
  return std::make_unique<OneBatch>(std::move(batch));
}

// Ids keep the order in which the stream delivers them, at most k in number. No hits give an empty
// vector, not an error.
std::expected<std::vector<int64_t>, std::string> nearest_ids(const vimradb::Table& table, const std::vector<float>& query,
                                                             size_t k, const std::string& id_column) {
  auto q = table.query().nearest_to(query);
  q.limit(k);
  auto stream = q.execute_with_options(vimradb::QueryExecutionOptions{});
  if (!stream) return std::unexpected(stream.error().to_string());
  std::vector<int64_t> ids;
  for (;;) {
    auto item = (*stream)->next();
    if (!item) return std::unexpected(item.error().to_string());
    if (!*item) return ids;
    auto col = arrow::downcast<arrow::Int64Array>((*item)->column_by_name(id_column));
    // A column that is not int64 ends the call with this error, and ids gathered from earlier
    // batches are discarded.
    if (!col) return std::unexpected("no int64 column " + id_column);
    for (int64_t r = 0; r < col->length(); ++r) ids.push_back(col->value(r));
  }
}

}  // namespace sorvi::testing
