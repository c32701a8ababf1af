#pragma once
// The table the fault trials write, break and read back, and the child processes that do
// it. Rows carry an id of their own (a row id changes when a compaction moves the row), a
// path shared by five ids and a vector; a version's rows are told apart by an order-free
// hash of their ids and their count.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimradb/connection.h"

namespace sorvi::faults {

inline constexpr const char* kTable = "t";
// The ids [first, second) the row-id trial's child deletes after its compaction.
inline constexpr std::pair<uint64_t, uint64_t> kRowIdTrialDeleted{3000, 3010};

// id (uint64), path (utf8), vector (`dim` floats).
arrow::SchemaRef table_schema(int32_t dim);
// "p" and id / 5: five consecutive ids share a path, so a delete by path takes up to five.
std::string path_of(uint64_t id);
arrow::RecordBatch rows_of(const std::vector<uint64_t>& ids, int32_t dim);
std::unique_ptr<vimradb::RecordBatchReader> reader_of(arrow::RecordBatch batch);

// The rows of a version as a sum of mixed ids and a count: equal for equal sets of ids,
// whatever order the rows come in.
struct RowSet {
  uint64_t hash = 0;
  uint64_t count = 0;
  void add(uint64_t id);
  void remove(uint64_t id);
  bool operator==(const RowSet&) const = default;
  std::string text() const;
  static std::optional<RowSet> parse(const std::string& hash, const std::string& count);
};
RowSet row_set_of(const std::vector<uint64_t>& ids);

std::expected<vimradb::Connection, std::string> connect(const std::string& db_dir);
// Creates the empty table.
std::expected<void, std::string> create_table(const std::string& db_dir, int32_t dim);
// Every id of the version the handle holds, by a full scan; with `row_ids`, the scan also
// asks for each row's `_rowid`, so that the table's row-id sequences are read.
std::expected<std::vector<uint64_t>, std::string> scan_ids(const std::shared_ptr<vimradb::BaseTable>& table,
                                                           bool row_ids = false);

// Each listed version of the table, opened afresh, with its rows or the error reading it.
struct VersionRows {
  uint64_t version = 0;
  std::optional<RowSet> rows;
  uint64_t fragments = 0;
  std::string error;
};
struct TableState {
  uint64_t latest = 0;
  std::vector<VersionRows> versions;
};
std::expected<TableState, std::string> read_every_version(const std::string& db_dir, bool row_ids = false);

// A child process with its standard output and error on pipes.
class Child {
 public:
  // argv[0] is the program's path; `env` adds to the environment.
  static std::expected<Child, std::string> start(const std::vector<std::string>& argv,
                                                 const std::vector<std::pair<std::string, std::string>>& env = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Reads what the child wrote until `deadline` or until it closed its output; the complete
  // lines go to `lines`.
  void read_until(std::chrono::steady_clock::time_point deadline, std::vector<std::string>& lines);
  void kill_now();
  // Waits for the child until `deadline`, then kills it. How it ended.
  struct End {
    bool exited = false;
    int code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string describe() const;
  };
  End wait(std::chrono::steady_clock::time_point deadline);
  // Everything the child wrote to standard error so far.
  const std::string& errors() const { return err_; }
  // The lines of standard output read so far (read_until and wait fill it).
  const std::vector<std::string>& out_lines() const { return out_lines_; }

 private:
  Child() = default;
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  std::string out_partial_;
  std::vector<std::string> out_lines_;
  size_t handed_out_ = 0;
  std::string err_;
  bool reaped_ = false;
  End end_;
};

// The trials' sizes: what CI runs, or the longer local setting (SORVI_FAULT_TRIALS=long).
bool long_trials();

// One seeded mutation of a file's bytes, as the damaged-file trials make them: a flipped
// bit, a changed byte, a cut, up to 16 bytes zeroed or up to 16 bytes appended. Empty bytes
// are left as they are.
void mutate_bytes(std::string& bytes, std::mt19937_64& rng);

// How long a trial's child may take over one damaged copy: longer under the sanitizers.
std::chrono::seconds child_deadline();

// A damaged-file trial's counts: kind -> outcome -> count.
using TrialOutcomes = std::map<std::string, std::map<std::string, int>>;
// Runs the trial's `worker(slot)` on eight threads, slots 0 to 7, and waits for them all.
void run_trial_workers(const std::function<void(int)>& worker);
// One line per kind: "damaged <kind><what>: <n> <outcome>, ...".
void print_trial_outcomes(const TrialOutcomes& outcomes, const std::string& what);

// The helper program and the system-call shim, built beside the tests.
std::string child_program();
std::string shim_library();

}  // namespace sorvi::faults
