/*
 * Launches the model server as a child process on a loopback port, waits until it accepts
 * connections, and reads back what it received. The two sides share a scratch directory: the child
 * appends its arguments and each raw request to a log file there, and the reading methods parse
 * that file afresh on every call. Failure settings travel through an environment variable at
 * launch and over HTTP later. The child logs a request before answering it, so a test that has its
 * reply will find the request in the log.
 */
#include "tests/support/standin.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sorvi::testing {

std::string standin_path() { return SORVI_STANDIN_PATH; }

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/sorvi-test-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and tmpl then holds
  // the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

namespace {

// Probes with a bare TCP connect and sends no request, so polling leaves nothing in the request
// log.
bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<StandInServer> StandInServer::start(const std::string& config) {
  std::unique_ptr<StandInServer> s(new StandInServer());
  std::string model = (s->dir_.path() / "model.gguf").string();
  std::ofstream(model) << "stand-in model";
  s->log_ = (s->dir_.path() / "requests.log").string();

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Inherited settings are dropped so that an empty config really means none.
    if (v.rfind("SORVI_STANDIN_", 0) != 0) env.push_back(v);
  }
  env.push_back("SORVI_STANDIN_LOG=" + s->log_);
  if (!config.empty()) env.push_back("SORVI_STANDIN_CONFIG=" + config);
  std::vector<char*> envp;
  // These pointers refer into env's strings, so env must not change from here on.
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  // Another process may take the port between our probe and the server's bind: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_port();
    std::vector<std::string> args = {standin_path(), "-m", model, "--port", std::to_string(s->port_),
                                     "--embedding", "-c", "8192", "-b", "2048", "-ub", "1024", "-np", "8",
                                     "--cont-batching", "-fa", "on", "-ngl", "99"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("cannot start " + standin_path());
    }
    for (;;) {
      int status;
      // WNOHANG returns 0 while the child runs. Any early exit lands here, also one caused by a
      // config that is not JSON, and uses up one of the five attempts.
      if (waitpid(pid, &status, WNOHANG) == pid) break;  // it gave up (port taken)
      if (accepts(s->port_)) {
        // Set only on success: if start throws, pid_ stays -1 and the destructor signals nothing,
        // whereas kill(-1) would reach every process it may signal.
        s->pid_ = pid;
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  throw std::runtime_error("the stand-in model server did not start");
}

StandInServer::~StandInServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    // Reaps the child before dir_ is destroyed, so nothing is still writing there when the
    // directory is removed.
    waitpid(pid_, &status, 0);
  }
}

void StandInServer::configure(const std::string& config_json) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Post("/standin/config", config_json, "application/json");
  if (!r || r->status != 200) throw std::runtime_error("stand-in refused its configuration");
}

std::vector<LoggedRequest> StandInServer::requests() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<LoggedRequest> out;
  size_t pos = 0;
  auto line = [&]() {
    size_t e = all.find('\n', pos);
    std::string l = all.substr(pos, e - pos);
    pos = e == std::string::npos ? all.size() : e + 1;
    return l;
  };
  while (pos < all.size()) {
    std::string head = line();
    // Skips lines outside a request record, such as the ARGV line.
    if (head.rfind("REQUEST ", 0) != 0) continue;
    std::istringstream hs(head.substr(8));
    LoggedRequest r;
    size_t len = 0;
    // "REQUEST POST /embedding 25" gives method POST, path /embedding and a body of 25 bytes.
    hs >> r.method >> r.path >> len;
    for (std::string h = line(); !h.empty(); h = line()) {
      size_t colon = h.find(": ");
      r.headers[h.substr(0, colon)] = h.substr(colon + 2);
    }
    // The body is cut by length because it may itself contain newlines; the extra 1 skips the
    // newline written after it.
    r.body = all.substr(pos, len);
    pos += len + 1;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<LoggedRequest> StandInServer::requests_to(const std::string& path) const {
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<std::string> StandInServer::argv() const {
  std::ifstream in(log_);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("ARGV ", 0) == 0) return nlohmann::json::parse(l.substr(5)).get<std::vector<std::string>>();
  }
  return {};
}

}  // namespace sorvi::testing
