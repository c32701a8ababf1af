/*
 * Holds the document reader to its results and, in large part, to the exact error text with line
 * and column. Texts go through `Document::parse`, and then either through `finish`, by way of
 * `parse_error`, or into typed reads such as `to_u64`, `to_f32` and `to_record`. A change to the
 * wording or position of a message compared here therefore shows up as a failure. The tests share
 * nothing but `parse_error`, so they can run in any order.
 */
#include "platform/json/value.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace json {
namespace {

// Parses, then checks trailing text, the order a decoder uses.
std::string parse_error(std::string_view text) {
  auto d = Document::parse(text);
  if (!d) return d.error().to_string();
  // `parse` stops after the first value, so `[1] x` gets this far and fails only here.
  auto f = d->finish();
  if (!f) return f.error().to_string();
  return "ok";
}

// Columns count bytes from 1 and usually name the byte that broke the text. When the text runs
// out, the last byte is named instead, so the empty text gives column 0. A number out of range is
// placed at its first byte.
TEST(JsonReader, SyntaxErrorsCarryLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"[1]  \n\t", "ok"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"{\"a\":\n  {\"b\": [true, false, null, -1.5e2, \"\\u00e9\\ud83d\\ude00\"]}}", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;
}

// Each `[` costs the parser a level of recursion, so 100000 of them must be cut short before the
// stack runs out. The message is searched, not compared, which leaves the limit free to move as
// long as 100 levels still pass.
TEST(JsonReader, DeepNestingIsRefusedNotACrash) {
  std::string deep(100000, '[');
  EXPECT_NE(parse_error(deep).find("recursion limit exceeded"), std::string::npos);
  std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(parse_error(ok), "ok");
}

TEST(JsonReader, ValuesAndNumbers) {
  auto d = Document::parse(R"([18446744073709551615, -3, 2.5, 1e2, 99999999999999999999, "\u00e9\ud83d\ude00"])");
  ASSERT_TRUE(d) << d.error().to_string();
  const auto& items = d->root().items();
  EXPECT_EQ(to_u64(items[0]).value(), UINT64_MAX);
  EXPECT_EQ(items[1].as_negative(), -3);
  EXPECT_EQ(to_f32(items[2]).value(), 2.5f);
  EXPECT_EQ(items[3].number_kind(), Value::NumberKind::Float);
  EXPECT_EQ(items[4].number_kind(), Value::NumberKind::Float);  // beyond 64 bits
  EXPECT_EQ(items[5].string(), "\xc3\xa9\xf0\x9f\x98\x80");
  // A scalar is placed at its last byte: the `3` of `-3` is column 25.
  EXPECT_EQ(to_u64(items[1]).error().to_string(), "invalid value: integer `-3`, expected u64 at line 1 column 25");
  EXPECT_EQ(to_u64(items[2]).error().to_string(),
            "invalid type: floating point `2.5`, expected u64 at line 1 column 30");
}

TEST(JsonReader, NarrowUnsignedIntegers) {
  auto d = Document::parse("[255, 256, -1, 1.5]");
  ASSERT_TRUE(d) << d.error().to_string();
  const auto& items = d->root().items();
  // The bound itself passes; 256 is one past it.
  EXPECT_EQ(to_u64_at_most(items[0], 255, "u8").value(), 255u);
  EXPECT_EQ(to_u64_at_most(items[1], 255, "u8").error().to_string(),
            "invalid value: integer `256`, expected u8 at line 1 column 9");
  // What is no unsigned integer at all fails as the u64 read does.
  EXPECT_EQ(to_u64_at_most(items[2], 255, "u8").error().to_string(), to_u64(items[2]).error().to_string());
  EXPECT_EQ(to_u64_at_most(items[3], 255, "u8").error().to_string(), to_u64(items[3]).error().to_string());
}

// Overflow and underflow are told apart by the value, whatever the text's exponent says;
// an f32 read refuses what does not fit instead of converting it.
TEST(JsonReader, NumbersOutOfRange) {
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    std::string f64;  // the value read, or the error
    std::string f32;
  };
  // `f32` is compared only where the parse succeeds. It holds the double narrowed: 1e39 is finite
  // as a double but infinite as a float, and -3.4028234e38 prints as -3.4028235e+38 because the
  // nearest float is the largest one, whose shortest form that is.
  const std::vector<Case> cases = {
      {"1" + zeros + "e-10", "number out of range at line 1 column 1", ""},          // 1e390
      {"-1" + zeros, "number out of range at line 1 column 1", ""},
      {"1e999", "number out of range at line 1 column 1", ""},
      {"0." + zeros + "1", "0", "0"},                                                // 1e-401: underflow
      {"-0." + zeros + "1e2", "-0", "-0"},
      {"1e-999", "0", "0"},
      {"0.00000000000000000000000001e-99999999999999999999999", "0", "0"},
      {"1e39", "1e+39", "inf"},  // beyond f32: the infinity of its sign
      {"-3.5e38", "-3.5e+38", "-inf"},
      {"3.4028235e38", "3.4028235e+38", "3.4028235e+38"},                          // f32's max as printed
      {"-3.4028234e38", "-3.4028234e+38", "-3.4028235e+38"},
      {"1e-50", "1e-50", "0"},
  };
  for (const auto& c : cases) {
    auto d = Document::parse(c.text);
    if (!d) {
      EXPECT_EQ(d.error().to_string(), c.f64) << c.text.substr(0, 20);
      continue;
    }
    EXPECT_EQ(fmt::format("{}", d->root().number()), c.f64) << c.text.substr(0, 20);
    auto f = to_f32(d->root());
    EXPECT_EQ(f ? fmt::format("{}", *f) : f.error().to_string(), c.f32) << c.text.substr(0, 20);
  }
}

// `to_record` takes an object by member name and an array by position, and both give the pointers
// in the order of `fields`. In the first case `b` comes first in the text, yet slot 0 holds `a`.
TEST(JsonReader, RecordsAsObjectsOrArrays) {
  const std::vector<std::string_view> fields = {"a", "b"};
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {R"({"b": 2, "x": null, "a": 1})", "ok"},
      {R"([1, 2])", "ok"},
      {R"({"a": 1})", "missing field `b` at line 1 column 8"},
      {R"({"a": 1, "b": 2, "a": 3})", "duplicate field `a` at line 1 column 20"},
      {R"({"x": 1, "x": 2, "a": 1, "b": 2})", "ok"},  // unknown members may repeat
      {R"([1])", "invalid length 1, expected struct T with 2 elements at line 1 column 3"},
      {R"([1, 2, 3])", "trailing characters at line 1 column 8"},
      {R"(null)", "invalid type: null, expected struct T at line 1 column 4"},
      {R"("s")", "invalid type: string \"s\", expected struct T at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto d = Document::parse(c.text);
    // These texts are all well-formed, so the errors come from `to_record`. That includes
    // `trailing characters` for `[1, 2, 3]`, which points at the first item too many.
    ASSERT_TRUE(d) << c.text;
    auto r = to_record(d->root(), "struct T", fields);
    if (c.want == "ok") {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ((*r)[0]->number(), 1);
      EXPECT_EQ((*r)[1]->number(), 2);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
}

}  // namespace
}  // namespace json
