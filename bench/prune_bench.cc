// Pruning old versions on a local dataset beside its reference in the same run: a dataset of
// 1,001 versions, each an overwrite with a data file of its own, has its 1,000 old versions
// removed (manifests, transaction files, data files); the reference is `rm` deleting the
// same files in a copy of the folder. Goal: at most 2x.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "vimra/commit/commit_entries.h"
#include "vimra/dataset/cleanup.h"

extern char** environ;

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kOldVersions = 1000;

Schema one_column() {
  Schema s;
  Field f;
  f.id = 0;
  f.name = "path";
  f.logical_type = LogicalType("string");
  s.fields.push_back(f);
  return s;
}

Fragment fragment_named(const std::string& name) {
  Fragment f;
  f.physical_rows = 100;
  f.files = {DataFile{name, {0}, {0}, 2, 0, 1024}};
  return f;
}

// 1,001 versions: every one an overwrite whose one fragment names a data file of its own.
void build(const std::string& uri) {
  CommitConfig config;
  config.skip_auto_cleanup = true;
  fs::create_directories(uri + "/data");
  const std::string filler(1024, 'x');
  auto data_file = [&](int n) {
    std::string name = fmt::format("{:08x}.vimra", n);
    std::ofstream(uri + "/data/" + name, std::ios::binary) << filler;
    return name;
  };
  Dataset ds = *CommitBuilder(uri).execute(
      Transaction::create(0, op::Overwrite{{fragment_named(data_file(0))}, one_column(), std::nullopt}));
  for (int n = 1; n <= kOldVersions; ++n) {
    auto s = ds.apply_commit(
        Transaction::create(ds.version(), op::Overwrite{{fragment_named(data_file(n))}, one_column(), std::nullopt}),
        {}, config);
    if (!s) std::abort();
  }
}

std::set<std::string> files_below(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// `rm -f` of the paths, in batches of 200 arguments; the seconds it took.
double rm_files(const std::string& dir, const std::vector<std::string>& rel) {
  auto start = Clock::now();
  for (size_t i = 0; i < rel.size(); i += 200) {
    std::vector<std::string> args{"rm", "-f"};
    for (size_t k = i; k < std::min(rel.size(), i + 200); ++k) args.push_back(dir + "/" + rel[k]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "rm", nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PruneBesideRm(benchmark::State& state) {
  char tmpl[] = "/tmp/prune_bench_XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string pristine = root + "/pristine";
  build(pristine);
  double prune_s = 0, rm_s = 0;
  uint64_t versions = 0, removed_files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string a = root + "/pruned", b = root + "/rm";
    fs::remove_all(a);
    fs::remove_all(b);
    fs::copy(pristine, a, fs::copy_options::recursive);
    fs::copy(pristine, b, fs::copy_options::recursive);
    ::sync();
    auto before = files_below(a);
    Dataset ds = *DatasetBuilder::from_uri(a).load();
    state.ResumeTiming();

    auto t0 = Clock::now();
    auto stats = cleanup_old_versions(ds, rt::Clock::system().wall_now(), true, false);
    prune_s += std::chrono::duration<double>(Clock::now() - t0).count();

    state.PauseTiming();
    if (!stats) {
      state.SkipWithError(stats.error().to_string().c_str());
      break;
    }
    versions = stats->removed_versions;
    std::vector<std::string> gone;
    auto after = files_below(a);
    for (const auto& f : before)
      if (!after.contains(f)) gone.push_back(f);
    removed_files = gone.size();
    ::sync();
    rm_s += rm_files(b, gone);
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  const double n = static_cast<double>(state.iterations());
  state.counters["removed_versions"] = benchmark::Counter(static_cast<double>(versions));
  state.counters["removed_files"] = benchmark::Counter(static_cast<double>(removed_files));
  state.counters["prune_ms"] = benchmark::Counter(prune_s * 1000 / n);
  state.counters["rm_ms"] = benchmark::Counter(rm_s * 1000 / n);
  state.counters["ratio"] = benchmark::Counter(rm_s > 0 ? prune_s / rm_s : 0);
}
BENCHMARK(BM_PruneBesideRm)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
