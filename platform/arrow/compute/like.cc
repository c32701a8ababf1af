/*
 * Matches text by code point: a pattern becomes a token list, each text is decoded and, when case
 * is ignored, folded, and a scan walks the two together. Pattern and text go through the same
 * decoding and folding, so a change to either step has to hold for both sides. The column kernel
 * builds one matcher up front for a non-null scalar pattern and otherwise compiles one for each
 * non-null row.
 */
#include "platform/arrow/compute/like.h"

#include <memory>

#include "platform/rt/try.h"

namespace arrow::compute {

namespace {

// Decodes UTF-8 (invalid bytes pass through as themselves).
void decode(std::string_view s, std::u32string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // A byte that starts no sequence, or a sequence cut off by the end of the input, advances by
    // one byte, which keeps p[i + k] below in bounds.
    if (len == 1 || i + static_cast<size_t>(len) > n) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The shift leaves only the lead byte's payload bits: C3 A9 gives 3, then (3 << 6) | 0x29 =
    // 0xE9.
    char32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(len);
  }
}

char32_t fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) || (c >= 0x410 && c <= 0x42F)) {
    return c + 32;
  }
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && (c % 2 == 0)) return c + 1;  // Latin Extended-A pairs
  return c;
}

}  // namespace

LikeMatcher::LikeMatcher(std::string_view pattern, bool case_insensitive, std::optional<char32_t> escape)
    : fold_(case_insensitive) {
  std::u32string p;
  decode(pattern, p);
  for (size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (escape && c == *escape && i + 1 < p.size()) {
      tokens_.push_back({Kind::Literal, fold_ ? fold(p[++i]) : p[++i]});
    } else if (c == U'%') {
      // A run of '%' matches what a single one does, so it collapses into one token.
      if (tokens_.empty() || tokens_.back().kind != Kind::Any) tokens_.push_back({Kind::Any, 0});
    } else if (c == U'_') {
      tokens_.push_back({Kind::One, 0});
    } else {
      tokens_.push_back({Kind::Literal, fold_ ? fold(c) : c});
    }
  }
}

bool LikeMatcher::matches(std::string_view text) const {
  // One buffer per thread lets this const method run concurrently and reuse its allocation between
  // calls.
  thread_local std::u32string scratch;
  decode(text, scratch);
  if (fold_)
    for (auto& c : scratch) c = fold(c);
  const auto& t = scratch;
  // Greedy wildcard match, backtracking to the last '%'.
  size_t ti = 0, pi = 0, star = SIZE_MAX, mark = 0;
  while (ti < t.size()) {
    if (pi < tokens_.size() && tokens_[pi].kind != Kind::Any &&
        (tokens_[pi].kind == Kind::One || tokens_[pi].cp == t[ti])) {
      ++ti, ++pi;
    } else if (pi < tokens_.size() && tokens_[pi].kind == Kind::Any) {
      star = pi++;
      mark = ti;
    } else if (star != SIZE_MAX) {
      // Let the last '%' take one more character and retry after it. With "%ab" on "aab", 'b'
      // fails at index 1, mark becomes 1, and the retry matches to the end.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < tokens_.size() && tokens_[pi].kind == Kind::Any) ++pi;
  return pi == tokens_.size();
}

Result<std::shared_ptr<const BooleanArray>> like(const Datum& text, const Datum& pattern, const LikeOptions& options) {
  for (const Datum* d : {&text, &pattern}) {
    if (!d->values->data_type()->is_utf8()) {
      return std::unexpected(Error::invalid_argument("LIKE expects Utf8 or LargeUtf8 arguments, got " +
                                                     d->values->data_type()->to_string()));
    }
  }
  auto n = VIMRA_TRY(binary_length(text, pattern));
  auto nulls = binary_nulls(text, pattern, n);
  BooleanBufferBuilder b(n);
  std::unique_ptr<LikeMatcher> fixed;
  if (pattern.is_scalar && pattern.values->is_valid(0)) {
    fixed = std::make_unique<LikeMatcher>(binary_value(*pattern.values, 0), options.case_insensitive, options.escape);
  }
  for (int64_t i = 0; i < n; ++i) {
    if (nulls && nulls->is_null(i)) {
      // The filler bit keeps later results aligned with their rows; the null mask hides it.
      b.append(false);
      continue;
    }
    bool m;
    if (fixed) {
      m = fixed->matches(binary_value(*text.values, text.row(i)));
    } else {
      LikeMatcher one(binary_value(*pattern.values, pattern.row(i)), options.case_insensitive, options.escape);
      m = one.matches(binary_value(*text.values, text.row(i)));
    }
    b.append(m != options.negated);
  }
  return BooleanArray::from_bits(b.finish(), std::move(nulls));
}

}  // namespace arrow::compute
