// The scalar-index query path beside its references, each measured in the same run:
//  - splitting a filter into index queries (`apply_scalar_indices`) over a 20-predicate filter
//    and a 500-condition chain, beside the `optimize_expr` that precedes it; goal at most 0.5x;
//  - serializing an index answer of 10,000,000 rows (`to_record_batch`) beside CRoaring's
//    portable serialization of the same bitmaps into a fresh buffer; goal at most 1.3x;
//  - listing those 10,000,000 ids through MaterializeIndexExec beside
//    `roaring_bitmap_to_uint32_array` composing the 64-bit ids into a fresh buffer (the
//    node hands out fresh memory each run too); goal at least 0.8x its rate;
//  - `read_range` of a 1,000,000-row UInt64 index file beside a pread of the file's bytes
//    into a fresh buffer; goal at least 0.8x;
//  - the index store's copy within one local store beside `cp` (and beside `cp` with `sync`,
//    the same durable work); goal at least 0.8x;
//  - the prefilter's deletion mask over 1,000 fragments, cold (a fresh session each time),
//    beside preads of their deletion files (goal at most 1.5x), and cached (goal at most 1 ms);
//  - a query through a btree (200 of 1,000,000 rows by a range on the indexed column, read
//    with a text column) beside the same query flat, and a delete of 200 rows through the
//    index: the cost of checking the index's rows against the filter is read off beside the
//    figures of a build without the check (goal at most 5% on the indexed query);
//  - a full-text search (the best 100 of 200,000 rows) whose filter (a range of 20,000 rows)
//    the btree answers whole, beside the same search with the filter read from the rows: the
//    cost of checking the rows the search returns against the filter is read off beside a
//    build without the check.
#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/context.h"
#include "vimra-core/uuid.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-table/deletion_file.h"
#include "vimra/exec/materialize_index_exec.h"
#include "vimra/index_access/filter_split.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/index_access/prefilter.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One time per run, reported as the median: a pause of the shared machine in a few runs
// does not decide a ratio.
class Times {
 public:
  void add(double seconds) { samples_.push_back(seconds); }
  double median() const {
    std::vector<double> v = samples_;
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

 private:
  std::vector<double> samples_;
};

std::string scratch_dir(std::string_view what) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("scalar_index_bench_{}_{}", what, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// ---- the split beside the simplifier ----

struct SplitInputs {
  arrow::SchemaRef schema;
  ScalarIndexCatalog catalog;
};

SplitInputs split_inputs() {
  arrow::Fields fields;
  std::unordered_map<std::string, ScalarIndexCatalog::Entry> entries;
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("c{}", i);
    fields.push_back(arrow::field(name, arrow::int64(), true));
    // Every other column is indexed.
    if (i % 2 == 0) {
      entries[name] = {arrow::int64(), true,
                       std::make_shared<MultiQueryParser>(std::vector<std::shared_ptr<const ScalarQueryParser>>{
                           std::make_shared<SargableQueryParser>(name + "_idx")})};
    }
  }
  return {std::make_shared<const arrow::Schema>(std::move(fields)), ScalarIndexCatalog(std::move(entries))};
}

void split_beside_optimizer(benchmark::State& state, const std::string& filter) {
  SplitInputs in = split_inputs();
  auto planner = sqlplan::FilterPlanner::make(in.schema);
  sql::ExprRef parsed = planner->parse_expr(filter).value();
  sql::ExprRef optimized = planner->optimize_expr(parsed).value();
  const auto first = apply_scalar_indices(optimized, in.catalog, 0).value();
  state.SetLabel(first && first->index_query ? first->index_query->to_string().substr(0, 60) : "no index query");
  Times split, optimize;
  for (auto _ : state) {
    auto start = Clock::now();
    auto o = planner->optimize_expr(parsed);
    optimize.add(seconds_since(start));
    if (!o) std::abort();
    start = Clock::now();
    auto s = apply_scalar_indices(optimized, in.catalog, 0);
    split.add(seconds_since(start));
    if (!s) {
      fmt::print(stderr, "split failed: {}\n", s.error().to_string());
      std::abort();
    }
  }
  state.counters["split_us"] = benchmark::Counter(split.median() * 1e6);
  state.counters["optimize_us"] = benchmark::Counter(optimize.median() * 1e6);
  state.counters["ratio"] = benchmark::Counter(split.median() / optimize.median());
}

// Twenty predicates over indexed and unindexed columns: ranges, lists, nulls, an OR of two
// indexed columns and a NOT.
void BM_SplitTwentyPredicates(benchmark::State& state) {
  std::string filter;
  for (int i = 0; i < 20; ++i) {
    if (i) filter += " AND ";
    switch (i % 5) {
      case 0: filter += fmt::format("c{} BETWEEN {} AND {}", i, i, i + 10); break;
      case 1: filter += fmt::format("c{} > {}", i, i); break;
      case 2: filter += fmt::format("c{} IN ({}, {}, {}, {}, {})", i, i, i + 1, i + 2, i + 3, i + 4); break;
      case 3: filter += fmt::format("NOT (c{} IS NULL)", i); break;
      default: filter += fmt::format("(c{} = {} OR c{} < {})", i - 4, i, i - 2, i); break;
    }
  }
  split_beside_optimizer(state, filter);
}

void BM_SplitChainOf500(benchmark::State& state) {
  std::string filter;
  for (int i = 0; i < 500; ++i) filter += fmt::format("{}c0 != {}", i ? " AND " : "", i);
  split_beside_optimizer(state, filter);
}

// ---- serializing and listing a large answer ----

constexpr uint32_t kFragments = 10;
constexpr uint32_t kRowsPerFragment = 1'000'000;

// Every other offset of ten fragments of two million rows: 10,000,000 rows in bitmap
// containers.
RowIdTreeMap large_answer() {
  RowIdTreeMap rows;
  for (uint32_t f = 0; f < kFragments; ++f) {
    RoaringBitmap b;
    for (uint32_t i = 0; i < kRowsPerFragment; ++i) b.add(2 * i);
    rows.insert_bitmap(f, std::move(b));
  }
  return rows;
}

void BM_SerializeLargeAnswer(benchmark::State& state) {
  const index::IndexExprResult answer{index::ResultKind::Exact, RowIdMask::from_allowed(large_answer())};
  const RoaringBitmap covered = RoaringBitmap::from_range(0, kFragments);
  const size_t size = answer.mask.allow_list->encoded_size();
  Times ours, theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    auto batch = answer.to_record_batch(covered);
    ours.add(seconds_since(start));
    if (!batch) std::abort();
    start = Clock::now();
    std::unique_ptr<char[]> buffer(new char[size]);
    size_t at = 0;
    for (const auto& [id, selection] : answer.mask.allow_list->inner()) {
      at += roaring_bitmap_portable_serialize(selection.bitmap()->raw(), buffer.get() + at);
    }
    benchmark::DoNotOptimize(buffer.get());
    buffer.reset();
    theirs.add(seconds_since(start));
  }
  state.counters["ours_ms"] = benchmark::Counter(ours.median() * 1e3);
  state.counters["croaring_ms"] = benchmark::Counter(theirs.median() * 1e3);
  state.counters["ratio"] = benchmark::Counter(ours.median() / theirs.median());
}

