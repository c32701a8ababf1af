#pragma once
// The chat request to the local chat server.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvi {

// One search result: (file path, chunk text).
using Hit = std::pair<std::string, std::string>;

// A file path as the context writes it: on one line, its line breaks and other control
// characters written as escapes (\n, \r, \t, \u{1B}); every other character unchanged.
std::string context_path(std::string_view path);

// "File: <context_path>\nContext: <text>" per hit, joined by "\n\n---\n".
std::string build_context(const std::vector<Hit>& hits);

// The fixed instructions, then "CONTEXT:\n" and the context.
std::string build_system_prompt(const std::string& context);

// The request body, members in byte order of their names; `temperature` travels widened to
// a double, or as null when it is not finite.
std::string chat_request_body(const std::string& system_prompt, const std::string& question, uint64_t max_tokens,
                              float temperature);

// The contents of the reply's choices, in order. The error is the JSON reader's message.
std::expected<std::vector<std::string>, std::string> decode_chat_reply(std::string_view body);

// Sends the question with the context to the chat server on `port` (which must not be 0) and
// returns the last choice's content ("" when there is none), printing the progress lines to
// `out`. Fails with "Failed to send request to LLM: ...", "LLM request failed: <body>" or
// "Failed to parse LLM response: ...".
std::expected<std::string, std::string> ask_llm(uint16_t port, const std::vector<Hit>& hits,
                                                const std::string& question, uint64_t max_tokens, float temperature,
                                                std::ostream& out);

}  // namespace sorvi
