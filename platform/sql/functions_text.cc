// Token functions: contains_tokens.

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/sql/functions_builtin.h"
#include "platform/sql/text_tokens.h"

namespace sql {

namespace {

// The process-wide default analyzer and the function that makes it. `mu` guards both other
// members; `made` stays null until the first use.
struct DefaultAnalyzer {
  std::mutex mu;
  std::function<std::shared_ptr<const TokenAnalyzer>()> make;
  std::shared_ptr<const TokenAnalyzer> made;
};

DefaultAnalyzer& default_analyzer() {
  static DefaultAnalyzer d;
  return d;
}

// Builds the analyzer on first demand and returns the same one afterwards. `make` runs with the
// lock held, so it must not call back into this function or into set_default_token_analyzer. If it
// returns null, the next call tries again.
std::shared_ptr<const TokenAnalyzer> current_default_analyzer() {
  DefaultAnalyzer& d = default_analyzer();
  std::lock_guard lock(d.mu);
  if (!d.made && d.make) d.made = d.make();
  return d.made;
}

const Signature& contains_tokens_signature() {
  static const Signature s = Signature::uniform(2, {arrow::utf8(), arrow::large_utf8()}, Volatility::Immutable);
  return s;
}

// Null `analyzer_`: the default one, looked up when the function runs.
class ContainsTokens final : public ScalarUDFImpl {
 public:
  explicit ContainsTokens(std::shared_ptr<const TokenAnalyzer> analyzer) : analyzer_(std::move(analyzer)) {}

  std::string name() const override { return "contains_tokens"; }
  const Signature& signature() const override { return contains_tokens_signature(); }
  Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>&) const override {
    return arrow::boolean();
  }
  // Two instances are equal when their analyzers describe themselves alike, not when they share
  // one object. Two instances without an analyzer both compare as "default".
  bool equals(const ScalarUDFImpl& o) const override {
    const auto* other = dynamic_cast<const ContainsTokens*>(&o);
    return other != nullptr && analyzer_name() == other->analyzer_name();
  }
  std::string debug_string() const override { return fmt::format("ContainsTokens {{ analyzer: {} }}", analyzer_name()); }

  Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const override {
    std::shared_ptr<const TokenAnalyzer> shared = analyzer_ ? analyzer_ : current_default_analyzer();
    if (!shared) return std::unexpected(SqlError::execution("contains_tokens has no text analyzer"));
    auto a = VIMRA_TRY(arg_arrays(args));
    const arrow::Array& texts = *a.arrays.at(0);
    const arrow::Array& queries = *a.arrays.at(1);
    // The shared analyzer is const and other calls may hold it too, so this call tokenizes with a
    // copy of its own.
    std::unique_ptr<TokenAnalyzer> analyzer = shared->clone();
    // The distinct tokens of each query value met, most often one value for all rows.
    std::unordered_map<std::string, std::vector<std::string>> query_tokens;
    // Maps each query token to its index in `seen`. The keys view strings held in `query_tokens`,
    // whose elements stay in place when the table grows, so they remain valid for the row.
    std::unordered_map<std::string_view, size_t> wanted;
    std::vector<bool> seen;
    arrow::BooleanBuilder out(a.rows);
    for (int64_t i = 0; i < a.rows; ++i) {
      if (texts.is_logical_null(i) || queries.is_logical_null(i)) {
        out.append_null();
        continue;
      }
      const std::string query(arrow::binary_value(queries, i));
      auto found = query_tokens.find(query);
      if (found == query_tokens.end()) {
        std::vector<std::string> tokens;
        std::unordered_set<std::string> distinct;
        analyzer->tokenize(query, [&](std::string_view t) {
          // Repeated words are kept once, as the final comparison counts distinct tokens: the
          // query "a b a" needs two hits, not three.
          if (distinct.emplace(t).second) tokens.emplace_back(t);
        });
        found = query_tokens.emplace(query, std::move(tokens)).first;
      }
      const std::vector<std::string>& tokens = found->second;
      // A query without tokens matches nothing, as the index finds nothing for it.
      if (tokens.empty()) {
        out.append_value(false);
        continue;
      }
      wanted.clear();
      for (size_t t = 0; t < tokens.size(); ++t) wanted.emplace(tokens[t], t);
      seen.assign(tokens.size(), false);
      size_t held = 0;
      analyzer->tokenize(arrow::binary_value(texts, i), [&](std::string_view t) {
        // Each wanted token is counted at its first occurrence only. Otherwise a text with "a a"
        // would reach the count of 2 for the query "a b" without holding "b".
        if (auto w = wanted.find(t); w != wanted.end() && !seen[w->second]) {
          seen[w->second] = true;
          ++held;
        }
      });
      // True only if all query tokens occur in the text, in any order and at any distance.
      out.append_value(held == tokens.size());
    }
    return result_value(out.finish(), a);
  }

 private:
  std::string analyzer_name() const {
    if (analyzer_) return analyzer_->debug_string();
    return "default";
  }
  std::shared_ptr<const TokenAnalyzer> analyzer_;
};

}  // namespace

ScalarUDFRef contains_tokens_udf(std::shared_ptr<const TokenAnalyzer> analyzer) {
  return std::make_shared<const ContainsTokens>(std::move(analyzer));
}

// Replaces the maker and drops the analyzer already built, so the next lookup builds a new one. A
// call that is already running holds its own shared pointer and finishes with the old one.
void set_default_token_analyzer(std::function<std::shared_ptr<const TokenAnalyzer>()> make) {
  DefaultAnalyzer& d = default_analyzer();
  std::lock_guard lock(d.mu);
  d.make = std::move(make);
  d.made = nullptr;
}

// The built-in version has no analyzer of its own, so set_default_token_analyzer may be called
// after registration and still take effect.
std::vector<ScalarUDFRef> text_functions() { return {contains_tokens_udf(nullptr)}; }

}  // namespace sql
