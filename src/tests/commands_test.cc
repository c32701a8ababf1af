/*
 * Sends named calls with JSON arguments through dispatch_command and checks the exact text that
 * comes back to each call's responder. A harness supplies a context whose spawn runs work on the
 * calling thread and whose embedding and answering hooks record their inputs, so most tests read a
 * reply straight after dispatch. Arguments go in either as ready JSON or as raw text that passes
 * through parse_command_args first, the route taken for file names that are not UTF-8. The last
 * test swaps in the shell's task pool, so its replies arrive on other threads and are gathered
 * under a mutex.
 */
#include "src/lib/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <filesystem>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "platform/shell/task_pool.h"
#include "platform/utf8/path_escape.h"
#include "src/lib/app_state.h"
#include "src/tests/temp_dir.h"
#include "tests/support/memory_db.h"

namespace sorvi {
namespace {

using nlohmann::json;

// ok and err keep the JSON text just as the responder got it, so a string reply still has its
// quotes and escapes. Both stay empty if neither callback ran.
struct Reply {
  bool handled = false;
  std::optional<std::string> ok, err;
};

// Runs tasks at once on the calling thread, so each reply is there when dispatch returns.
struct Harness {
  std::shared_ptr<AppState> state = std::make_shared<AppState>(testing::memory_connection(std::make_shared<testing::MemoryDatabase>()));
  std::vector<std::string> embedded;
  EmbeddingInputType last_type = EmbeddingInputType::Query;
  std::optional<std::tuple<std::string, uint64_t, uint64_t, float>> asked;
  // Returned whatever sentences are passed in. The two vectors differ in length, so a reply that
  // assumed a rectangular matrix would show.
  std::vector<std::vector<float>> embeddings{{0.5f, -2.25f}, {0.125f}};
  // Stays at 0 for a command that runs inline, which is how the tests tell it from one run as a
  // task.
  int spawned = 0;

  // The hooks capture this, so the harness has to outlive the context and any task started through
  // it.
  CommandContext ctx() {
    CommandContext c;
    // Reads the member when called, so a test can take the state away by setting it to null before
    // the call.
    c.state = [this] { return state; };
    c.spawn = [this](std::function<void()> f) {
      ++spawned;
      f();
    };
    c.embed_texts = [this](const std::vector<std::string>& s, EmbeddingInputType t, const AppState&)
        -> std::expected<std::vector<std::vector<float>>, std::string> {
      embedded = s;
      last_type = t;
      return embeddings;
    };
    c.answer_query = [this](const AppState&, const std::string& q, uint64_t k, uint64_t m, float t)
        -> std::expected<std::string, std::string> {
      asked = {q, k, m, t};
      return "the \"answer\"";
    };
    return c;
  }

  // As the shell does it: the arguments as the page's JSON text.
  Reply call_text(const std::string& name, const std::string& args_text) {
    Reply r;
    // Built with empty arguments first, because parsing also takes this call's own escaped_bytes;
    // both then travel to dispatch together.
    Call c{name, {}, {[&r](std::string j) { r.ok = std::move(j); }, [&r](std::string j) { r.err = std::move(j); }}};
    c.args = parse_command_args(args_text, c.escaped_bytes);
    r.handled = dispatch_command(std::move(c), ctx());
    return r;
  }

