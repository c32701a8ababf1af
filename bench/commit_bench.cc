// Commits on a local dataset, each beside its reference in the same run:
//  - a one-fragment append commit (transaction file, manifest, rename: synced) beside a bare
//    publish of the same manifest bytes (write, fsync, rename, folder fsync); goal at most 4x;
//  - eight appending threads beside one writer, in commits per second; goal at least 0.3x.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "vimra/commit/commit_entries.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

Fragment fragment_for(uint64_t n) {
  Fragment f;
  f.physical_rows = 1000;
  f.files = {DataFile{fmt::format("data/{:08x}.vimra", n), {0, 1}, {0, 1}, 2, 0, 4'000'000 + n}};
  return f;
}

Schema two_columns() {
  Schema s;
  for (int i = 0; i < 2; ++i) {
    Field f;
    f.id = i;
    f.name = i == 0 ? "path" : "text";
    f.logical_type = LogicalType("string");
    s.fields.push_back(f);
  }
  return s;
}

struct TempDataset {
  std::string dir;
  Dataset handle;

  TempDataset() {
    char tmpl[] = "/tmp/commit_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<Fragment> first;
    for (uint64_t i = 0; i < 100; ++i) first.push_back(fragment_for(i));
    handle = *CommitBuilder(dir + "/ds").execute(
        Transaction::create(0, op::Overwrite{std::move(first), two_columns(), std::nullopt}));
  }
  ~TempDataset() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// write + fsync of a new file, rename over the final name, fsync of the folder.
void bare_publish(const std::string& folder, const std::string& bytes, uint64_t n) {
  const std::string staging = folder + "/staging-" + std::to_string(n);
  const std::string final_name = folder + "/" + std::to_string(n) + ".manifest";
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(staging.c_str(), final_name.c_str()) != 0) std::abort();
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
  ::close(dfd);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_AppendCommitBesideBarePublish(benchmark::State& state) {
  TempDataset ds;
  const std::string reference = ds.dir + "/reference";
  std::filesystem::create_directories(reference);
  CommitConfig config;
  config.skip_auto_cleanup = true;
  double commit_s = 0, publish_s = 0;
  uint64_t n = 1000;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Status s = ds.handle.apply_commit(Transaction::create(ds.handle.version(), op::Append{{fragment_for(n)}}), {}, config);
    auto t1 = Clock::now();
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    // The reference publishes the bytes of the manifest just committed.
    state.PauseTiming();
    const std::string bytes = read_all(ds.dir + "/ds/" + ds.handle.manifest_location.path.as_str().substr(
                                                              ds.handle.manifest_location.path.as_str().find("_versions")));
    state.ResumeTiming();
    auto t2 = Clock::now();
    bare_publish(reference, bytes, n);
    auto t3 = Clock::now();
    commit_s += std::chrono::duration<double>(t1 - t0).count();
    publish_s += std::chrono::duration<double>(t3 - t2).count();
    ++n;
  }
  state.counters["commit_us"] = benchmark::Counter(commit_s * 1e6 / state.iterations());
  state.counters["publish_us"] = benchmark::Counter(publish_s * 1e6 / state.iterations());
  state.counters["ratio"] = benchmark::Counter(publish_s > 0 ? commit_s / publish_s : 0);
}
BENCHMARK(BM_AppendCommitBesideBarePublish)->Iterations(200)->Unit(benchmark::kMillisecond);

// Commits per second of `threads` writers appending to one dataset.
double commit_rate(int threads, int per_thread) {
  TempDataset ds;
  CommitConfig config;
  config.skip_auto_cleanup = true;
  config.num_retries = 1000;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Dataset mine = ds.handle;
      for (int i = 0; i < per_thread; ++i) {
        Status s = mine.apply_commit(
            Transaction::create(mine.version(), op::Append{{fragment_for(100000 * (t + 1) + i)}}), {}, config);
        if (!s) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) return 0;
  return threads * per_thread / seconds;
}

void BM_EightWritersBesideOne(benchmark::State& state) {
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = commit_rate(1, 64);
    eight = commit_rate(8, 8);
  }
  state.counters["one_writer_per_s"] = benchmark::Counter(one);
  state.counters["eight_writers_per_s"] = benchmark::Counter(eight);
  state.counters["ratio"] = benchmark::Counter(one > 0 ? eight / one : 0);
}
BENCHMARK(BM_EightWritersBesideOne)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