class FixedAnswer final : public index::ScalarIndex {
 public:
  explicit FixedAnswer(RowIdTreeMap rows) : rows_(std::move(rows)) {}
  std::string debug_string() const override { return "FixedAnswer"; }
  size_t deep_size_of() const override { return sizeof(*this); }
  size_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  Status prewarm() const override { return {}; }
  index::IndexType index_type() const override { return index::IndexType::BTree; }
  Result<RoaringBitmap> calculate_included_frags() const override { return RoaringBitmap{}; }
  Result<index::SearchResult> search(const index::AnyQuery&, index::MetricsCollector&) const override {
    return index::SearchResult::exact(rows_);
  }
  bool can_remap() const override { return false; }
  Status remap(const index::RowIdMap&, const index::IndexStore&) const override { return {}; }
  Status update(sql::SendableRecordBatchStream, const index::IndexStore&) const override { return {}; }

 private:
  RowIdTreeMap rows_;
};

struct FixedLoader final : index::ScalarIndexLoader {
  index::ScalarIndexRef index;
  Result<index::ScalarIndexRef> load_index(std::string_view, std::string_view, index::MetricsCollector&) const override {
    return index;
  }
};

void BM_MaterializeLargeAnswer(benchmark::State& state) {
  // Ten fragments; the answer names rows only by bitmap, so their sizes do not matter.
  const std::string dir = scratch_dir("materialize");
  std::vector<std::string> paths;
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(i);
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(ids)}).value();
  WriteParams params;
  params.mode = WriteMode::Create;
  params.max_rows_per_file = 1;
  auto written = InsertBuilder(dir).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch}), Schema::try_from_arrow(*schema).value());
  if (!written) std::abort();
  auto dataset = std::make_shared<const Dataset>(std::move(*written));
  const RowIdTreeMap answer = large_answer();
  auto loader = std::make_shared<FixedLoader>();
  loader->index = std::make_shared<FixedAnswer>(answer);
  ScalarIndexExpr expr = ScalarIndexExpr::query(
      ScalarIndexSearch{"id", "ix", std::make_shared<index::SargableQuery>(index::SargableQuery::is_null()), false});
  auto node = std::make_shared<const MaterializeIndexExec>(dataset, expr, dataset->manifest->fragments, loader);
  auto ctx = std::make_shared<sql::TaskContext>("bench", sql::SessionConfig::default_config(),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  std::vector<uint32_t> low(kRowsPerFragment);
  const size_t total = static_cast<size_t>(kFragments) * kRowsPerFragment;
  Times ours, theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    auto stream = node->execute(0, ctx).value();
    size_t rows = 0;
    while (auto next = stream->next().value()) rows += static_cast<size_t>(next->num_rows());
    ours.add(seconds_since(start));
    if (rows != total) std::abort();
    start = Clock::now();
    std::unique_ptr<uint64_t[]> composed(new uint64_t[total]);
    size_t at = 0;
    for (const auto& [id, selection] : answer.inner()) {
      roaring_bitmap_to_uint32_array(selection.bitmap()->raw(), low.data());
      const uint64_t high = uint64_t{id} << 32;
      for (uint32_t v : low) composed[at++] = high | v;
    }
    benchmark::DoNotOptimize(composed.get());
    composed.reset();
    theirs.add(seconds_since(start));
  }
  state.counters["ours_ms"] = benchmark::Counter(ours.median() * 1e3);
  state.counters["croaring_ms"] = benchmark::Counter(theirs.median() * 1e3);
  state.counters["rate_ratio"] = benchmark::Counter(theirs.median() / ours.median());
  std::filesystem::remove_all(dir);
}

