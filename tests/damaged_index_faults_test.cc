// Damaged index files: a table of 3,000 rows with one index (a btree or a bitmap on `id`, a
// label-list on `labels`, an n-gram or a full-text index on `path`, an IVF_FLAT, IVF_PQ,
// IVF_SQ, IVF_HNSW_SQ, IVF_HNSW_PQ or version-1 IVF_PQ index on `vector`) is copied, one
// file of the index damaged by a seeded mutation (a flipped bit, a changed byte, a cut, a
// zeroed range, bytes appended), and a child searches through the index, deletes by the
// same filter where a delete can take it and reads what is left by a full scan, before a
// deadline. Index files carry no checksum, so damage may decode to other keys or row ids;
// what must hold is: the child ends normally, no search through the index yields a row
// outside its filter (for the full-text search: a row of another path), and no delete takes
// a row outside its filter, and no search gives one row twice. The child returns from main
// without waiting for engine work, so a failed search that left work running meets the
// process's teardown. A search or a delete may find fewer rows (damage to a row id loses its
// row from the index): those are counted. Three more kinds damage one file each more widely
// (a mutation as above, or up to 4 KiB zeroed): the documents files of the full-text index,
// the storage file (auxiliary.idx) of the IVF_SQ index under a search of the 50 nearest
// rows without a filter, and the token files of the full-text index, where the wide damage
// sets aligned words to 0xFF (a token id 4294967295, whose next id wraps to 0). CI runs 100
// mutations a kind, SORVI_FAULT_TRIALS=long 500.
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

#include <fmt/format.h>

#include "tests/support/fault_table.h"
#include "vimra/dataset/dataset.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra-index/vector/build_params.h"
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

// Labels of a row: "l" and id % 7, "m" and id % 3.
arrow::ArrayRef labels_of(const std::vector<uint64_t>& ids) {
  std::vector<std::string> values;
  std::vector<int32_t> offsets{0};
  for (uint64_t id : ids) {
    values.push_back("l" + std::to_string(id % 7));
    values.push_back("m" + std::to_string(id % 3));
    offsets.push_back(static_cast<int32_t>(values.size()));
  }
  return arrow::ListArray::try_new(arrow::field("item", arrow::utf8(), true),
                                   arrow::Buffer::from_vector(std::move(offsets)), arrow::StringArray::from_strings(values),
                                   std::nullopt)
      .value();
}

// Three adds of 1,000 rows (with a `labels` column when asked), then the index on `column`.
void build_table(const std::string& db, const std::string& column, vimradb::IndexKind::Variant kind, bool labels) {
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  arrow::SchemaRef schema = table_schema(kDim);
  if (labels) {
    auto fields = schema->fields();
    fields.push_back(arrow::field("labels", arrow::list(arrow::field("item", arrow::utf8(), true)), false));
    schema = arrow::schema(std::move(fields));
  }
  ASSERT_TRUE(conn->create_empty_table(kTable, schema).execute());
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  for (uint64_t from = 0; from < kRows; from += 1000) {
    std::vector<uint64_t> ids;
    for (uint64_t i = from; i < from + 1000; ++i) ids.push_back(i);
    arrow::RecordBatch batch = rows_of(ids, kDim);
    if (labels) {
      auto columns = batch.columns();
      columns.push_back(labels_of(ids));
      batch = arrow::RecordBatch::try_new(schema, std::move(columns)).value();
    }
    ASSERT_TRUE(table->add(reader_of(std::move(batch))));
  }
  auto made = table->base()->create_index(vimradb::IndexBuilder{{column}, {std::move(kind)}, true});
  ASSERT_TRUE(made) << made.error().to_string();
}

// The same table with an index the database layer does not build (an n-gram index on
// `path`, an IVF_SQ or a version-1 IVF_PQ index on `vector`): made through the engine.
enum class EngineIndex { NGram, IvfSq, IvfPqV1 };

