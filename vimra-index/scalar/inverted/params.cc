/*
 * Reads the full-text parameters from JSON text and writes them back. Reading is driven by one
 * table of fields: a field's place in the table selects the case that checks its value and stores
 * it in the struct. The object form and the array form of the text both end in that same step, so
 * they accept the same values. Writing sets the keys one by one in the table's order, and the
 * value form is made by parsing the written text. The first failure ends a reading, and no partly
 * filled struct is returned.
 */
#include "vimra-index/scalar/inverted/params.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "platform/json/value.h"
#include "vimra-core/debug_format.h"

namespace vimra::index {

namespace {

// Position here is the enum's numeric value, in both directions: English is the fourth name and
// has the value 3. A language added or moved in the enum must take the same place here, or names
// and values no longer match.
constexpr std::array<std::string_view, kNumLanguages> kLanguageNames = {
    "Arabic",    "Danish",    "Dutch",      "English",  "Finnish",  "French",  "German",  "Greek",   "Hungarian",
    "Italian",   "Norwegian", "Portuguese", "Romanian", "Russian",  "Spanish", "Swedish", "Tamil",   "Turkish",
};

// The order is a contract: a field's index picks its case in read_param and its place in the array
// form. The first flag makes a field required in an object; the second covers the array form,
// which is why max_token_length differs between the two.
const std::vector<json::RecordField>& param_fields() {
  // Only the first two are required.
  static const std::vector<json::RecordField> fields = {
      {"base_tokenizer", true, true},     {"language", true, true},       {"with_position", false, false},
      {"max_token_length", false, true},  {"lower_case", false, false},   {"stem", false, false},
      {"remove_stop_words", false, false}, {"ascii_folding", false, false}, {"min_ngram_length", false, false},
      {"max_ngram_length", false, false}, {"prefix_only", false, false},
  };
  return fields;
}

std::string expected_languages() {
  std::string out = "one of ";
  for (size_t i = 0; i < kLanguageNames.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", kLanguageNames[i]);
  }
  return out;
}

json::Result<Language> read_language(const json::Value& v) {
  const json::Value* name = &v;
  // A language may come as a plain string or as an object with exactly one key; an empty object or
  // one with two keys is refused.
  if (v.kind() == json::Kind::Object) {
    // {"German": null}: the name as the only key, with no payload.
    if (v.members().size() != 1) return std::unexpected(json::invalid_type(v, "variant identifier"));
    const json::Member& m = v.members()[0];
    auto language = language_from_name(m.name);
    if (!language) {
      return std::unexpected(json::Error(fmt::format("unknown variant `{}`, expected {}", m.name, expected_languages()),
                                         m.name_end.line, m.name_end.column));
    }
    // The name is checked before its payload, so an object with both an unknown name and a
    // non-null payload reports the unknown name.
    if (!m.value->is_null()) return std::unexpected(json::invalid_type(*m.value, "unit variant"));
    return *language;
  }
  if (name->kind() != json::Kind::String) return std::unexpected(json::invalid_type(v, "variant identifier"));
  auto language = language_from_name(name->string());
  if (!language) {
    return std::unexpected(json::Error(
        fmt::format("unknown variant `{}`, expected {}", name->string(), expected_languages()), v.end().line,
        v.end().column));
  }
  return *language;
}

json::Result<bool> read_bool(const json::Value& v) {
  if (v.kind() != json::Kind::Bool) return std::unexpected(json::invalid_type(v, "a boolean"));
  return v.boolean();
}

json::Result<uint32_t> read_u32(const json::Value& v) {
  // The upper bound is handed to the reader, so the narrowing cast below drops no bits: 4294967295
  // is the largest value to pass.
  auto n = VIMRA_TRY(json::to_u64_at_most(v, UINT32_MAX, "u32"));
  return static_cast<uint32_t>(n);
}

// The value of the field at `index` of param_fields() into `p`.
json::Result<void> read_param(size_t index, const json::Value& v, InvertedIndexParams& p) {
  // The case numbers repeat the order of param_fields(). A field inserted in the middle of the
  // table shifts every later case, and a field without a case would be ignored by the default
  // branch.
  switch (index) {
    case 0: p.base_tokenizer = VIMRA_TRY(json::to_string(v)); break;
    case 1: p.language = VIMRA_TRY(read_language(v)); break;
    case 2: p.with_position = VIMRA_TRY(read_bool(v)); break;
    case 3:
      // A null leaves the member as the caller set it. from_json has already cleared it, so null
      // and a missing key both mean no limit.
      if (!v.is_null()) p.max_token_length = VIMRA_TRY(json::to_u64(v));
      break;
    case 4: p.lower_case = VIMRA_TRY(read_bool(v)); break;
    case 5: p.stem = VIMRA_TRY(read_bool(v)); break;
    case 6: p.remove_stop_words = VIMRA_TRY(read_bool(v)); break;
    case 7: p.ascii_folding = VIMRA_TRY(read_bool(v)); break;
    case 8: p.min_ngram_length = VIMRA_TRY(read_u32(v)); break;
    case 9: p.max_ngram_length = VIMRA_TRY(read_u32(v)); break;
    case 10: p.prefix_only = VIMRA_TRY(read_bool(v)); break;
    default: break;
  }
  return {};
}

}  // namespace

// The checked access throws std::out_of_range for a number cast to Language from outside the enum.
std::string_view to_string(Language language) { return kLanguageNames.at(static_cast<size_t>(language)); }

std::optional<Language> language_from_name(std::string_view name) {
  // The comparison is exact and sensitive to case: "English" gives the value 3, "english" gives
  // nothing.
  for (size_t i = 0; i < kLanguageNames.size(); ++i) {
    if (kLanguageNames[i] == name) return static_cast<Language>(i);
  }
  return std::nullopt;
}

json::Result<InvertedIndexParams> InvertedIndexParams::from_json(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  const json::Value& root = doc.root();
  const std::vector<json::RecordField>& fields = param_fields();

  // What a stored text leaves out takes the reading defaults: like the record's, but
  // without a length limit.
  InvertedIndexParams p;
  // A default-constructed struct has a limit of 40, so it must be cleared before the text is
  // applied; otherwise a text without the key would get 40.
  p.max_token_length = std::nullopt;
  if (root.kind() == json::Kind::Object) {
    // Key by key, as the text runs: a key seen twice, or a value of the wrong kind, fails
    // where it stands, before any later fault and before the fields found missing at the end.
    std::vector<bool> seen(fields.size(), false);
    // A key that matches no field passes through the inner loop without effect, so unknown keys
    // are ignored, whatever their values.
    for (const json::Member& m : root.members()) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (m.name != fields[i].name) continue;
        if (seen[i]) {
          return std::unexpected(
              json::Error(fmt::format("duplicate field `{}`", fields[i].name), m.name_end.line, m.name_end.column));
        }
        // Presence is what counts, not the value: an explicit null for max_token_length marks the
        // field too, and a second such key is a duplicate.
        seen[i] = true;
        VIMRA_TRY(read_param(i, *m.value, p));
      }
    }
    // Missing fields are looked for in table order, so an empty object reports base_tokenizer and
    // not language. The error stands at the object's end.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        return std::unexpected(json::Error(fmt::format("missing field `{}`", fields[i].name), root.end().line,
                                           root.end().column));
      }
    }
  } else {
    // The record's array form (fields in declared order) reads too.
    auto values = VIMRA_TRY(json::to_record_with_optional(root, "struct InvertedIndexParams", fields));
    for (size_t i = 0; i < values.size(); ++i) {
      // A null pointer marks an element the array does not give; its member keeps the default set
      // above.
      if (values[i] != nullptr) VIMRA_TRY(read_param(i, *values[i], p));
    }
  }
  // This comes last, so a fault inside the fields is reported before one that finish() finds.
  VIMRA_TRY(doc.finish());
  return p;
}

