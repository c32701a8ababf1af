/*
 * Pins down the JSON forms of InvertedIndexParams: the text written, the texts accepted and the
 * messages for refused ones. Writing and reading are checked against one shared default text,
 * while other accepted and refused inputs run through tables whose failures name the text. Reading
 * does not start from the same defaults as a constructed object: a text without `max_token_length`
 * reads as unlimited, while the constructed value is 40. The key-sorted and debug forms are
 * checked last against fixed strings.
 */
#include "vimra-index/scalar/inverted/params.h"

#include <gtest/gtest.h>

#include <string>

namespace vimra::index {
namespace {

// Compared character by character, so the key order and the lack of spaces count. Every field is
// present, which is why it reads back equal to a constructed object.
const std::string kDefaultText =
    R"({"base_tokenizer":"simple","language":"English","with_position":false,"max_token_length":40,)"
    R"("lower_case":true,"stem":true,"remove_stop_words":true,"ascii_folding":true,"min_ngram_length":3,)"
    R"("max_ngram_length":3,"prefix_only":false})";

TEST(InvertedParams, DefaultTextBothWays) {
  EXPECT_EQ(InvertedIndexParams().to_json(), kDefaultText);
  auto back = InvertedIndexParams::from_json(kDefaultText);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, InvertedIndexParams());
  InvertedIndexParams unlimited;
  unlimited.max_token_length = std::nullopt;
  unlimited.language = Language::Turkish;
  // The fragment spans neighbouring keys, so it fixes their order as well as null as the spelling
  // of no limit.
  EXPECT_NE(unlimited.to_json().find(R"("language":"Turkish","with_position":false,"max_token_length":null)"),
            std::string::npos);
  EXPECT_EQ(*InvertedIndexParams::from_json(unlimited.to_json()), unlimited);
}

TEST(InvertedParams, ReadingDefaultsAndAcceptedForms) {
  InvertedIndexParams reading;
  reading.max_token_length = std::nullopt;
  struct Case {
    std::string text;
    InvertedIndexParams want;
  };
  auto with = [&](auto change) {
    InvertedIndexParams p = reading;
    change(p);
    return p;
  };
  // Unknown keys are skipped, a language may also be an object with a null value, and an array
  // gives the fields by position. Values are not checked for sense: "Simple" is kept as spelled,
  // and a minimum n-gram length above the maximum is taken.
  const Case cases[] = {
      {R"({"base_tokenizer":"simple","language":"English"})", reading},
      {R"( {"language":"English","base_tokenizer":"simple","comment":{"any":[1,2]}} )", reading},
      {R"({"base_tokenizer":"simple","language":"English","max_token_length":null})", reading},
      {R"({"base_tokenizer":"Simple","language":{"German":null}})",
       with([](auto& p) { p.base_tokenizer = "Simple", p.language = Language::German; })},
      {R"({"base_tokenizer":"ngram","language":"English","min_ngram_length":4294967295,"max_ngram_length":0})",
       with([](auto& p) { p.base_tokenizer = "ngram", p.min_ngram_length = 4294967295u, p.max_ngram_length = 0; })},
      {R"(["raw","Greek",true,7])", with([](auto& p) {
         // Four values are enough; the fields after them keep their reading defaults.
         p.base_tokenizer = "raw", p.language = Language::Greek, p.with_position = true, p.max_token_length = 7;
       })},
      {R"(["raw","Greek",false,null,false,false,false,false,1,2,true])", with([](auto& p) {
         p.base_tokenizer = "raw", p.language = Language::Greek, p.lower_case = p.stem = p.remove_stop_words =
                                                                     p.ascii_folding = false;
         p.min_ngram_length = 1, p.max_ngram_length = 2, p.prefix_only = true;
       })},
  };
  for (const Case& c : cases) {
    auto got = InvertedIndexParams::from_json(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text << ": " << got->debug_string();
  }
}

TEST(InvertedParams, RefusedTexts) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // In the array form the number after "invalid length" is the index of the first value that can't
  // be left out, not the array's length. Two values give 3: `with_position` at index 2 falls back
  // to its default, but `max_token_length` at index 3 must be there, though an object may omit it.
  // A repeated key is refused before its second value is read, so true followed by 1 is a
  // duplicate and not a type fault.
  const Case cases[] = {
      {R"({"base_tokenizer":"simple","language":"english"})", "unknown variant `english`, expected one of `Arabic`"},
      {R"({"base_tokenizer":"simple","stem":true,"language":"English","stem":false})", "duplicate field `stem`"},
      {R"({"base_tokenizer":"simple"})", "missing field `language`"},
      {R"({"stem":true})", "missing field `base_tokenizer`"},
      {R"({"base_tokenizer":"simple","language":"English","max_token_length":-1})", "invalid value: integer `-1`"},
      {R"({"base_tokenizer":"simple","language":"English","max_token_length":2.5})", "invalid type: floating point"},
      {R"({"base_tokenizer":"simple","language":"English","min_ngram_length":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"base_tokenizer":"simple","language":"English","stem":1})", "invalid type: integer `1`"},
      {R"({"base_tokenizer":"simple","language":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(["simple","English"])", "invalid length 3, expected struct InvertedIndexParams with 11 elements"},
      {R"(["simple"])", "invalid length 1, expected struct InvertedIndexParams with 11 elements"},
      {R"([])", "invalid length 0, expected struct InvertedIndexParams with 11 elements"},
      {R"(["raw","Greek",false,null,false,false,false,false,1,2,true,0])", "trailing characters"},
      {R"({"base_tokenizer":"simple","language":"English"} x)", "trailing characters"},
      {R"("simple")", "invalid type: string \"simple\", expected struct InvertedIndexParams"},
      {"", "EOF while parsing"},
      // Two faults: the first in the text's order wins, and what is missing is told last.
      {R"({"language":"english"})", "unknown variant `english`"},
      {R"({"stem":1,"stem":true,"base_tokenizer":"simple","language":"English"})", "invalid type: integer `1`"},
      {R"({"stem":true,"stem":1})", "duplicate field `stem`"},
      {R"({"base_tokenizer":"simple","language":"English","stem":true,"stem":1,"language":"Greek"})",
       "duplicate field `stem`"},
  };
  for (const Case& c : cases) {
    auto got = InvertedIndexParams::from_json(c.text);
    ASSERT_FALSE(got) << c.text;
    // A search from the right that may start only at 0 is a prefix test; the rest of the message
    // is left open.
    EXPECT_EQ(got.error().message().rfind(c.message_start, 0), 0u) << c.text << ": " << got.error().to_string();
  }
  // The position of the fault travels with the message.
  auto err = InvertedIndexParams::from_json("{\n\"base_tokenizer\":\"simple\"}").error();
  EXPECT_EQ(err.to_string(), "missing field `language` at line 2 column 26");
}

TEST(InvertedParams, StatisticsFormKeepsKeysSorted) {
  // Same values as `kDefaultText`, but with the keys in alphabetical order, so the two texts can't
  // be compared as strings.
  EXPECT_EQ(InvertedIndexParams().to_json_value().dump(),
            R"({"ascii_folding":true,"base_tokenizer":"simple","language":"English","lower_case":true,)"
            R"("max_ngram_length":3,"max_token_length":40,"min_ngram_length":3,"prefix_only":false,)"
            R"("remove_stop_words":true,"stem":true,"with_position":false})");
  EXPECT_EQ(InvertedIndexParams().debug_string(),
            "InvertedIndexParams { base_tokenizer: \"simple\", language: English, with_position: false, "
            "max_token_length: Some(40), lower_case: true, stem: true, remove_stop_words: true, ascii_folding: true, "
            "min_ngram_length: 3, max_ngram_length: 3, prefix_only: false }");
}

}  // namespace
}  // namespace vimra::index
