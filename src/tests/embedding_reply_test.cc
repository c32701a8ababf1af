// Decoding the embedding server's reply: the vectors, or the JSON reader's error, whichever
// way the reply is read. How each number is read is the JSON module's own test.
#include <gtest/gtest.h>

#include "src/embedding/embedding.h"

namespace sorvi {
namespace {

TEST(EmbeddingReply, ShapesOfTheReply) {
  struct Case {
    std::string body;
    Embeddings want;
    std::string error;  // the start of the error text when the reply is refused
  } cases[] = {
      {R"([{"index":0,"embedding":[[1,2.5]]},{"embedding":[[3],[-4e-1]],"index":1}])", {{1, 2.5f}, {3}, {-0.4f}}, ""},
      {" [ {\r\n\"embedding\" :\t[ [ 1 , 2 ] , [ ] ] , \"index\" : 0 } ]\n ", {{1, 2}, {}}, ""},
      {R"([{"embedding":[]},{"embedding":[[5]]}])", {{5}}, ""},
      // Members the reply may hold besides numbers, an escaped name, an item given as an array.
      {R"([{"object":"embedding","embedding":[[1]],"usage":{"tokens":[3]}}])", {{1}}, ""},
      {R"([{"embe\u0064ding":[[1]]}])", {{1}}, ""},
      {R"([[[[0.25]]],{"embedding":[[0.5]]}])", {{0.25f}, {0.5f}}, ""},
      {R"([{"embedding":[[1]],"embedding":[[2]]}])", {}, "duplicate field `embedding` at line 1 column 31"},
      {R"([{"index":0}])", {}, "missing field `embedding` at line 1 column 12"},
      {R"([{"embedding":[[1,]]}])", {}, "trailing comma at line 1 column 19"},
      {R"([{"embedding":[[1]]}] x)", {}, "trailing characters at line 1 column 23"},
      {R"([{"embedding":[[1]]})", {}, "EOF while parsing a list at line 1 column 20"},
      {R"([{"embedding":[[1]]}, "x"])", {}, "invalid type: string \"x\", expected struct EmbeddingResponse"},
  };
  for (const auto& c : cases) {
    auto got = decode_embedding_reply(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().substr(0, c.error.size()), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace sorvi
