#include "vimra-index/scalar/ngram/ngram_analysis.h"

#include "vimra-core/error.h"

namespace vimra::index {

namespace {

const TextTokenizer& whole_text_normalizer() {
  static const TextTokenizer prototype = [] {
    InvertedIndexParams p;
    p.base_tokenizer = "raw";
    p.max_token_length.reset();
    p.lower_case = true;
    p.stem = false;
    p.remove_stop_words = false;
    p.ascii_folding = true;
    auto t = build_tokenizer(p);
    VIMRA_CHECK(t.has_value(), "the text analyzer's lower-case and ASCII-folding filters are available");
    return std::move(*t);
  }();
  return prototype;
}

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

uint32_t ngram_token_code(char c0, char c1, char c2) {
  auto v = [](char c) -> uint32_t { return c <= '9' ? static_cast<uint32_t>(c - '0' + 1) : static_cast<uint32_t>(c - 'a' + 11); };
  return v(c0) * 1369 + v(c1) * 37 + v(c2);
}

NGramAnalyzer::NGramAnalyzer() : normalizer_(whole_text_normalizer()) {}

std::string NGramAnalyzer::normalize(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    // The analyzer only lower-cases ASCII text; that is done here without a copy of it.
    out.assign(text);
  } else {
    normalizer_.tokenize(text, [&](Token& t) { out = std::move(t.text); });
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
