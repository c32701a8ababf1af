#pragma once
// Opening the index database at start-up.

#include <expected>
#include <memory>
#include <string>

namespace vimradb {
class Connection;
}  // namespace vimradb

namespace sorvi {

// "com.wevra.rag-app" under the roaming application-data folder ($XDG_DATA_HOME): the
// program's data folder, which holds the database folder and the lock of the running
// program.
std::expected<std::string, std::string> app_data_dir();

// "com.wevra.rag-app/db" under the roaming application-data folder.
std::expected<std::string, std::string> database_dir();

// Makes sure the database folder exists and connects to it. The errors are the texts
// start-up reports before it stops.
std::expected<vimradb::Connection, std::string> init_database();

}  // namespace sorvi
