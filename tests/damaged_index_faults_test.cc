// Damaged index files: a table of 3,000 rows with a btree or a bitmap index on `id` is copied,
// one file of the index damaged by a seeded mutation (a flipped bit, a changed byte, a cut,
// a zeroed range, bytes appended), and a child reads `id > 2500` through the index, deletes
// by the same filter and reads what is left by a full scan, before a deadline. Index files
// carry no checksum, so damage may decode to other keys or row ids; what must hold is:
// the child ends normally, no read through the index yields a row outside the filter, and no
// delete takes a row outside it. A read or a delete may find fewer rows (damage to a row id
// loses its row from the index): those are counted. CI runs 400 mutations,
// SORVI_FAULT_TRIALS=long 2000.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/fault_table.h"
#include "vimradb/table_indices.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kDim = 8;
constexpr uint64_t kRows = 3000;
constexpr uint64_t kAbove = 2500;  // the filter: id > 2500

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Three adds of 1,000 rows, then the index on `id`.
void build_table(const std::string& db, vimradb::IndexKind::Variant kind) {
  ASSERT_TRUE(create_table(db, kDim));
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  for (uint64_t from = 0; from < kRows; from += 1000) {
    std::vector<uint64_t> ids;
    for (uint64_t i = from; i < from + 1000; ++i) ids.push_back(i);
    ASSERT_TRUE(table->add(reader_of(rows_of(ids, kDim))));
  }
  auto made = table->base()->create_index(vimradb::IndexBuilder{{"id"}, {std::move(kind)}, true});
  ASSERT_TRUE(made) << made.error().to_string();
}

TEST(DamagedIndexFiles, NoReadOrDeleteThroughTheIndexReachesARowOutsideItsFilter) {
  const int mutations = long_trials() ? 2000 : 400;
  const fs::path root = fs::temp_directory_path() / ("sorvi_damaged_index_trial_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct Kind {
    std::string name;
    fs::path pristine;
    std::vector<fs::path> files;  // the index's files, relative to the copy
  };
  std::vector<Kind> kinds{{"btree", root / "btree", {}}, {"bitmap", root / "bitmap", {}}};
  build_table(kinds[0].pristine.string(), vimradb::IndexKind::BTree{});
  build_table(kinds[1].pristine.string(), vimradb::IndexKind::Bitmap{});
  if (HasFatalFailure()) return;
  for (Kind& k : kinds) {
    for (const auto& e : fs::recursive_directory_iterator(k.pristine)) {
      if (e.is_regular_file() && e.path().string().find("/_indices/") != std::string::npos) {
        k.files.push_back(fs::relative(e.path(), k.pristine));
      }
    }
    ASSERT_FALSE(k.files.empty()) << k.name;
  }

  const auto deadline = child_deadline();
  std::mutex mu;
  std::map<std::string, std::map<std::string, int>> outcomes;  // kind -> outcome -> count
  std::atomic<int> next{0};
  auto worker = [&](int slot) {
    for (int i; (i = next++) < mutations && !HasFatalFailure();) {
      std::mt19937_64 rng(64'000 + static_cast<uint64_t>(i));
      const Kind& kind = kinds[static_cast<size_t>(i) % kinds.size()];
      const fs::path& file = kind.files[rng() % kind.files.size()];
      const fs::path scratch = root / ("copy-" + std::to_string(slot));
      fs::remove_all(scratch);
      fs::copy(kind.pristine, scratch, fs::copy_options::recursive);
      std::string bytes = read_file(scratch / file);
      mutate_bytes(bytes, rng);
      write_file(scratch / file, bytes);
      const std::string what = kind.name + " " + file.filename().string() + ", mutation " + std::to_string(i);

      auto child = Child::start({child_program(), "filtered", scratch.string(), std::to_string(kAbove)});
      ASSERT_TRUE(child) << child.error();
      auto end = child->wait(Clock::now() + deadline);
      if (!(end.exited && end.code == 0)) fs::rename(scratch, root / ("failed-" + std::to_string(i)));
      ASSERT_TRUE(end.exited && end.code == 0) << what << ": the child " << end.describe() << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("Sanitizer"), std::string::npos) << what << "\n" << child->errors();
      ASSERT_EQ(child->errors().find("runtime error"), std::string::npos) << what << "\n" << child->errors();

      std::map<std::string, int> seen;
      bool deleted = false;
      for (const auto& line : child->out_lines()) {
        std::istringstream in(line);
        std::string tag;
        uint64_t a = 0, b = 0;
        in >> tag >> a >> b;
        if (tag == "D") {
          deleted = true;
        } else if (tag == "QE" || tag == "DE" || tag == "LE" || tag == "E") {
          ++seen[tag == "QE" ? "reads: clean error" : tag == "DE" ? "deletes: clean error" : "other errors"];
        } else if (tag == "Q") {
          ASSERT_EQ(b, 0u) << what << ": the read gave " << b << " rows outside its filter";
          ++seen[a == kRows - kAbove - 1 ? "reads: right" : "reads: fewer"];
        } else if (tag == "L") {
          ASSERT_EQ(a, kAbove + 1) << what << ": the delete took " << kAbove + 1 - a << " rows outside its filter";
          if (deleted) ++seen[b == 0 ? "deletes: right" : "deletes: fewer"];
        }
      }
      std::lock_guard lock(mu);
      for (const auto& [k, n] : seen) outcomes[kind.name][k] += n;
      ++outcomes[kind.name]["mutations"];
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  for (const auto& [kind, counts] : outcomes) {
    std::string line;
    for (const auto& [k, n] : counts) line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + k;
    std::printf("damaged %s index: %s\n", kind.c_str(), line.c_str());
  }
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace sorvi::faults
