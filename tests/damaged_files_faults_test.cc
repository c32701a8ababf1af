// Damaged files: a small real table (several versions, deletion files of both kinds, a
// compaction) is copied, one of its manifests, deletion files or transaction files damaged
// by a seeded mutation, and a child opens and fully scans every version of the copy (and,
// for a transaction file, commits over it) before a deadline. It must end normally with an
// error or the true rows of each version; where the damage can be told (a field type that
// does not read, a deletion file whose row count is off) it must never give wrong rows.
// Stored pages and records carry no checksums, so other damage may decode to other valid
// values: those are counted, not failed. CI runs 300 mutations, SORVI_FAULT_TRIALS=long 2000;
// the AddressSanitizer step runs this loop too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/fault_table.h"
#include "vimradb/optimize.h"
#include "vimra-core/field.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kDim = 8;

enum class Kind { Manifest, Schema, Deletions, Transaction };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Manifest: return "manifest";
    case Kind::Schema: return "manifest schema";
    case Kind::Deletions: return "deletion file";
    case Kind::Transaction: return "transaction file";
  }
  return "?";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The table: 6000 rows and 200 more, 5200 of the first deleted (a bitmap deletion file) and
// 10 of the others (an Arrow one), 50 more rows, a compaction, then 5 rows deleted again.
void build_table(const std::string& db) {
  ASSERT_TRUE(create_table(db, kDim));
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  auto add = [&](uint64_t from, uint64_t to) {
    std::vector<uint64_t> ids;
    for (uint64_t i = from; i < to; ++i) ids.push_back(i);
    ASSERT_TRUE(table->add(reader_of(rows_of(ids, kDim))));
  };
  add(0, 6000);
  add(6000, 6200);
  ASSERT_TRUE(table->delete_("id < 5200"));
  ASSERT_TRUE(table->delete_("id >= 6000 AND id < 6010"));
  add(6200, 6250);
  vimradb::OptimizeAction compact;
  compact.value = vimradb::OptimizeCompact{};
  ASSERT_TRUE(table->base()->optimize(compact));
  ASSERT_TRUE(table->delete_("id >= 6100 AND id < 6105"));
}

struct Target {
  fs::path relative;
  Kind kind;
};

// One seeded mutation of the file's bytes; false when the file offers nothing to mutate.
bool mutate(std::string& bytes, Kind kind, std::mt19937_64& rng) {
  if (kind == Kind::Schema) {
    // One character of a stored type text becomes another printable one.
    std::vector<size_t> at;
    for (const char* type : {"uint64", "string", "fixed_size_list:float:8"}) {
      for (size_t p = bytes.find(type); p != std::string::npos; p = bytes.find(type, p + 1)) {
        for (size_t i = 0; i < std::strlen(type); ++i) at.push_back(p + i);
      }
    }
    if (at.empty()) return false;
    const size_t p = at[rng() % at.size()];
    char c;
    do c = static_cast<char>(' ' + rng() % 95);
    while (c == bytes[p]);
    bytes[p] = c;
    return true;
  }
  if (bytes.empty()) return false;
  mutate_bytes(bytes, rng);
  return true;
}

// Whether a mutated schema can still be read: then it may decode to something else, as any
// undetectable damage may.
bool schema_types_read(const std::string& original, const std::string& mutated) {
  size_t p = 0;
  while (p < original.size() && original[p] == mutated[p]) ++p;
  for (const char* type : {"uint64", "string", "fixed_size_list:float:8"}) {
    const size_t n = std::strlen(type);
    for (size_t s = original.find(type); s != std::string::npos; s = original.find(type, s + 1)) {
      if (p < s || p >= s + n) continue;
      vimra::Field f;
      f.name = "x";
      f.logical_type = vimra::LogicalType(mutated.substr(s, n));
      if (std::string_view(type).starts_with("fixed_size_list")) {
        vimra::Field item;
        item.name = "item";
        item.logical_type = vimra::LogicalType("float");
        f.children.push_back(item);
      }
      return f.check_data_type().has_value();
    }
  }
  return false;
}

