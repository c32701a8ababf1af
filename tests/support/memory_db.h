#pragma once
// An in-memory stand-in for the database layer, for the application's tests. It keeps every
// row as its own single-row batch, understands the one filter form the application writes
// (file_path = '<literal>'), runs flat L2 searches, counts versions, and can be told to fail
// the next call of a kind.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vimradb/connection.h"

namespace sorvi::testing {

enum class DbOp { Open, Create, Query, VectorQuery, Stream, Delete, Add };

class MemoryDatabase final : public vimradb::Database {
 public:
  vimradb::Result<std::shared_ptr<vimradb::BaseTable>> create_table(vimradb::CreateTableRequest request) override;
  vimradb::Result<std::shared_ptr<vimradb::BaseTable>> open_table(vimradb::OpenTableRequest request) override;
  vimradb::Result<std::vector<std::string>> table_names(const vimradb::TableNamesRequest&) override {
    return std::unexpected(vimradb::VimraDBError::not_supported("table_names"));
  }
  vimradb::Result<void> rename_table(std::string_view, std::string_view) override {
    return std::unexpected(vimradb::VimraDBError::not_supported("rename_table"));
  }
  vimradb::Result<void> drop_table(std::string_view) override {
    return std::unexpected(vimradb::VimraDBError::not_supported("drop_table"));
  }
  vimradb::Result<void> drop_all_tables() override {
    return std::unexpected(vimradb::VimraDBError::not_supported("drop_all_tables"));
  }

  // The next call of that kind fails with `error` (Stream: the first item of the next
  // result stream is that error).
  void fail_next(DbOp op, vimradb::VimraDBError error);
  // The table's version: 1 when created, one more for every delete and add.
  uint64_t version(const std::string& table) const;
  // The rows now in the table, in order.
  std::vector<arrow::RecordBatch> rows(const std::string& table) const;
  // Every call made, e.g. "query file_path = '/a' limit 1", "delete ...", "add 3".
  std::vector<std::string> log() const;
  void clear_log();

  // For the table handles.
  struct TableData {
    arrow::SchemaRef schema;
    std::vector<arrow::RecordBatch> rows;
    // The string columns of each row, read once when the row is added (filters compare them).
    std::vector<std::map<std::string, std::string, std::less<>>> strings;
    uint64_t version = 1;
  };
  std::optional<vimradb::VimraDBError> take_failure(DbOp op);
  void record(std::string entry);
  std::mutex& mutex() const { return mu_; }
  TableData* table_locked(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, TableData> tables_;
  std::map<DbOp, vimradb::VimraDBError> failures_;
  std::vector<std::string> log_;
};

// A connection over a fresh in-memory database.
vimradb::Connection memory_connection(std::shared_ptr<MemoryDatabase> db);

}  // namespace sorvi::testing
