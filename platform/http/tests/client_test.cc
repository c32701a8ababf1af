#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace http {
namespace {

// A real loopback server on a free port, run in this process.
class Server {
 public:
  Server() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& raw() { return server_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A peer that never stops sending, or stops halfway, costs one request: the body is cut at
// its cap, the wait at its deadline, before or after the headers.
TEST(HttpClient, LimitsEndAHostileReply) {
  Server s;
  std::atomic<bool> done{false};
  s.raw().Post("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string block(4096, 'x');
      while (sink.write(block.data(), block.size())) {
      }
      return false;
    });
  });
  s.raw().Post("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("start", 5);
      while (!done && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    });
  });
  s.raw().Post("/stall-headers", [&](const httplib::Request&, httplib::Response& res) {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    res.set_content("late", "text/plain");
  });
  const Limits limits{100000, std::chrono::milliseconds(300)};
  auto endless = post(s.url("/endless"), "", {}, limits);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->bytes().error().to_string(), "request or response body error: the body is longer than 100000 bytes");
  auto stalled = post(s.url("/stall-body"), "", {}, limits);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->bytes().error().to_string(), "request or response body error: no data from the server for 300 ms");
  auto silent = post(s.url("/stall-headers"), "", {}, limits);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(),
            "error sending request for url (" + s.url("/stall-headers") + "): no data from the server for 300 ms");
  done = true;
  // Within the limits, nothing changes.
  s.raw().Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  auto ok = post(s.url("/ok"), "", {}, limits);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes().value(), "fine");
}

TEST(HttpClient, SendsBodyAndHeadersAsGiven) {
  std::mutex mu;
  httplib::Headers seen;
  std::string seen_body;
  Server s;
  s.raw().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = req.headers;
    seen_body = req.body;
    res.set_content("[1]", "application/json");
  });
  std::string big(5000, 'x');  // large enough that curl would ask for "100 Continue"
  auto r = post(s.url("/echo"), big, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->bytes().value(), "[1]");
  EXPECT_EQ(r->header("content-type").value(), "application/json");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen_body, big);
  auto get = [&](const char* k) { auto it = seen.find(k); return it == seen.end() ? std::string("<none>") : it->second; };
  EXPECT_EQ(get("Accept"), "*/*");
  EXPECT_EQ(get("Content-Type"), "application/json");
  EXPECT_EQ(get("Expect"), "<none>");
  EXPECT_EQ(get("Content-Length"), "5000");
}

TEST(HttpClient, IgnoresProxySettings) {
  Server s;
  s.raw().Post("/p", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  // A proxy that does not exist: going through it would fail.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto r = post(s.url("/p"), "", {});
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->bytes().value(), "direct");
}

TEST(HttpClient, ErrorStatusBodyDecodedByCharset) {
  struct Case {
    std::string body, content_type, want;
  } cases[] = {
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"a\xff" "b\xe2\x82", "text/plain", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      // 0x80 is the euro sign and 0x93 a quote in windows-1252, not the C1 controls of
      // Latin-1; 0x81 is no character there.
      {"\x93" "caf\x80\xe9\x81", "text/plain; charset=windows-1252",
       "\xE2\x80\x9C" "caf\xE2\x82\xAC\xC3\xA9\xEF\xBF\xBD"},
      // UTF-16 by its byte-order mark, little-endian without one; a cut-off last unit and a
      // lone surrogate each read as U+FFFD, and what follows stays aligned.
      {std::string("\xff\xfeh\0\xe9\0", 6), "text/plain; charset=\"UTF-16\"", "h\xC3\xA9"},
      {std::string("\xfe\xff\0h\0\xe9", 6), "text/plain; charset=utf-16", "h\xC3\xA9"},
      {std::string("h\0\xe9\0", 4), "text/plain; charset=utf-16", "h\xC3\xA9"},
      {std::string("h\0\x00\xd8i\0x", 7), "text/plain; charset=utf-16le", "h\xEF\xBF\xBDi\xEF\xBF\xBD"},
      {"\x82\xa0", "text/plain; charset=Shift_JIS", "\xE3\x81\x82"},
      // A label the system does not know, or one that would steer the converter, is UTF-8.
      {"caf\xc3\xa9\xff", "text/plain; charset=x-no-such-charset", "caf\xc3\xa9\xEF\xBF\xBD"},
      {"caf\xe9", "text/plain; charset=latin1//IGNORE", "caf\xEF\xBF\xBD"},
  };
  Server s;
  int n = 0;
  for (const auto& c : cases) {
    s.raw().Post("/" + std::to_string(n++), [c](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(c.body, c.content_type);
    });
  }
  n = 0;
  for (const auto& c : cases) {
    auto r = post(s.url("/" + std::to_string(n++)), "", {});
    ASSERT_TRUE(r) << c.content_type;
    EXPECT_EQ(r->status, 503);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->text().value(), c.want) << c.content_type;
  }
  s.raw().Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/elsewhere");
    res.set_content("moved", "text/plain");
  });
  auto r = post(s.url("/moved"), "", {});  // redirects are not followed
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->text().value(), "moved");
}

// The caller hears of the headers before the body is read: this server sends its body only
// once the callback has run, so a client that waited for the body first would never return.
TEST(HttpClient, HeadersReportedBeforeTheBody) {
  std::mutex mu;
  std::condition_variable cv;
  bool seen = false;
  Server s;
  s.raw().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_header("X-Kind", "slow");
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      std::unique_lock lock(mu);
      bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen; });
      std::string text = ok ? "after" : "timed out";
      sink.write(text.data(), text.size());
      sink.done();
      return true;
    });
  });
  int calls = 0;
  auto r = post(s.url("/slow"), "", {}, {}, [&](const Response& head) {
    ++calls;
    EXPECT_EQ(head.status, 500);
    EXPECT_EQ(head.header("X-Kind"), "slow");
    EXPECT_TRUE(head.body.empty());
    std::lock_guard lock(mu);
    seen = true;
    cv.notify_all();
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->bytes().value(), "after");
}

TEST(HttpClient, FailuresBeforeAndAfterHeaders) {
  // Nothing listens on a port that was just released.
  std::string dead_url;
  {
    Server s;
    dead_url = s.url("/embedding");
  }
  auto r = post(dead_url, "{}", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Request);
  EXPECT_EQ(r.error().to_string().rfind("error sending request for url (" + dead_url + "): ", 0), 0u)
      << r.error().to_string();

  r = post("http://localhost:0/embedding", "{}", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string().rfind("error sending request for url (http://localhost:0/embedding)", 0), 0u);

  Server s;
  s.raw().Post("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("[[1,", 4);
      return false;  // drop the connection mid-body
    });
  });
  r = post(s.url("/cut"), "", {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  ASSERT_FALSE(r->bytes());
  EXPECT_EQ(r->bytes().error().kind(), ErrorKind::Body);
  EXPECT_EQ(r->text().error().to_string().rfind("request or response body error: ", 0), 0u);
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(200).value(), "OK");
  EXPECT_EQ(reason_phrase(503).value(), "Service Unavailable");
  EXPECT_FALSE(reason_phrase(299).has_value());
  EXPECT_EQ(Error(ErrorKind::Decode, "", "trailing characters at line 1 column 4").to_string(),
            "error decoding response body: trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace http
