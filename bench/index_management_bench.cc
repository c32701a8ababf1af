// Index management beside its references, all in one run over tables the bench builds:
//   create_index (commit included), BTree over 10M Int64 rows beside SQLite's CREATE INDEX
//     over the same rows (python3 sqlite3), goal <= 1.0x; Bitmap over 1,000 distinct values
//     beside SQLite's index on that column, goal <= 0.5x;
//   optimize_indices after appending 10% rows beside rebuilding the index (create_index with
//     replace), goal <= 0.3x;
//   compact_files of 1,000 small documents fragments under a btree on file_path beside the
//     same compaction of an unindexed copy, goal <= 1.3x;
//   a table's index_stats of an index of 100 deltas, warm, beside one read of the manifest,
//     goal <= 2x and < 5 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-table/manifest_file.h"
#include "vimra/transaction/transaction.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/index_optimize.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/optimize/compaction.h"
#include "vimra/write/insert.h"
#include "vimradb/native_table.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;
using index::IndexType;
using index::ScalarIndexType;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// (id, a, b): a = id * 2654435761 mod 2^31 spread over the range, b = id mod 1,000.
arrow::SchemaRef int_schema() {
  return std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int64(), false),
                                                             arrow::field("a", arrow::int64(), false),
                                                             arrow::field("b", arrow::int64(), false)});
}

// Cuts the range into batches of at most 1,000,000 rows: n = 10,000,000 gives ten full batches, n
// = 100 gives one batch of 100, and n = 0 gives none. Ids run from start without a gap, so a
// caller that appends passes the current row count as start to keep ids unique.
std::vector<arrow::RecordBatch> int_rows(int64_t start, int64_t n) {
  std::vector<arrow::RecordBatch> out;
  for (int64_t s = start; s < start + n; s += 1'000'000) {
    const int64_t m = std::min<int64_t>(1'000'000, start + n - s);
    std::vector<int64_t> id(m), a(m), b(m);
    for (int64_t i = 0; i < m; ++i) {
      id[i] = s + i;
      // The multiplier is odd, so ids below 2^31 all get different values in a; id 1 gives
      // 2654435761 - 2147483648 = 506952113 and id 2 gives 1013904226. The SQLite script repeats
      // this formula and the one for b, so a change here must be made there too or the two sides
      // index different data.
      a[i] = static_cast<int64_t>((static_cast<uint64_t>(s + i) * 2654435761ull) % 2147483648ull);
      b[i] = (s + i) % 1000;
    }
    out.push_back(arrow::RecordBatch::try_new(int_schema(), {arrow::Int64Array::from_vector(id),
                                                             arrow::Int64Array::from_vector(a),
                                                             arrow::Int64Array::from_vector(b)})
                      .value());
  }
  return out;
}

// With onto set, the rows go to that dataset and uri is not read, which is why appending callers
// pass an empty string. The batches come by value, so a caller can write the same vector to
// several tables.
Result<Dataset> write(const std::string& uri, std::vector<arrow::RecordBatch> batches, const Schema& schema,
                      WriteMode mode, std::shared_ptr<const Dataset> onto = nullptr, uint64_t rows_per_file = 1u << 20) {
  WriteParams params;
  params.mode = mode;
  params.max_rows_per_file = rows_per_file;
  params.skip_auto_cleanup = true;
  auto stream = rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches));
  if (onto) return InsertBuilder(onto).with_params(params).execute(std::move(stream), schema);
  return InsertBuilder(uri).with_params(params).execute(std::move(stream), schema);
}

std::shared_ptr<const index::IndexParams> scalar(ScalarIndexType kind) {
  return std::make_shared<ScalarIndexParams>(kind);
}

