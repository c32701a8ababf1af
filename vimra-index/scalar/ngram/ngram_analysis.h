#pragma once
// How the n-gram index turns text into trigram codes, the same for building and for
// searching so that the codes agree: the whole text lower-cased (Unicode) and folded to
// ASCII by the full-text analyzer's own filters ("café" becomes "cafe", "Æ" "ae"), then
// every run of three consecutive characters made only of ASCII letters and digits, each
// coded as v(c0) * 1369 + v(c1) * 37 + v(c2) with v = 1..10 for '0'..'9' and 11..36 for
// 'a'..'z'. Codes run from 1407 ("000") to 50652 ("zzz"); 0 belongs to no trigram (the
// builder files null texts under it).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra::index {

// Every code is below this.
inline constexpr uint32_t kNGramCodeLimit = 37 * 37 * 37;

// The code of a trigram of lower-case ASCII letters and digits.
uint32_t ngram_token_code(char c0, char c1, char c2);

// One user at a time; every user takes its own copy.
class NGramAnalyzer {
 public:
  // A copy of the process's analyzer (built once).
  NGramAnalyzer();

  // The text lower-cased and folded to ASCII (characters without an ASCII form kept).
  std::string normalize(std::string_view text);
  // The codes of the text's kept trigrams, in the order they occur, repeats kept.
  void codes(std::string_view text, std::vector<uint32_t>& out);

 private:
  // The full-text analyzer over the whole text as one token: lower case, then ASCII
  // folding, nothing else.
  TextTokenizer normalizer_;
};

}  // namespace vimra::index