  // Skips parse_command_args, so escaped_bytes keeps its default. The callbacks hold a reference
  // to the local r, which works only because ctx() spawns on this thread; with a real pool a late
  // reply would write to a dead object.
  Reply call(const std::string& name, json args) {
    Reply r;
    Call c{name, std::move(args),
           {[&r](std::string j) { r.ok = std::move(j); }, [&r](std::string j) { r.err = std::move(j); }}};
    r.handled = dispatch_command(std::move(c), ctx());
    return r;
  }
};

// Names match exactly: a capital, a trailing space or a lost underscore makes another name. An
// unknown call must touch neither callback, since whoever handles it next still has to reply.
TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  Harness h;
  for (const char* name : {"Read_dir", "read_dir ", "", "plugin:dialog|message", "readdir"}) {
    auto r = h.call(name, json::object({{"path", ""}}));
    EXPECT_FALSE(r.handled) << name;
    EXPECT_FALSE(r.ok || r.err) << name;
  }
}

// Every row must be answered through the error callback before any hook runs. Where both arguments
// are wrong, as with path 1 and fileName 2, path is the one reported. A negative topK is an
// invalid value because it is still an integer, while 2.5 is an invalid type.
TEST(Dispatch, ArgumentDecodingTable) {
  struct Case {
    std::string command;
    json args;
    std::string error;  // the reply's text, decoded from its JSON string
  };
  const std::vector<Case> cases = {
      {"create_new_file", {{"path", "/tmp"}},
       "invalid args `fileName` for command `create_new_file`: command create_new_file missing required key fileName"},
      {"create_new_file", {{"path", 1}, {"fileName", 2}},
       "invalid args `path` for command `create_new_file`: invalid type: integer `1`, expected a string"},
      {"read_dir", json::array(), "invalid args `path` for command `read_dir`: command read_dir missing required key path"},
      {"get_icons", {{"paths", {"a", 3}}},
       "invalid args `paths` for command `get_icons`: invalid type: integer `3`, expected a string"},
      {"get_icons", {{"paths", "a"}},
       "invalid args `paths` for command `get_icons`: invalid type: string \"a\", expected a sequence"},
      {"answer_query_with_context", {{"query", "q"}, {"topK", -1}, {"maxTokens", 1}, {"temperature", 1}},
       "invalid args `topK` for command `answer_query_with_context`: invalid value: integer `-1`, expected u64"},
      {"answer_query_with_context", {{"query", "q"}, {"topK", 2.5}, {"maxTokens", 1}, {"temperature", 1}},
       "invalid args `topK` for command `answer_query_with_context`: invalid type: floating point `2.5`, expected u64"},
      {"answer_query_with_context", {{"query", "q"}, {"topK", 1}, {"maxTokens", 1}, {"temperature", "hot"}},
       "invalid args `temperature` for command `answer_query_with_context`: invalid type: string \"hot\", expected f32"},
      {"embed_sentences", {{"sentences", {"a"}}, {"inputType", "query"}},
       "invalid args `inputType` for command `embed_sentences`: unknown variant `query`, expected `Query` or `Passage`"},
      {"embed_sentences", {{"sentences", {"a"}}, {"inputType", 1}},
       "invalid args `inputType` for command `embed_sentences`: invalid type: integer `1`, expected enum EmbeddingInputType"},
      {"embed_sentences", {{"sentences", {"a"}}, {"inputType", {{"Passage", 1}}}},
       "invalid args `inputType` for command `embed_sentences`: invalid type: map, expected enum EmbeddingInputType"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each row, so that the checks on asked and embedded cannot see traces of
    // an earlier one.
    Harness h;
    auto r = h.call(c.command, c.args);
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.err) << c.command << " " << c.args.dump();
    EXPECT_EQ(json::parse(*r.err).get<std::string>(), c.error);
    EXPECT_FALSE(h.asked);
    EXPECT_TRUE(h.embedded.empty());
  }
}

// Two names that read the same once their bad bytes are replaced must stay two files: the
// page gets every listed path back in a form that names exactly that file.
TEST(Dispatch, NamesThatAreNotUtf8ComeBackToTheirOwnFile) {
  namespace fs = std::filesystem;
  sorvi::app_testing::TempDir dir;
  Harness h;
  const std::vector<std::string> names = {
      "report\xff.txt", "report\xEF\xBF\xBD.txt",             // the reported pair
      "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",  // a surrogate's bytes and three U+FFFD
      "lit\\udcff", "lit\xff",                                  // an escape's text is only text
      "q\"\x80\\", "\xC3",                                      // quote, backslash, a cut-off character
  };
  // Each file holds its own index, so after the renames the contents tell which file ended up
  // where.
  for (size_t i = 0; i < names.size(); ++i) sorvi::app_testing::write_file(dir / names[i], std::to_string(i));
  const std::string dest = dir / "dest\xfe";
  fs::create_directory(dest);

  // The home folder comes the same way.
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", dest.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");  // no user-dirs file: the home itself
  EXPECT_EQ(h.call_text("get_home_dir", "{}").ok, utf8::json_path_string(dest));
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");