// ---- the index store beside the file system ----

std::shared_ptr<index::VimraIndexStore> local_store(const std::string& dir) {
  return std::make_shared<index::VimraIndexStore>(io::ObjectStore::local().value(), objstore::Path::from(dir),
                                                  VimraCache::no_cache());
}

void write_u64_file(const index::IndexStore& store, const std::string& name, int64_t rows) {
  auto schema = arrow::schema({arrow::field("value", arrow::uint64(), false)});
  std::mt19937_64 rng(41);
  std::vector<uint64_t> values(static_cast<size_t>(rows));
  for (auto& v : values) v = rng();
  auto writer = store.new_index_file(name, schema).value();
  if (!writer->write_record_batch(arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(values)}).value()) ||
      !writer->finish()) {
    std::abort();
  }
}

size_t pread_whole(const std::string& path, char* buffer, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  size_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, buffer + at, size - at, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return at;
}

void BM_ReadRangeOfAMillionRows(benchmark::State& state) {
  const std::string dir = scratch_dir("read_range");
  auto store = local_store(dir);
  write_u64_file(*store, "values.vimra", 1'000'000);
  const std::string path = dir + "/values.vimra";
  const size_t size = std::filesystem::file_size(path);
  auto reader = store->open_index_file("values.vimra").value();
  Times ours, theirs;
  for (auto _ : state) {
    auto start = Clock::now();
    auto batch = reader->read_range(0, 1'000'000, std::nullopt);
    ours.add(seconds_since(start));
    if (!batch || batch->num_rows() != 1'000'000) std::abort();
    start = Clock::now();
    std::unique_ptr<char[]> buffer(new char[size]);
    if (pread_whole(path, buffer.get(), size) != size) std::abort();
    benchmark::DoNotOptimize(buffer.get());
    buffer.reset();
    theirs.add(seconds_since(start));
  }
  state.counters["ours_ms"] = benchmark::Counter(ours.median() * 1e3);
  state.counters["pread_ms"] = benchmark::Counter(theirs.median() * 1e3);
  state.counters["rate_ratio"] = benchmark::Counter(theirs.median() / ours.median());
  std::filesystem::remove_all(dir);
}

