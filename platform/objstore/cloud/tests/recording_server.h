#pragma once
// A loopback HTTP server that records every request and answers through one handler: the
// stand-in for a service where no emulator serves the case, checking what we send and
// answering with the service's documented status and body.

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace objstore::testing {

// Note: the library decodes %XX in header values before the handler sees them.
struct Recorded {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class RecordingServer {
 public:
  using Handler = std::function<void(const Recorded&, httplib::Response&)>;
  explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
    auto any = [this](const httplib::Request& req, httplib::Response& res) {
      Recorded r{req.method, req.target, req.headers, req.body};
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r);
      }
      handler_(r, res);
      // Answer exactly what the handler gave: the library would otherwise cut a 200 to
      // the request's Range itself. (The request object is the server's own, not const.)
      const_cast<httplib::Request&>(req).ranges.clear();
    };
    server_.Get(".*", any);
    server_.Put(".*", any);
    server_.Post(".*", any);
    server_.Delete(".*", any);
    server_.Options(".*", any);
    server_.Patch(".*", any);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> seen_;
};

}  // namespace objstore::testing
