#pragma once
// The parameters of a full-text index: how its text is cut into tokens and whether token
// positions are kept. Chosen at creation, stored with the index as JSON and read back
// whenever it is opened; one tokenizer built from them serves the build and the queries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/json/error.h"
#include "vimra-index/common/index_params.h"

namespace vimra::index {

enum class Language : uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Tamil,
  Turkish,
};
inline constexpr int kNumLanguages = 18;

// "English", "Portuguese", ...: the names JSON and messages use, spelled exactly so.
std::string_view to_string(Language language);
std::optional<Language> language_from_name(std::string_view name);

struct InvertedIndexParams final : IndexParams {
  std::string base_tokenizer = "simple";  // "simple", "whitespace", "raw" or "ngram"
  Language language = Language::English;
  bool with_position = false;
  // Tokens of this many bytes or more are dropped; none: no limit.
  std::optional<uint64_t> max_token_length = 40;
  bool lower_case = true;
  bool stem = true;
  bool remove_stop_words = true;
  bool ascii_folding = true;
  uint32_t min_ngram_length = 3;
  uint32_t max_ngram_length = 3;
  bool prefix_only = false;

  // The stored form: an object or an array of the field values in field order. Only
  // `base_tokenizer` and `language` (and, in an array, `max_token_length`) are required;
  // fields that are not given take the reading defaults, which differ from the record's
  // defaults in one place: no length limit.
  static json::Result<InvertedIndexParams> from_json(std::string_view text);
  // The compact object, keys in field order.
  std::string to_json() const;
  // The same as a JSON value (whose objects keep their keys sorted).
  nlohmann::json to_json_value() const;
  // InvertedIndexParams { base_tokenizer: "simple", language: English, ... }
  std::string debug_string() const;

  IndexType index_type() const override { return IndexType::Inverted; }
  std::string_view index_name() const override { return kInvertedIndexMarker; }

  bool operator==(const InvertedIndexParams&) const = default;
};

}  // namespace vimra::index