void BM_CopyWithinALocalStore(benchmark::State& state) {
  const std::string dir = scratch_dir("copy");
  auto source = local_store(dir + "/a");
  auto destination = local_store(dir + "/b");
  write_u64_file(*source, "values.vimra", 8'000'000);  // 64 MB
  std::filesystem::create_directories(dir + "/b");
  const std::string cp = fmt::format("cp '{0}/a/values.vimra' '{0}/cp.vimra'", dir);
  // The store's copy is durable (the file and its folder synced before it counts as
  // written); `cp` followed by `sync` of the copy and its folder does the same work.
  const std::string cp_synced = fmt::format("cp '{0}/a/values.vimra' '{0}/cp.vimra' && sync '{0}/cp.vimra' '{0}'", dir);
  Times ours, theirs, theirs_synced;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!source->copy_index_file("values.vimra", *destination)) std::abort();
    ours.add(seconds_since(start));
    start = Clock::now();
    if (std::system(cp.c_str()) != 0) std::abort();
    theirs.add(seconds_since(start));
    std::filesystem::remove(dir + "/cp.vimra");
    start = Clock::now();
    if (std::system(cp_synced.c_str()) != 0) std::abort();
    theirs_synced.add(seconds_since(start));
    std::filesystem::remove(dir + "/b/values.vimra");
    std::filesystem::remove(dir + "/cp.vimra");
  }
  state.counters["ours_ms"] = benchmark::Counter(ours.median() * 1e3);
  state.counters["cp_ms"] = benchmark::Counter(theirs.median() * 1e3);
  state.counters["cp_sync_ms"] = benchmark::Counter(theirs_synced.median() * 1e3);
  state.counters["rate_ratio"] = benchmark::Counter(theirs.median() / ours.median());
  state.counters["rate_ratio_synced"] = benchmark::Counter(theirs_synced.median() / ours.median());
  std::filesystem::remove_all(dir);
}

// ---- the prefilter's deletion mask ----

void BM_DeletionMaskOverAThousandFragments(benchmark::State& state) {
  const std::string dir = scratch_dir("deletions");
  std::vector<int64_t> ids;
  for (int i = 0; i < 4000; ++i) ids.push_back(i);
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(ids)}).value();
  WriteParams params;
  params.mode = WriteMode::Create;
  params.max_rows_per_file = 4;
  auto written = InsertBuilder(dir).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch}), Schema::try_from_arrow(*schema).value());
  if (!written) std::abort();
  Dataset d = std::move(*written);
  if (!delete_rows(d, "id % 4 = 1")) std::abort();
  if (d.manifest->fragments->size() != 1000) std::abort();
  std::vector<std::string> deletion_files;
  for (const auto& f : *d.manifest->fragments) {
    deletion_files.push_back("/" + table_format::deletion_file_path(d.base, f.id, *f.deletion_file).as_str());
  }
  table_format::IndexMetadata covering;
  covering.uuid = random_uuid_v4_bytes();
  covering.name = "ix";
  covering.fields = {0};
  covering.fragment_bitmap = RoaringBitmap::from_range(0, 1000);
  std::vector<char> buffer(1 << 16);
  Times cold, reference, cached;
  for (auto _ : state) {
    // A fresh session: nothing of the deletion files is kept.
    auto fresh = std::make_shared<const Dataset>(Dataset::open(dir).value());
    auto start = Clock::now();
    DatasetPreFilter first(fresh, {covering}, nullptr);
    if (!first.wait_for_ready()) std::abort();
    cold.add(seconds_since(start));
    start = Clock::now();
    DatasetPreFilter again(fresh, {covering}, nullptr);
    if (!again.wait_for_ready()) std::abort();
    cached.add(seconds_since(start));
    start = Clock::now();
    for (const auto& path : deletion_files) {
      if (pread_whole(path, buffer.data(), buffer.size()) == 0) std::abort();
    }
    reference.add(seconds_since(start));
  }
  state.counters["cold_ms"] = benchmark::Counter(cold.median() * 1e3);
  state.counters["preads_ms"] = benchmark::Counter(reference.median() * 1e3);
  state.counters["ratio"] = benchmark::Counter(cold.median() / reference.median());
  state.counters["cached_ms"] = benchmark::Counter(cached.median() * 1e3);
  std::filesystem::remove_all(dir);
}

// ---- a query and a delete through a btree ----

// The rows a scanner's stream gives; any failure ends the bench.
size_t rows_of(Scanner& s) {
  auto stream = s.into_stream();
  if (!stream) std::abort();
  size_t rows = 0;
  for (;;) {
    auto b = (*stream)->next();
    if (!b) std::abort();
    if (!*b) break;
    rows += static_cast<size_t>((**b).num_rows());
  }
  return rows;
}

size_t scanned_rows(const std::shared_ptr<const Dataset>& d, const std::string& filter, bool use_index) {
  Scanner s(d);
  s.filter(filter);
  s.use_scalar_index(use_index);
  if (!s.project({"id", "path"})) std::abort();
  return rows_of(s);
}

