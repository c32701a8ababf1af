#pragma once
// What a table merge-insert is asked and what it answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vimradb {

struct MergeInsertRequest {
  std::vector<std::string> on;
  bool update_matched = false;
  std::optional<std::string> update_matched_condition;  // SQL over source.<col> and target.<col>
  bool insert_not_matched = true;
  bool delete_not_matched_by_source = false;
  std::optional<std::string> delete_not_matched_by_source_condition;
  // Limit on the whole operation, also the job's retry budget.
  std::optional<std::chrono::nanoseconds> timeout;
};

struct MergeInsertResult {
  uint64_t version = 0;
  uint64_t num_inserted_rows = 0;
  uint64_t num_updated_rows = 0;
  uint64_t num_deleted_rows = 0;
  bool operator==(const MergeInsertResult&) const = default;
};

}  // namespace vimradb
