/*
 * Builds the fault trials' table with contents that follow from the row ids alone, and reads every
 * version of it back into order-free summaries that can be compared with what a trial expects.
 * Child runs a helper process: start gives it two pipes, pump moves their bytes into the object's
 * buffers, and read_until and wait both drive pump, so output keeps draining while the parent
 * waits. The rest serves the damaged-file trials: seeded mutations, worker threads, deadlines and
 * printed counts. Most failures come back as error text in std::expected, so a trial can record
 * them and go on.
 */
#include "tests/support/fault_table.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/engine_db.h"
#include "vimra/dataset/dataset.h"
#include "vimradb/table_indices.h"

// POSIX leaves it to the program to declare this variable; Child::start copies the parent's
// environment from it.
extern char** environ;

namespace sorvi::faults {

// The list's items are nullable although the list itself is not. rows_of builds its vectors with
// the same item field, and the two must stay alike for the column's type to match the schema.
arrow::SchemaRef table_schema(int32_t dim) {
  return arrow::schema({arrow::field("id", arrow::uint64(), false), arrow::field("path", arrow::utf8(), false),
                        arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), dim),
                                     false)});
}

// Integer division makes the groups: ids 10 to 14 give "p2" and 15 starts "p3".
std::string path_of(uint64_t id) { return "p" + std::to_string(id / 5); }

// Row i belongs to ids[i], and its values depend on nothing but the id and the dimension. Id 2 at
// d = 3 gives (62 + 3) % 977 = 65. The values are whole numbers below 977, which a float holds
// exactly.
arrow::RecordBatch rows_of(const std::vector<uint64_t>& ids, int32_t dim) {
  std::vector<float> values;
  values.reserve(ids.size() * static_cast<size_t>(dim));
  std::vector<std::string> paths;
  for (uint64_t id : ids) {
    paths.push_back(path_of(id));
    for (int32_t d = 0; d < dim; ++d) values.push_back(static_cast<float>((id * 31 + static_cast<uint64_t>(d)) % 977));
  }
  auto vectors = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), dim,
                                                    arrow::Float32Array::from_vector(values), std::nullopt)
                     .value();
  return arrow::RecordBatch::try_new(table_schema(dim), {arrow::UInt64Array::from_vector(ids),
                                                         arrow::StringArray::from_strings(paths), vectors})
      .value();
}

namespace {

// Scrambles an id before it is summed. With plain sums the sets {1, 4} and {2, 3} would look the
// same. Each step can be undone, so two different ids cannot mix to the same value.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::unique_ptr<vimradb::RecordBatchReader> reader_of(arrow::RecordBatch batch) {
  return testing::one_batch(std::move(batch));
}

// The sum wraps modulo 2^64, which is well defined for unsigned values, so the order of adds does
// not matter. An id added twice counts twice in both fields, which makes a duplicated row visible.
void RowSet::add(uint64_t id) {
  hash += mix(id);
  ++count;
}

// The exact inverse of add, also across a wrap. The id must have been added before; nothing here
// checks it, and on an empty set the count would wrap to its maximum.
void RowSet::remove(uint64_t id) {
  hash -= mix(id);
  --count;
}

// The hash is padded to 16 hex digits, so an empty set reads "0000000000000000 0". parse takes the
// two parts separately, and the caller splits them at the space.
std::string RowSet::text() const { return fmt::format("{:016x} {}", hash, count); }

std::optional<RowSet> RowSet::parse(const std::string& hash, const std::string& count) {
  // std::stoull throws when there is no number or it does not fit in 64 bits; both become an empty
  // result.
  try {
    return RowSet{std::stoull(hash, nullptr, 16), std::stoull(count)};
  } catch (...) {
    return std::nullopt;
  }
}

RowSet row_set_of(const std::vector<uint64_t>& ids) {
  RowSet s;
  for (uint64_t id : ids) s.add(id);
  return s;
}

std::expected<vimradb::Connection, std::string> connect(const std::string& db_dir) {
  return testing::engine_connection(db_dir);
}

std::expected<void, std::string> create_table(const std::string& db_dir, int32_t dim) {
  auto conn = VIMRA_TRY(connect(db_dir));
  auto t = conn.create_empty_table(kTable, table_schema(dim)).execute();
  if (!t) return std::unexpected(t.error().to_string());
  return {};
}

