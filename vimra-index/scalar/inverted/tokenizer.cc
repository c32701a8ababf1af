/*
 * Cuts text into base tokens in one of four ways and passes each through a chain of optional
 * filters that rewrite or drop it before the sink sees it. Construction checks the parameters and
 * gathers what the filters need in a private state, and a copy of an analyzer builds that state
 * anew from the same parameters. Running repairs bad UTF-8, then splits, then filters, remembering
 * results when the filters are costly. Stemmer, buffers and memo change during a run, so one
 * analyzer must not be used by two threads at once.
 */
#include "vimra-index/scalar/inverted/tokenizer.h"

#include <fmt/format.h>
#include <libstemmer.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/utf8/utf8.h"
#include "vimra-index/scalar/inverted/stop_words.h"

namespace vimra::index {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// One bit per code point, filled once from ICU: the Alphabetic property or a numeric
// general category (Nd, Nl, No).
const std::vector<uint64_t>& alnum_bits() {
  // Bit `c % 64` of word `c / 64` stands for code point c, so 65 is bit 1 of word 1. The static
  // initializer runs once, even with several threads arriving together.
  static const std::vector<uint64_t> bits = [] {
    std::vector<uint64_t> b((kMaxCodePoint + 64) / 64, 0);
    for (UChar32 c = 0; c <= static_cast<UChar32>(kMaxCodePoint); ++c) {
      const int8_t type = u_charType(c);
      const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
      if (numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) b[c / 64] |= uint64_t{1} << (c % 64);
    }
    return b;
  }();
  return bits;
}

constexpr std::array<bool, 128> ascii_alnum_table() {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  return t;
}
constexpr std::array<bool, 128> kAsciiAlnum = ascii_alnum_table();

// Only these ASCII bytes separate words; a vertical tab or a no-break space does not. Bytes of a
// multi-byte UTF-8 character are all 0x80 or above, so testing single bytes never splits one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

std::string stemmer_name(Language language) {
  std::string name(to_string(language));
  // Setting bit 0x20 lower-cases an ASCII letter, as the stemmer library spells its algorithm
  // names in lower case. It would be wrong for other characters.
  std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  return name;
}

// The ASCII-folding transliterator, made once; every analyzer copy clones it.
Result<const icu::Transliterator*> latin_ascii() {
  static std::once_flag once;
  static std::unique_ptr<icu::Transliterator> prototype;
  static std::string failure;
  // A failed creation is not tried again: its error name is kept, and every later call reports it.
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    prototype.reset(icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status) || prototype == nullptr) {
      failure = u_errorName(status);
      prototype.reset();
    }
  });
  if (prototype == nullptr) {
    return std::unexpected(VimraError::internal("cannot open the Latin-ASCII transliterator: " + failure));
  }
  return prototype.get();
}


}  // namespace

bool is_alphanumeric(char32_t cp) {
  if (cp < 128) return kAsciiAlnum[cp];
  // Values past the last code point would index beyond the bit table.
  if (cp > kMaxCodePoint) return false;
  return (alnum_bits()[cp / 64] >> (cp % 64)) & 1;
}

// The working parts of one analyzer. It owns the stemmer through a raw pointer, hence the deleted
// copy and the explicit destructor, while the stop word set and the bit table are only borrowed.
struct TextTokenizer::State {
  enum class Base { Raw, Simple, Whitespace, Ngram };
  Base base = Base::Simple;
  sb_stemmer* stemmer = nullptr;
  std::unique_ptr<icu::Transliterator> fold;
  const std::unordered_set<std::string_view>* stops = nullptr;
  const std::vector<uint64_t>* alnum = nullptr;
  // Receives the lower-cased text and is then swapped with the token, so both buffers are reused.
  std::string scratch;
  std::vector<size_t> char_starts;
  // What the filters made of a base token (none: dropped). Stemming and folding cost far
  // more than a lookup, and text repeats its words, so each copy remembers recent ones in
  // a direct-mapped table (a word evicts the one it collides with).
  struct MemoSlot {
    std::string base;
    std::string result;
    bool keep = false;
    // Tells an unfilled slot from one that holds the empty base token, which a raw analyzer
    // produces for an empty text.
    bool used = false;
  };
  // A power of two, because the slot is chosen by masking the hash.
  static constexpr size_t kMemoSlots = 1 << 15;
  std::vector<MemoSlot> memo;

  State() = default;
  State(const State&) = delete;
  ~State() {
    if (stemmer != nullptr) sb_stemmer_delete(stemmer);
  }
};

