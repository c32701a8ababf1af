#include "src/embedding/embedding.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <ostream>

#include "platform/http/client.h"
#include "platform/json/number.h"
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
// nothing; these are far beyond both. Without a deadline a server that stops answering would
// hold the indexer or the question for good, and without a cap a reply could fill memory.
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

}  // namespace

std::expected<Embeddings, std::string> decode_embedding_reply(std::string_view body) {
  // The server's usual reply is read straight into floats; any other shape, and any number
  // the reader would refuse, goes to the reader, which gives the same vectors or the error.
  if (auto rows = json::read_number_rows(body, "embedding")) return std::move(*rows);
  return decode_with_reader(body);
}

std::expected<Embeddings, std::string> embed_texts(std::vector<std::string> texts, EmbeddingInputType input_type,
                                                   uint16_t port, std::ostream& out) {
  const char* prefix = embedding_prefix(input_type);
  for (std::string& t : texts) t.insert(0, prefix);
  std::string url = "http://localhost:" + std::to_string(port) + "/embedding";
  auto start = std::chrono::steady_clock::now();
  // The time is printed when the headers arrive, so a slow body is not waited for first.
  bool printed = false;
  auto print_time = [&](const http::Response& r) {
    out << ("Request took " + debug_duration(r.headers_at - start) + "\n") << std::flush;
    printed = true;
  };
  auto resp = http::post(url, embedding_request_body(texts), {{"Content-Type", "application/json"}},
                         embedding_reply_limits(texts.size()), print_time);
  if (!resp) return std::unexpected("Failed to send request: " + resp.error().to_string());
  if (!printed) print_time(*resp);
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
