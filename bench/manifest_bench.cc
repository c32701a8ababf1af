// Loading a dataset version's manifest (10,000 fragments, one data file each, some with
// deletion files) from a local file, beside a plain read of the same file's bytes in the
// same run. The decode-and-convert case isolates the cost on top of the read. The decode and
// the first commit are also timed on data files whose field ids are no run (1): those of a
// table whose vector column comes first, its item field holding an id and no column.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vimra-io/frames.h"
#include "vimra-io/object_writer.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/manifest_load.h"

namespace {

using namespace vimra;
using namespace vimra::table_format;

constexpr size_t kFragments = 10000;

struct ManifestOnDisk {
  std::string dir;
  std::string file;
  std::shared_ptr<io::ObjectStore> store;
  ManifestLocation location;
  std::string bytes;

  explicit ManifestOnDisk(bool gapped) {
    char tmpl[] = "/tmp/manifest_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = *io::ObjectStore::local();
    Manifest m;
    const char* names[] = {"path", "name", "size", "modified", "text", "embedding"};
    const char* types[] = {"string", "string", "uint64", "timestamp:us:-", "large_string", "fixed_size_list:float:768"};
    for (int i = 0; i < 6; ++i) {
      Field f;
      f.name = names[i];
      f.id = i;
      f.logical_type = LogicalType(types[i]);
      m.schema.fields.push_back(f);
    }
    std::vector<Fragment> fragments;
    for (size_t i = 0; i < kFragments; ++i) {
      Fragment f;
      f.id = i;
      f.physical_rows = 1000 + i % 17;
      f.files = {DataFile{fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}.vimra", i * 2654435761u, i % 65536,
                                      i % 4096, (i * 7) % 4096, i * 11400714819323198485ull % (1ull << 48)),
                          gapped ? FieldIds{0, 2, 3, 4, 5, 6} : FieldIds{0, 1, 2, 3, 4, 5},
                          {0, 1, 2, 3, 4, 5},
                          2,
                          0,
                          4'000'000 + i}};
      if (i % 10 == 0) f.deletion_file = DeletionFile{i, i * 31, DeletionFileType::Array, 3};
      fragments.push_back(std::move(f));
    }
    m.fragments = std::make_shared<const std::vector<Fragment>>(std::move(fragments));
    m.version = 42;
    m.data_storage_format = DataStorageFormat::of(VimraFileVersion::V2_0);
    file = dir + "/42.manifest";
    location.version = 42;
    location.path = Path::from(file.substr(1));
    auto written = write_manifest(*store, m, std::vector<IndexMetadata>{}, location.path);
    if (!written) std::abort();
    location.size = written->size;
    auto all = store->read_whole_object(location.path);
    bytes.assign(reinterpret_cast<const char*>(all->data()), all->size());
  }
  ~ManifestOnDisk() { std::filesystem::remove_all(dir); }
};

ManifestOnDisk& fixture(bool gapped = false) {
  static ManifestOnDisk runs(false);
  static ManifestOnDisk gaps(true);
  return gapped ? gaps : runs;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fixture().bytes.size()));
  state.counters["ns_per_fragment"] =
      benchmark::Counter(static_cast<double>(kFragments), benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}

// Reference: the file's bytes with plain reads.
void BM_RawRead(benchmark::State& state) {
  ManifestOnDisk& m = fixture();
  std::vector<char> buf(m.bytes.size());
  for (auto _ : state) {
    int fd = ::open(m.file.c_str(), O_RDONLY);
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(buf.data());
  }
  report(state);
}
BENCHMARK(BM_RawRead);

