#include "tests/support/engine_db.h"

#include "vimradb/listing.h"

namespace sorvi::testing {

std::expected<vimradb::Connection, std::string> engine_connection(const std::filesystem::path& dir) {
  std::error_code ec;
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
    if (!item) return std::unexpected(item.error().to_string());
    if (!*item) return out;
    if ((*item)->num_rows() > 0) out.push_back(std::move(**item));
  }
}

uint64_t table_version(const vimradb::Connection& conn, const std::string& table) {
  auto t = conn.open_table(table).execute();
  if (!t) return 0;
  auto v = t->base()->version();
  return v ? *v : 0;
}

}  // namespace sorvi::testing
