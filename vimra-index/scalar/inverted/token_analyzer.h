#pragma once
// The full-text analyzer as the SQL layer's token analyzer, so that contains_tokens on rows
// cuts texts exactly as an index with the same parameters does.

#include <memory>

#include "platform/sql/text_tokens.h"
#include "vimra-core/error.h"
#include "vimra-index/scalar/inverted/params.h"

namespace vimra::index {

// The analyzer `params` stand for; InvalidInput for parameters no analyzer serves.
Result<std::shared_ptr<const sql::TokenAnalyzer>> sql_token_analyzer(const InvertedIndexParams& params);

// contains_tokens through the analyzer of `params`.
Result<sql::ScalarUDFRef> contains_tokens_function(const InvertedIndexParams& params);

}  // namespace vimra::index
