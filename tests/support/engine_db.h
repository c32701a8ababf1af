#pragma once
// The database layer on its real engine, over a test's own folder: the connection the
// program would open there, and what tests read back from a table.

#include <cstdint>
#include <expected>
#include <filesystem>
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

}  // namespace sorvi::testing
