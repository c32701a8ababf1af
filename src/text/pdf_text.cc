#include "src/text/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvi {
namespace {

constexpr int kExtractError = 3;

std::mutex g_path_mu;
std::string g_path;

PdfTextError crashed() { return PdfTextError{true, ""}; }

}  // namespace

std::string pdf_helper_path() {
  std::lock_guard lock(g_path_mu);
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

std::expected<std::string, PdfTextError> extract_pdf_text(std::string_view pdf_bytes) {
  // Standard input is a socket so that writing to a helper that already died gives EPIPE
  // (MSG_NOSIGNAL) instead of a SIGPIPE that would end this process.
  int in[2], out[2], err[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return std::unexpected(crashed());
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
  close(in[1]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[0]), close(out[0]), close(err[0]);
    return std::unexpected(PdfTextError{false, "cannot start " + path + ": " + std::strerror(rc)});
  }

  std::thread writer([fd = in[0], pdf_bytes] {
    size_t off = 0;
    while (off < pdf_bytes.size()) {
      ssize_t w = send(fd, pdf_bytes.data() + off, pdf_bytes.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    shutdown(fd, SHUT_WR);
  });

  std::string text, message;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? text : message).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  writer.join();
  close(in[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kExtractError) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return std::unexpected(PdfTextError{false, message});
  }
  return std::unexpected(crashed());
}

}  // namespace sorvi