namespace {

// Turns parameters into a working state or an InvalidInput error. A stop word list or stemmer is
// demanded only when its option is on, so a language lacking one still works with that option off.
Result<std::unique_ptr<TextTokenizer::State>> make_state(const InvertedIndexParams& p) {
  auto s = std::make_unique<TextTokenizer::State>();
  using Base = TextTokenizer::State::Base;
  if (p.base_tokenizer == "raw") {
    s->base = Base::Raw;
  } else if (p.base_tokenizer == "simple") {
    s->base = Base::Simple;
    s->alnum = &alnum_bits();
  } else if (p.base_tokenizer == "whitespace") {
    s->base = Base::Whitespace;
  } else if (p.base_tokenizer == "ngram") {
    // A minimum of 0 would make empty grams.
    if (p.min_ngram_length == 0) {
      return std::unexpected(VimraError::invalid_input(
          "An invalid argument was passed: 'min_gram must be greater than 0'"));
    }
    if (p.max_ngram_length < p.min_ngram_length) {
      return std::unexpected(VimraError::invalid_input(
          "An invalid argument was passed: 'min_gram must not be greater than max_gram'"));
    }
    s->base = Base::Ngram;
  } else {
    return std::unexpected(VimraError::invalid_input(fmt::format("unknown base tokenizer {}", p.base_tokenizer)));
  }
  if (p.remove_stop_words) {
    s->stops = stop_words(p.language);
    if (s->stops == nullptr) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("removing stop words for language {} is not supported yet", to_string(p.language))));
    }
  }
  if (p.stem) {
    s->stemmer = sb_stemmer_new(stemmer_name(p.language).c_str(), "UTF_8");
    if (s->stemmer == nullptr) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("no stemmer for language {}", to_string(p.language))));
    }
  }
  if (p.ascii_folding) {
    auto proto = VIMRA_TRY(latin_ascii());
    // Transliterating needs an object of its own per analyzer, so the shared prototype is only
    // ever cloned.
    s->fold.reset(proto->clone());
  }
  return s;
}

}  // namespace

Result<TextTokenizer> build_tokenizer(const InvertedIndexParams& params) {
  auto state = VIMRA_TRY(make_state(params));
  return TextTokenizer(params, std::move(state));
}

TextTokenizer::TextTokenizer(InvertedIndexParams params, std::unique_ptr<State> state)
    : params_(std::move(params)), state_(std::move(state)) {}

// The memo is not copied; the copy starts with none and fills its own.
TextTokenizer::TextTokenizer(const TextTokenizer& other) : params_(other.params_) {
  auto state = make_state(params_);
  // The parameters built one analyzer already, so they build another.
  VIMRA_CHECK(state.has_value(), "an analyzer's parameters build a copy of it");
  state_ = *std::move(state);
}

TextTokenizer& TextTokenizer::operator=(const TextTokenizer& other) {
  // Builds the full copy first and then moves it in, so the old state stays in place until the new
  // one exists.
  if (this != &other) *this = TextTokenizer(other);
  return *this;
}

// Defaulted here, where State is a complete type, as destroying the unique_ptr requires. A
// moved-from analyzer has no state and must not be run.
TextTokenizer::TextTokenizer(TextTokenizer&& other) noexcept = default;
TextTokenizer& TextTokenizer::operator=(TextTokenizer&& other) noexcept = default;
TextTokenizer::~TextTokenizer() = default;

// Rewrites `text` in place and returns false to drop it. The order matters: stop words are looked
// up after lower-casing and stemming but before folding. Changing it changes the terms, so an
// index and its queries must agree on it.
bool TextTokenizer::filter(std::string& text) {
  State& s = *state_;
  // The limit counts bytes before any rewriting and is exclusive: with 40, a token of 39 bytes
  // stays and one of 40 is dropped.
  if (params_.max_token_length && text.size() >= *params_.max_token_length) return false;
  if (params_.lower_case) {
    if (!has_non_ascii(text)) {
      for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
      }
    } else {
      s.scratch.clear();
      icu::StringByteSink<std::string> sink(&s.scratch, static_cast<int32_t>(text.size()));
      UErrorCode status = U_ZERO_ERROR;
      icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                                nullptr, status);
      // If the mapping fails, the token goes on with its case unchanged.
      if (U_SUCCESS(status)) text.swap(s.scratch);
    }
  }
  if (s.stemmer != nullptr) {
    // The result lies in the stemmer's own buffer, which the next call overwrites, so it is copied
    // out at once.
    const sb_symbol* stem =
        sb_stemmer_stem(s.stemmer, reinterpret_cast<const sb_symbol*>(text.data()), static_cast<int>(text.size()));
    // A null stem means the stemmer ran out of memory; the word then stays as it is.
    if (stem != nullptr) text.assign(reinterpret_cast<const char*>(stem), sb_stemmer_length(s.stemmer));
  }
  if (s.stops != nullptr && s.stops->contains(text)) return false;
  // Folding leaves ASCII as it is, so such tokens skip the trip through UTF-16. "café" comes out
  // as "cafe".
  if (s.fold != nullptr && has_non_ascii(text)) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.fold->transliterate(u);
    // toUTF8String appends, so the old text has to go first.
    text.clear();
    u.toUTF8String(text);
  }
  return true;
}

