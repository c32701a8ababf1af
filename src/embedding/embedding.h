#pragma once
// Client of the local embedding server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "src/embedding/input_type.h"

namespace sorvi {

// "search_query: " or "search_document: ".
const char* embedding_prefix(EmbeddingInputType t);

using Embeddings = std::vector<std::vector<float>>;

// Sends the texts, each behind its input type's prefix, in one request to the embedding
// server on `port` and returns every vector of the reply in order. Prints
// "Request took <duration>" to `out` once the reply's headers have arrived. Fails with
// "Failed to send request: ...", "Embedding failed: <body>" or "Failed to parse response: ...".
std::expected<Embeddings, std::string> embed_texts(std::vector<std::string> texts, EmbeddingInputType input_type,
                                                   uint16_t port, std::ostream& out);

// The embedding server's request body: {"content":[...]} written compactly.
std::string embedding_request_body(const std::vector<std::string>& prefixed_texts);

// Decodes a reply body: a JSON array of items with the member `embedding` (a list of vectors),
// every vector of every item in order, however many there are. The error is the JSON
// reader's message with its position.
std::expected<Embeddings, std::string> decode_embedding_reply(std::string_view body);

// What a model server's reply may cost: a body far beyond the largest real one, and a
// deadline for the next byte, so a broken or hostile server costs one request, never the
// process or a thread for good. The embedding body grows with the texts sent.
http::Limits embedding_reply_limits(size_t texts);
http::Limits chat_reply_limits();
// Replaces the read deadline of every model request (tests of a stalled server).
void set_model_read_deadline(std::chrono::milliseconds deadline);

// A JSON string literal for UTF-8 text, non-ASCII characters written as they are.
std::string json_quote(std::string_view text);

}  // namespace sorvi
