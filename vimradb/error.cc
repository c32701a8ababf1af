#include "vimradb/error.h"

namespace vimradb {

std::string VimraDBError::to_string() const {
  switch (kind_) {
    case ErrorKind::InvalidTableName: return "Invalid table name \"" + subject_ + "\": " + message_;
    case ErrorKind::InvalidInput: return "Invalid input, " + message_;
    case ErrorKind::TableNotFound: return "Table '" + subject_ + "' was not found";
    case ErrorKind::DatabaseNotFound: return "Database '" + subject_ + "' was not found";
    case ErrorKind::TableAlreadyExists: return "Table '" + subject_ + "' already exists";
    case ErrorKind::CreateDir: return "Failed to create directory '" + subject_ + "': " + message_;
    case ErrorKind::Schema: return "Schema Error: " + message_;
    case ErrorKind::Runtime: return "Runtime error: " + message_;
    case ErrorKind::Timeout: return "Query timeout: " + message_;
    case ErrorKind::ObjectStore: return "ObjectStore error: " + message_;
    case ErrorKind::Vimra: return "vimra error: " + message_;
    case ErrorKind::Http: return "Http error: " + message_;
    case ErrorKind::Arrow: return "Arrow error: " + message_;
    case ErrorKind::NotSupported: return "Not supported: " + message_;
    case ErrorKind::Other: return "Other error: " + message_;
  }
  return message_;
}

}  // namespace vimradb