std::expected<std::vector<uint64_t>, std::string> scan_ids(const std::shared_ptr<vimradb::BaseTable>& table,
                                                           bool row_ids) {
  vimradb::TableQuery query(table);
  query.select_columns({"id"});
  if (row_ids) query.with_row_id();
  auto stream = query.execute_with_options({});
  if (!stream) return std::unexpected(stream.error().to_string());
  std::vector<uint64_t> ids;
  for (;;) {
    auto item = (*stream)->next();
    if (!item) return std::unexpected(item.error().to_string());
    // An empty item marks the end of the stream. An error before it discards the ids gathered so
    // far, so a caller does not mistake part of a version for the whole.
    if (!*item) return ids;
    auto column = arrow::downcast<arrow::UInt64Array>((*item)->column_by_name("id"));
    if (!column) return std::unexpected(std::string("the id column is missing or of another type"));
    // Only the column's presence is checked, not its values. Asking for it is what makes the scan
    // produce row ids.
    if (row_ids && (*item)->column_by_name("_rowid") == nullptr) {
      return std::unexpected(std::string("the _rowid column is missing"));
    }
    for (int64_t i = 0; i < column->length(); ++i) ids.push_back(column->value(i));
  }
}

std::expected<TableState, std::string> read_every_version(const std::string& db_dir, bool row_ids) {
  auto conn = VIMRA_TRY(connect(db_dir));
  auto table = conn.open_table(kTable).execute();
  if (!table) return std::unexpected("open: " + table.error().to_string());
  const auto& handle = table->base();
  auto& base = *handle;
  TableState state;
  // Read before the loop below, whose checkouts move this same handle from version to version.
  auto latest = base.version();
  if (!latest) return std::unexpected("version: " + latest.error().to_string());
  state.latest = *latest;
  // Listing the versions reads every manifest: with one of them damaged each version is
  // still tried on its own, from the first up.
  std::vector<uint64_t> numbers;
  if (auto versions = base.list_versions()) {
    for (const auto& v : *versions) numbers.push_back(v.version);
  } else {
    for (uint64_t v = 1; v <= state.latest; ++v) numbers.push_back(v);
  }
  for (uint64_t number : numbers) {
    // Starts with neither rows nor an error. A version that cannot be read keeps `rows` empty and
    // carries the message, and the loop goes on, so one damaged version does not hide the others.
    VersionRows out{number, std::nullopt, 0, {}};
    if (auto c = base.checkout(number); !c) {
      // `handle` is the table that checkout has just moved, so this scan reads version `number`.
      out.error = c.error().to_string();
    } else if (auto ids = scan_ids(handle, row_ids); !ids) {
      out.error = ids.error();
    } else {
      out.rows = row_set_of(*ids);
      // Failing statistics do not make the version unreadable: the rows stand and `fragments`
      // stays 0.
      if (auto stats = base.stats()) out.fragments = stats->fragment_stats.num_fragments;
    }
    state.versions.push_back(std::move(out));
  }
  return state;
}

// ---- child processes ----

std::expected<Child, std::string> Child::start(const std::vector<std::string>& argv,
                                               const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children that threads may be spawning at
  // the same moment. One that inherited a write end would hold the pipe open after this child had
  // ended. The copies made by dup2 at 1 and 2 do not carry the flag, so the child keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete. Growing the vector moves its strings,
  // and a short string's characters move with it. The same holds for args and argp.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  // The parent's write ends are closed next, whether or not the spawn worked. While the parent
  // held them, its reads would not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(std::string("spawn: ") + std::strerror(rc));
  }
  Child c;
  c.pid_ = pid;
  c.out_ = out[0];
  c.err_fd_ = err[0];
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), out_(o.out_), err_fd_(o.err_fd_), out_partial_(std::move(o.out_partial_)),
      out_lines_(std::move(o.out_lines_)), handed_out_(o.handed_out_), err_(std::move(o.err_)), reaped_(o.reaped_),
      end_(o.end_) {
  // The moved-from object is left with nothing to kill, reap or close, so its destructor does
  // nothing. start relies on this when it returns its local Child inside the expected.
  o.pid_ = -1;
  o.out_ = -1;
  o.err_fd_ = -1;
  o.reaped_ = true;
}

Child::~Child() {
  // A child still running when its handle goes away, for instance on an early return from a trial,
  // is killed and then reaped so that no zombie stays behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Child::pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    // With both pipes closed there is nothing to poll. Sleeping keeps wait's loop from spinning
    // while the child has yet to exit.
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  char buf[65536];
  for (int i = 0; i < n; ++i) {
    // A hang-up is read like data, because bytes may remain in the pipe after the writer has gone.
    // The end shows when read returns 0.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_ : err_fd_) = -1;
      continue;
    }
    if (!is_out) {
      err_.append(buf, static_cast<size_t>(got));
      continue;
    }
    out_partial_.append(buf, static_cast<size_t>(got));
    // Moves whole lines out and keeps the rest for the next read: "ab\ncd" yields the line "ab"
    // and leaves "cd". Text after the last newline does not become a line.
    for (size_t nl; (nl = out_partial_.find('\n')) != std::string::npos;) {
      out_lines_.push_back(out_partial_.substr(0, nl));
      out_partial_.erase(0, nl + 1);
    }
  }
}