  auto listed = h.call_text("read_dir", "{\"path\":" + utf8::json_path_string(dir.path()) + "}");
  ASSERT_TRUE(listed.ok) << listed.err.value_or("");
  // Takes each path as the literal written in the reply, quotes included, so it can be sent back
  // unchanged. The second alternative steps over a backslash and the character after it, so a
  // quote inside a file name does not end the match early.
  std::regex full_path(R"re("fullPath":("(?:[^"\\]|\\.)*"))re");
  std::vector<std::string> literals;
  for (std::sregex_iterator m(listed.ok->begin(), listed.ok->end(), full_path), end; m != end; ++m)
    literals.push_back((*m)[1]);
  // The eight files plus the dest folder, which lies in the same directory.
  ASSERT_EQ(literals.size(), names.size() + 1);
  EXPECT_EQ(std::set<std::string>(literals.begin(), literals.end()).size(), literals.size());

  // Each path sent back renames its own file: every rename succeeds only if no two
  // literals name the same file.
  std::string dest_literal;
  for (size_t k = 0; k < literals.size(); ++k) {
    auto icons = h.call_text("get_icons", "{\"paths\":[" + literals[k] + "]}");
    ASSERT_TRUE(icons.ok);
    // Position 1 is right behind the opening brace, so the literal is the reply's first key,
    // spelled just as it was sent.
    EXPECT_EQ(icons.ok->find(literals[k] + ":"), 1u) << *icons.ok;  // the member the page looks up
    // The folder keeps its name because it is the target of the move below. Its index is skipped,
    // which leaves a gap in the renamed-k files.
    if (literals[k] == utf8::json_path_string(dest)) {
      dest_literal = literals[k];
      continue;
    }
    auto r = h.call_text("rename_file_or_folder",
                         "{\"oldPath\":" + literals[k] + ",\"newName\":\"renamed-" + std::to_string(k) + "\"}");
    ASSERT_EQ(r.ok, "null") << literals[k] << " " << r.err.value_or("");
  }
  std::set<std::string> contents;
  for (size_t k = 0; k < literals.size(); ++k) {
    if (literals[k] == dest_literal) continue;
    contents.insert(sorvi::app_testing::read_file(dir / ("renamed-" + std::to_string(k))));
  }
  // Eight different contents mean that no rename replaced another file and none was read twice.
  EXPECT_EQ(contents.size(), names.size());
  for (const auto& n : names) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / n))) << n;

  // A target folder that is not UTF-8 is the folder listed.
  ASSERT_FALSE(dest_literal.empty());
  // If the folder was listed first, renamed-0 was never made, so the next index is used.
  std::string first = literals[0] == dest_literal ? "renamed-1" : "renamed-0";
  auto moved = h.call_text("move_file_to_folder", "{\"filePath\":" + utf8::json_path_string(dir / first) +
                                                      ",\"targetFolder\":" + dest_literal + "}");
  EXPECT_EQ(moved.ok, "null") << moved.err.value_or("");
  EXPECT_TRUE(fs::exists(dest + "/" + first));
  // A NUL sent as a NUL is refused, whether or not escaped bytes travel beside it.
  auto nul = h.call_text("rename_file_or_folder",
                         "{\"oldPath\":\"" + dir.path() + "/x\\u0000\\udcff\",\"newName\":\"y\"}");
  ASSERT_TRUE(nul.err);
  EXPECT_EQ(json::parse(*nul.err), "Failed to rename: Invalid argument (os error 22)");
}

