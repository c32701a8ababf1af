// One 10-row add of documents rows through the database layer (auto-cleanup at the table's
// defaults: every 20th version, versions older than 14 days) on a table that already has 1,
// 1,000 or 10,000 versions, beside a write + fsync of as many bytes as one add leaves in the
// table's folder, in the same run. Goal: median <= 2x and slowest <= 5x the reference's
// median at every size. Printed beside it: the floor, the same files of the same sizes
// written, synced and renamed as an add does them, with the same overlap, by plain calls.
//
// The history is committed straight to the dataset by a child process (this program run with
// --build-history; auto-cleanup skipped while it is built):
// each version appends one fragment until the table holds 1,000, then each replaces its
// oldest fragment, so a manifest names at most 1,000 fragments and the 10,000-version history
// is built in well under a minute. Past 10,000 versions a manifest names at most 100 fragments,
// so that 100,000 versions fit in well under a gigabyte (about 4 KiB per manifest). The
// fragments name data files that are never written: the adds and the cleanup only read
// manifests and list the folder.
// Arguments: version counts (default 1 1000 10000). With VERSIONS_ADD_BENCH_DIR set, each
// history is built once under that folder (one sub-folder per count) and kept: a later run
// measures on it again, its earlier runs' adds included. With VERSIONS_ADD_BENCH_MARKS set, each
// add is bracketed by a failing access() of "/versions-add-bench-mark/begin" and ".../end",
// so that an strace of the run can be cut into the adds (scripts/syscalls_per_add.py).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "tests/support/engine_db.h"
#include "vimra/commit/commit_entries.h"
#include "vimra/dataset/cleanup.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/dataset/session.h"
#include "vimradb/connection.h"
#include "vimradb/listing.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kAdds = 60;  // three auto-cleanups among them
// The most fragments a manifest of the history names.
uint64_t fragment_cap(uint64_t versions) { return versions > 10'000 ? 100 : 1000; }

Fragment fake_fragment(uint64_t id) {
  Fragment f;
  f.id = id;
  f.physical_rows = 10;
  f.files = {DataFile{fmt::format("{:08x}-0000-4000-8000-{:012x}.vimra", id * 2654435761u, id), {0, 2, 3, 4},
                      {0, 1, 2, 3}, 2, 0, 40'000 + id}};
  return f;
}

uint64_t folder_bytes(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void write_fsync(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

void fsync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// The largest file of `dir` named with `suffix` modified last: the newest of an add's kind.
uint64_t newest_size(const fs::path& dir, const std::string& suffix) {
  fs::file_time_type newest{};
  uint64_t size = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    if (e.last_write_time() > newest) {
      newest = e.last_write_time();
      size = e.file_size();
    }
  }
  return size;
}

// The file-system steps one add takes, and nothing else, with the same overlap: the data
// file (written, synced), the data folder's sync and the transaction file (written, synced,
// its folder synced) side by side on two waiting threads and this one, then the manifest
// written and synced under a temporary name, renamed into place and its folder synced. What
// no add can go below on this disk, in milliseconds per add.
std::vector<double> add_floor(const fs::path& dir, uint64_t data_bytes, uint64_t txn_bytes, uint64_t manifest_bytes) {
  for (const char* sub : {"data", "_transactions", "_versions"}) fs::create_directories(dir / sub);
  const std::string data(data_bytes, 'd'), txn(txn_bytes, 't'), manifest(manifest_bytes, 'm');
  std::barrier<> sync(3);
  auto helper = [&](int which) {
    for (int i = 0; i < kAdds; ++i) {
      sync.arrive_and_wait();
      if (which == 0) {
        write_fsync((dir / "data" / fmt::format("{}.vimra", i)).string(), data);
      } else {
        fsync_folder(dir / "data");
      }
      sync.arrive_and_wait();
    }
  };
  std::thread a(helper, 0), b(helper, 1);
  std::vector<double> out;
  for (int i = 0; i < kAdds; ++i) {
    auto t0 = Clock::now();
    sync.arrive_and_wait();
    write_fsync((dir / "_transactions" / fmt::format("{}.txn", i)).string(), txn);
    fsync_folder(dir / "_transactions");
    sync.arrive_and_wait();
    const fs::path temporary = dir / "_versions" / fmt::format("{}.manifest-tmp", i);
    write_fsync(temporary.string(), manifest);
    fs::rename(temporary, dir / "_versions" / fmt::format("{}.manifest", i));
    fsync_folder(dir / "_versions");
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  a.join();
  b.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return out;
}

// Commits the history straight to the dataset (auto-cleanup skipped while it is built).
bool build_history(const std::string& uri, uint64_t versions) {
  auto ds = Dataset::open(uri);
  if (!ds) {
    std::fprintf(stderr, "open: %s\n", ds.error().to_string().c_str());
    return false;
  }
  CommitConfig config;
  config.skip_auto_cleanup = true;
  uint64_t next_id = ds->manifest->max_fragment_id.value_or(0) + 1;
  uint64_t oldest = next_id;
  const uint64_t cap = fragment_cap(versions);
  // A table whose versions name data files has a data folder: made here, so that the first
  // add measured does not stand for the folder's creation, which only a table's first write
  // pays.
  if (ds->version() < versions) {
    std::error_code ec;
    fs::create_directories(fs::path(uri) / "data", ec);
    if (ec) {
      std::fprintf(stderr, "data folder: %s\n", ec.message().c_str());
      return false;
    }
  }
  while (ds->version() < versions) {
    Operation op = next_id - oldest < cap
                       ? Operation(op::Append{{fake_fragment(next_id)}})
                       : Operation(op::Update{{oldest++}, {}, {fake_fragment(next_id)}, {}, std::nullopt});
    ++next_id;
    Status s = ds->apply_commit(Transaction::create(ds->version(), std::move(op)), {}, config);
    if (!s) {
      std::fprintf(stderr, "commit: %s\n", s.error().to_string().c_str());
      return false;
    }
  }
  return true;
}

std::string self_path() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

bool run(uint64_t versions) {
  const char* kept_dir = std::getenv("VERSIONS_ADD_BENCH_DIR");
  fs::path dir;
  if (kept_dir != nullptr) {
    dir = fs::path(kept_dir) / std::to_string(versions);
    fs::create_directories(dir);
  } else {
    char tmpl[] = "/tmp/versions_add_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  const std::string db = (dir / "db").string();
  const std::string uri = db + "/documents.vimra";
  const fs::path built_mark = dir / "history-built";
  const bool reused = kept_dir != nullptr && fs::exists(built_mark);
  vimradb::ConnectRequest request;
  request.uri = db;
  auto conn = vimradb::connect(request);
  if (!conn || (!reused && !conn->create_empty_table("documents", bench_documents::documents_schema()).execute())) {
    std::fprintf(stderr, "cannot create the table\n");
    return false;
  }
  double build_s = 0;
  if (!reused) {
    auto build_start = Clock::now();
    // In a process of its own: what building thousands of versions leaves in this process
    // (memory the allocator gives back to the kernel over the next few allocations, pool
    // threads, caches) would be paid by the first adds measured, which then stand for
    // nothing the program does after it opens a table.
    const std::string build = fmt::format("{} --build-history {} {}", self_path(), uri, versions);
    if (std::system(build.c_str()) != 0) {
      std::fprintf(stderr, "building the history failed: %s\n", build.c_str());
      return false;
    }
    build_s = std::chrono::duration<double>(Clock::now() - build_start).count();
    if (kept_dir != nullptr) std::ofstream(built_mark) << versions << "\n";
  }

  auto table = conn->open_table("documents").execute();
  if (!table) return false;
  std::vector<arrow::RecordBatch> batches;
  for (int i = 0; i < kAdds; ++i) batches.push_back(bench_documents::make_chunk(i * 10, 10).batch);
  auto opened_at = table->base()->version();
  const uint64_t first_version = opened_at ? *opened_at : versions;
  const uint64_t before = folder_bytes(uri);
  std::vector<double> ours;
  const bool marks = std::getenv("VERSIONS_ADD_BENCH_MARKS") != nullptr;
  // The process's CPU time (all threads, background work included) and minor page faults
  // over each add.
  std::vector<double> cpu_ms, faults;
  auto usage = [] {
    struct rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const double ms = (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
                      static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    return std::pair<double, double>(ms, static_cast<double>(u.ru_minflt));
  };
  for (auto& b : batches) {
    if (marks) (void)::access("/versions-add-bench-mark/begin", F_OK);
    const auto u0 = usage();
    auto t0 = Clock::now();
    auto added = table->add(sorvi::testing::one_batch(std::move(b)));
    auto t1 = Clock::now();
    const auto u1 = usage();
    cpu_ms.push_back(u1.first - u0.first);
    faults.push_back(u1.second - u0.second);
    if (marks) (void)::access("/versions-add-bench-mark/end", F_OK);
    if (!added) {
      std::fprintf(stderr, "add: %s\n", added.error().to_string().c_str());
      return false;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const uint64_t per_add = (folder_bytes(uri) - before) / kAdds;

  const std::string bytes(per_add, 'x');
  std::vector<double> reference;
  for (int i = 0; i < kAdds; ++i) {
    auto t0 = Clock::now();
    write_fsync((dir / fmt::format("reference-{}", i)).string(), bytes);
    reference.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double ref_median = median(reference);
  const fs::path table_dir = fs::path(uri);
  const double floor_median =
      median(add_floor(dir / "floor", newest_size(table_dir / "data", ".vimra"),
                       newest_size(table_dir / "_transactions", ".txn"), newest_size(table_dir / "_versions", ".manifest")));
  const double our_median = median(ours);
  const double our_max = *std::max_element(ours.begin(), ours.end());
  std::string history = reused ? std::string("history reused") : fmt::format("history built in {:.1f} s", build_s);
  std::printf(
      "%6llu versions: add median %7.2f ms, slowest %8.2f ms | write+fsync of %llu bytes median %5.2f ms | "
      "median %.1fx (goal <= 2), slowest %.1fx (goal <= 5) | %s\n",
      static_cast<unsigned long long>(first_version), our_median, our_max, static_cast<unsigned long long>(per_add),
      ref_median, our_median / ref_median, our_max / ref_median,
      history.c_str());
  // The slowest adds by their place in the run, and the version each made: the version
  // numbers show which adds ran an auto-cleanup (every 20th version).
  std::vector<size_t> order(ours.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ours[a] > ours[b]; });
  std::printf("        slowest adds:");
  for (size_t i = 0; i < std::min<size_t>(5, order.size()); ++i) {
    std::printf(" %.1f ms (version %llu)", ours[order[i]], static_cast<unsigned long long>(first_version + 1 + order[i]));
  }
  std::printf("\n");
  std::printf("        the add's own file steps alone (same files and sizes, same overlap): median %.2f ms = %.1fx the "
              "reference; our median %.1fx that floor\n",
              floor_median, floor_median / ref_median, our_median / floor_median);
  std::printf("        first add after the open %.2f ms (%.1fx the reference) | CPU time per add: median %.2f ms, first add "
              "%.2f ms | minor page faults per add: median %.0f, first add %.0f\n",
              ours.front(), ours.front() / ref_median, median(cpu_ms), cpu_ms.front(), median(faults), faults.front());
  std::fflush(stdout);
  std::error_code ec;
  if (kept_dir != nullptr) {
    for (int i = 0; i < kAdds; ++i) fs::remove(dir / fmt::format("reference-{}", i), ec);
  } else {
    fs::remove_all(dir, ec);
  }
  return true;
}

}  // namespace

// The due cleanup alone, `runs` times in one session on a table opened once (after the work
// its open starts in the background is over), each run timed: what a due add pays for it.
bool time_cleanups(const std::string& uri, int runs) {
  auto session = Session::new_default();
  auto ds = DatasetBuilder::from_uri(uri).with_session(session).load();
  if (!ds) {
    std::fprintf(stderr, "open: %s\n", ds.error().to_string().c_str());
    return false;
  }
  wait_for_cleanup_warmup(*ds);
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    auto stats = cleanup_old_versions(*ds, rt::Clock::system().wall_now() - std::chrono::hours(24 * 14), false, false);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!stats) {
      std::fprintf(stderr, "cleanup: %s\n", stats.error().to_string().c_str());
      return false;
    }
  }
  std::printf("%llu versions: due cleanup median %.2f ms over %d runs (first %.2f ms)\n",
              static_cast<unsigned long long>(ds->version()), median(ms), runs, ms.front());
  return true;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--build-history") {
    return build_history(argv[2], std::strtoull(argv[3], nullptr, 10)) ? 0 : 1;
  }
  if (argc == 4 && std::string(argv[1]) == "--cleanups") {
    const int runs = std::atoi(argv[3]);
    if (runs < 1) {
      std::fprintf(stderr, "--cleanups wants a number of runs of at least 1, not %s\n", argv[3]);
      return 1;
    }
    return time_cleanups(argv[2], runs) ? 0 : 1;
  }
  std::vector<uint64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1, 1000, 10000};
  bool ok = true;
  for (uint64_t v : sizes) ok = run(v) && ok;
  return ok ? 0 : 1;
}