// Seconds SQLite takes for CREATE INDEX on a and on b over the same rows, in python3.
std::pair<double, double> sqlite_create_index_seconds(int64_t n, const std::string& dir) {
  const std::string script = dir + "/sqlite_index.py";
  FILE* f = std::fopen(script.c_str(), "w");
  // The script fills its table from the same formulas as int_rows, then times only each CREATE
  // INDEX with its commit; the inserts stay outside both timers. The rollback journal and the
  // syncs to disk are turned off, so SQLite's times hold little beyond the index build itself.
  std::fputs(
      "import sqlite3, sys, time\n"
      "n = int(sys.argv[1])\n"
      "con = sqlite3.connect(sys.argv[2])\n"
      "con.execute('PRAGMA journal_mode=OFF')\n"
      "con.execute('PRAGMA synchronous=OFF')\n"
      "con.execute('CREATE TABLE t (id INTEGER, a INTEGER, b INTEGER)')\n"
      "con.executemany('INSERT INTO t VALUES (?, ?, ?)', ((i, (i * 2654435761) % 2147483648, i % 1000) for i in range(n)))\n"
      "con.commit()\n"
      "t0 = time.perf_counter(); con.execute('CREATE INDEX ia ON t (a)'); con.commit(); ta = time.perf_counter() - t0\n"
      "t0 = time.perf_counter(); con.execute('CREATE INDEX ib ON t (b)'); con.commit(); tb = time.perf_counter() - t0\n"
      "print(ta, tb)\n",
      f);
  std::fclose(f);
  const std::string cmd = fmt::format("python3 {} {} {}/peer.sqlite", script, n, dir);
  FILE* p = ::popen(cmd.c_str(), "r");
  double a = 0, b = 0;
  if (p != nullptr) {
    // The read blocks until the script prints its two numbers at the end. If python3 is absent or
    // the script fails, fewer than two numbers arrive and both times become 0, which the caller
    // shows as a ratio of 0 instead of dividing by it.
    if (std::fscanf(p, "%lf %lf", &a, &b) != 2) a = b = 0;
    ::pclose(p);
  }
  return {a, b};
}

