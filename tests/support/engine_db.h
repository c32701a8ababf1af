#pragma once
// The database layer on its real engine, over a test's own folder: the connection the
// program would open there, and what tests read back from a table.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimradb/connection.h"

namespace sorvi::testing {

// Connects the database layer to `dir` (created when missing) as the program does.
std::expected<vimradb::Connection, std::string> engine_connection(const std::filesystem::path& dir);

// Every row of the table's latest version, in scan order (opened afresh); an error text when
// the table cannot be opened or read.
std::expected<std::vector<arrow::RecordBatch>, std::string> table_rows(const vimradb::Connection& conn,
                                                                       const std::string& table);

// The latest version of the table (opened afresh); 0 when it cannot be opened.
uint64_t table_version(const vimradb::Connection& conn, const std::string& table);

// A reader that yields `batch` once: the rows of one add.
std::unique_ptr<vimradb::RecordBatchReader> one_batch(arrow::RecordBatch batch);

// The int64 column `id_column` of the table's `k` rows nearest to `query`, nearest first,
// through the table's vector query; an error text when the query fails.
std::expected<std::vector<int64_t>, std::string> nearest_ids(const vimradb::Table& table, const std::vector<float>& query,
                                                             size_t k, const std::string& id_column = "id");

}  // namespace sorvi::testing
