// Text functions: upper, character_length, regexp_match, contains.

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/sql/functions_builtin.h"

namespace sql {

namespace {

// Appends the UTF-8 form of `cp`.
void put_utf8(std::string& out, char32_t cp) {
  // The branches follow the UTF-8 length bands: below 0x80 one byte, below 0x800 two, below
  // 0x10000 three, otherwise four. The lead byte carries the top bits and each later byte six more
  // under the 0x80 mark. For 0x3A3 the two-byte branch gives 0xC0 | 0x0E = 0xCE and 0x80 | 0x23 =
  // 0xA3.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Upper case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic; other characters
// are kept. The sharp s becomes "SS".
void upper_into(std::string_view s, std::string& out) {
  // `out` is emptied first, so a caller can pass the same buffer for row after row. `s` must not
  // view into `out`, because clearing and appending would change the input while it is being read.
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the sequence length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A
    // stray continuation byte matches none of these and gets 1. The length test that follows also
    // keeps a sequence cut off at the end of the text from being read past `n`.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (len == 1 || i + static_cast<size_t>(len) > n) {  // not UTF-8 (arrays are validated): copy as is
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // Bytes 0xC3 0xA9 give 3, then (3 << 6) | 0x29 = 0xE9, which the range test below turns into
    // 0xC9.
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    i += static_cast<size_t>(len);
    // One character becomes two here, so the result cannot go through the single `cp` that the
    // other cases change.
    if (cp == 0xDF) {
      out += "SS";
      continue;
    }
    // In these ranges the capital lies exactly 32 below the small letter, as with 0x3B1 and 0x391.
    // 0xF7 is the division sign, which sits among the Latin-1 letters but has no case, and 0x3C2
    // would land on 0x3A2, which is not a letter.
    if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) || (cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) ||
        (cp >= 0x430 && cp <= 0x44F)) {
      cp -= 32;
    } else if (cp == 0x3C2) {
      cp = 0x3A3;  // final sigma
    } else if (cp >= 0x450 && cp <= 0x45F) {
      // These Cyrillic letters have their capitals 80 lower, not 32: 0x451 becomes 0x401.
      cp -= 80;
    } else if (cp == 0xFF) {
      // The capital of 0xFF lies outside Latin-1, so it needs a case of its own.
      cp = 0x178;
    } else if (cp >= 0x100 && cp <= 0x17E && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 &&
               cp != 0x178) {
      // Latin Extended-A pairs: the lower-case letter follows its capital; the capitals sit at
      // even code points except in U+0139..U+0148 and U+0179..U+017E.
      bool odd_capitals = (cp >= 0x139 && cp <= 0x148) || cp >= 0x179;
      // Only the small letter of a pair moves, to the code point just before it. 0x101 is odd
      // where capitals are even, so it becomes 0x100; 0x13A is even where capitals are odd, so it
      // becomes 0x139; both capitals stay. Without the exclusions above, 0x131 would turn into
      // 0x130 and 0x149 into 0x148, which are not their capitals.
      if ((cp % 2 == 0) == odd_capitals) cp -= 1;
    }
    put_utf8(out, cp);
  }
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which in valid UTF-8 is one per
// code point. The two bytes 0xC3 0xA9 count as 1 and an empty text as 0. A combining mark is a
// code point and counts separately.
int64_t char_count(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Shared by upper and character_length. The local static is built on first use and lives on, so
// the returned reference stays valid.
const Signature& text_signature() {
  static const Signature s = Signature::uniform(1, {arrow::utf8(), arrow::large_utf8()}, Volatility::Immutable);
  return s;
}

// Upper-cases row by row through upper_into and keeps the width of the input type. return_type and
// the builder picked in invoke_with_args have to agree: LargeUtf8 yields LargeUtf8, while Utf8 and
// an untyped null yield Utf8.
class Upper final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "upper"; }
  const Signature& signature() const override { return text_signature(); }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& t) const override {
    return t.at(0)->id() == arrow::TypeId::LargeUtf8 ? arrow::large_utf8() : arrow::utf8();
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    auto a = VIMRA_TRY(arg_arrays(args));
    const arrow::Array& in = *a.arrays.at(0);
    std::string buf;
    // The lambda is generic because the two string builders are different types; the loop is
    // written once and compiled for each.
    auto run = [&](auto builder) -> Result<ColumnarValue> {
      for (int64_t i = 0; i < a.rows; ++i) {
        if (in.is_logical_null(i)) {
          builder.append_null();
          continue;
        }
        upper_into(arrow::binary_value(in, i), buf);
        builder.append_value(buf);
      }
      return result_value(builder.finish(), a);
    };
    if (in.type_id() == arrow::TypeId::LargeUtf8) return run(arrow::LargeStringBuilder(a.rows));
    // An untyped null column has no text to read, but return_type promises Utf8 for it. It is let
    // through before the type check below, which would otherwise refuse it.
    if (in.type_id() == arrow::TypeId::Null) return run(arrow::StringBuilder(a.rows));
    if (in.type_id() != arrow::TypeId::Utf8) return std::unexpected(SqlError::internal("upper over non-text values"));
    return run(arrow::StringBuilder(a.rows));
  }
};

