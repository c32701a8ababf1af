// Numbers and number rows: the row read must give, bit for bit, what the document reader
// gives, or leave the text to it.
#include "platform/json/number.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <random>

#include "platform/json/value.h"

namespace json {
namespace {

using Rows = std::vector<std::vector<float>>;

// The rows as a decoder over the document reader finds them, or nullopt on any error.
std::optional<Rows> rows_by_document(std::string_view text, std::string_view member) {
  auto doc = Document::parse(text);
  if (!doc) return std::nullopt;
  auto items = to_array(doc->root());
  if (!items) return std::nullopt;
  Rows out;
  for (const Value& item : **items) {
    auto rec = to_record(item, "struct R", {member});
    if (!rec) return std::nullopt;
    auto rows = to_array(*(*rec)[0]);
    if (!rows) return std::nullopt;
    for (const Value& row : **rows) {
      auto nums = to_array(row);
      if (!nums) return std::nullopt;
      std::vector<float> r;
      for (const Value& x : **nums) {
        auto f = to_f32(x);
        if (!f) return std::nullopt;
        r.push_back(*f);
      }
      out.push_back(std::move(r));
    }
  }
  if (!doc->finish()) return std::nullopt;
  return out;
}

// Floats compared by their bits: -0 and +0 differ.
std::vector<std::vector<uint32_t>> bits(const Rows& rows) {
  std::vector<std::vector<uint32_t>> out;
  for (const auto& r : rows) {
    out.emplace_back();
    for (float f : r) out.back().push_back(std::bit_cast<uint32_t>(f));
  }
  return out;
}

std::string parse_error(std::string_view text) {
  auto d = Document::parse(text);
  return d ? "ok" : d.error().to_string();
}

TEST(JsonNumbers, ReaderErrorsStandWhereTheNumberBreaks) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[-a]", "invalid number at line 1 column 3"},
      {"[00]", "invalid number at line 1 column 3"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e+]", "invalid number at line 1 column 5"},
      {"[1E]", "invalid number at line 1 column 4"},
      {"[\n  1,\n  -1e400]", "number out of range at line 3 column 3"},
      {"[1.5e3, -0, 1e-999, 18446744073709551616]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

// A decimal's value is the double nearest to it, however many digits and whatever exponent
// it has; integers within 64 bits keep their value.
TEST(JsonNumbers, DecimalsReadAsTheNearestDouble) {
  std::mt19937_64 rng(8202);
  auto digits = [&](size_t n, bool lead) {
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      switch (rng() % 8) {
        case 0: s += '0'; break;
        case 1: s += '9'; break;
        default: s += static_cast<char>('0' + rng() % 10);
      }
    }
    if (lead && s[0] == '0') s[0] = '1';
    return s;
  };
  for (int iter = 0; iter < 100000; ++iter) {
    std::string lexeme = rng() % 2 ? "-" : "";
    lexeme += rng() % 3 == 0 ? "0" : digits(1 + rng() % 20, true);
    if (rng() % 4 != 0) lexeme += "." + std::string(rng() % 3 == 0 ? rng() % 25 : 0, '0') + digits(1 + rng() % 20, false);
    switch (rng() % 4) {
      case 0: lexeme += std::string(rng() % 2 ? "e" : "E+") + std::to_string(rng() % 30); break;
      case 1: lexeme += "e-" + std::to_string(rng() % 330); break;
    }
    const char* first = lexeme.data();
    const char* last = first + lexeme.size();
    NumberRead r = read_number(lexeme, 0);
    ASSERT_EQ(r.failure, NumberRead::Failure::None) << lexeme;
    ASSERT_EQ(r.end, lexeme.size()) << lexeme;
    if (r.number.kind == NumberKind::Float) {
      double want = 0;
      auto [p, ec] = std::from_chars(first, last, want);
      if (ec == std::errc::result_out_of_range) continue;  // the cases of `NumbersOutOfRange`
      ASSERT_EQ(std::bit_cast<uint64_t>(r.number.f64), std::bit_cast<uint64_t>(want)) << lexeme;
    } else if (r.number.kind == NumberKind::Unsigned && lexeme != "-0") {
      uint64_t want = 0;
      ASSERT_EQ(std::from_chars(first, last, want).ec, std::errc()) << lexeme;
      ASSERT_EQ(r.number.u64, want) << lexeme;
    } else if (r.number.kind == NumberKind::Negative) {
      int64_t want = 0;
      ASSERT_EQ(std::from_chars(first, last, want).ec, std::errc()) << lexeme;
      ASSERT_EQ(r.number.i64, want) << lexeme;
    }
  }
}

// Each number as a float's bits, or nullopt where the reader refuses it.
TEST(JsonNumbers, RowNumbersAreReadAsTheReaderReadsThem) {
  const std::optional<uint32_t> refused;
  const struct Case {
    std::string lexeme;
    std::optional<uint32_t> want;
  } cases[] = {
      {"0", 0}, {"-0", 0}, {"-0.0", 0x80000000}, {"0.0", 0}, {"1", 0x3f800000}, {"-1", 0xbf800000},
      {"0.1", 0x3dcccccd}, {"-0.018854137", 0xbc9a73fe}, {"1.5E+2", 0x43160000}, {"2e0", 0x40000000},
      {"7e-1", 0x3f333333}, {"0.000001", 0x358637bd}, {"123456789.123456789", 0x4ceb79a3},
      // Integers are widened to a double before they are narrowed: 2^60 + 2^36 + 1 rounds to
      // 2^60 that way, to 2^60 + 2^37 when narrowed at once.
      {"1152921573326323713", 0x5d800000}, {"16777217", 0x4b800000}, {"18446744073709551615", 0x5f800000},
      {"-9223372036854775808", 0xdf000000},
      // Beyond 64 bits an integer is read as a float.
      {"18446744073709551616", 0x5f800000}, {"-9223372036854775809", 0xdf000000},
      {"1" + std::string(300, '0'), 0x7f800000},
      // Underflow reads as zero of its sign, whatever the digits say.
      {"1e-50", 0}, {"1e-320", 0}, {"1e-400", 0}, {"-1e-400", 0x80000000}, {"0." + std::string(400, '0') + "1", 0},
      {"1" + std::string(400, '0') + "e-10", refused},
      // The edge of float's range: what rounds to the largest float is that float.
      {"3.4028235e38", 0x7f7fffff}, {"3.40282355e38", 0x7f7fffff}, {"-3.40282356e38", 0xff7fffff},
      // Past it a double narrows to the infinity of its sign; past a double's range is refused.
      {"3.4028236e38", 0x7f800000}, {"1e39", 0x7f800000}, {"-1e39", 0xff800000}, {"1e400", refused},
      // Not numbers for the reader.
      {"01", refused}, {"-01", refused}, {"1.", refused}, {".5", refused}, {"1e", refused}, {"1e+", refused},
      {"+1", refused}, {"-", refused}, {"0x10", refused}, {"NaN", refused}, {"1.5.2", refused}, {"--1", refused}};
  for (const Case& c : cases) {
    const std::string text = "[{\"embedding\":[[" + c.lexeme + "]]}]";
    std::optional<Rows> want;
    if (c.want) want = Rows{{std::bit_cast<float>(*c.want)}};
    auto by_document = rows_by_document(text, "embedding");
    auto got = read_number_rows(text, "embedding");
    const std::string name = c.lexeme.substr(0, 24);
    ASSERT_EQ(by_document.has_value(), c.want.has_value()) << name;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << name;
    if (want) {
      EXPECT_EQ(bits(*by_document), bits(*want)) << name;
      EXPECT_EQ(bits(*got), bits(*want)) << name;
    }
  }
}

TEST(JsonNumbers, RowShapesReadOrLeftToTheReader) {
  struct Case {
    std::string_view text;
    std::optional<Rows> want;  // nullopt: left to the reader
  } cases[] = {
      {R"([{"index":0,"embedding":[[1,2.5]]},{"embedding":[[3],[-4e-1]],"index":1}])", Rows{{1, 2.5f}, {3}, {-0.4f}}},
      {" [ {\r\n\"embedding\" :\t[ [ 1 , 2 ] , [ ] ] , \"index\" : 0 } ]\n ", Rows{{1, 2}, {}}},
      {R"([])", Rows{}},
      {R"([{"embedding":[]},{"embedding":[[5]]}])", Rows{{5}}},
      // Other members may repeat and hold any number the reader takes, even one no float holds.
      {R"([{"n":1e39,"n":-0,"embedding":[[1]],"m":18446744073709551616}])", Rows{{1}}},
      {R"([{"embedding":[[1]],"n":1e400}])", std::nullopt},
      {R"([{"embedding":[[1]],"embedding":[[2]]}])", std::nullopt},
      {R"([{"index":0}])", std::nullopt},
      {R"([{}])", std::nullopt},
      {R"([{"object":"list","embedding":[[1]]}])", std::nullopt},
      {R"([{"embedding":[[1]],"usage":{"n":3}}])", std::nullopt},
      {R"([{"embe\u0064ding":[[1]]}])", std::nullopt},
      {R"([[[[0.25]]]])", std::nullopt},
      {R"({"embedding":[[1]]})", std::nullopt},
      {R"([{"embedding":[1]}])", std::nullopt},
      {R"([{"embedding":[[[1]]]}])", std::nullopt},
      {R"([{"embedding":[[1,]]}])", std::nullopt},
      {R"([{"embedding":[[1]],}])", std::nullopt},
      {R"([{"embedding":[[1]]},])", std::nullopt},
      {R"([{"embedding":[[1]]}] x)", std::nullopt},
      {R"([{"embedding":[[1]]})", std::nullopt},
      {R"([{"embedding":[[1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_number_rows(c.text, "embedding");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.text;
    EXPECT_EQ(bits(*got), bits(rows_by_document(c.text, "embedding").value())) << c.text;
  }
}

// Whatever the row read accepts out of mutated texts, the reader reads as the same rows.
TEST(JsonNumbers, MutatedRowsReadAsTheReaderReadsThem) {
  const std::string seeds[] = {
      R"([{"embedding":[[0.1,-2,3e-4],[]],"index":0},{"index":1,"embedding":[[1,2.5E+3,-0]]}])",
      R"([ {"embedding": [ [ 1e-45, 3.4028235e38 ] ], "n": 7} ])",
  };
  const std::string alphabet = "[]{}\",:\\-+.eE0123456789 \n\tx\x80";
  std::mt19937 rng(8201);
  size_t read = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seeds[iter % 2];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      size_t pos = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: s.erase(pos, 1 + rng() % 3); break;
      }
    }
    auto got = read_number_rows(s, "embedding");
    if (!got) continue;
    ++read;
    auto want = rows_by_document(s, "embedding");
    ASSERT_TRUE(want) << s;
    ASSERT_EQ(bits(*got), bits(*want)) << s;
  }
  EXPECT_GT(read, 1000u);  // the mutations leave many texts in the plain shape
}

}  // namespace
}  // namespace json