void BM_LoadDatasetManifest(benchmark::State& state) {
  ManifestOnDisk& m = fixture();
  VimraCache cache = VimraCache::no_cache();
  for (auto _ : state) {
    auto loaded = load_dataset_manifest(*m.store, m.location, "file:///bench", cache);
    if (!loaded) state.SkipWithError(loaded.error().to_string().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  report(state);
}
BENCHMARK(BM_LoadDatasetManifest);

// The load as it was before the one-pass decoder, in the same run: the tail block read, then
// the Manifest frame read and decoded by the generated parser and `Manifest::from_protobuf`.
void BM_LoadThroughGeneratedParser(benchmark::State& state) {
  ManifestOnDisk& m = fixture();
  uint64_t position = 0;
  std::memcpy(&position, m.bytes.data() + m.bytes.size() - 16, 8);
  for (auto _ : state) {
    auto reader = m.store->open_reader(m.location.path, *m.location.size);
    if (!reader) state.SkipWithError(reader.error().to_string().c_str());
    uint64_t size = *m.location.size;
    auto tail = (*reader)->get_range(size > (*reader)->block_size() ? size - (*reader)->block_size() : 0, size);
    benchmark::DoNotOptimize(tail);
    auto loaded = io::read_struct<vimra::table::Manifest>(
        **reader, position, [](auto&& message) { return Manifest::from_protobuf(std::move(message)); });
    if (!loaded) state.SkipWithError(loaded.error().to_string().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  report(state);
}
BENCHMARK(BM_LoadThroughGeneratedParser);

// Decoding and conversion alone, from bytes already in memory: the generated parser and
// `Manifest::from_protobuf`, the reference road of the tests.
void BM_DecodeAndConvert(benchmark::State& state) {
  ManifestOnDisk& m = fixture();
  uint64_t position = 0;
  std::memcpy(&position, m.bytes.data() + m.bytes.size() - 16, 8);
  std::string_view message(m.bytes.data() + position + 4, m.bytes.size() - position - 4 - 16);
  for (auto _ : state) {
    auto decoded = io::decode_record<vimra::table::Manifest>(message);
    auto manifest = Manifest::from_protobuf(std::move(*decoded));
    benchmark::DoNotOptimize(manifest);
  }
  report(state);
}
BENCHMARK(BM_DecodeAndConvert);

// The same bytes through the one-pass decoder that loads use.
void BM_DecodeOnePass(benchmark::State& state) {
  ManifestOnDisk& m = fixture(state.range(0) != 0);
  uint64_t position = 0;
  std::memcpy(&position, m.bytes.data() + m.bytes.size() - 16, 8);
  std::span<const uint8_t> record(reinterpret_cast<const uint8_t*>(m.bytes.data()) + position + 4,
                                  m.bytes.size() - position - 4 - 16);
  for (auto _ : state) {
    auto manifest = Manifest::decode(record);
    if (!manifest) state.SkipWithError(manifest.error().to_string().c_str());
    benchmark::DoNotOptimize(manifest);
  }
  report(state);
}
BENCHMARK(BM_DecodeOnePass)->Arg(0)->Arg(1);

// The manifest a commit writes right after the load (the version read, one fragment added),
// into a memory store: its unchanged records taken as read (first argument 1), or every
// record encoded again, as when the load kept no bytes (0); the second argument as above.
// The load itself is outside the timing.
void BM_FirstCommitAfterLoad(benchmark::State& state) {
  ManifestOnDisk& m = fixture(state.range(1) != 0);
  auto loaded = load_dataset_manifest(*m.store, m.location, "file:///bench", VimraCache::no_cache());
  if (!loaded) {
    state.SkipWithError(loaded.error().to_string().c_str());
    return;
  }
  if (state.range(0) == 0) loaded->fragment_records = nullptr;
  auto memory = io::ObjectStore::memory();
  const Path path = Path::from("_versions/43.manifest");
  Fragment added = loaded->fragments->back();
  added.id = kFragments;
  for (auto _ : state) {
    Manifest next = *loaded;
    ++next.version;
    next.encoded_fragments = loaded->reusable_encodings();
    FragmentSeq::Builder b;
    b.append(*loaded->fragments);
    b.push_back(added);
    next.fragments = FragmentList(std::move(b).finish());
    auto written = write_manifest(**memory, next, std::vector<IndexMetadata>{}, path);
    if (!written) state.SkipWithError(written.error().to_string().c_str());
    benchmark::DoNotOptimize(written);
  }
  report(state);
}
BENCHMARK(BM_FirstCommitAfterLoad)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace
