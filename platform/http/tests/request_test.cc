#include "platform/http/request.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/rt/pool.h"

namespace http {
namespace {

using namespace std::chrono_literals;

class Server {
 public:
  Server() {
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& raw() { return server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

ClientOptions loopback() {
  ClientOptions o;
  o.allow_http = true;
  return o;
}

// Every method reaches the server as sent, with its body and headers and no content type
// the caller did not give (a signed request would no longer match its signature); the
// connection is kept and reused.
TEST(HttpRequest, MethodsBodiesAndPooledConnections) {
  Server s;
  std::mutex mu;
  std::vector<std::string> seen;
  std::set<int> ports;
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen.push_back(req.method + " " + req.path + " [" + req.body + "] type=" + req.get_header_value("Content-Type") +
                   " x=" + req.get_header_value("x-amz-meta") + " len=" + req.get_header_value("Content-Length"));
    ports.insert(req.remote_port);
    res.set_header("ETag", "\"abc\"");
    if (req.method != "HEAD") res.set_content("ok-" + req.method, "text/plain");
  };
  s.raw().Put("/o", record);
  s.raw().Get("/o", record);
  s.raw().Delete("/o", record);
  s.raw().Post("/o", record);
  s.raw().Patch("/o", record);
  Client client(loopback());
  struct Case {
    std::string method;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"PUT", "hello", "PUT /o [hello] type= x=m len=5"},
      {"PUT", "", "PUT /o [] type= x=m len=0"},
      {"GET", "", "GET /o [] type= x=m len="},
      {"DELETE", "", "DELETE /o [] type= x=m len=0"},
      {"POST", "<x/>", "POST /o [<x/>] type= x=m len=4"},
      {"PATCH", "p", "PATCH /o [p] type= x=m len=1"},
  };
  for (const auto& c : cases) {
    auto r = client.send({c.method, s.url("/o"), {{"x-amz-meta", "m"}}, c.body});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok-" + c.method);
    EXPECT_EQ(r->header("etag"), "\"abc\"");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.back(), c.want);
  }
  auto head = client.send({"HEAD", s.url("/o"), {}, {}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  std::lock_guard lock(mu);
  EXPECT_EQ(ports.size(), 1u) << "requests in sequence should share one kept-alive connection";
}

// Plain http only when allowed; proxies only from the options, so a proxy in the
// environment never sees a request.
TEST(HttpRequest, HttpAndProxyArePolicyNotEnvironment) {
  Server s;
  std::atomic<int> hits{0};
  s.raw().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  auto refused = Client(ClientOptions{}).send({"GET", s.url("/x"), {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Request);
  EXPECT_NE(refused.error().to_string().find("allow_http"), std::string::npos);
  EXPECT_EQ(hits, 0);

  // A dead proxy: a request sent through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto direct = Client(loopback()).send({"GET", s.url("/x"), {}, {}});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(direct) << direct.error().to_string();
  EXPECT_EQ(hits, 1);
}

// The headers arrived, the body broke: the call answers, and reading the body fails.
TEST(HttpRequest, BodyBreakingAfterHeadersFailsTheBodyNotTheRequest) {
  Server s;
  s.raw().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drops the connection after 10 of 1000 bytes
      sink.write("0123456789", 10);
      return true;
    });
  });
  Client client(loopback());
  auto r = client.send({"GET", s.url("/cut"), {}, {}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  auto body = r->bytes();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), ErrorKind::Body);
  // The next call on the same client gets a fresh connection and works.
  s.raw().Get("/fine", [](const httplib::Request&, httplib::Response& res) { res.set_content("f", "text/plain"); });
  auto again = client.send({"GET", s.url("/fine"), {}, {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes().value(), "f");
}

struct FakeTime {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::milliseconds> sleeps;
  RetryConfig config(RetryConfig c = {}) {
    c.now = [this] { return t; };
    c.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      t += d;
    };
    if (!c.random) c.random = [] { return 0.0; };
    return c;
  }
};

// 5xx, 429 and dropped connections are retried with growing delays; other answers are
// final; the retry count and the retry time-out both stop it.
TEST(HttpRequest, RetryPolicy) {
  Server s;
  std::atomic<int> calls{0};
  std::atomic<int> fail_first{0};
  std::atomic<int> fail_status{503};
  s.raw().Get("/r", [&](const httplib::Request&, httplib::Response& res) {
    int n = calls++;
    res.status = n < fail_first ? fail_status.load() : 200;
    res.set_content("body", "text/plain");
  });
  Client client(loopback());
  struct Case {
    int status;
    int fail;
    RetryConfig cfg;
    int want_status;
    size_t want_retries;
    std::vector<std::chrono::milliseconds> want_sleeps;
  };
  RetryConfig three;
  three.max_retries = 3;
  RetryConfig short_timeout;
  short_timeout.retry_timeout = 250ms;
  const Case cases[] = {
      {503, 2, {}, 200, 2, {100ms, 200ms}},
      {429, 1, {}, 200, 1, {100ms}},
      {500, 100, three, 500, 3, {100ms, 200ms, 400ms}},
      {502, 100, short_timeout, 502, 1, {100ms}},  // 100 + 200 would pass 250 ms
      {404, 5, {}, 404, 0, {}},
      {412, 5, {}, 412, 0, {}},
  };
  for (const auto& c : cases) {
    calls = 0;
    fail_first = c.fail;
    fail_status = c.status;
    FakeTime time;
    auto out = send_with_retry(client, {"GET", s.url("/r"), {}, {}}, time.config(c.cfg));
    ASSERT_TRUE(out.result) << c.status;
    EXPECT_EQ(out.result->status, c.want_status) << c.status;
    EXPECT_EQ(out.retries, c.want_retries) << c.status;
    EXPECT_EQ(time.sleeps, c.want_sleeps) << c.status;
    EXPECT_EQ(out.uncertain, c.fail > 0 && c.status >= 429 && c.status != 404 && c.status != 412) << c.status;
  }

  // Nobody listening: retried as a dropped connection, then the error.
  int dead_port = 0;
  {
    Server gone;
    dead_port = gone.port();
  }
  FakeTime time;
  RetryConfig two;
  two.max_retries = 2;
  auto out = send_with_retry(client, {"GET", "http://127.0.0.1:" + std::to_string(dead_port) + "/", {}, {}},
                             time.config(two));
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind(), ErrorKind::Request);
  EXPECT_EQ(out.retries, 2u);