void BM_QueryAndDeleteThroughABtree(benchmark::State& state) {
  const std::string dir = scratch_dir("btree_query");
  constexpr int64_t kRows = 1'000'000;
  std::vector<int64_t> ids;
  std::vector<std::string> paths;
  for (int64_t i = 0; i < kRows; ++i) {
    ids.push_back(i);
    paths.push_back(fmt::format("C:\\Users\\me\\Documents\\notes\\file{}.md", i / 10));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("path", arrow::utf8(), true)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(ids), arrow::StringArray::from_strings(paths)})
                   .value();
  WriteParams params;
  params.mode = WriteMode::Create;
  auto written = InsertBuilder(dir).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch}), Schema::try_from_arrow(*schema).value());
  if (!written) std::abort();
  Dataset d = std::move(*written);
  if (!create_index(d, {"id"}, index::IndexType::BTree, std::nullopt, std::make_shared<ScalarIndexParams>(std::nullopt), false)) {
    std::abort();
  }
  auto shared = std::make_shared<const Dataset>(d);
  auto range = [](int64_t from) { return fmt::format("id >= {} AND id < {}", from, from + 200); };
  if (scanned_rows(shared, range(0), true) != 200) std::abort();
  Times indexed, flat, deletes;
  int64_t next = 1000;
  for (auto _ : state) {
    auto start = Clock::now();
    if (scanned_rows(shared, range(next), true) != 200) std::abort();
    indexed.add(seconds_since(start));
    start = Clock::now();
    if (scanned_rows(shared, range(next), false) != 200) std::abort();
    flat.add(seconds_since(start));
    start = Clock::now();
    if (!delete_rows(d, range(next + 500'000))) std::abort();
    deletes.add(seconds_since(start));
    next += 1000;
  }
  state.counters["indexed_us"] = benchmark::Counter(indexed.median() * 1e6);
  state.counters["flat_us"] = benchmark::Counter(flat.median() * 1e6);
  state.counters["delete_us"] = benchmark::Counter(deletes.median() * 1e6);
  std::filesystem::remove_all(dir);
}

// ---- a full-text search filtered through a btree ----

size_t searched_rows(const std::shared_ptr<const Dataset>& d, const std::string& filter, bool use_index) {
  Scanner s(d);
  index::MatchQuery m;
  m.column = "text";
  m.terms = "report";
  if (!s.full_text_search(index::FullTextSearchQuery{index::FtsQuery{std::move(m)}, 100, std::nullopt})) std::abort();
  s.filter(filter).prefilter(true);
  s.use_scalar_index(use_index);
  if (!s.project({"id"})) std::abort();
  return rows_of(s);
}

void BM_FullTextSearchFilteredThroughABtree(benchmark::State& state) {
  const std::string dir = scratch_dir("btree_fts");
  constexpr int64_t kRows = 200'000;
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  for (int64_t i = 0; i < kRows; ++i) {
    ids.push_back(i);
    texts.push_back(fmt::format("quarterly report {} of team {} with {} notes", i % 97, i % 13, std::string(i % 5, 'x')));
  }
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("text", arrow::utf8(), true)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(ids), arrow::StringArray::from_strings(texts)})
                   .value();
  WriteParams params;
  params.mode = WriteMode::Create;
  auto written = InsertBuilder(dir).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch}), Schema::try_from_arrow(*schema).value());
  if (!written) std::abort();
  Dataset d = std::move(*written);
  if (!create_index(d, {"id"}, index::IndexType::BTree, std::nullopt, std::make_shared<ScalarIndexParams>(std::nullopt), false) ||
      !create_index(d, {"text"}, index::IndexType::Inverted, std::nullopt, std::make_shared<index::InvertedIndexParams>(),
                    false)) {
    std::abort();
  }
  auto shared = std::make_shared<const Dataset>(d);
  auto range = [](int64_t from) { return fmt::format("id >= {} AND id < {}", from, from + 20'000); };
  if (searched_rows(shared, range(0), true) != 100) std::abort();
  Times indexed, flat;
  int64_t next = 1000;
  for (auto _ : state) {
    auto start = Clock::now();
    if (searched_rows(shared, range(next), true) != 100) std::abort();
    indexed.add(seconds_since(start));
    start = Clock::now();
    if (searched_rows(shared, range(next), false) != 100) std::abort();
    flat.add(seconds_since(start));
    next = (next + 7919) % (kRows - 20'000);
  }
  state.counters["indexed_us"] = benchmark::Counter(indexed.median() * 1e6);
  state.counters["filter_read_us"] = benchmark::Counter(flat.median() * 1e6);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SplitTwentyPredicates)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SplitChainOf500)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializeLargeAnswer)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaterializeLargeAnswer)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRangeOfAMillionRows)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyWithinALocalStore)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeletionMaskOverAThousandFragments)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryAndDeleteThroughABtree)->Iterations(60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullTextSearchFilteredThroughABtree)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace
