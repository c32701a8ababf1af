// The embedding client against the stand-in model server (the real llama.cpp server cannot
// run here; the stand-in speaks its HTTP protocol and logs every raw request).
#include <limits>
#include <gtest/gtest.h>

#include <sstream>

#include "src/embedding/embedding.h"
#include "src/tests/output_lines.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

using testing::StandInServer;

TEST(EmbeddingClient, SendsPrefixedTextsAndReturnsVectors) {
  auto s = StandInServer::start();
  std::ostringstream out;
  auto r = embed_texts({"h\xC3\xA9llo \"x\"\n", ""}, EmbeddingInputType::Passage, s->port(), out);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].size(), 768u);
  auto lines = testing::lines_of(out.str());
  std::string took;
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(testing::after(lines[0], "Request took ", &took)) << out.str();
  EXPECT_TRUE(testing::is_debug_duration(took)) << took;
  EXPECT_EQ(out.str().back(), '\n');

  r = embed_texts({}, EmbeddingInputType::Query, s->port(), out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  r = embed_texts({""}, EmbeddingInputType::Query, s->port(), out);
  ASSERT_TRUE(r);

  auto logged = s->requests_to("/embedding");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].body, "{\"content\":[\"search_document: h\xC3\xA9llo \\\"x\\\"\\n\",\"search_document: \"]}");
  EXPECT_EQ(logged[0].method, "POST");
  EXPECT_EQ(logged[0].headers["Accept"], "*/*");
  EXPECT_EQ(logged[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(logged[1].body, "{\"content\":[]}");
  EXPECT_EQ(logged[2].body, "{\"content\":[\"search_query: \"]}");
}

TEST(EmbeddingClient, RepliesAndTheirErrors) {
  auto s = StandInServer::start();
  struct Case {
    std::string config;  // the stand-in's embedding settings
    std::string want;    // the error text, or "" for success
    std::vector<std::vector<float>> vectors;
  } cases[] = {
      {R"({"status": 500, "body": "boom", "content_type": "text/plain"})", "Embedding failed: boom", {}},
      // The body of a failure is read in the charset its Content-Type names.
      {R"({"status": 500, "body_hex": "9363616680e9", "content_type": "text/plain; charset=windows-1252"})",
       "Embedding failed: \xE2\x80\x9C" "caf\xE2\x82\xAC\xC3\xA9", {}},
      {R"({"status": 500, "body_hex": "fffe6f00e900", "content_type": "text/plain; charset=\"UTF-16\""})",
       "Embedding failed: o\xC3\xA9", {}},
      {R"({"body": "[{\"embedding\":[[1,2]],\"index\":0,\"extra\":true}]"})", "", {{1, 2}}},
      // Every vector of every item, in order, however many texts were sent; the body's cap
      // bounds how many there can be.
      {R"({"body": "[{\"embedding\":[[1,2],[3.5]],\"index\":0,\"extra\":true},{\"embedding\":[[-1e2]]}]"})",
       "", {{1, 2}, {3.5}, {-100}}},
      {R"({"per_item": 100000, "dim": 0})", "", std::vector<std::vector<float>>(100000)},
      // Beyond a float's range a number narrows to the infinity of its sign; beyond a
      // double's it is no number the reader takes.
      {R"({"body": "[{\"embedding\":[[1e39,-1e39]]}]"})", "",
       {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}}},
      {R"({"body": "[{\"embedding\":[[1e400]]}]"})",
       "Failed to parse response: error decoding response body: number out of range at line 1 column 17", {}},
      // A body without end is cut at the cap; a server that stops sending, at the deadline.
      {R"({"endless_body": true})",
       "Failed to parse response: request or response body error: the body is longer than 1310720 bytes", {}},
      {R"({"stall": true})",
       "Failed to parse response: request or response body error: no data from the server for 500 ms", {}},
      {R"({"body": "[[[[0.25]]]]"})", "", {{0.25}}},  // an item written as a one-element array
      {R"({"body": "[]"})", "", {}},
      {R"({"body": "[{\"index\":0}]"})",
       "Failed to parse response: error decoding response body: missing field `embedding` at line 1 column 12", {}},
      {R"({"body": "[{\"embedding\":[[1]],\"embedding\":[[2]]}]"})",
       "Failed to parse response: error decoding response body: duplicate field `embedding` at line 1 column 31", {}},
      {R"({"body": "[{\"embedding\":[[1,null]]}]"})",
       "Failed to parse response: error decoding response body: invalid type: null, expected f32 at line 1 column 22",
       {}},
      {R"({"body": "{\"embedding\":[]}"})",
       "Failed to parse response: error decoding response body: invalid type: map, expected a sequence at line 1 "
       "column 1",
       {}},
      {R"({"body": "[] x"})",
       "Failed to parse response: error decoding response body: trailing characters at line 1 column 4", {}},
      {R"({"body": "[]  \n "})", "", {}},
      {R"({"body": "["})",
       "Failed to parse response: error decoding response body: EOF while parsing a list at line 1 column 1", {}},
      {R"({"break_body": true})", "Failed to parse response: request or response body error: ", {}},
      {R"({"status": 503, "break_body": true})", "request or response body error: ", {}},
  };
  for (const auto& c : cases) {
    s->configure("{\"embedding\": " + c.config + "}");
    // Only the stalling server is waited on for a short time: a loaded machine can take
    // longer than that to answer the others.
    const bool stalls = c.config.find("\"stall\"") != std::string::npos;
    set_model_read_deadline(std::chrono::milliseconds(stalls ? 500 : 0));
    std::ostringstream out;
    auto r = embed_texts({"a"}, EmbeddingInputType::Query, s->port(), out);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.config << ": " << r.error();
      EXPECT_EQ(*r, c.vectors) << c.config;
    } else {
      ASSERT_FALSE(r) << c.config;
      EXPECT_EQ(r.error().substr(0, c.want.size()), c.want) << c.config;
    }
    EXPECT_EQ(out.str().rfind("Request took ", 0), 0u) << c.config;
  }
}

TEST(EmbeddingClient, ServerNotRunning) {
  std::ostringstream out;
  auto r = embed_texts({"a"}, EmbeddingInputType::Query, 0, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to send request: error sending request for url (http://localhost:0/embedding)", 0),
            0u)
      << r.error();
  uint16_t dead = testing::free_port();
  r = embed_texts({"a"}, EmbeddingInputType::Query, dead, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to send request: error sending request for url (http://localhost:" +
                                std::to_string(dead) + "/embedding): ",
                            0),
            0u)
      << r.error();
  EXPECT_EQ(out.str(), "");  // nothing is printed when sending fails
}

}  // namespace
}  // namespace sorvi