TEST(Dispatch, TaskAndInlineCommandsRunTheirBodies) {
  sorvi::app_testing::TempDir dir;
  Harness h;
  // The unknown key extra is ignored rather than refused.
  auto created = h.call("create_new_file", {{"path", dir.path()}, {"fileName", "a.txt"}, {"extra", true}});
  EXPECT_EQ(created.ok, "null");
  EXPECT_EQ(h.spawned, 0);  // inline
  EXPECT_TRUE(std::filesystem::exists(dir / "a.txt"));

  auto again = h.call("create_new_file", {{"path", dir.path()}, {"fileName", "a.txt"}});
  ASSERT_TRUE(again.err);
  EXPECT_EQ(json::parse(*again.err), "Cannot create file: " + (dir / "a.txt") + " already exists");

  auto listed = h.call("read_dir", {{"path", dir.path()}});
  EXPECT_EQ(h.spawned, 1);  // a task
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(json::parse(*listed.ok)[0]["name"], "a.txt");

  EXPECT_EQ(h.call("get_icons", {{"paths", json::array()}}).ok, "{}");
  // A path that does not exist gives an empty icon string through ok, not an error.
  EXPECT_EQ(h.call("get_icon", {{"path", dir / "missing"}}).ok, "\"\"");
  EXPECT_TRUE(json::parse(*h.call("get_home_dir", json::object()).ok).is_string());

  auto answered = h.call("answer_query_with_context",
                         {{"query", "why?"}, {"topK", 15}, {"maxTokens", 2048}, {"temperature", 1}});
  // The hook's plain text is encoded as a JSON string, so its inner quotes come back escaped. The
  // integer temperature 1 sent above is accepted as a float.
  EXPECT_EQ(answered.ok, "\"the \\\"answer\\\"\"");
  ASSERT_TRUE(h.asked);
  EXPECT_EQ(std::get<1>(*h.asked), 15u);
  EXPECT_EQ(std::get<2>(*h.asked), 2048u);
  EXPECT_EQ(std::get<3>(*h.asked), 1.0f);

  // Parsed from text so that topK holds the largest 64-bit value, 2^64 - 1. A detour through a
  // double would round it to 2^64, which no longer fits.
  auto big = h.call("answer_query_with_context",
                    json::parse(R"({"query":"q","topK":18446744073709551615,"maxTokens":0,"temperature":0.7})"));
  EXPECT_TRUE(big.ok);
  EXPECT_EQ(std::get<1>(*h.asked), std::numeric_limits<uint64_t>::max());

  // Any number is a temperature: beyond f32's range it converts to an infinity, which the
  // chat request sends as null; just inside, it rounds to the largest float.
  const std::pair<const char*, float> temperatures[] = {
      {"1e39", INFINITY}, {"-1e300", -INFINITY}, {"3.4028235e38", FLT_MAX}, {"-3.40282356e38", -FLT_MAX}};
  // FLT_MAX is about 3.40282347e38 and floats there lie about 2.03e31 apart. 3.40282356e38 is some
  // 9.4e30 above it, less than half a step, so it rounds back to FLT_MAX.
  for (const auto& [text, want] : temperatures) {
    auto r = h.call("answer_query_with_context",
                    json::parse(std::string(R"({"query":"q","topK":1,"maxTokens":1,"temperature":)") + text + "}"));
    EXPECT_TRUE(r.ok) << text;
    EXPECT_EQ(std::get<3>(*h.asked), want) << text;
  }
}

TEST(Dispatch, EmbedSentencesWritesShortestFloats) {
  Harness h;
  // A variant may be written as an object with a null value, as here, or as a bare string, as in
  // the calls below.
  auto r = h.call("embed_sentences", {{"sentences", {"x", "y"}}, {"inputType", {{"Passage", nullptr}}}});
  EXPECT_EQ(r.ok, "[[0.5,-2.25],[0.125]]");
  EXPECT_EQ(h.last_type, EmbeddingInputType::Passage);
  EXPECT_EQ(h.embedded, (std::vector<std::string>{"x", "y"}));

  // JSON has no NaN or infinity, so both are written as null. 0.1f must print as 0.1; widened to a
  // double first, it would show digits such as 0.10000000149.
  h.embeddings = {{0.5f, std::nanf(""), 0.1f, -INFINITY}};
  EXPECT_EQ(h.call("embed_sentences", {{"sentences", json::array()}, {"inputType", "Query"}}).ok,
            "[[0.5,null,0.1,null]]");
  h.embeddings = {};
  EXPECT_EQ(h.call("embed_sentences", {{"sentences", json::array()}, {"inputType", "Query"}}).ok, "[]");

  Harness no_state;
  // The embedding hook takes the state by reference, so a missing state has to be answered before
  // the hook is reached. The error must name both the state and the command.
  no_state.state = nullptr;
  auto missing = no_state.call("embed_sentences", {{"sentences", json::array()}, {"inputType", "Query"}});
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err->find("appState"), std::string::npos);
  EXPECT_NE(missing.err->find("embed_sentences"), std::string::npos);
}

