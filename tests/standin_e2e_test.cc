// The stand-in model server itself: the other end-to-end tests rely on it speaking the
// model servers' protocol and refusing command lines the real server would not get.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "tests/support/standin.h"

namespace sorvi::testing {
namespace {

using nlohmann::json;

int run_standin(std::vector<std::string> args) {
  args.insert(args.begin(), standin_path());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), nullptr);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandIn, RefusesMissingModelAndUnknownArguments) {
  ScratchDir dir;
  std::string port = std::to_string(free_port());
  EXPECT_EQ(run_standin({"-m", (dir.path() / "absent.gguf").string(), "--port", port}), 1);
  // An empty file is enough to make the model path exist, which leaves --bogus as the one
  // difference that can cause the refusal.
  std::string model = (dir.path() / "m.gguf").string();
  FILE* f = fopen(model.c_str(), "w");
  fclose(f);
  EXPECT_EQ(run_standin({"-m", model, "--port", port, "--bogus"}), 1);
}

TEST(StandIn, EmbeddingsAreDeterministicUnitVectorsAndRequestsAreLogged) {
  auto s = StandInServer::start();
  // argv() leaves out the program's own path, so index 0 is already the first option. These checks
  // are by position: an option added before --embedding shifts it from index 4.
  EXPECT_EQ(s->argv().at(0), "-m");
  EXPECT_EQ(s->argv().at(4), "--embedding");
  httplib::Client c("127.0.0.1", s->port());
  std::string body = R"({"content":["search_query: red apples","search_document: red apples","blue sea"]})";
  auto r = c.Post("/embedding", body, "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  json reply = json::parse(r->body);
  ASSERT_EQ(reply.size(), 3u);
  // Each reply item holds a list of vectors under "embedding"; the inner [0] takes the first.
  auto vec = [&](int i) { return reply[i]["embedding"][0].get<std::vector<float>>(); };
  ASSERT_EQ(vec(0).size(), 768u);
  // This sums squares without a root, which is enough because a length of 1 has a square of 1.
  double norm = 0;
  for (float x : vec(0)) norm += x * x;
  EXPECT_NEAR(norm, 1.0, 1e-5);
  EXPECT_EQ(vec(0), vec(1));  // the task prefixes do not change the vector
  EXPECT_NE(vec(0), vec(2));
  auto logged = s->requests_to("/embedding");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].body, body);
  EXPECT_EQ(logged[0].headers["Content-Type"], "application/json");
}

TEST(StandIn, ConfiguredFailuresAndChatAnswer) {
  auto s = StandInServer::start(R"({"embedding": {"status": 500, "body": "boom", "content_type": "text/plain"}})");
  httplib::Client c("127.0.0.1", s->port());
  auto r = c.Post("/embedding", R"({"content":["x"]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "boom");

  // The running server takes the new settings, so the status 500 is gone. Three texts are sent but
  // two vectors come back, and dims applies by position: the second has 1024 numbers.
  s->configure(R"({"embedding": {"dims": [768, 1024], "vectors": 2}, "chat": {"choices": 2}})");
  r = c.Post("/embedding", R"({"content":["a","b","c"]})", "application/json");
  json reply = json::parse(r->body);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[1]["embedding"][0].size(), 1024u);

  json chat = {{"messages",
                {{{"content", "prompt\nCONTEXT:\nFile: /d/a.md\nContext: apples\n\n---\nFile: /d/b.md\nContext: x"},
                  {"role", "system"}},
                 {{"content", "what?"}, {"role", "user"}}}}};
  r = c.Post("/v1/chat/completions", chat.dump(), "application/json");
  ASSERT_TRUE(r);
  reply = json::parse(r->body);
  ASSERT_EQ(reply["choices"].size(), 2u);
  // The question comes from the user message, and the sources are the "File:" paths of the system
  // message in their order. The second choice is read to show that it is filled in too.
  EXPECT_EQ(reply["choices"][1]["message"]["content"], "Answer to: what?\nSources:\n- /d/a.md\n- /d/b.md");
}

}  // namespace
}  // namespace sorvi::testing