// The result is Int64 for LargeUtf8, whose 64-bit offsets allow texts longer than Int32 can count,
// and Int32 otherwise. return_type and the builders in invoke_with_args must keep to the same
// rule.
class CharacterLength final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "character_length"; }
  std::vector<std::string> aliases() const override { return {"length", "char_length"}; }
  const Signature& signature() const override { return text_signature(); }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& t) const override {
    return t.at(0)->id() == arrow::TypeId::LargeUtf8 ? arrow::int64() : arrow::int32();
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    auto a = VIMRA_TRY(arg_arrays(args));
    const arrow::Array& in = *a.arrays.at(0);
    auto run = [&](auto builder) -> Result<ColumnarValue> {
      using N = typename decltype(builder)::Native;
      for (int64_t i = 0; i < a.rows; ++i) {
        if (in.is_logical_null(i)) {
          builder.append_null();
        } else {
          // The count is narrowed to the builder's own value type. Utf8 columns use 32-bit
          // offsets, so the count of one text fits in Int32.
          builder.append_value(static_cast<N>(char_count(arrow::binary_value(in, i))));
        }
      }
      return result_value(builder.finish(), a);
    };
    if (in.type_id() == arrow::TypeId::LargeUtf8) return run(arrow::Int64Builder(a.rows));
    if (in.type_id() == arrow::TypeId::Null) return run(arrow::Int32Builder(a.rows));
    if (in.type_id() != arrow::TypeId::Utf8) {
      return std::unexpected(SqlError::internal("character_length over non-text values"));
    }
    return run(arrow::Int32Builder(a.rows));
  }
};