void Child::read_until(std::chrono::steady_clock::time_point deadline, std::vector<std::string>& lines) {
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Complete lines alone do not end the loop; it runs to the deadline unless both pipes have
    // closed.
    if (now >= deadline || (out_ < 0 && err_fd_ < 0)) break;
    // A remainder under one millisecond would round down to 0 and turn the last stretch into a
    // busy loop, hence at least 1.
    pump(static_cast<int>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count())));
  }
  // handed_out_ persists between calls, so each line is handed to a caller once, including lines
  // that wait read in the meantime.
  for (; handed_out_ < out_lines_.size(); ++handed_out_) lines.push_back(out_lines_[handed_out_]);
}

// Sends the signal without reaping; wait or the destructor still has to follow. After reaping the
// number may belong to another process, so no signal is sent then.
void Child::kill_now() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

Child::End Child::wait(std::chrono::steady_clock::time_point deadline) {
  // A process can be reaped only once, so later calls return the stored result.
  if (reaped_) return end_;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      end_.exited = WIFEXITED(status);
      end_.code = end_.exited ? WEXITSTATUS(status) : -1;
      end_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      reaped_ = true;
      break;
    }
    // Tested after waitpid, so a child that has already ended is reported by its real status even
    // when the deadline has passed.
    if (std::chrono::steady_clock::now() >= deadline) {
      end_.timed_out = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      end_.signal = SIGKILL;
      reaped_ = true;
      break;
    }
    // Draining the pipes between checks lets the child finish: a full pipe would block its writes
    // until the deadline.
    pump(5);
  }
  // What is still in the pipes.
  while (out_ >= 0 || err_fd_ >= 0) pump(100);
  return end_;
}

std::string Child::End::describe() const {
  // Tested first because a timed-out child also has SIGKILL as its signal and would otherwise read
  // like one killed from elsewhere.
  if (timed_out) return "did not end before its deadline";
  if (exited) return fmt::format("exited with {}", code);
  return fmt::format("ended by signal {} ({})", signal, strsignal(signal));
}

bool long_trials() {
  const char* v = std::getenv("SORVI_FAULT_TRIALS");
  return v != nullptr && std::string_view(v) == "long";
}

// The position is drawn before the kind, and the whole change depends on the generator's state, so
// the same seed and bytes repeat it. A changed or zeroed byte may already have had that value, so
// the result can equal the input.
void mutate_bytes(std::string& bytes, std::mt19937_64& rng) {
  if (bytes.empty()) return;
  const size_t p = rng() % bytes.size();
  switch (rng() % 5) {
    case 0: bytes[p] = static_cast<char>(bytes[p] ^ (1 << (rng() % 8))); break;
    case 1: bytes[p] = static_cast<char>(rng()); break;
    // p is below the size, so this cuts at least one byte; p = 0 leaves an empty file.
    case 2: bytes.resize(p); break;
    case 3: {
      // Clipped to the end of the bytes: with 100 bytes, p = 95 and a draw of 16, five bytes are
      // zeroed.
      const size_t n = std::min<size_t>(1 + rng() % 16, bytes.size() - p);
      std::fill_n(bytes.begin() + static_cast<long>(p), n, '\0');
      break;
    }
    default:
      for (size_t i = 0, n = 1 + rng() % 16; i < n; ++i) bytes.push_back(static_cast<char>(rng()));
  }
}

std::chrono::seconds child_deadline() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::chrono::seconds(240);
#else
  return std::chrono::seconds(60);
#endif
}

std::string child_program() { return SORVI_FAULT_CHILD_PATH; }
std::string shim_library() { return SORVI_FAULT_SHIM_PATH; }

// Each thread has its own copy of the function object, but what it captures by reference is
// shared, so the worker must guard that itself. An exception leaving the worker would end the
// process.
void run_trial_workers(const std::function<void(int)>& worker) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
}

void print_trial_outcomes(const TrialOutcomes& outcomes, const std::string& what) {
  for (const auto& [kind, counts] : outcomes) {
    std::string line;
    for (const auto& [k, n] : counts) line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + k;
    std::printf("damaged %s%s: %s\n", kind.c_str(), what.c_str(), line.c_str());
  }
}

}  // namespace sorvi::faults
