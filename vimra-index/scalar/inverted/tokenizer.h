#pragma once
// The text analyzer of a full-text index, built from its parameters: a base tokenizer
// cuts the text, then filters drop or rewrite each token, always in the same order
// (length limit, lower case, stem, stop words, ASCII folding). Documents and query text go
// through the same analyzer, so both sides produce the same terms.
//
// An analyzer is used by one thread at a time; every user takes its own copy (each copy
// owns its stemmer and its transliterator).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/scalar/inverted/params.h"

namespace vimra::index {

struct Token {
  std::string text;
  // Byte offsets of the token in the text it came from.
  size_t offset_from = 0;
  size_t offset_to = 0;
  // The base tokenizer's numbering; filters never renumber, so a dropped token leaves a gap.
  uint64_t position = 0;
};

class TokenSink {
 public:
  // The token may be moved from.
  virtual void on_token(Token& token) = 0;

 protected:
  ~TokenSink() = default;
};

class TextTokenizer {
 public:
  TextTokenizer(const TextTokenizer& other);
  TextTokenizer& operator=(const TextTokenizer& other);
  TextTokenizer(TextTokenizer&& other) noexcept;
  TextTokenizer& operator=(TextTokenizer&& other) noexcept;
  ~TextTokenizer();

  // Calls f(Token&) for every token of `text`, in stream order.
  template <typename F>
  void tokenize(std::string_view text, F&& f) {
    struct Sink final : TokenSink {
      explicit Sink(F& fn) : fn(fn) {}
      void on_token(Token& token) override { fn(token); }
      F& fn;
    } sink(f);
    run(text, sink);
  }
  std::vector<Token> tokens(std::string_view text);

  const InvertedIndexParams& params() const { return params_; }

  struct State;

 private:
  friend Result<TextTokenizer> build_tokenizer(const InvertedIndexParams& params);
  TextTokenizer(InvertedIndexParams params, std::unique_ptr<State> state);
  void run(std::string_view text, TokenSink& sink);
  // Runs the filters over one token of the base tokenizer; false when it is dropped.
  bool filter(std::string& text);

  InvertedIndexParams params_;
  std::unique_ptr<State> state_;
};

// The analyzer `params` stand for; InvalidInput for parameters it cannot serve (an unknown
// base tokenizer, bad n-gram lengths, stop words for a language without a list).
Result<TextTokenizer> build_tokenizer(const InvertedIndexParams& params);

// The texts of the tokens of `text`, in order, repeats kept; with `accept`, only the tokens
// in it.
std::vector<std::string> tokenize_text(std::string_view text, TextTokenizer& tokenizer,
                                       const std::unordered_set<std::string>* accept = nullptr);

// Whether Unicode classes the code point as alphabetic or numeric: what separates the
// tokens of the "simple" base tokenizer.
bool is_alphanumeric(char32_t cp);

}  // namespace vimra::index