// regexp_match(text, pattern [, flags]): the first match's capture groups as a list of
// texts (the whole match when the pattern has no groups; a group that took no part is
// null); null when there is no match or an argument is null.
class RegexpMatch final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "regexp_match"; }
  const Signature& signature() const override { return sig_; }
  // The signature is user-defined, so the argument count and types are judged here. Each accepted
  // type, an untyped null included, is mapped to Utf8; invoke_with_args relies on that and reports
  // any other type as an internal error.
  Result<std::vector<arrow::DataTypeRef>> coerce_types(const std::vector<arrow::DataTypeRef>& types) const override {
    if (types.size() != 2 && types.size() != 3) {
      return std::unexpected(SqlError::plan(
          fmt::format("regexp_match takes a text, a pattern and optional flags, got {} arguments", types.size())));
    }
    std::vector<arrow::DataTypeRef> out;
    for (const auto& t : types) {
      if (!t->is_utf8() && t->id() != arrow::TypeId::Utf8View && t->id() != arrow::TypeId::Null) {
        return std::unexpected(
            SqlError::plan(fmt::format("regexp_match takes text arguments, not {}", t->to_string())));
      }
      out.push_back(arrow::utf8());
    }
    return out;
  }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    // The items are nullable because a capture group may take no part in the match. The list
    // builder in invoke_with_args repeats this item field, and the two must stay the same.
    return arrow::list(arrow::field("item", arrow::utf8(), true));
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    auto a = VIMRA_TRY(arg_arrays(args));
    for (const auto& arr : a.arrays) {
      if (arr->type_id() != arrow::TypeId::Utf8) {
        return std::unexpected(SqlError::internal("regexp_match over non-text values"));
      }
    }
    const arrow::Array& text = *a.arrays[0];
    const arrow::Array& pattern = *a.arrays[1];
    // Null when the call has two arguments; such rows are then keyed and compiled with empty
    // flags.
    const arrow::Array* flags = a.arrays.size() > 2 ? a.arrays[2].get() : nullptr;
    // Patterns are compiled once per distinct (pattern, flags) in the batch.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<RE2>> compiled;
    arrow::ListBuilder<arrow::StringBuilder> out(arrow::StringBuilder(), arrow::field("item", arrow::utf8(), true));
    std::vector<re2::StringPiece> groups;
    for (int64_t i = 0; i < a.rows; ++i) {
      // The null test comes before the pattern is compiled, so a row with a null text raises no
      // error even if its pattern is malformed.
      if (text.is_logical_null(i) || pattern.is_logical_null(i) || (flags && flags->is_logical_null(i))) {
        out.append_null();
        continue;
      }
      std::pair<std::string, std::string> key{std::string(arrow::binary_value(pattern, i)),
                                              flags ? std::string(arrow::binary_value(*flags, i)) : std::string()};
      auto it = compiled.find(key);
      if (it == compiled.end()) {
        // compile reads `key` before the next statement moves it into the map, so these two steps
        // cannot be swapped. A pattern that does not compile ends the whole call with an error; it
        // does not become a null for its row.
        auto re = VIMRA_TRY(compile(key.first, key.second));
        it = compiled.emplace(std::move(key), std::move(re)).first;
      }
      const RE2& re = *it->second;
      std::string_view s = arrow::binary_value(text, i);
      int n = re.NumberOfCapturingGroups();
      // Slot 0 takes the whole match and slots 1 to n the groups, hence n + 1. The vector is
      // refilled for each row because n depends on that row's pattern.
      groups.assign(static_cast<size_t>(n) + 1, re2::StringPiece());
      if (!re.Match(re2::StringPiece(s.data(), s.size()), 0, s.size(), RE2::UNANCHORED, groups.data(), n + 1)) {
        out.append_null();
        continue;
      }
      // Without groups only slot 0 is emitted; with groups slot 0 is skipped. For the pattern
      // "a(b)?(c)" on "ac", n is 2, group 1 took no part and group 2 holds "c", so the row is
      // [null, "c"].
      for (int g = n == 0 ? 0 : 1; g <= n; ++g) {
        const auto& m = groups[static_cast<size_t>(g)];
        // A null data pointer marks a group that took no part. A group that matched an empty
        // stretch has a pointer and size 0, and so becomes an empty text.
        if (m.data() == nullptr) {
          out.values().append_null();
        } else {
          out.values().append_value(std::string_view(m.data(), m.size()));
        }
      }
      // Closes the row's list: the values appended since the previous close are its items.
      out.append(true);
    }
    return result_value(out.finish(), a);
  }

 private:
  // Checks the flags, puts them in front of the pattern and compiles the result. Logging is off
  // because the failure text goes back to the caller in the error. Flags "is" with the pattern
  // "a.b" compile as "(?is)a.b".
  static Result<std::unique_ptr<RE2>> compile(const std::string& pattern, const std::string& flags) {
    RE2::Options o;
    o.set_log_errors(false);
    // The flags become the pattern's own flag group: i (case), m (multi-line), s (dot
    // matches newline), U (ungreedy).
    std::string full;
    for (char f : flags) {
      // "g" would ask for every match, while this function returns the first one only, so it gets
      // a message of its own ahead of the unknown-flag check.
      if (f == 'g') return std::unexpected(SqlError::execution("regexp_match() does not support the \"global\" option"));
      if (f != 'i' && f != 'm' && f != 's' && f != 'U') {
        return std::unexpected(SqlError::execution(fmt::format("regexp_match(): unknown flag '{}'", f)));
      }
    }
    if (!flags.empty()) full = "(?" + flags + ")";
    full += pattern;
    auto re = std::make_unique<RE2>(full, o);
    if (!re->ok()) {
      return std::unexpected(
          SqlError::execution(fmt::format("Regular expression did not compile: {}", re->error())));
    }
    return re;
  }

  Signature sig_ = Signature::user_defined(Volatility::Immutable);
};

// contains(text, search): whether `search` occurs in `text`, byte for byte (case-sensitive);
// null when either is null.
class Contains final : public ScalarUDFImpl {
 public:
  std::string name() const override { return "contains"; }
  const Signature& signature() const override { return sig_; }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::boolean();
  }
  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    auto a = VIMRA_TRY(arg_arrays(args));
    const arrow::Array& text = *a.arrays.at(0);
    const arrow::Array& search = *a.arrays.at(1);
    // Both columns are checked before any row is read. They may differ in width, since each value
    // is compared as a string view whatever its offset size.
    for (const arrow::Array* in : {&text, &search}) {
      const auto id = in->type_id();
      if (id != arrow::TypeId::Utf8 && id != arrow::TypeId::LargeUtf8 && id != arrow::TypeId::Null) {
        return std::unexpected(SqlError::internal("contains over non-text values"));
      }
    }
    arrow::BooleanBuilder out(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (text.is_logical_null(i) || search.is_logical_null(i)) {
        out.append_null();
        continue;
      }
      // An empty search text is found at position 0, so the result is true for every non-null
      // text, the empty one included.
      out.append_value(arrow::binary_value(text, i).find(arrow::binary_value(search, i)) != std::string_view::npos);
    }
    return result_value(out.finish(), a);
  }

 private:
  Signature sig_ = Signature::uniform(2, {arrow::utf8(), arrow::large_utf8()}, Volatility::Immutable);
};

}  // namespace

// builtin_scalar_functions collects the text functions from this list; a class defined above is
// not registered until it is added here.
std::vector<ScalarUDFRef> string_functions() {
  return {std::make_shared<const Upper>(), std::make_shared<const CharacterLength>(),
          std::make_shared<const RegexpMatch>(), std::make_shared<const Contains>()};
}

}  // namespace sql
