// The newest-manifest scan of a local folder beside a plain readdir-and-parse loop, and
// the finishing of a fragment batch beside the filter kernel alone on that batch.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/field.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra-table/read_task.h"

namespace {

using namespace vimra;
using namespace vimra::table_format;

// Measures two operations of the table format, each next to a simpler reference. Folder fills a
// temporary directory with 10,000 one-byte manifests and deletes it on destruction; folder()
// shares one instance between the lookup benchmark and the readdir loop, and both check that they
// found version 10000. The other pair runs on one batch of a million floats and a deletion vector
// drawn from a fixed seed, so finish_fragment_batch and the bare filter kernel drop the same rows.
struct Folder {
  std::string root;
  Folder() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "manifests-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root + "/_versions");
    for (int v = 1; v <= 10000; ++v) std::ofstream(root + "/_versions/" + std::to_string(v) + ".manifest") << "m";
  }
  ~Folder() { std::filesystem::remove_all(root); }
};

Folder& folder() {
  // Built on the first call, which both callers make before their timed loops, and destroyed at
  // process exit, which removes the directory.
  static Folder f;
  return f;
}

void BM_LatestManifestLocation(benchmark::State& state) {
  auto store = io::ObjectStore::local().value();
  Path base = Path::from(folder().root);
  for (auto _ : state) {
    auto loc = latest_manifest_location(base, *store);
    // 10000 is the highest number but not the last name in text order, where 9999 sorts after it,
    // so a lookup that compared names as strings would fail here.
    if (!loc || loc->version != 10000) state.SkipWithError("wrong version");
    benchmark::DoNotOptimize(loc);
  }
}
BENCHMARK(BM_LatestManifestLocation)->Unit(benchmark::kMicrosecond);

// The reference: read the folder once and parse every name.
void BM_PlainReaddirAndParse(benchmark::State& state) {
  std::string dir = folder().root + "/_versions";
  for (auto _ : state) {
    DIR* d = ::opendir(dir.c_str());
    uint64_t best = 0;
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      uint64_t v = std::strtoull(e->d_name, &end, 10);
      // For 42.manifest, strtoull yields 42 and leaves end at the suffix. Names without leading
      // digits, such as the . and .. entries, leave end at the start of the name and are skipped.
      if (end != e->d_name && std::string_view(end) == ".manifest" && v > best) best = v;
    }
    ::closedir(d);
    if (best != 10000) state.SkipWithError("wrong version");
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainReaddirAndParse)->Unit(benchmark::kMicrosecond);

constexpr int64_t kRows = 1'000'000;

arrow::RecordBatch data_batch() {
  std::vector<float> v(kRows);
  // Values stop at 999,999, below 2^24, so each row number is exact as a float.
  for (int64_t i = 0; i < kRows; ++i) v[i] = static_cast<float>(i);
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("x", arrow::float32(), false)});
  return arrow::RecordBatch::try_new(schema, {arrow::Float32Array::from_vector(std::move(v))}).value();
}

std::shared_ptr<const DeletionVector> ten_percent_deleted() {
  std::mt19937 rng(7);
  RoaringBitmap bitmap;
  for (uint32_t i = 0; i < kRows; ++i)
    if (rng() % 10 == 0) bitmap.add(i);
  return std::make_shared<const DeletionVector>(DeletionVector::from_bitmap(std::move(bitmap)));
}

void BM_FinishFragmentBatch(benchmark::State& state) {
  auto batch = data_batch();
  RowIdWrapConfig config;
  config.selection = io::ReadBatchParams::range(0, kRows);
  config.with_row_id = true;
  config.with_row_addr = true;
  config.deletion_vector = ten_percent_deleted();
  // The range excludes its end, giving ids 5,000,000 to 5,999,999, one per row and the same ids
  // BM_FilterKernelAlone fills in by hand.
  config.row_id_sequence = std::make_shared<const RowIdSequence>(RowIdSequence::from_range(5'000'000, 5'000'000 + kRows));
  for (auto _ : state) {
    // The 3 is the number that BM_FilterKernelAlone puts into the high half of its row addresses.
    auto out = finish_fragment_batch(batch, 0, 3, config);
    if (!out) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FinishFragmentBatch)->Unit(benchmark::kMillisecond);

// The reference: the filter kernel alone on the batch with both columns already there.
void BM_FilterKernelAlone(benchmark::State& state) {
  auto dv = ten_percent_deleted();
  std::vector<uint64_t> ids(kRows), addrs(kRows);
  std::vector<bool> keep(kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    ids[i] = 5'000'000 + i;
    // The high 32 bits hold 3 and the low 32 bits the row's position: row 5 becomes 3 * 2^32 + 5 =
    // 12,884,901,893.
    addrs[i] = (uint64_t{3} << 32) + i;
    // The mask is the inverse of the deletion vector: true means the row stays.
    keep[i] = !dv->contains(static_cast<uint32_t>(i));
  }
  auto batch = data_batch();
  // Both columns are added before the timed loop, so it measures filtering alone. The order
  // matters, since position 2 exists only once this column is in.
  batch = batch.add_column(1, row_id_field(), arrow::UInt64Array::from_vector(ids)).value();
  batch = batch.add_column(2, row_addr_field(), arrow::UInt64Array::from_vector(addrs)).value();
  auto mask = arrow::BooleanArray::from_vector(keep);
  for (auto _ : state) {
    auto out = arrow::compute::filter_record_batch(batch, *mask);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FilterKernelAlone)->Unit(benchmark::kMillisecond);

}  // namespace
