// The scalar indices beside SQLite, same rows in the same run, SQLite timed inside python3
// around execute and fetchall (warm: the best of three after a first run).
//
//   btree    equality and a 0.1% range: BTreeIndex::search alone and the scanner with the
//            index against SQLite's indexed query, the scanner without the index beside them
//   bitmap   Equals and a 10-value IsIn: BitmapIndex::search and the scanner with the index
//   train    btree and bitmap training against SQLite's CREATE INDEX, medians of three
//   ngram    n-gram build rate against FTS5 trigram inserts; a substring query with its
//            recheck against FTS5's LIKE '%...%'
//
// Rows: a table of (k Int64, path Utf8): k constant over runs of 0.1% of the rows (1,000
// values, runs in shuffled order), path ~60 characters as the documents table holds.
// SCALAR_BENCH_ROWS (default "1000000,10000000") and SCALAR_BENCH_CASE (one case) narrow it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/stream.h"
#include "vimra-core/cache.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/ngram/ngram_index.h"
#include "vimra-core/uuid.h"
#include "vimra/transaction/transaction.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"

using namespace vimra;
using Clock = std::chrono::steady_clock;

namespace {

// Generates the same deterministic rows on the C++ side and inside python3, times index training,
// searches and filtered scans on both, and prints a ratio for each measure. main picks sizes and
// cases, then calls run_table_cases per size and run_ngram once. Table owns a temporary folder and
// the current dataset snapshot, which commit_index replaces. Order matters: timed training fills
// the "btree" and "bitmap" folders that later cases load, and the bitmap commit takes the place of
// the btree one. Query timings go through best_ms, which aborts on an unexpected row count, so a
// wrong answer is not reported as a fast one.
constexpr int64_t kBatch = 65536;
// Fixed size of the n-gram case; SCALAR_BENCH_ROWS does not change it.
constexpr int64_t kTexts = 1000000;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The key of row i: one of 1,000 values, constant over runs of n / 1000 rows.
int64_t key_of(int64_t i, int64_t n) { return ((i / (n / 1000)) * 7919) % 1000; }
// Integer division gives 20 neighbouring rows the same path: rows 0 to 19 share report-000000, row
// 20 starts report-000001.
std::string path_of(int64_t i) { return fmt::format("/home/user/Documents/projects/2024/report-{:06}-final.pdf", i / 20); }
// ~100 bytes of words, deterministic by row.
std::string text_of(int64_t i) {
  // The word list, its order and the arithmetic below must stay equal to `text` in kSqliteFts,
  // because the row count FTS5 finds there is the count expected of the index here.
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
  std::string t;
  // Unsigned arithmetic wraps modulo 2^64, which the Python copy has to spell out with `% M` to
  // get the same sequence.
  uint64_t x = static_cast<uint64_t>(i) * 6364136223846793005ULL + 1442695040888963407ULL;
  // A piece is a word of 4 to 8 letters, 1 to 3 digits and a space, so at most 12 characters; a
  // text therefore ends up 95 to 106 characters long.
  while (t.size() < 95) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // The word and the number come from the upper bits, since the low bits of a generator modulo a
    // power of two repeat after short periods. Shifts of 33 and 40 keep the four word bits apart
    // from those of the number.
    t += words[(x >> 33) % 16];
    t += std::to_string((x >> 40) % 1000);
    t += ' ';
  }
  return t;
}

// python3's answer to `script` (which prints one JSON object), or null when it did not run.
nlohmann::json python(const std::string& script, const std::string& args) {
  // The process id keeps runs going on at the same time from overwriting each other's script. The
  // shell splits `args` at spaces, so arguments must not contain spaces themselves.
  const std::string path = fmt::format("/tmp/scalar_kinds_bench_{}.py", ::getpid());
  { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs(script.c_str(), f); std::fclose(f); }
  std::FILE* p = ::popen(("python3 " + path + " " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child to exit, so the script is deleted after python3 has finished with
  // it. A missing python3 also ends here, as a non-zero status from the shell.
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

// Takes the row count and a database path. The key and path formulas mirror key_of and path_of, so
// both sides hold the same rows. Inserts are left out of the timings. The index is dropped before
// the second and third build, which leaves the last one in place for the queries. The keys
// `create_index_s`, `eq_ms`, `range_ms` and `in10_ms` are read by name in run_table_cases.
const char* kSqliteTable = R"py(
import json, sqlite3, sys, time, os
n = int(sys.argv[1]); path = sys.argv[2]
if os.path.exists(path): os.remove(path)
db = sqlite3.connect(path)
db.execute('pragma journal_mode=off'); db.execute('pragma synchronous=off')
db.execute('create table t(k integer, path text)')
run = n // 1000
rows = ((((i // run) * 7919) % 1000, '/home/user/Documents/projects/2024/report-%06d-final.pdf' % (i // 20)) for i in range(n))
db.executemany('insert into t values (?, ?)', rows); db.commit()
def timed(f):
    t0 = time.perf_counter(); f(); return time.perf_counter() - t0
# The median of three builds; the last one stays for the queries.
builds = []
for i in range(3):
    if i: db.execute('drop index ik')
    builds.append(timed(lambda: db.execute('create index ik on t(k)')))
out = {'create_index_s': sorted(builds)[1]}
queries = {'eq': 'select rowid from t where k = 500', 'range': 'select rowid from t where k >= 500 and k < 501',
           'in10': 'select rowid from t where k in (3, 50, 150, 250, 350, 450, 550, 650, 750, 850)'}
for name, q in queries.items():
    rows = db.execute(q).fetchall()
    best = min(timed(lambda: db.execute(q).fetchall()) for _ in range(3))
    out[name + '_ms'] = best * 1e3; out[name + '_rows'] = len(rows)
print(json.dumps(out))
db.close(); os.remove(path)
)py";

// Texts are generated before the timer starts, so the rate covers inserts and commit alone. LIKE
// ignores ASCII case while the recheck in run_ngram does not, but the texts are all lowercase, so
// the two count the same rows.
const char* kSqliteFts = R"py(
import json, sqlite3, sys, time
n = int(sys.argv[1])
words = ['alpha','bravo','charlie','delta','echo','foxtrot','golf','hotel','india','juliet','kilo','lima','mike','november','oscar','papa']
M = 2**64
def text(i):
    x = (i * 6364136223846793005 + 1442695040888963407) % M; t = ''
    while len(t) < 95:
        x = (x * 6364136223846793005 + 1442695040888963407) % M
        t += words[(x >> 33) % 16] + str((x >> 40) % 1000) + ' '
    return t
texts = [text(i) for i in range(n)]
db = sqlite3.connect(':memory:')
db.execute("create virtual table f using fts5(t, tokenize='trigram')")
t0 = time.perf_counter()
db.executemany('insert into f(rowid, t) values (?, ?)', enumerate(texts)); db.commit()
insert_s = time.perf_counter() - t0
q = "select rowid from f where t like '%juliet123%'"
rows = db.execute(q).fetchall()
def timed():
    t0 = time.perf_counter(); db.execute(q).fetchall(); return time.perf_counter() - t0
best = min(timed() for _ in range(3))
print(json.dumps({'insert_s': insert_s, 'rows_per_s': n / insert_s, 'like_ms': best * 1e3, 'like_rows': len(rows)}))
)py";

// Owns the folder under /tmp from construction to destruction. `dataset` points to a const
// snapshot; commit_index swaps in a new one, and whoever still holds the old pointer keeps the old
// snapshot.
struct Table {
  int64_t n;
  std::string dir;
  std::shared_ptr<const Dataset> dataset;
  std::vector<uint64_t> ids;  // row addresses in row order

  explicit Table(int64_t rows) : n(rows), dir(fmt::format("/tmp/scalar_kinds_bench_{}_{}", ::getpid(), rows)) {
    std::filesystem::remove_all(dir);
    auto schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("k", arrow::int64(), false), arrow::field("path", arrow::utf8(), false)});
    // Batches are made as the writer asks for them, so a table of 10,000,000 rows is not built up
    // in memory first. The lambda reads `n` through `this`, which holds because the stream is
    // consumed inside this constructor.
    auto batches = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [this, schema, next = int64_t{0}]() mutable -> Result<std::optional<arrow::RecordBatch>> {
          if (next >= n) return std::optional<arrow::RecordBatch>();
          std::vector<int64_t> k;
          std::vector<std::string> p;
          // The last batch is cut at n: with 1,000,000 rows, fifteen full batches cover 983,040
          // and the sixteenth has 16,960.
          for (int64_t i = next; i < std::min(n, next + kBatch); ++i) {
            k.push_back(key_of(i, n));
            p.push_back(path_of(i));
          }
          // This may step past n (1,048,576 for 1,000,000 rows), which is why the end test above
          // is `>=`.
          next += kBatch;
          return std::optional<arrow::RecordBatch>(
              arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(k), arrow::StringArray::from_strings(p)}).value());
        });
    WriteParams params;
    params.mode = WriteMode::Create;
    auto d = InsertBuilder(dir).with_params(params).execute(std::move(batches), Schema::try_from_arrow(*schema).value());
    if (!d) {
      fmt::print(stderr, "write failed: {}\n", d.error().to_string());
      std::abort();
    }
    dataset = std::make_shared<const Dataset>(std::move(*d));
  }
  // Also clears away the SQLite database, which lives in this folder, if the script stopped before
  // deleting it.
  ~Table() { std::filesystem::remove_all(dir); }

  // `name` is a plain word for the trial trainings and a uuid for a committed index, so the two do
  // not share a folder.
  std::shared_ptr<index::VimraIndexStore> store(const std::string& name) const {
    return std::make_shared<index::VimraIndexStore>(dataset->object_store, dataset->base.child("_indices").child(name),
                                                    VimraCache::no_cache());
  }

  // Trains an index of `kind` over k into its uuid's folder and commits it in place of
  // `replaced`; answers the committed record.
  table_format::IndexMetadata commit_index(index::ScalarIndexType kind,
                                           const std::optional<table_format::IndexMetadata>& replaced) {
    table_format::IndexMetadata m;
    m.uuid = random_uuid_v4_bytes();
    // Both kinds are committed under this one name, hence the `replaced` record that takes the
    // earlier one out in the same transaction.
    m.name = "k_idx";
    m.fields = {dataset->manifest->schema.field("k")->id};
    m.dataset_version = dataset->version();
    // Lists the id of every fragment in the snapshot, so the record claims the entire table as
    // covered.
    RoaringBitmap covered;
    for (const auto& f : *dataset->manifest->fragments) covered.add(static_cast<uint32_t>(f.id));
    m.fragment_bitmap = covered;
    // The index files are written before the commit, under the same uuid the record carries; the
    // other way round, the table would for a while name an index whose files are not there.
    auto details = train_scalar_index_into(*dataset, "k", ScalarIndexParams{kind}, true, *store(uuid_to_string(m.uuid)));
    if (!details) std::abort();
    m.index_details = *details;
    // The commit is applied to a copy, as the published snapshot is const. `dataset` moves to the
    // copy after the commit has succeeded.
    Dataset next = *dataset;
    op::CreateIndex create{{m}, {}};
    if (replaced) create.removed_indices.push_back(*replaced);
    if (!next.apply_commit(Transaction::create(next.version(), std::move(create)))) std::abort();
    dataset = std::make_shared<const Dataset>(std::move(next));
    // The caller keeps this record to pass as `replaced` in the next commit.
    return m;
  }
};

// Searches take a collector; this one discards everything, so that bookkeeping adds next to
// nothing to the timings.
struct NoMetrics final : index::MetricsCollector {
  void record_parts_loaded(size_t) override {}
  void record_index_loads(size_t) override {}
  void record_comparisons(size_t) override {}
};

// The best of `runs` timings of `f` (milliseconds) after one untimed run; `f` gives a row
// count, which must be `rows`.
template <typename F>
double best_ms(F&& f, size_t rows, int runs = 5) {
  // The untimed run warms up and checks the count at once. With the default of 5 runs, `f` is
  // called six times in all.
  if (f() != rows) {
    fmt::print(stderr, "wrong row count\n");
    std::abort();
  }
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (f() != rows) std::abort();
    best = std::min(best, seconds(t0) * 1e3);
  }
  return best;
}

// Building the scanner, planning the filter and draining the stream all happen here, so a timing
// of this function covers the complete query.
size_t scan_rows(const Table& t, const std::string& filter, bool use_index) {
  Scanner s(t.dataset);
  s.filter(filter);
  s.use_scalar_index(use_index);
  if (!s.project({"k"})) std::abort();
  auto stream = s.into_stream();
  if (!stream) std::abort();
  size_t rows = 0;
  for (;;) {
    // An error leaves the loop just as the end of the stream does; rows lost that way give a short
    // count, which best_ms rejects.
    auto b = (*stream)->next();
    if (!b || !*b) break;
    rows += static_cast<size_t>((**b).num_rows());
  }
  return rows;
}

// Below 1, the ratio means `ours` took less time: 2 ms against 8 ms prints 0.250. A reference of 0
// stands for one that did not run and prints a ratio of 0. Some callers pass a second timing of
// our own as `ref`.
void line(const std::string& what, double ours, double ref, const char* ref_name) {
  fmt::print("{:<48} ours {:>10.3f}  {} {:>10.3f}  ours/{} {:>6.3f}\n", what, ours, ref_name, ref, ref_name, ref > 0 ? ours / ref : 0);
}

void run_table_cases(int64_t n, const std::string& which) {
  // Must come before the python call, which puts its database into the folder this creates.
  Table t(n);
  const nlohmann::json sqlite = python(kSqliteTable, fmt::format("{} {}/sqlite.db", n, t.dir));
  if (sqlite.is_null()) fmt::print(stderr, "SQLite reference did not run\n");
  auto ref = [&](const char* key) { return sqlite.is_null() ? 0.0 : sqlite[key].get<double>(); };
  fmt::print("== {} rows\n", n);
  // Rows per key value, and so the expected count of an equality query. This needs n to be a
  // positive multiple of 1000: the 1,000 runs then get 1,000 different keys, because 7919 shares
  // no factor with 1000. With 1,000,000 rows, k = 500 matches exactly rows 500,000 to 500,999.
  const size_t run = static_cast<size_t>(n / 1000);
  // The btree and bitmap cases come through here too, although they print no training lines,
  // because they load the indices this block leaves in the "btree" and "bitmap" folders.
  if (which.empty() || which == "train" || which == "btree" || which == "bitmap") {
    // The median of three trainings of each kind, as SQLite's reference is; each writes over
    // the one before.
    auto median_training_s = [&](index::ScalarIndexType kind, const std::string& name) {
      std::vector<double> runs;
      for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        if (!train_scalar_index_into(*t.dataset, "k", ScalarIndexParams{kind}, true, *t.store(name))) std::abort();
        runs.push_back(seconds(t0));
      }
      std::sort(runs.begin(), runs.end());
      return runs[1];
    };
    const double btree_s = median_training_s(index::ScalarIndexType::BTree, "btree");
    const double bitmap_s = median_training_s(index::ScalarIndexType::Bitmap, "bitmap");
    if (which.empty() || which == "train") {
      line("train btree (s)", btree_s, ref("create_index_s"), "sqlite");
      line("train bitmap (s)", bitmap_s, ref("create_index_s"), "sqlite");
    }
  }
  const std::string eq_filter = "k = 500";
  // Keys are integers, so this range selects the same rows as the equality and shares its expected
  // count `run`.
  const std::string range_filter = "k >= 500 AND k < 501";
  // Ten different keys, all between 0 and 999, so 10 * run rows match. The list must stay the same
  // as in kSqliteTable and in the IsIn query below.
  const std::string in10_filter = "k IN (3, 50, 150, 250, 350, 450, 550, 650, 750, 850)";
  std::optional<table_format::IndexMetadata> committed;
  if (which.empty() || which == "btree") {
    // The scanner's indexed queries, the same queries without the index beside them.
    committed = t.commit_index(index::ScalarIndexType::BTree, std::nullopt);
    // Two timed runs instead of five, as these queries go without the index.
    const double scan_eq = best_ms([&] { return scan_rows(t, eq_filter, false); }, run, 2);
    const double scan_range = best_ms([&] { return scan_rows(t, range_filter, false); }, run, 2);
    const double indexed_eq = best_ms([&] { return scan_rows(t, eq_filter, true); }, run);
    const double indexed_range = best_ms([&] { return scan_rows(t, range_filter, true); }, run);
    line("scanner + btree equality (ms)", indexed_eq, ref("eq_ms"), "sqlite");
    line("scanner + btree 0.1% range (ms)", indexed_range, ref("range_ms"), "sqlite");
    // Here `ours` is the time without the index and the reference the time with it, so a ratio
    // above 1 is the speed-up: 50 ms against 2 ms prints 25.
    line("scanner equality, index off / on", scan_eq, indexed_eq, "on");
    line("scanner 0.1% range, index off / on", scan_range, indexed_range, "on");

    // Loads the index from the trial training, not the committed copy the scanner used. prewarm
    // runs ahead of the measurements, so its work is not part of them.
    auto btree = index::BTreeIndex::load(t.store("btree"), nullptr, VimraCache::with_capacity(1ull << 30)).value();
    if (!btree->prewarm()) std::abort();
    NoMetrics m;
    auto eq = index::SargableQuery::equals(sql::ScalarValue::int64(500));
    auto range = index::SargableQuery::range(index::RangeBound::included(sql::ScalarValue::int64(500)),
                                             index::RangeBound::excluded(sql::ScalarValue::int64(501)));
    // Counts the row addresses in the search result without reading any table rows, comparable to
    // SQLite's queries, which select just the rowid.
    auto count = [&](const index::SargableQuery& q) { return btree->search(q, m).value().rows.len().value(); };
    line("BTreeIndex::search equality (ms)", best_ms([&] { return count(eq); }, run), ref("eq_ms"), "sqlite");
    line("BTreeIndex::search 0.1% range (ms)", best_ms([&] { return count(range); }, run), ref("range_ms"), "sqlite");
    line("scanner equality, use_scalar_index(false) (ms)", scan_eq, ref("eq_ms"), "sqlite");

    // A delete of one value's run through the index, each run a value not deleted before;
    // the median of five beside a delete of a run the index cannot answer (by path).
    Dataset live = *t.dataset;
    auto median_delete_ms = [&](auto&& filter_of) {
      std::vector<double> runs;
      // These values, and the same plus 10 used by the second series, appear in none of the
      // queries, so the counts expected in the bitmap case hold whether or not the deletes are
      // seen.
      for (int64_t v = 600; v < 605; ++v) {
        const std::string filter = filter_of(v);
        auto t0 = Clock::now();
        // Works on the copy `live`; `t.dataset` stays at the snapshot the scans above used.
        if (!delete_rows(live, filter)) std::abort();
        runs.push_back(seconds(t0) * 1e3);
      }
      std::sort(runs.begin(), runs.end());
      return runs[2];
    };
    const double delete_indexed = median_delete_ms([](int64_t v) { return fmt::format("k = {}", v); });
    // Adding 10 picks 610 to 614, so this series deletes full runs too, not the ones the indexed
    // series has just emptied.
    const double delete_scan = median_delete_ms([](int64_t v) { return fmt::format("k + 0 = {}", v + 10); });
    line("delete_rows k = v, btree / scan (ms)", delete_indexed, delete_scan, "scan");
  }
  if (which.empty() || which == "bitmap") {
    // The trial index again; the committed one is trained separately further down, for the scanner
    // lines.
    auto bitmap = index::BitmapIndex::load(t.store("bitmap"), nullptr, VimraCache::no_cache()).value();
    NoMetrics m;
    std::vector<sql::ScalarValue> ten;
    for (int64_t v : {3, 50, 150, 250, 350, 450, 550, 650, 750, 850}) ten.push_back(sql::ScalarValue::int64(v));
    auto eq = index::SargableQuery::equals(sql::ScalarValue::int64(500));
    auto in10 = index::SargableQuery::is_in(ten);
    auto count = [&](const index::SargableQuery& q) { return bitmap->search(q, m).value().rows.len().value(); };
    line("BitmapIndex::search Equals (ms)", best_ms([&] { return count(eq); }, run), ref("eq_ms"), "sqlite");
    line("BitmapIndex::search 10-value IsIn (ms)", best_ms([&] { return count(in10); }, 10 * run), ref("in10_ms"), "sqlite");
    // `committed` holds the btree record if that case ran, and the commit then removes it, so the
    // scanner lines below measure the bitmap. With the bitmap case alone it is empty and nothing
    // is removed.
    committed = t.commit_index(index::ScalarIndexType::Bitmap, committed);
    line("scanner + bitmap Equals (ms)", best_ms([&] { return scan_rows(t, eq_filter, true); }, run), ref("eq_ms"), "sqlite");
    line("scanner + bitmap 10-value IsIn (ms)", best_ms([&] { return scan_rows(t, in10_filter, true); }, 10 * run),
         ref("in10_ms"), "sqlite");
  }
}