TEST(DamagedFiles, EveryScanEndsInAnErrorOrTheTrueRows) {
  const int mutations = long_trials() ? 2000 : 300;
  const fs::path root = fs::temp_directory_path() / ("sorvi_damaged_trial_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path pristine = root / "pristine";
  build_table(pristine.string());
  if (HasFatalFailure()) return;
  auto truth_state = read_every_version(pristine.string());
  ASSERT_TRUE(truth_state) << truth_state.error();
  std::map<uint64_t, RowSet> truth;
  for (const auto& v : truth_state->versions) {
    ASSERT_TRUE(v.rows) << v.error;
    truth[v.version] = *v.rows;
  }
  ASSERT_GE(truth.size(), 8u);

  std::vector<Target> targets;
  const fs::path table_dir = pristine / (std::string(kTable) + ".vimra");
  for (const auto& e : fs::recursive_directory_iterator(table_dir)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), pristine);
    const std::string folder = e.path().parent_path().filename().string();
    if (folder == "_versions") {
      targets.push_back({rel, Kind::Manifest});
      targets.push_back({rel, Kind::Schema});
    } else if (folder == "_deletions") {
      targets.push_back({rel, Kind::Deletions});
    } else if (folder == "_transactions") {
      targets.push_back({rel, Kind::Transaction});
    }
  }
  ASSERT_GE(targets.size(), 20u);

  // The sanitizer build is several times slower: its deadline is too.
  const auto deadline = child_deadline();
  std::mutex mu;
  TrialOutcomes outcomes;
  std::atomic<int> next{0};
  auto worker = [&](int slot) {
    for (int i; (i = next++) < mutations && !HasFatalFailure();) {
      std::mt19937_64 rng(51'000 + static_cast<uint64_t>(i));
      const Target& target = targets[rng() % targets.size()];
      const fs::path scratch = root / ("copy-" + std::to_string(slot));
      fs::remove_all(scratch);
      fs::copy(pristine, scratch, fs::copy_options::recursive);
      const std::string original = read_file(scratch / target.relative);
      std::string bytes = original;
      if (!mutate(bytes, target.kind, rng)) continue;
      write_file(scratch / target.relative, bytes);
      const bool undetectable_schema = target.kind == Kind::Schema && schema_types_read(original, bytes);
      const std::string what = std::string(kind_name(target.kind)) + " " + target.relative.string() + ", mutation " +
                               std::to_string(i);

      std::vector<std::string> argv{child_program(), "scan", scratch.string()};
      if (target.kind == Kind::Transaction) argv.push_back("commit");
      auto child = Child::start(argv);
      ASSERT_TRUE(child) << child.error();
      auto end = child->wait(Clock::now() + deadline);
      if (!(end.exited && end.code == 0)) {
        // Kept for a look at it.
        fs::rename(scratch, root / ("failed-" + std::to_string(i)));
      }
      ASSERT_TRUE(end.exited && end.code == 0) << what << ": the scan " << end.describe() << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("Sanitizer"), std::string::npos) << what << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("runtime error"), std::string::npos) << what << "\n" << child->errors();

      std::map<std::string, int> seen;
      for (const auto& line : child->out_lines()) {
        std::istringstream in(line);
        std::string tag, version;
        in >> tag >> version;
        if (tag == "A") {
          ++seen[version == "ok" ? "commits over it" : "commits refused"];
          continue;
        }
        if (tag == "E") {
          ++seen["errors"];
          continue;
        }
        ASSERT_EQ(tag, "V") << what << ": " << line;
        std::string hash, count;
        in >> hash >> count;
        auto rows = RowSet::parse(hash, count);
        ASSERT_TRUE(rows) << line;
        auto t = truth.find(std::stoull(version));
        if (t == truth.end()) {
          // The commit of a transaction-file run is newer than the table's history.
          ++seen["new versions"];
          continue;
        }
        if (*rows == t->second) {
          ++seen["true rows"];
          continue;
        }
        ASSERT_FALSE(target.kind == Kind::Schema && !undetectable_schema)
            << what << ": version " << version << " gave other rows from a type that does not read";
        ASSERT_FALSE(target.kind == Kind::Deletions && rows->count != t->second.count)
            << what << ": version " << version << " gave " << rows->count << " rows, not " << t->second.count;
        ++seen["other values, undetectable"];
      }
      std::lock_guard lock(mu);
      for (const auto& [k, n] : seen) outcomes[kind_name(target.kind)][k] += n;
      ++outcomes[kind_name(target.kind)]["mutations"];
    }
  };
  run_trial_workers(worker);
  print_trial_outcomes(outcomes, "");
  // A failing copy stays for a look at it.
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace sorvi::faults
