/*
 * Pins the exact debug text of scalars, containers, named structs and tuples, and the indented
 * form that pretty makes by reparsing the one-line text.
 */
#include "vimra-core/debug_format.h"

#include <gtest/gtest.h>

namespace vimra::debug {
namespace {

TEST(DebugFormat, ValuesStructsAndLists) {
  EXPECT_EQ(of(std::string("a\"b\n")), R"("a\"b\n")");
  EXPECT_EQ(of(std::optional<int>(5)), "Some(5)");
  EXPECT_EQ(of(std::optional<int>()), "None");
  EXPECT_EQ(of(std::vector<int>{1, 2, 3}), "[1, 2, 3]");
  EXPECT_EQ(of(std::vector<int>{}), "[]");
  EXPECT_EQ(of(std::map<std::string, int>{{"a", 1}, {"b", 2}}), R"({"a": 1, "b": 2})");
  EXPECT_EQ(Struct("Unit").finish(), "Unit");
  EXPECT_EQ(Struct("P").field("a", 1).field("b", std::string("x")).field("c", std::vector<bool>{true}).finish(),
            R"(P { a: 1, b: "x", c: [true] })");
  // A finished struct is itself a string, so item quotes it like any other string, while item_text
  // puts it in as it stands.
  EXPECT_EQ(Tuple("Some").item(Struct("Q").field("n", -2).finish()).finish(), R"(Some("Q { n: -2 }"))");
  EXPECT_EQ(Tuple("Some").item_text(Struct("Q").field("n", -2).finish()).finish(), "Some(Q { n: -2 })");
}

TEST(DebugFormat, Floats) {
  // Whole numbers keep ".0". The exponent form starts between 1e15 and 1e16 for large values, and
  // 0.001 is still written out while 1.5e-7 is not.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "1e20"}, {1.5e-7, "1.5e-7"}, {123456.0, "123456.0"},
      {0.0, "0.0"}, {0.001, "0.001"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(float_text(v), text);
  // Digits must be chosen at float precision: widened to double, 0.1f would read
  // 0.10000000149011612.
  EXPECT_EQ(float_text(0.1f), "0.1");
}

TEST(DebugFormat, PrettyForm) {
  // Commas and braces inside the quoted string are text, not structure, and empty lists stay on
  // one line.
  EXPECT_EQ(pretty(R"(P { a: 1, b: [1, 2], c: Some("x, {y}"), d: [], e: {"k": 1} })"),
            "P {\n"
            "    a: 1,\n"
            "    b: [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    c: Some(\n"
            "        \"x, {y}\",\n"
            "    ),\n"
            "    d: [],\n"
            "    e: {\n"
            "        \"k\": 1,\n"
            "    },\n"
            "}");
  EXPECT_EQ(pretty("None"), "None");
}

}  // namespace
}  // namespace vimra::debug