void build_engine_indexed_table(const std::string& db, EngineIndex kind) {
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
  auto d = vimra::DatasetBuilder::from_uri(db + "/" + kTable + ".vimra").load();
  ASSERT_TRUE(d) << d.error().to_string();
  if (kind == EngineIndex::NGram) {
    auto made = vimra::create_index(*d, {"path"}, vimra::index::IndexType::NGram, std::nullopt,
                                    std::make_shared<vimra::ScalarIndexParams>(vimra::index::ScalarIndexType::NGram), true);
    ASSERT_TRUE(made) << made.error().to_string();
    return;
  }
  vimra::index::VectorIndexParams params;
  if (kind == EngineIndex::IvfSq) {
    params.stages = {vimra::index::IvfBuildParams(8), vimra::index::SQBuildParams{}};
  } else {
    vimra::index::PQBuildParams pq;
    pq.num_sub_vectors = 2;
    params.stages = {vimra::index::IvfBuildParams(8), std::move(pq)};
    params.version = vimra::index::IndexFileVersion::Legacy;
  }
  auto made = vimra::create_index(*d, {"vector"}, vimra::index::IndexType::Vector, std::nullopt,
                                  std::make_shared<vimra::index::VectorIndexParams>(std::move(params)), true);
  ASSERT_TRUE(made) << made.error().to_string();
}

// Up to 4 KiB zeroed at a random place, or one of the usual mutations. With `all_ones`, the
// bytes are set to 0xFF in whole aligned words instead: every 4-byte value the range covers
// (a file aligns its value buffers) becomes 4294967295.
void damage_widely(std::string& bytes, std::mt19937_64& rng, bool all_ones) {
  if (bytes.empty() || rng() % 2 == 0) return mutate_bytes(bytes, rng);
  size_t p = rng() % bytes.size();
  size_t n = 1 + rng() % 4096;
  if (all_ones) {
    p -= p % 4;
    n += (4 - n % 4) % 4;
  }
  n = std::min(n, bytes.size() - p);
  std::fill_n(bytes.begin() + static_cast<long>(p), n, all_ones ? '\xff' : '\0');
}

