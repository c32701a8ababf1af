#include "src/llm/chat.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <ostream>

#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/utf8/utf8.h"
#include "src/embedding/embedding.h"
#include "src/types/numbers.h"

namespace sorvi {

std::string context_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // The loop has no increment because characters differ in length: step.len moves it on. Bytes
  // that are not valid UTF-8 come out as the replacement character, so a broken file name still
  // gives valid text.
  for (size_t i = 0; i < path.size();) {
    utf8::Step step = utf8::decode(path, i);
    const char32_t cp = step.valid ? step.cp : utf8::kReplacement;
    i += step.len;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%X}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      utf8::append(out, cp);
    }
  }
  return out;
}

std::string build_context(const std::vector<Hit>& hits) {
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += "\n\n---\n";
    // A file's name is the user's to choose: a line break in it would end the "File: " line
    // and let the rest of the name pass for context of another file.
    out += "File: " + context_path(hits[i].first) + "\nContext: " + hits[i].second;
  }
  return out;
}

std::string build_system_prompt(const std::string& context) {
  return "You are a helpful assistant. Answer the user's question based *only* on the provided context. If the "
         "answer is not in the context, say so. If you find data in the context that is not relevant to the "
         "question, ignore it. Sometimes the user won't ask a specific question, so just respond naturally.\n"
         "\t\t\n\nCONTEXT:\n" +
         context;
}

std::string chat_request_body(const std::string& system_prompt, const std::string& question, uint64_t max_tokens,
                              float temperature) {
  // Written by hand so that the member order and number forms are exactly what the server
  // has always received; `chat_template_kwargs` is a string, not an object.
  std::string body = "{\"chat_template_kwargs\":";
  // Quoting text that is itself JSON makes it a string value, with the quotes around
  // enable_thinking escaped.
  body += json_quote("{\"enable_thinking\": false}");
  body += ",\"max_tokens\":" + std::to_string(max_tokens);
  body += ",\"messages\":[{\"content\":" + json_quote(system_prompt) + ",\"role\":\"system\"},{\"content\":" +
          json_quote(question) + ",\"role\":\"user\"}]";
  // Widening shows the value the float really holds: 0.7f is sent as 0.699999988079071.
  body += ",\"temperature\":" + json_number(static_cast<double>(temperature));
  body += "}";
  return body;
}

std::expected<std::vector<std::string>, std::string> decode_chat_reply(std::string_view body) {
  auto doc = json::Document::parse(body);
  if (!doc) return std::unexpected(doc.error().to_string());
  // to_record also accepts an array and fills the fields by position, so [[[["from array"]]]]
  // reads as reply, choices, choice and message.
  auto rec = json::to_record(doc->root(), "struct CompletionResponse", {"choices"});
  if (!rec) return std::unexpected(rec.error().to_string());
  auto choices = json::to_array(*(*rec)[0]);
  if (!choices) return std::unexpected(choices.error().to_string());
  std::vector<std::string> out;
  for (const json::Value& c : **choices) {
    auto choice = json::to_record(c, "struct CompletionChoice", {"message"});
    if (!choice) return std::unexpected(choice.error().to_string());
    auto message = json::to_record(*(*choice)[0], "struct CompletionChoiceMessage", {"content"});
    if (!message) return std::unexpected(message.error().to_string());
    auto content = json::to_string(*(*message)[0]);
    if (!content) return std::unexpected(content.error().to_string());
    out.push_back(std::move(*content));
  }
  // Comes after the walk, so a wrong or missing field is reported ahead of anything finish finds.
  if (auto fin = doc->finish(); !fin) return std::unexpected(fin.error().to_string());
  return out;
}

std::expected<std::string, std::string> ask_llm(uint16_t port, const std::vector<Hit>& hits,
                                                const std::string& question, uint64_t max_tokens, float temperature,
                                                std::ostream& out) {
  std::string context = build_context(hits);
  out << ("Context for LLM:\n" + context + "\n");
  std::string prompt = build_system_prompt(context);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  // Flushed because the post below blocks until the server answers or fails.
  out << ("Sending request to LLM at " + url + "\n") << std::flush;
  std::string body = chat_request_body(prompt, question, max_tokens, temperature);

  auto start = std::chrono::steady_clock::now();
  // Printed when the headers arrive, before the body is read.
  bool printed = false;
  auto print_status = [&](const http::Response& r) {
    auto reason = http::reason_phrase(r.status);
    out << ("LLM response received in " + debug_duration(r.headers_at - start) + "\n" +
            "LLM response status: " + std::to_string(r.status) + " " +
            std::string(reason ? *reason : "<unknown status code>") + "\n")
        << std::flush;
    printed = true;
  };
  auto resp = http::post(url, body, {{"Content-Type", "application/json"}}, chat_reply_limits(), print_status);
  if (!resp) return std::unexpected("Failed to send request to LLM: " + resp.error().to_string());
  // Covers a post that returned without calling back; the flag keeps the status lines from
  // appearing twice.
  if (!printed) print_status(*resp);
  // The body of a refusal becomes the error message: status 503 with the body "busy" gives "LLM
  // request failed: busy".
  if (!resp->success()) {
    auto text = resp->text();
    if (!text) return std::unexpected(text.error().to_string());
    return std::unexpected("LLM request failed: " + *text);
  }
  auto bytes = resp->bytes();
  if (!bytes) return std::unexpected("Failed to parse LLM response: " + bytes.error().to_string());
  // Declared outside the try so that the result outlives it; running out of memory while decoding
  // then takes the same path as bad JSON.
  decltype(decode_chat_reply(*bytes)) choices;
  try {
    choices = decode_chat_reply(*bytes);
  } catch (const std::bad_alloc&) {
    choices = std::unexpected(std::string("out of memory"));
  }
  if (!choices) {
    return std::unexpected("Failed to parse LLM response: " +
                           http::Error(http::ErrorKind::Decode, "", choices.error()).to_string());
  }
  out << ("LLM completion choices: " + std::to_string(choices->size()) + "\n");
  // With two choices the second is the answer. An empty list is a success with an empty answer,
  // and only the log line tells it from a choice whose content is empty.
  std::string answer = choices->empty() ? "" : choices->back();
  out << ("LLM completion content: " + (choices->empty() ? std::string("<no content>") : answer) + "\n")
      << std::flush;
  return answer;
}

}  // namespace sorvi