// On the shell's own pool: questions that wait on the model server (and a long task such as
// the indexer) hold their threads, more of them than the machine has cores; a folder listing
// and the icons asked after them are still answered.
TEST(Dispatch, TasksDoNotWaitBehindPendingQuestions) {
  // Holds tasks until the test lets them go. waiting counts arrivals and never goes down, so the
  // test can tell how many tasks have started.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int waiting = 0;
    void wait() {
      std::unique_lock lock(mu);
      ++waiting;
      // Wakes the test, which waits on the same condition variable for the count; tasks woken
      // along with it check open again and go back to sleep.
      cv.notify_all();
      // The time limit lets the pool's threads finish even if the test returns early and never
      // calls release.
      cv.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    void release() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  // Shared with every task, since a task may still be waiting here after a failed assertion has
  // left the test.
  auto gate = std::make_shared<Gate>();
  sorvi::app_testing::TempDir dir;
  std::ofstream(dir / "a.txt") << "a";

  Harness h;
  CommandContext ctx = h.ctx();
  // With the harness's inline spawn, the first question would block this thread at the gate.
  ctx.spawn = shell::spawn_task;
  ctx.answer_query = [gate](const AppState&, const std::string&, uint64_t, uint64_t, float)
      -> std::expected<std::string, std::string> {
    gate->wait();
    return "late";
  };
  shell::spawn_task([gate] { gate->wait(); });  // the indexing task's share

  struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ok;
  };
  auto replies = std::make_shared<Replies>();
  auto responder = [replies](const char* tag) {
    auto add = [replies, tag](std::string j) {
      std::lock_guard lock(replies->mu);
      replies->ok.push_back(std::string(tag) + " " + j);
      replies->cv.notify_all();
    };
    // The same callback serves success and error, so an error is also counted as a reply and is
    // caught by the text checks below.
    return Responder{add, add};
  };
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of 2. With 8
  // cores this makes 10 questions, and 11 held threads with the indexing task.
  const int questions = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
  for (int i = 0; i < questions; ++i)
    dispatch_command(Call{"answer_query_with_context",
                          {{"query", "q"}, {"topK", 1}, {"maxTokens", 1}, {"temperature", 0.7}},
                          responder("answer")},
                     ctx);
  {
    std::unique_lock lock(gate->mu);
    // All of them must be inside the gate at once before the listing is asked for; otherwise a
    // free thread could answer it and the test would prove nothing.
    EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->waiting == questions + 1; }))
        << gate->waiting << " of " << questions + 1 << " tasks started";
  }
  dispatch_command(Call{"read_dir", {{"path", dir.path()}}, responder("read_dir")}, ctx);
  dispatch_command(Call{"get_icons", {{"paths", json::array()}}, responder("get_icons")}, ctx);
  {
    std::unique_lock lock(replies->mu);
    // Exactly two, because every question is still held at the gate.
    EXPECT_TRUE(replies->cv.wait_for(lock, std::chrono::seconds(20), [&] { return replies->ok.size() == 2; }));
    ASSERT_EQ(replies->ok.size(), 2u);
    // The two tasks may finish in either order; sorting puts get_icons first.
    std::sort(replies->ok.begin(), replies->ok.end());
    EXPECT_EQ(replies->ok[0], "get_icons {}");
    EXPECT_TRUE(replies->ok[1].starts_with("read_dir [")) << replies->ok[1];
    EXPECT_NE(replies->ok[1].find("\"a.txt\""), std::string::npos);
  }
  gate->release();
  std::unique_lock lock(replies->mu);
  // The late answers join the two replies already there: with 10 questions, 12 in all. Waiting for
  // them also keeps the harness alive until each command has replied.
  EXPECT_TRUE(replies->cv.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return replies->ok.size() == static_cast<size_t>(questions) + 2; }));
  EXPECT_EQ(std::count(replies->ok.begin(), replies->ok.end(), "answer \"late\""), questions);
}

}  // namespace
}  // namespace sorvi
