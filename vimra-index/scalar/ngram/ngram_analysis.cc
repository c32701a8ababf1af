#include "vimra-index/scalar/ngram/ngram_analysis.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include "vimra-core/error.h"

namespace vimra::index {

namespace {

const icu::Transliterator& latin_ascii() {
  static const icu::Transliterator* const prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Transliterator* t = icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status);
    VIMRA_CHECK(U_SUCCESS(status) && t != nullptr, "ICU's Latin-ASCII transliterator is installed");
    return t;
  }();
  return *prototype;
}

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

uint32_t ngram_token_code(char c0, char c1, char c2) {
  auto v = [](char c) -> uint32_t { return c <= '9' ? static_cast<uint32_t>(c - '0' + 1) : static_cast<uint32_t>(c - 'a' + 11); };
  return v(c0) * 1369 + v(c1) * 37 + v(c2);
}

NGramAnalyzer::NGramAnalyzer() : fold_(latin_ascii().clone()) {}
NGramAnalyzer::NGramAnalyzer(const NGramAnalyzer& other) : fold_(other.fold_->clone()) {}
NGramAnalyzer& NGramAnalyzer::operator=(const NGramAnalyzer& other) {
  if (this != &other) fold_.reset(other.fold_->clone());
  return *this;
}
NGramAnalyzer::NGramAnalyzer(NGramAnalyzer&&) noexcept = default;
NGramAnalyzer& NGramAnalyzer::operator=(NGramAnalyzer&&) noexcept = default;
NGramAnalyzer::~NGramAnalyzer() = default;

std::string NGramAnalyzer::normalize(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    // ASCII is its own folding; lower-casing it is all there is to do.
    out.assign(text);
  } else {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    fold_->transliterate(s);
    s.toUTF8String(out);
  }
  // Folding may give upper-case ASCII (a capital ligature), so letters are lowered last.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void NGramAnalyzer::codes(std::string_view text, std::vector<uint32_t>& out) {
  const std::string folded = normalize(text);
  // Bytes from 0x80 up belong to characters without an ASCII form: each breaks the run.
  char window[3] = {0, 0, 0};
  size_t run = 0;
  for (char c : folded) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) {
      run = 0;
      continue;
    }
    window[0] = window[1];
    window[1] = window[2];
    window[2] = c;
    if (++run >= 3) out.push_back(ngram_token_code(window[0], window[1], window[2]));
  }
}

}  // namespace vimra::index
