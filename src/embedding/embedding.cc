#include "src/embedding/embedding.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <ostream>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "src/types/numbers.h"

namespace sorvi {

const char* embedding_prefix(EmbeddingInputType t) {
  return t == EmbeddingInputType::Query ? "search_query: " : "search_document: ";
}

std::string json_quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string embedding_request_body(const std::vector<std::string>& texts) {
  std::string body = "{\"content\":[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ',';
    body += json_quote(texts[i]);
  }
  body += "]}";
  return body;
}

namespace {

// A vector of 768 floats is under 20 KB as llama.cpp writes it; a text may take ten times
// that before its reply counts as hostile.
constexpr size_t kReplyBytesBase = size_t{1} << 20;
constexpr size_t kReplyBytesPerText = size_t{256} << 10;
constexpr size_t kChatReplyBytes = size_t{16} << 20;
// Embedding a batch takes seconds and a long answer minutes, during which the server sends
// nothing; these are far beyond both.
std::atomic<int64_t> g_deadline_override_ms{0};
constexpr std::chrono::milliseconds kEmbeddingDeadline{300'000};
constexpr std::chrono::milliseconds kChatDeadline{900'000};

std::chrono::milliseconds deadline_or(std::chrono::milliseconds fallback) {
  int64_t o = g_deadline_override_ms.load();
  return o > 0 ? std::chrono::milliseconds(o) : fallback;
}

}  // namespace

http::Limits embedding_reply_limits(size_t texts) {
  size_t per = std::min(texts, (SIZE_MAX - kReplyBytesBase) / kReplyBytesPerText);
  return {kReplyBytesBase + per * kReplyBytesPerText, deadline_or(kEmbeddingDeadline)};
}

http::Limits chat_reply_limits() { return {kChatReplyBytes, deadline_or(kChatDeadline)}; }

void set_model_read_deadline(std::chrono::milliseconds deadline) { g_deadline_override_ms = deadline.count(); }

namespace {

// The reply read by the strict reader: every value becomes a node of its own, which makes it
// the way errors are found and worded, not a fast way to read thousands of numbers.
std::expected<Embeddings, std::string> decode_with_reader(std::string_view body) {
  auto doc = json::Document::parse(body);
  if (!doc) return std::unexpected(doc.error().to_string());
  auto items = json::to_array(doc->root());
  if (!items) return std::unexpected(items.error().to_string());
  Embeddings out;
  for (const json::Value& item : **items) {
    auto rec = json::to_record(item, "struct EmbeddingResponse", {"embedding"});
    if (!rec) return std::unexpected(rec.error().to_string());
    auto vectors = json::to_array(*(*rec)[0]);
    if (!vectors) return std::unexpected(vectors.error().to_string());
    for (const json::Value& v : **vectors) {
      auto nums = json::to_array(v);
      if (!nums) return std::unexpected(nums.error().to_string());
      std::vector<float> vec;
      vec.reserve((*nums)->size());
      for (const json::Value& x : **nums) {
        auto f = json::to_f32(x);
        if (!f) return std::unexpected(f.error().to_string());
        vec.push_back(*f);
      }
      out.push_back(std::move(vec));
    }
  }
  if (auto fin = doc->finish(); !fin) return std::unexpected(fin.error().to_string());
  return out;
}

// Reads the reply as the embedding server writes it, straight into floats: an array of
// objects whose members are `embedding` (once) and numbers, every number converted as the
// strict reader converts it. Anything else (strings, nesting, an item given as an array, a
// number the reader would refuse or clamp, a malformed text) gives nullopt, and the strict
// reader decides; so a reply read here gives exactly the vectors the reader would give.
class PlainReply {
 public:
  explicit PlainReply(std::string_view text) : text_(text) {}

  std::optional<Embeddings> read() {
    Embeddings out;
    blanks();
    if (!take('[')) return std::nullopt;
    blanks();
    if (!take(']')) {
      do {
        blanks();
        if (!item(out)) return std::nullopt;
        blanks();
      } while (take(','));
      if (!take(']')) return std::nullopt;
    }
    blanks();
    if (at_ != text_.size()) return std::nullopt;
    return out;
  }

 private:
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool digits() {
    size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }

  // {"embedding":[[...],...], "index": 0, ...}
  bool item(Embeddings& out) {
    if (!take('{')) return false;
    bool seen = false;
    do {
      blanks();
      if (!take('"')) return false;
      size_t name_at = at_;
      while (at_ < text_.size() && text_[at_] != '"') {
        unsigned char c = static_cast<unsigned char>(text_[at_]);
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++at_;
      }
      std::string_view name = text_.substr(name_at, at_ - name_at);
      if (!take('"')) return false;
      blanks();
      if (!take(':')) return false;
      blanks();
      if (name == "embedding") {
        if (seen) return false;
        seen = true;
        if (!vectors(out)) return false;
      } else {
        float ignored;
        if (!number(ignored)) return false;
      }
      blanks();
    } while (take(','));
    return take('}') && seen;
  }

  bool vectors(Embeddings& out) {
    if (!take('[')) return false;
    blanks();
    if (take(']')) return true;
    do {
      blanks();
      if (!take('[')) return false;
      // Read into one buffer, kept at its largest, and copied out at the vector's size: a
      // vector takes no more than its numbers, however the reply mixes long and empty ones.
      numbers_.clear();
      blanks();
      if (!take(']')) {
        do {
          blanks();
          float f;
          if (!number(f)) return false;
          numbers_.push_back(f);
          blanks();
        } while (take(','));
        if (!take(']')) return false;
      }
      out.emplace_back(numbers_.begin(), numbers_.end());
      blanks();
    } while (take(','));
    return take(']');
  }

  // The reader's number grammar; integers go through their 64-bit value and floats through
  // the nearest double, both then narrowed to float, as json::to_f32 does.
  bool number(float& f) {
    size_t from = at_;
    bool negative = take('-');
    if (take('0')) {
      if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    bool is_float = false;
    if (take('.')) {
      is_float = true;
      if (!digits()) return false;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      is_float = true;
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    const char* first = text_.data() + from;
    const char* last = text_.data() + at_;
    double d;
    if (!is_float && !negative) {
      uint64_t u;
      auto [p, ec] = std::from_chars(first, last, u);
      if (ec != std::errc() || p != last) return false;
      d = static_cast<double>(u);
    } else if (!is_float) {
      int64_t i;
      auto [p, ec] = std::from_chars(first, last, i);
      if (ec != std::errc() || p != last) return false;
      d = static_cast<double>(i);  // "-0" is the integer 0
    } else {
      auto [p, ec] = std::from_chars(first, last, d);
      if (ec != std::errc() || p != last || !std::isfinite(d)) return false;
    }
    if (std::fabs(d) > std::numeric_limits<float>::max()) return false;
    f = static_cast<float>(d);
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<float> numbers_;
};

}  // namespace

std::expected<Embeddings, std::string> decode_embedding_reply(std::string_view body) {
  if (auto plain = PlainReply(body).read()) return std::move(*plain);
  return decode_with_reader(body);
}

std::expected<Embeddings, std::string> embed_texts(std::vector<std::string> texts, EmbeddingInputType input_type,
                                                   uint16_t port, std::ostream& out) {
  const char* prefix = embedding_prefix(input_type);
  for (std::string& t : texts) t.insert(0, prefix);
  std::string url = "http://localhost:" + std::to_string(port) + "/embedding";
  auto start = std::chrono::steady_clock::now();
  auto resp = http::post(url, embedding_request_body(texts), {{"Content-Type", "application/json"}},
                         embedding_reply_limits(texts.size()));
  if (!resp) return std::unexpected("Failed to send request: " + resp.error().to_string());
  out << ("Request took " + debug_duration(resp->headers_at - start) + "\n") << std::flush;
  if (!resp->success()) {
    auto text = resp->text();
    if (!text) return std::unexpected(text.error().to_string());
    return std::unexpected("Embedding failed: " + *text);
  }
  // The body is read where it lies (Response::bytes would copy it).
  if (resp->body_error) return std::unexpected("Failed to parse response: " + resp->body_error->to_string());
  // The vectors are not counted against the texts: the callers pair them by position or
  // take the last. The body's cap bounds what a hostile reply can make us hold.
  std::expected<Embeddings, std::string> decoded;
  try {
    decoded = decode_embedding_reply(resp->body);
  } catch (const std::bad_alloc&) {
    decoded = std::unexpected(std::string("out of memory"));
  }
  if (!decoded) {
    return std::unexpected("Failed to parse response: " +
                           http::Error(http::ErrorKind::Decode, "", decoded.error()).to_string());
  }
  return decoded;
}

}  // namespace sorvi
