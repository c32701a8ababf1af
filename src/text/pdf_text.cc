/*
 * Gets a PDF's text by running a separate helper program, so a document that crashes it or uses up
 * its limits does not take this process down. The document goes in on the helper's standard input
 * from a writer thread, while the calling thread collects text and error message under a deadline
 * and size limits. The helper is then reaped, and its exit status decides between text, a message
 * and a crash. One mutex guards the helper path and the limits, which are copied out for each
 * extraction.
 */
#include "src/text/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvi {
namespace {

// The helper's exit status for a failure it explains on standard error; other nonzero statuses
// count as a crash.
constexpr int kExtractError = 3;
constexpr size_t kMaxMessageBytes = 4096;

std::mutex g_path_mu;
std::string g_path;
PdfLimits g_limits;

PdfTextError crashed() { return PdfTextError{true, ""}; }

}  // namespace

std::string pdf_helper_path() {
  std::lock_guard lock(g_path_mu);
  // A path that was set wins, and setting an empty one brings back the default beside the running
  // executable: /opt/x/app gives /opt/x/sorvi-pdf-text.
  if (!g_path.empty()) return g_path;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "sorvi-pdf-text";
  return (exe.parent_path() / "sorvi-pdf-text").string();
}

void set_pdf_helper_path(std::string path) {
  std::lock_guard lock(g_path_mu);
  g_path = std::move(path);
}

PdfLimits pdf_limits() {
  std::lock_guard lock(g_path_mu);
  return g_limits;
}

void set_pdf_limits(const PdfLimits& limits) {
  std::lock_guard lock(g_path_mu);
  g_limits = limits;
}

std::expected<std::string, PdfTextError> extract_pdf_text(std::string_view pdf_bytes) {
  // Standard input is a socket so that writing to a helper that already died gives EPIPE
  // (MSG_NOSIGNAL) instead of a SIGPIPE that would end this process.
  int in[2], out[2], err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::unexpected(crashed());
  // Close-on-exec keeps these ends out of other programs started meanwhile, which would hold off
  // end of file; dup2 clears the flag on the helper's 0, 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return std::unexpected(crashed());
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return std::unexpected(crashed());
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::string path = pdf_helper_path();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the helper's ends, or the reads below would never see end of file and a
  // send to a dead helper would not fail.
  close(in[1]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[0]), close(out[0]), close(err[0]);
    return std::unexpected(PdfTextError{false, "cannot start " + path + ": " + std::strerror(rc)});
  }
  // The helper waits for the document on its standard input, so limits set now are in
  // place before it does any work. Past the soft CPU limit it gets SIGXCPU, at the hard
  // one SIGKILL; past the memory limit its allocations fail.
  const PdfLimits limits = pdf_limits();
  // With cpu_seconds 10, the soft limit is 10 and the hard one 11.
  rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
  bool limited = prlimit(pid, RLIMIT_CPU, &cpu, nullptr) == 0;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer build's helper reserves terabytes of shadow memory.)
  rlimit mem{static_cast<rlim_t>(limits.memory_bytes), static_cast<rlim_t>(limits.memory_bytes)};
  limited = limited && prlimit(pid, RLIMIT_AS, &mem, nullptr) == 0;
#endif
  // A helper that could not be limited gets no document: it is killed and reaped at once.
  if (!limited) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close(in[0]), close(out[0]), close(err[0]);
    return std::unexpected(crashed());
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  bool killed = false, too_long = false;
  auto kill_helper = [&] {
    // The helper is not reaped until after the read loop, so its pid cannot have passed to another
    // process here.
    if (!killed) kill(pid, SIGKILL);
    killed = true;
  };

  // Sending from its own thread avoids a deadlock in which the helper blocks on full output while
  // this side blocks on sending input.
  std::thread writer([fd = in[0], pdf_bytes] {
    size_t off = 0;
    while (off < pdf_bytes.size()) {
      ssize_t w = send(fd, pdf_bytes.data() + off, pdf_bytes.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Marks the end of the document for a helper that reads until end of file.
    shutdown(fd, SHUT_WR);
  });

  std::string text, message;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill_helper();  // its pipes close, so the loop ends
      left = std::chrono::milliseconds(1000);
    }
    // Each wait is capped at one second, so 2500 ms left takes up to three rounds before the
    // deadline check fires.
    int ready = poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& into = i == 0 ? text : message;
      // Tested before appending, so neither string outgrows its limit: with a limit of 100, 90
      // bytes held and 20 read, the helper is killed and the 20 are dropped.
      if (into.size() + static_cast<size_t>(n) > (i == 0 ? limits.max_text_bytes : kMaxMessageBytes)) {
        too_long = i == 0;
        kill_helper();
        continue;
      }
      into.append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // The writer uses both in[0] and the caller's bytes, so it must end before the socket is closed
  // and the function returns.
  writer.join();
  close(in[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Comes before the test of `killed`, which overlong text also sets, so that the caller gets the
  // reason and not a bare crash.
  if (too_long) {
    return std::unexpected(
        PdfTextError{false, "the document's text is longer than " + std::to_string(limits.max_text_bytes) + " bytes"});
  }
  if (killed) return std::unexpected(crashed());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExtractError) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return std::unexpected(PdfTextError{false, message});
  }
  return std::unexpected(crashed());
}

}  // namespace sorvi