// Token offsets count bytes of the text actually cut, which after a repair is the repaired one.
// Dropped tokens never reach the sink.
void TextTokenizer::run(std::string_view input, TokenSink& sink) {
  State& s = *state_;
  // Every stage below takes well-formed UTF-8: a text that is not gets its bad sequences
  // replaced first.
  std::string repaired;
  std::string_view text = input;
  if (has_non_ascii(text) && !utf8::is_valid(text)) {
    repaired = utf8::lossy(text);
    text = repaired;
  }
  Token token;
  const bool memoize = s.stemmer != nullptr || s.fold != nullptr;
  // One Token object serves the whole run. A sink may move its text away, so the text is assigned
  // afresh before every delivery.
  auto emit = [&](size_t from, size_t to, uint64_t position) {
    const std::string_view base(text.data() + from, to - from);
    token.offset_from = from;
    token.offset_to = to;
    token.position = position;
    if (!memoize) {
      token.text.assign(base);
      if (filter(token.text)) sink.on_token(token);
      return;
    }
    // Allocated at the first token, so an analyzer that never runs does not pay for the table.
    if (s.memo.empty()) s.memo.resize(State::kMemoSlots);
    State::MemoSlot& slot = s.memo[std::hash<std::string_view>()(base) & (State::kMemoSlots - 1)];
    // Different words can share a slot, so the word itself is compared. A word the filters dropped
    // is remembered too, and ends here without running them again.
    if (slot.used && slot.base == base) {
      if (!slot.keep) return;
      token.text.assign(slot.result);
      sink.on_token(token);
      return;
    }
    token.text.assign(base);
    const bool keep = filter(token.text);
    // `base` views the input and not `token.text`, so it still holds the unfiltered word after the
    // filters ran.
    slot.base.assign(base);
    slot.result.assign(keep ? std::string_view(token.text) : std::string_view());
    slot.keep = keep;
    slot.used = true;
    if (keep) sink.on_token(token);
  };
  using Base = State::Base;
  switch (s.base) {
    case Base::Raw:
      // The whole text is one token, even when it is empty.
      emit(0, text.size(), 0);
      return;
    case Base::Whitespace: {
      uint64_t position = 0;
      size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        if (i == text.size()) break;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        // The position advances for every base token, including those the filters drop: if "the"
        // is removed from "the fox", "fox" keeps position 1, and distances between words survive.
        emit(start, i, position++);
      }
      return;
    }
    case Base::Simple: {
      const std::vector<uint64_t>& bits = *s.alnum;
      // Sets `len` to the bytes of the character at `i` in either case, so the caller can step
      // over it whether or not it belongs to a word.
      auto alnum_at = [&](size_t i, uint32_t* len) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
          *len = 1;
          return kAsciiAlnum[b];
        }
        utf8::Step step = utf8::decode(text, i);
        *len = step.len;
        return step.valid && ((bits[step.cp / 64] >> (step.cp % 64)) & 1) != 0;
      };
      uint64_t position = 0;
      size_t i = 0;
      uint32_t len = 0;
      while (i < text.size()) {
        while (i < text.size() && !alnum_at(i, &len)) i += len;
        if (i == text.size()) break;
        // "don't stop" gives "don" at 0 to 3, "t" at 4 to 5 and "stop" at 6 to 10, since the
        // apostrophe ends a word.
        size_t start = i;
        while (i < text.size() && alnum_at(i, &len)) i += len;
        emit(start, i, position++);
      }
      return;
    }
    case Base::Ngram: {
      std::vector<size_t>& starts = s.char_starts;
      starts.clear();
      for (size_t i = 0; i < text.size(); i += utf8::decode(text, i).len) starts.push_back(i);
      const size_t chars = starts.size();
      // The extra entry marks the end of the text, so a gram that reaches the last character finds
      // its end offset as well.
      starts.push_back(text.size());
      // With prefix_only, grams start at the first character only, and an empty text has no start
      // at all.
      const size_t first_starts = params_.prefix_only ? std::min<size_t>(chars, 1) : chars;
      for (size_t from = 0; from < first_starts; ++from) {
        const size_t room = chars - from;
        const size_t max_len = std::min<size_t>(room, params_.max_ngram_length);
        // Lengths count characters, not bytes. "abcd" with lengths 2 to 3 gives ab, abc, bc, bcd,
        // cd; a text shorter than the minimum gives nothing. All grams share position 0.
        for (size_t n = params_.min_ngram_length; n <= max_len; ++n) emit(starts[from], starts[from + n], 0);
      }
      return;
    }
  }
}

std::vector<Token> TextTokenizer::tokens(std::string_view text) {
  std::vector<Token> out;
  tokenize(text, [&](Token& t) { out.push_back(std::move(t)); });
  return out;
}

std::vector<std::string> tokenize_text(std::string_view text, TextTokenizer& tokenizer,
                                       const std::unordered_set<std::string>* accept) {
  std::vector<std::string> out;
  tokenizer.tokenize(text, [&](Token& t) {
    // `accept` is matched against the filtered form, so its entries must have gone through the
    // same filters. Repeated tokens are all kept, in text order.
    if (accept == nullptr || accept->contains(t.text)) out.push_back(std::move(t.text));
  });
  return out;
}

}  // namespace vimra::index