std::string InvertedIndexParams::to_json() const {
  // The ordered type keeps keys in the order of assignment, so the order of the statements below
  // is the order in the stored text.
  nlohmann::ordered_json j;
  j["base_tokenizer"] = base_tokenizer;
  j["language"] = std::string(to_string(language));
  j["with_position"] = with_position;
  if (max_token_length) {
    j["max_token_length"] = *max_token_length;
  } else {
    // The absence of a limit is written out as null, which from_json reads back as no limit.
    j["max_token_length"] = nullptr;
  }
  j["lower_case"] = lower_case;
  j["stem"] = stem;
  j["remove_stop_words"] = remove_stop_words;
  j["ascii_folding"] = ascii_folding;
  j["min_ngram_length"] = min_ngram_length;
  j["max_ngram_length"] = max_ngram_length;
  j["prefix_only"] = prefix_only;
  return j.dump();
}

// Going through the text keeps a single list of keys to maintain: a field added to to_json appears
// here as well.
nlohmann::json InvertedIndexParams::to_json_value() const { return nlohmann::json::parse(to_json()); }

std::string InvertedIndexParams::debug_string() const {
  return debug::Struct("InvertedIndexParams")
      .field("base_tokenizer", base_tokenizer)
      .field_text("language", to_string(language))
      .field("with_position", with_position)
      .field("max_token_length", max_token_length)
      .field("lower_case", lower_case)
      .field("stem", stem)
      .field("remove_stop_words", remove_stop_words)
      .field("ascii_folding", ascii_folding)
      .field("min_ngram_length", min_ngram_length)
      .field("max_ngram_length", max_ngram_length)
      .field("prefix_only", prefix_only)
      .finish();
}

}  // namespace vimra::index
