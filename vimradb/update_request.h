#pragma once
// What a table update is asked and what it answers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vimradb {

struct UpdateRequest {
  std::vector<std::pair<std::string, std::string>> columns;  // (column, SQL expression)
  std::optional<std::string> filter;                         // none: every row
};

struct UpdateResult {
  uint64_t rows_updated = 0;
  uint64_t version = 0;
  bool operator==(const UpdateResult&) const = default;
};

}  // namespace vimradb
