// Decoding the embedding server's reply: the numbers must come out bit for bit as the strict
// JSON reader reads them, whichever way the reply is read.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "platform/json/value.h"
#include "src/embedding/embedding.h"

namespace sorvi {
namespace {

// The float the strict reader makes of one number, or its error.
std::expected<float, std::string> read_by_reader(const std::string& lexeme) {
  auto doc = json::Document::parse(lexeme);
  if (!doc) return std::unexpected(doc.error().to_string());
  auto f = json::to_f32(doc->root());
  if (!f) return std::unexpected(f.error().to_string());
  if (auto fin = doc->finish(); !fin) return std::unexpected(fin.error().to_string());
  return *f;
}

TEST(EmbeddingReply, NumbersAreReadAsTheStrictReaderReadsThem) {
  const char* lexemes[] = {
      "0", "-0", "-0.0", "0.0", "1", "-1", "0.1", "-0.018854137", "1.5E+2", "2e0", "7e-1", "0.000001",
      "123456789.123456789",
      // Integers are widened to a double before they are narrowed: 2^60 + 2^36 + 1 rounds to
      // 2^60 that way, to 2^60 + 2^37 when narrowed at once.
      "1152921573326323713", "16777217", "18446744073709551615", "-9223372036854775808",
      // Beyond 64 bits an integer is read as a float.
      "18446744073709551616", "-9223372036854775809",
      // Underflow, the edge of float's range, beyond it.
      "1e-50", "1e-320", "1e-400", "-1e-400", "3.4028235e38", "3.40282355e38", "3.4028236e38", "-3.40282356e38", "1e39", "1e400",
      // Not numbers for the reader.
      "01", "1.", ".5", "1e", "+1", "-", "0x10", "NaN"};
  for (const char* lexeme : lexemes) {
    auto want = read_by_reader(lexeme);
    std::string body = std::string("[{\"embedding\":[[") + lexeme + "]]}]";
    auto got = decode_embedding_reply(body);
    if (!want) {
      EXPECT_FALSE(got) << lexeme;
      continue;
    }
    ASSERT_TRUE(got) << lexeme << ": " << got.error();
    ASSERT_EQ(got->size(), 1u) << lexeme;
    ASSERT_EQ((*got)[0].size(), 1u) << lexeme;
    EXPECT_EQ(std::bit_cast<uint32_t>((*got)[0][0]), std::bit_cast<uint32_t>(*want)) << lexeme;
  }
}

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