TEST(DamagedIndexFiles, NoSearchOrDeleteThroughTheIndexReachesARowOutsideItsFilter) {
  const fs::path root = fs::temp_directory_path() / ("sorvi_damaged_index_trial_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct Kind {
    std::string name;
    std::vector<std::string> search;  // the child's arguments after the table's folder
    uint64_t rows = 0;                // the rows the search answers on a sound index
    fs::path pristine;
    std::vector<fs::path> files;  // the index's files, relative to the copy
    std::string only = {};        // when set: only the index files whose names end so are damaged
    bool wide = false;            // damage_widely rather than mutate_bytes
    bool all_ones = false;        // damage_widely sets aligned words to 0xFF
  };
  vimradb::IvfFlatIndexBuilder flat;
  flat.num_partitions = 8;
  vimradb::IvfPqIndexBuilder pq;
  pq.num_partitions = 8;
  pq.num_sub_vectors = 2;
  vimradb::IvfHnswSqIndexBuilder hnsw_sq;
  hnsw_sq.num_partitions = 8;
  vimradb::IvfHnswPqIndexBuilder hnsw_pq;
  hnsw_pq.num_partitions = 8;
  hnsw_pq.num_sub_vectors = 2;
  uint64_t holding_12 = 0;
  for (uint64_t id = 0; id < kRows; ++id) holding_12 += path_of(id).find("12") != std::string::npos;
  std::vector<Kind> kinds{{"btree", {"filtered", std::to_string(kAbove)}, kRows - kAbove - 1, {}, {}},
                          {"bitmap", {"filtered", std::to_string(kAbove)}, kRows - kAbove - 1, {}, {}},
                          {"label-list", {"searched", "labels"}, 429, {}, {}},
                          {"full-text", {"searched", "text"}, 5, {}, {}},
                          {"IVF_FLAT", {"searched", "vector"}, 50, {}, {}},
                          {"IVF_PQ", {"searched", "vector"}, 50, {}, {}},
                          {"IVF_HNSW_SQ", {"searched", "vector"}, 50, {}, {}},
                          {"IVF_HNSW_PQ", {"searched", "vector"}, 50, {}, {}},
                          {"n-gram", {"searched", "ngram"}, holding_12, {}, {}},
                          {"IVF_SQ", {"searched", "vector"}, 50, {}, {}},
                          {"IVF_PQ_v1", {"searched", "vector"}, 50, {}, {}},
                          {"full-text docs", {"searched", "text"}, 5, {}, {}, "_docs.vimra", true},
                          {"IVF_SQ storage", {"searched", "vector-all"}, 50, {}, {}, "auxiliary.idx", true},
                          {"full-text tokens", {"searched", "text"}, 5, {}, {}, "_tokens.vimra", true, true}};
  const int mutations = static_cast<int>(kinds.size()) * (long_trials() ? 500 : 100);
  for (Kind& k : kinds) k.pristine = root / k.name;
  // The last three damage the tables of the full-text and the IVF_SQ kinds.
  kinds[11].pristine = kinds[3].pristine;
  kinds[12].pristine = kinds[9].pristine;
  kinds[13].pristine = kinds[3].pristine;
  build_table(kinds[0].pristine.string(), "id", vimradb::IndexKind::BTree{}, false);
  build_table(kinds[1].pristine.string(), "id", vimradb::IndexKind::Bitmap{}, false);
  build_table(kinds[2].pristine.string(), "labels", vimradb::IndexKind::LabelList{}, true);
  build_table(kinds[3].pristine.string(), "path", vimradb::IndexKind::FTS{}, false);
  build_table(kinds[4].pristine.string(), "vector", flat, false);
  build_table(kinds[5].pristine.string(), "vector", pq, false);
  build_table(kinds[6].pristine.string(), "vector", hnsw_sq, false);
  build_table(kinds[7].pristine.string(), "vector", hnsw_pq, false);
  build_engine_indexed_table(kinds[8].pristine.string(), EngineIndex::NGram);
  build_engine_indexed_table(kinds[9].pristine.string(), EngineIndex::IvfSq);
  build_engine_indexed_table(kinds[10].pristine.string(), EngineIndex::IvfPqV1);
  if (HasFatalFailure()) return;
  for (Kind& k : kinds) {
    for (const auto& e : fs::recursive_directory_iterator(k.pristine)) {
      if (e.is_regular_file() && e.path().string().find("/_indices/") != std::string::npos &&
          e.path().filename().string().ends_with(k.only)) {
        k.files.push_back(fs::relative(e.path(), k.pristine));
      }
    }
    ASSERT_FALSE(k.files.empty()) << k.name;
    // The sound index answers every row of its search, and its delete takes exactly those.
    std::vector<std::string> argv{child_program(), k.search[0], k.pristine.string()};
    argv.insert(argv.end(), k.search.begin() + 1, k.search.end());
    const fs::path sound = root / ("sound-" + std::to_string(&k - kinds.data()));
    fs::copy(k.pristine, sound, fs::copy_options::recursive);
    argv[2] = sound.string();
    auto child = Child::start(argv);
    ASSERT_TRUE(child) << child.error();
    auto end = child->wait(Clock::now() + child_deadline());
    ASSERT_TRUE(end.exited && end.code == 0) << k.name << ": the child " << end.describe() << "\n" << child->errors();
    std::string lines;
    for (const auto& line : child->out_lines()) lines += line + "\n";
    if (k.name.starts_with("IVF_HNSW")) {
      // Every vector is held by three rows ((id * 31 + d) % 977 repeats every 977 ids). The
      // graph keeps a candidate only when it is strictly nearer to the node than to each
      // neighbour kept before it, so once an exact copy is kept every other candidate ties and
      // is dropped: a list can shrink to the node's copies, and which groups of copies the
      // build leaves reachable follows its thread order. A sound graph may then answer fewer
      // rows than the limit; its answer, inside the filter, is what a damaged copy is held to.
      uint64_t inside = 0, outside = 1;
      for (const auto& line : child->out_lines()) {
        if (line.starts_with("Q ")) std::istringstream(line.substr(2)) >> inside >> outside;
      }
      EXPECT_EQ(outside, 0u) << k.name << "\n" << lines;
      EXPECT_TRUE(inside > 0 && inside <= k.rows) << k.name << "\n" << lines;
      k.rows = inside;
    } else {
      EXPECT_NE(lines.find(fmt::format("Q {} 0 0\n", k.rows)), std::string::npos) << k.name << "\n" << lines;
    }
    EXPECT_EQ(lines.find("E "), std::string::npos) << k.name << "\n" << lines;
  }
  if (HasFailure()) return;

  const auto deadline = child_deadline();
  std::mutex mu;
  TrialOutcomes outcomes;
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
      if (kind.wide) {
        damage_widely(bytes, rng, kind.all_ones);
      } else {
        mutate_bytes(bytes, rng);
      }
      write_file(scratch / file, bytes);
      const std::string what = kind.name + " " + file.filename().string() + ", mutation " + std::to_string(i);

      std::vector<std::string> argv{child_program(), kind.search[0], scratch.string()};
      argv.insert(argv.end(), kind.search.begin() + 1, kind.search.end());
      // The child returns from main as soon as it is done: whatever a failed search left
      // running meets the process's teardown.
      auto child = Child::start(argv, {{"SORVI_FAULT_EXIT_AT_ONCE", "1"}});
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
        uint64_t a = 0, b = 0, c = 0;
        in >> tag >> a >> b >> c;
        if (tag == "D") {
          deleted = true;
        } else if (tag == "QE" || tag == "DE" || tag == "LE" || tag == "E") {
          ++seen[tag == "QE" ? "reads: clean error" : tag == "DE" ? "deletes: clean error" : "other errors"];
        } else if (tag == "Q") {
          ASSERT_EQ(b, 0u) << what << ": the search gave " << b << " rows outside its filter";
          ASSERT_EQ(c, 0u) << what << ": the search gave " << c << " rows more than once";
          ++seen[a == kind.rows ? "reads: right" : "reads: fewer"];
        } else if (tag == "L") {
          ASSERT_EQ(a, kRows - kind.rows) << what << ": the delete took " << kRows - kind.rows - a << " rows outside its filter";
          if (deleted) ++seen[b == 0 ? "deletes: right" : "deletes: fewer"];
        }
      }
      std::lock_guard lock(mu);
      for (const auto& [k, n] : seen) outcomes[kind.name][k] += n;
      ++outcomes[kind.name]["mutations"];
    }
  };
  run_trial_workers(worker);
  print_trial_outcomes(outcomes, " index");
  if (!HasFailure()) fs::remove_all(root);
}

