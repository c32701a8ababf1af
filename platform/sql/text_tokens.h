#pragma once
// Token matching in filters: contains_tokens(text, query) is true when every token of the
// query occurs among the tokens of the text, both cut by one text analyzer. The layer
// knows no analyzer of its own: the engine supplies them, a default one for the built-in
// function and, for a column with a full-text index, that index's own.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sql/udf.h"

namespace sql {

class TokenAnalyzer {
 public:
  virtual ~TokenAnalyzer() = default;
  // A copy for one user: tokenizing needs exclusive use of an analyzer.
  virtual std::unique_ptr<TokenAnalyzer> clone() const = 0;
  // Calls `f` with the text of every token of `text`, in order.
  virtual void tokenize(std::string_view text, const std::function<void(std::string_view)>& f) = 0;
  // Names the analyzer: functions over analyzers with different names are different.
  virtual std::string debug_string() const = 0;
};

// contains_tokens over `analyzer`: (text, query) of Utf8 or LargeUtf8, a boolean; NULL when
// either is NULL, false for a query that has no tokens.
ScalarUDFRef contains_tokens_udf(std::shared_ptr<const TokenAnalyzer> analyzer);

// The analyzer of the built-in contains_tokens, made by `make` when first needed; set once
// by the engine. Without one the built-in function fails to run.
void set_default_token_analyzer(std::function<std::shared_ptr<const TokenAnalyzer>()> make);

}  // namespace sql
