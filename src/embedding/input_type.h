#pragma once
// Which prefix an embedding request gets: "search_query: " or "search_document: ".

namespace sorvi {

enum class EmbeddingInputType { Query, Passage };

}  // namespace sorvi
