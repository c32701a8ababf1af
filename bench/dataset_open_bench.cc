// Opening a local dataset of 1,000 versions (one appended fragment each, so the newest
// manifest lists 1,000 fragments) at its latest version, beside the reference in the same
// run: a readdir of `_versions`, a pread of the newest manifest and the protobuf parse of
// its record.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vimra-table/commit_handler.h"
#include "vimra-table/manifest_file.h"
#include "vimra/dataset/dataset.h"
#include "vimra/transaction/manifest_builder.h"

namespace {

using namespace vimra;

constexpr uint64_t kVersions = 1000;

Fragment fragment_for(uint64_t n) {
  Fragment f;
  f.physical_rows = 1000;
  f.files = {DataFile{fmt::format("{:016x}-{:04x}.vimra", n * 2654435761u, n), {0, 1, 2}, {0, 1, 2}, 2, 0, 4'000'000 + n}};
  return f;
}

struct DatasetOnDisk {
  std::string dir;

  DatasetOnDisk() {
    char tmpl[] = "/tmp/dataset_open_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto store = *io::ObjectStore::local();
    objstore::Path base = objstore::Path::from(dir);
    table_format::RenameCommitHandler handler;
    Schema schema;
    const char* names[] = {"path", "text", "embedding"};
    const char* types[] = {"string", "large_string", "fixed_size_list:float:768"};
    for (int i = 0; i < 3; ++i) {
      Field f;
      f.name = names[i];
      f.id = i;
      f.logical_type = LogicalType(types[i]);
      schema.fields.push_back(f);
    }
    std::optional<Manifest> current;
    std::vector<IndexMetadata> indices;
    for (uint64_t v = 1; v <= kVersions; ++v) {
      Operation op = current ? Operation(op::Append{{fragment_for(v)}})
                             : Operation(op::Overwrite{{fragment_for(v)}, schema, std::nullopt});
      Transaction txn = Transaction::create(v - 1, std::move(op));
      auto next = manifest_from_transaction(txn, current ? &*current : nullptr, indices,
                                            fmt::format("{}-{}.txn", v - 1, txn.uuid), ManifestBuildOptions{});
      if (!next) std::abort();
      if (!handler.commit(next->manifest, next->indices, base, *store, table_format::write_manifest,
                          table_format::ManifestNamingScheme::V2)) {
        std::abort();
      }
      current = std::move(next->manifest);
      indices = std::move(next->indices);
    }
  }
  ~DatasetOnDisk() { std::filesystem::remove_all(dir); }
};

DatasetOnDisk& fixture() {
  static DatasetOnDisk d;
  return d;
}

// Reference: find the newest manifest with one readdir, read it with pread and parse its
// record.
void BM_Reference_ReaddirPreadParse(benchmark::State& state) {
  DatasetOnDisk& d = fixture();
  std::string versions = d.dir + "/_versions";
  std::vector<char> buf;
  for (auto _ : state) {
    DIR* dirp = ::opendir(versions.c_str());
    std::string newest;
    while (dirent* e = ::readdir(dirp)) {
      // Version 2 names count down, so the newest sorts first.
      if (e->d_name[0] != '.' && (newest.empty() || std::strcmp(e->d_name, newest.c_str()) < 0)) newest = e->d_name;
    }
    ::closedir(dirp);
    std::string file = versions + "/" + newest;
    int fd = ::open(file.c_str(), O_RDONLY);
    off_t size = ::lseek(fd, 0, SEEK_END);
    buf.resize(static_cast<size_t>(size));
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    uint64_t position = 0;
    std::memcpy(&position, buf.data() + buf.size() - 16, 8);
    vimra::table::Manifest m;
    if (!m.ParseFromArray(buf.data() + position + 4, static_cast<int>(buf.size() - position - 4 - 16))) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_Reference_ReaddirPreadParse);

// The application's open: one session for every open.
void BM_DatasetBuilderLoad(benchmark::State& state) {
  DatasetOnDisk& d = fixture();
  auto session = Session::new_default();
  for (auto _ : state) {
    auto ds = DatasetBuilder::from_uri(d.dir).with_session(session).load();
    if (!ds || ds->version() != kVersions) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ds);
  }
}
BENCHMARK(BM_DatasetBuilderLoad);

// Without a session: a session, a registry and a store are made for every open.
void BM_DatasetBuilderLoadNoSession(benchmark::State& state) {
  DatasetOnDisk& d = fixture();
  for (auto _ : state) {
    auto ds = DatasetBuilder::from_uri(d.dir).load();
    if (!ds || ds->version() != kVersions) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ds);
  }
}
BENCHMARK(BM_DatasetBuilderLoadNoSession);

}  // namespace
