#pragma once
// Runs script in the page of a running program through WebKit's remote inspector, so an
// end-to-end test can use the program as its page does (window.__SORVI__.invoke) without a
// second copy of the page. The program must be started with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>; the inspector then lists its pages over HTTP
// and speaks its JSON protocol over one WebSocket per page, page commands wrapped in
// Target.sendMessageToTarget.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>

#include "platform/rt/try.h"

namespace sorvi::app_testing {

class PageInspector {
 public:
  // Connects to the first page the inspector lists; an error text while it lists none.
  static std::expected<std::unique_ptr<PageInspector>, std::string> connect(uint16_t port) {
    auto listing = VIMRA_TRY(http_get(port, "/"));
    std::smatch m;
    if (!std::regex_search(listing, m, std::regex("/socket/[0-9]+/[0-9]+/WebPage")))
      return std::unexpected("no page listed yet");
    std::unique_ptr<PageInspector> p(new PageInspector);
    p->fd_ = VIMRA_TRY(open_socket(port));
    std::string key = "c29ydmktaW5zcGVjdG9yIQ==";
    if (!p->write_all("GET " + m.str() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n"))
      return std::unexpected("handshake not sent");
    while (p->in_.find("\r\n\r\n") == std::string::npos)
      if (!p->read_more(std::chrono::seconds(10))) return std::unexpected("no handshake reply");
    if (p->in_.rfind("HTTP/1.1 101", 0) != 0) return std::unexpected("handshake refused: " + p->in_);
    p->in_.erase(0, p->in_.find("\r\n\r\n") + 4);
    // The page announces itself first.
    for (;;) {
      auto msg = VIMRA_TRY(p->read_message(std::chrono::seconds(10)));
      auto j = nlohmann::json::parse(msg, nullptr, false);
      if (j.is_object() && j.value("method", "") == "Target.targetCreated") {
        p->target_ = j["params"]["targetInfo"]["targetId"].get<std::string>();
        return p;
      }
    }
  }

  // Connects once the inspector lists a page, trying until `limit` has passed; the last
  // error then. A program just started takes a while on a busy machine.
  static std::expected<std::unique_ptr<PageInspector>, std::string> connect_within(uint16_t port,
                                                                                   std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto p = connect(port);
      if (p || std::chrono::steady_clock::now() > deadline) return p;
      ::usleep(10000);
    }
  }

  ~PageInspector() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Evaluates `expression`, which must give a promise of a string, and waits for it.
  std::expected<std::string, std::string> await_string(const std::string& expression, std::chrono::seconds limit) {
    auto promise = VIMRA_TRY(call("Runtime.evaluate", {{"expression", expression}}, limit));
    const auto& r = promise["result"];
    if (!r.contains("objectId")) return std::unexpected("not a promise: " + promise.dump());
    auto value = VIMRA_TRY(call("Runtime.awaitPromise", {{"promiseObjectId", r["objectId"]}, {"returnByValue", true}}, limit));
    const auto& v = value["result"];
    if (!v.contains("value") || !v["value"].is_string()) return std::unexpected("not a string: " + value.dump());
    return v["value"].get<std::string>();
  }

 private:
  PageInspector() = default;

  static std::expected<int, std::string> open_socket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::unexpected("inspector not listening");
    }
    return fd;
  }

  static std::expected<std::string, std::string> http_get(uint16_t port, const std::string& path) {
    auto fd = VIMRA_TRY(open_socket(port));
    PageInspector conn;
    conn.fd_ = fd;
    if (!conn.write_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      return std::unexpected("request not sent");
    while (conn.read_more(std::chrono::seconds(10))) {
    }
    return conn.in_;
  }

  bool write_all(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // False at the end of the stream or after `limit` without bytes.
  bool read_more(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // One masked text frame, as a client must send it.
  bool send_text(const std::string& text) {
    std::string f(1, static_cast<char>(0x81));
    uint64_t n = text.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xff);
    }
    uint8_t mask[4];
    for (auto& b : mask) b = static_cast<uint8_t>(rng_());
    f.append(reinterpret_cast<char*>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ mask[i % 4]);
    return write_all(f);
  }

  // The next whole text message (fragments joined; pings and other control frames skipped).
  std::expected<std::string, std::string> read_message(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string message;
    for (;;) {
      auto need = [&](size_t n) -> bool {
        while (in_.size() < n) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0 || !read_more(left)) return false;
        }
        return true;
      };
      if (!need(2)) return std::unexpected("no message from the inspector");
      const uint8_t b0 = static_cast<uint8_t>(in_[0]);
      uint64_t len = static_cast<uint8_t>(in_[1]) & 0x7f;
      size_t head = 2;
      if (len == 126 || len == 127) {
        size_t bytes = len == 126 ? 2 : 8;
        if (!need(2 + bytes)) return std::unexpected("frame cut short");
        len = 0;
        for (size_t i = 0; i < bytes; ++i) len = len << 8 | static_cast<uint8_t>(in_[2 + i]);
        head += bytes;
      }
      if (len > (64u << 20) || !need(head + len)) return std::unexpected("frame cut short or too long");
      std::string payload = in_.substr(head, len);
      in_.erase(0, head + len);
      const uint8_t op = b0 & 0x0f;
      if (op == 0x8) return std::unexpected("inspector closed the connection");
      if (op >= 0x8) continue;
      message += payload;
      if (b0 & 0x80) return message;
    }
  }

  // A page command and its reply's "result"; an error text for an error reply.
  std::expected<nlohmann::json, std::string> call(const std::string& method, nlohmann::json params,
                                                  std::chrono::seconds limit) {
    const int id = ++next_id_;
    nlohmann::json inner = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    nlohmann::json outer = {{"id", id},
                            {"method", "Target.sendMessageToTarget"},
                            {"params", {{"targetId", target_}, {"message", inner.dump()}}}};
    if (!send_text(outer.dump())) return std::unexpected("command not sent");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected("no reply to " + method);
      auto msg = VIMRA_TRY(read_message(left));
      auto j = nlohmann::json::parse(msg, nullptr, false);
      if (!j.is_object() || j.value("method", "") != "Target.dispatchMessageFromTarget") continue;
      auto reply = nlohmann::json::parse(j["params"].value("message", ""), nullptr, false);
      if (!reply.is_object() || reply.value("id", 0) != id) continue;
      if (reply.contains("error")) return std::unexpected(reply["error"].dump());
      return reply["result"];
    }
  }

  int fd_ = -1;
  std::string in_;
  std::string target_;
  int next_id_ = 0;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace sorvi::app_testing