  RetryConfig big;
  EXPECT_EQ(big.backoff(20), 15000ms);
  EXPECT_EQ(big.backoff(1000), 15000ms);
}

// Retries are spread: each delay keeps at least half its back-off and the draws differ,
// so clients failed by one outage do not return in step.
TEST(HttpRequest, RetryDelaysAreJittered) {
  RetryConfig c;
  c.random = [] { return 0.999; };
  EXPECT_EQ(c.jittered_backoff(2), 200ms);  // 400 ms less 49.95 %
  c.jitter = 0;
  EXPECT_EQ(c.jittered_backoff(2), 400ms);
  RetryConfig real;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto d = real.jittered_backoff(3).count();
    EXPECT_GE(d, 400);
    EXPECT_LE(d, 800);
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 20u);
}

// The wait before a retry is one the task pool knows of: with one worker busy in a sender's
// wait, a task queued behind it runs at once (it waited out the whole delay when the sender
// slept unseen).
TEST(HttpRequest, RetryWaitLetsThePoolRunOtherTasks) {
  Server s;
  std::atomic<int> calls{0};
  s.raw().Get("/r", [&](const httplib::Request&, httplib::Response& res) {
    res.status = calls++ == 0 ? 503 : 200;
    res.set_content("body", "text/plain");
  });
  Client client(loopback());
  rt::TaskPool::Options one;
  one.parallelism = 1;
  rt::TaskPool pool(one);
  RetryConfig slow;
  slow.max_retries = 1;
  slow.initial_backoff = 1500ms;
  slow.jitter = 0;
  auto sender = rt::spawn_on(pool, [&] {
    auto out = send_with_retry(client, {"GET", s.url("/r"), {}, {}}, slow);
    return std::pair(out.result && out.result->status == 200, std::chrono::steady_clock::now());
  });
  while (calls.load() == 0) std::this_thread::sleep_for(1ms);
  auto other = rt::spawn_on(pool, [] { return std::chrono::steady_clock::now(); });
  const auto other_ran = other.get().value();
  const auto [ok, sender_done] = sender.get().value();
  EXPECT_TRUE(ok);
  EXPECT_LT(other_ran + 500ms, sender_done);
}

TEST(HttpRequest, ClientKeys) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  const Case cases[] = {
      {"allow_http", "TRUE", true},        {"allow_http", "yes", false},
      {"timeout", "30s", true},            {"timeout", "1.5s", true},
      {"timeout", "500ms", true},          {"timeout", "2m", true},
      {"timeout", "abc", false},           {"timeout", "", false},
      {"connect_timeout", "7", true},      {"proxy_url", "http://proxy:3128", true},
      {"proxy_url", "file:///etc", false}, {"http2_keep_alive_interval", "5s", true},
      {"randomize_addresses", "true", true}, {"pool_max_idle_per_host", "x", false},
      {"aws_region", "x", false},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    EXPECT_EQ(o.apply(c.key, c.value).has_value(), c.ok) << c.key << "=" << c.value;
  }
  ClientOptions o;
  ASSERT_TRUE(o.apply("timeout", "1.5s"));
  EXPECT_EQ(o.timeout, 1500ms);
  ASSERT_TRUE(o.apply("connect_timeout", "7"));
  EXPECT_EQ(o.connect_timeout, 7000ms);
  ASSERT_TRUE(o.apply("allow_http", "True"));
  EXPECT_TRUE(o.allow_http);
}

}  // namespace
}  // namespace http