// A vector search whose index file is damaged past opening ("unsupported index version")
// fails while the prefilter's scan of the data files is under way; a search dropped after its
// first batch goes with its reads in flight. The child then returns from main at once, without
// waiting for engine work: no task of the search may still run while the process tears its
// static objects down (a worker reading a data file there died of SIGSEGV in some of the runs).
TEST(DamagedIndexFiles, AFailedOrDroppedSearchLeavesNoWorkRunningPastMain) {
  const fs::path root = fs::temp_directory_path() / ("sorvi_failed_search_exit_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  vimradb::IvfHnswPqIndexBuilder hnsw_pq;
  hnsw_pq.num_partitions = 8;
  hnsw_pq.num_sub_vectors = 2;
  const fs::path sq = root / "IVF_SQ", hnsw = root / "IVF_HNSW_PQ";
  build_engine_indexed_table(sq.string(), EngineIndex::IvfSq);
  build_table(hnsw.string(), "vector", hnsw_pq, false);
  if (HasFatalFailure()) return;
  const int runs = long_trials() ? 200 : 50;
  for (const fs::path& sound : {sq, hnsw}) {
    const fs::path damaged = root / (sound.filename().string() + "-damaged");
    fs::copy(sound, damaged, fs::copy_options::recursive);
    bool zeroed = false;
    for (const auto& e : fs::recursive_directory_iterator(damaged)) {
      if (e.path().filename() != "index.idx") continue;
      std::string bytes = read_file(e.path());
      std::fill(bytes.end() - std::min<size_t>(bytes.size(), 8), bytes.end(), '\0');
      write_file(e.path(), bytes);
      zeroed = true;
    }
    ASSERT_TRUE(zeroed) << sound;
    struct Case {
      fs::path db;
      bool drop;
      std::string expect;  // how the child's one search line starts
    };
    for (const Case& c : {Case{damaged, false, "QE "}, Case{sound, true, "F "}}) {
      SCOPED_TRACE(c.db.filename().string() + (c.drop ? ", dropped after the first batch" : ", failed"));
      std::vector<std::string> argv{child_program(), "searched", c.db.string(), "vector"};
      if (c.drop) argv.push_back("drop");
      for (int run = 0; run < runs; ++run) {
        auto child = Child::start(argv, {{"SORVI_FAULT_EXIT_AT_ONCE", "1"}});
        ASSERT_TRUE(child) << child.error();
        auto end = child->wait(Clock::now() + child_deadline());
        ASSERT_TRUE(end.exited && end.code == 0) << "run " << run << ": the child " << end.describe() << "\n"
                                                 << child->errors();
        ASSERT_EQ(child->errors().find("Sanitizer"), std::string::npos) << child->errors();
        ASSERT_EQ(child->out_lines().size(), 1u);
        ASSERT_TRUE(child->out_lines()[0].starts_with(c.expect)) << child->out_lines()[0];
      }
    }
  }
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace sorvi::faults