// Builds the texts once and keeps them: they feed the index and later serve the recheck, where a
// row id is used directly as a position in `texts`.
void run_ngram() {
  std::vector<std::string> texts;
  texts.reserve(kTexts);
  for (int64_t i = 0; i < kTexts; ++i) texts.push_back(text_of(i));
  const nlohmann::json fts = python(kSqliteFts, std::to_string(kTexts));
  if (fts.is_null()) fmt::print(stderr, "FTS5 reference did not run\n");
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("t", arrow::utf8(), false), arrow::field("_rowid", arrow::uint64(), false)});
  std::vector<arrow::RecordBatch> batches;
  // 1,000,000 texts make 245 batches, the last with 576 rows. They are all built before the timer
  // starts, as the texts are on the FTS5 side.
  for (int64_t s = 0; s < kTexts; s += 4096) {
    std::vector<std::string> part(texts.begin() + s, texts.begin() + std::min(kTexts, s + 4096));
    std::vector<uint64_t> ids;
    // Ids run on across batches instead of restarting at 0; `texts[id]` in the recheck depends on
    // that.
    for (int64_t i = s; i < std::min(kTexts, s + 4096); ++i) ids.push_back(static_cast<uint64_t>(i));
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_strings(part),
                                                           arrow::UInt64Array::from_vector(ids)})
                          .value());
  }
  const std::string dir = fmt::format("/tmp/scalar_kinds_bench_ngram_{}", ::getpid());
  auto store = std::make_shared<index::VimraIndexStore>(io::ObjectStore::local().value(), objstore::Path::from(dir),
                                                        VimraCache::no_cache());
  auto t0 = Clock::now();
  if (!index::train_ngram_index(sql::memory_stream(schema, std::move(batches)), *store)) std::abort();
  const double build_s = seconds(t0);
  auto ngram = index::NGramIndex::load(store, nullptr, VimraCache::with_capacity(1ull << 30)).value();
  const std::string q = "juliet123";
  NoMetrics m;
  auto query = index::TextQuery::string_contains(q);
  // The index gives candidates, and the substring test on the text itself decides. With
  // three-letter pieces, a text holding "juliet12" and "kilo123" has every piece of "juliet123"
  // but not the word, so it must be dropped here. The recheck is part of the measured time.
  auto count = [&] {
    auto r = ngram->search(query, m).value();
    auto ids = std::move(r.rows).into_addresses();
    size_t hits = 0;
    for (uint64_t id : ids) hits += texts[id].find(q) != std::string::npos ? 1 : 0;
    return hits;
  };
  // FTS5's count is the expected answer when it ran. Otherwise the index's own first count is
  // used, and best_ms then merely checks that the result stays the same between runs.
  const size_t rows = fts.is_null() ? count() : fts["like_rows"].get<size_t>();
  const double ours_rate = static_cast<double>(kTexts) / build_s;
  const double fts_rate = fts.is_null() ? 0 : fts["rows_per_s"].get<double>();
  fmt::print("== {} texts of ~100 bytes\n", kTexts);
  fmt::print("{:<48} ours {:>10.0f}  fts5 {:>10.0f}  ours/fts5 {:>6.3f}\n", "n-gram build (rows/s)", ours_rate, fts_rate,
             fts_rate > 0 ? ours_rate / fts_rate : 0);
  line("substring query with recheck (ms)", best_ms(count, rows), fts.is_null() ? 0 : fts["like_ms"].get<double>(), "fts5");
  std::filesystem::remove_all(dir);
}

}  // namespace

int main() {
  const char* rows_env = std::getenv("SCALAR_BENCH_ROWS");
  const char* case_env = std::getenv("SCALAR_BENCH_CASE");
  const std::string which = case_env ? case_env : "";
  std::vector<int64_t> sizes;
  std::string rows = rows_env ? rows_env : "1000000,10000000";
  // Splits the list at commas. For "1000000,10000000" the first comma is at 7, so the next number
  // starts at 8; there `find` gives npos, and substr cuts the oversized length to the rest of the
  // string. A trailing comma is harmless, while an empty or non-numeric entry makes stoll throw.
  for (size_t at = 0; at < rows.size();) {
    size_t comma = rows.find(',', at);
    sizes.push_back(std::stoll(rows.substr(at, comma - at)));
    at = comma == std::string::npos ? rows.size() : comma + 1;
  }
  // "ngram" skips the tables entirely, as each size costs a full table write and a SQLite run
  // before any case is chosen.
  if (which != "ngram") {
    for (int64_t n : sizes) run_table_cases(n, which);
  }
  if (which.empty() || which == "ngram") run_ngram();
  return 0;
}