// The figures to read are the counters, since the benchmark's own time also covers writing the
// table and running SQLite. Each step works on the result of the one before: write, build both
// indexes, run SQLite over equal rows, append, then optimize against rebuild.
void BM_CreateScalarIndexBesideSqlite(benchmark::State& state) {
  const int64_t n = state.range(0);
  const Schema schema = Schema::try_from_arrow(*int_schema()).value();
  for (auto _ : state) {
    bench_documents::Scratch scratch("index_create_bench");
    auto d = write(scratch.dir + "/t", int_rows(0, n), schema, WriteMode::Create);
    if (!d) {
      state.SkipWithError(d.error().to_string().c_str());
      break;
    }
    auto t0 = Clock::now();
    auto s = create_index(*d, {"a"}, IndexType::BTree, std::nullopt, scalar(ScalarIndexType::BTree), false);
    const double btree = seconds_since(t0);
    t0 = Clock::now();
    auto b = create_index(*d, {"b"}, IndexType::Bitmap, std::nullopt, scalar(ScalarIndexType::Bitmap), false);
    const double bitmap = seconds_since(t0);
    if (!s || !b) {
      state.SkipWithError((s ? b.error() : s.error()).to_string().c_str());
      break;
    }
    auto [sqlite_a, sqlite_b] = sqlite_create_index_seconds(n, scratch.dir);
    state.counters["btree_ms"] = btree * 1e3;
    state.counters["sqlite_index_a_ms"] = sqlite_a * 1e3;
    state.counters["btree_ratio"] = sqlite_a > 0 ? btree / sqlite_a : 0;
    state.counters["bitmap_ms"] = bitmap * 1e3;
    state.counters["sqlite_index_b_ms"] = sqlite_b * 1e3;
    state.counters["bitmap_ratio"] = sqlite_b > 0 ? bitmap / sqlite_b : 0;

    // Append 10%, then optimize beside rebuilding with replace.
    auto appended = write("", int_rows(n, n / 10), schema, WriteMode::Append, std::make_shared<const Dataset>(*d));
    if (!appended) {
      state.SkipWithError(appended.error().to_string().c_str());
      break;
    }
    // The copy is taken before optimize_indices changes the other handle, so the rebuild starts
    // from the state right after the append.
    Dataset rebuilt = *appended;
    t0 = Clock::now();
    // No name was passed to create_index above, so this relies on its default name for an index on
    // column a being a_idx.
    auto o = optimize_indices(*appended, OptimizeOptions{std::vector<std::string>{"a_idx"}});
    const double optimize = seconds_since(t0);
    t0 = Clock::now();
    // The last argument asks for replacement, needed here because column a already has an index
    // from the first build.
    auto r = create_index(rebuilt, {"a"}, IndexType::BTree, std::nullopt, scalar(ScalarIndexType::BTree), true);
    const double rebuild = seconds_since(t0);
    if (!o || !r) {
      state.SkipWithError((o ? r.error() : o.error()).to_string().c_str());
      break;
    }
    state.counters["optimize_ms"] = optimize * 1e3;
    state.counters["rebuild_ms"] = rebuild * 1e3;
    state.counters["optimize_ratio"] = optimize / rebuild;
  }
}
// One iteration is enough for a body that builds a whole table, and the counters are assigned, not
// summed, so more iterations would show just the last one.
BENCHMARK(BM_CreateScalarIndexBesideSqlite)->Arg(10'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CompactUnderBtreeBesideUnindexed(benchmark::State& state) {
  using namespace bench_documents;
  const Schema schema = Schema::try_from_arrow(*documents_schema()).value();
  std::vector<arrow::RecordBatch> batches;
  for (int s = 0; s < 10'000; s += 1000) batches.push_back(make_chunk(s, 1000).batch);
  double indexed = 0, plain = 0;
  for (auto _ : state) {
    Scratch scratch("index_compaction_bench");
    // 10,000 rows at 10 rows per file make 1,000 fragments. Both tables are written afresh in each
    // iteration, because a compacted table would leave the next iteration nothing to merge.
    auto with = write(scratch.dir + "/indexed", batches, schema, WriteMode::Create, nullptr, 10);
    auto without = write(scratch.dir + "/plain", batches, schema, WriteMode::Create, nullptr, 10);
    if (!with || !without) {
      state.SkipWithError("could not write the tables");
      break;
    }
    // Built before the timer starts, so the indexed time holds the compaction and what the index
    // adds to it, not the index build.
    if (auto s = create_index(*with, {"file_path"}, IndexType::BTree, std::nullopt, scalar(ScalarIndexType::BTree), false);
        !s) {
      state.SkipWithError(s.error().to_string().c_str());
      break;
    }
    auto t0 = Clock::now();
    auto a = compact_files(*with, CompactionOptions{});
    indexed += seconds_since(t0);
    t0 = Clock::now();
    auto b = compact_files(*without, CompactionOptions{});
    plain += seconds_since(t0);
    // The fragment count guards the ratio: a compaction that merged nothing would be quick and
    // look like a good result. The message picks the first failure in the order a, b, then the
    // count.
    if (!a || !b || with->get_fragments().size() != 1) {
      state.SkipWithError(a ? (b ? "compaction left several fragments" : b.error().to_string().c_str())
                            : a.error().to_string().c_str());
      break;
    }
  }
  // The sums become means per iteration, so 0.9 s over 3 iterations shows as 300 ms. The lower
  // bound of 1 keeps the division valid when no iteration was counted.
  const auto n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["indexed_ms"] = indexed / n * 1e3;
  state.counters["unindexed_ms"] = plain / n * 1e3;
  state.counters["ratio"] = plain > 0 ? indexed / plain : 0;
}
BENCHMARK(BM_CompactUnderBtreeBesideUnindexed)->Iterations(3)->Unit(benchmark::kMillisecond);

// The table and its hundred deltas are built once, before the timed loop, which only reads them. A
// failure during the setup skips the benchmark and returns before the loop.
void BM_IndexStatsOfHundredDeltas(benchmark::State& state) {
  const Schema schema = Schema::try_from_arrow(*int_schema()).value();
  bench_documents::Scratch scratch("index_stats_bench");
  const std::string uri = scratch.dir + "/t";
  std::optional<Dataset> d;
  for (int k = 0; k < 100; ++k) {
    // The first pass creates the table and the other 99 append to it. Each write holds 100 rows,
    // far below the file limit, so it adds one fragment, and the loop below can take fragment k
    // for each k up to 99.
    auto next = d ? write("", int_rows(k * 100, 100), schema, WriteMode::Append, std::make_shared<const Dataset>(*d))
                  : write(uri, int_rows(0, 100), schema, WriteMode::Create);
    if (!next) {
      state.SkipWithError(next.error().to_string().c_str());
      return;
    }
    d = std::move(*next);
  }
  // One delta per fragment, each trained over its own fragment.
  std::vector<table_format::IndexMetadata> deltas;
  for (uint32_t k = 0; k < 100; ++k) {
    Dataset one = *d;
    // The manifest is copied before its fragment list is cut down to one, because d still shares
    // the original and needs all hundred fragments for the later passes and the commit. Training
    // through this narrowed handle sees only the 100 rows of fragment k.
    auto manifest = std::make_shared<table_format::Manifest>(*d->manifest);
    manifest->fragments = std::make_shared<const std::vector<table_format::Fragment>>(
        std::vector<table_format::Fragment>{d->manifest->fragments->at(k)});
    one.manifest = manifest;
    table_format::IndexMetadata e;
    // The same uuid goes into the metadata entry and opens the store that training writes to; that
    // is what ties the entry to its files.
    e.uuid = random_uuid_v4_bytes();
    e.name = "a_idx";
    e.fields = {d->manifest->schema.field("a")->id};
    e.dataset_version = d->version();
    // Holds the fragment's own id, not its position k in the list, so each delta claims exactly
    // the fragment it was trained on.
    e.fragment_bitmap = RoaringBitmap{static_cast<uint32_t>(d->manifest->fragments->at(k).id)};
    auto store = open_index_store(*d, e.uuid);
    auto details = train_scalar_index_into(one, "a", ScalarIndexParams{}, true, *store);
    if (!details) {
      state.SkipWithError(details.error().to_string().c_str());
      return;
    }
    e.index_details = *details;
    deltas.push_back(e);
  }
  // All hundred entries go in with a single commit, after every delta has been trained. They share
  // the name a_idx, so index_stats reports them as one index with 100 parts.
  if (auto s = d->apply_commit(Transaction::create(d->version(), op::CreateIndex{deltas, {}})); !s) {
    state.SkipWithError(s.error().to_string().c_str());
    return;
  }
  auto table = std::make_shared<vimradb::NativeTable>(
      "t", uri, std::nullopt, vimradb::DatasetConsistencyWrapper::create(*d, std::nullopt));
  // This untimed call warms the table and also checks the setup: without 100 deltas behind the
  // name, the times below would measure something else.
  auto warm = table->index_stats("a_idx");
  if (!warm || !*warm || (*warm)->num_indices != 100u) {
    state.SkipWithError(warm ? "the statistics do not show 100 deltas" : warm.error().to_string().c_str());
    return;
  }
  // Read after apply_commit, so the manifest timed below is the one that lists the hundred deltas.
  const ManifestLocation location = d->manifest_location;
  double stats = 0, manifest = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = table->index_stats("a_idx");
    stats += seconds_since(t0);
    t0 = Clock::now();
    auto m = table_format::read_manifest(*d->object_store, location.path, location.size);
    manifest += seconds_since(t0);
    if (!s || !m) {
      state.SkipWithError(s ? m.error().to_string().c_str() : s.error().to_string().c_str());
      break;
    }
  }
  const auto n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["index_stats_ms"] = stats / n * 1e3;
  state.counters["manifest_read_ms"] = manifest / n * 1e3;
  state.counters["ratio"] = manifest > 0 ? stats / manifest : 0;
}
BENCHMARK(BM_IndexStatsOfHundredDeltas)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace
