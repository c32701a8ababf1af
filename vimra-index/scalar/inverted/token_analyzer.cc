#include "vimra-index/scalar/inverted/token_analyzer.h"

#include "vimra-index/scalar/inverted/tokenizer.h"

namespace vimra::index {

namespace {

class IndexTokenAnalyzer final : public sql::TokenAnalyzer {
 public:
  IndexTokenAnalyzer(TextTokenizer tokenizer, std::string name) : tokenizer_(std::move(tokenizer)), name_(std::move(name)) {}
  std::unique_ptr<sql::TokenAnalyzer> clone() const override {
    return std::make_unique<IndexTokenAnalyzer>(tokenizer_, name_);
  }
  void tokenize(std::string_view text, const std::function<void(std::string_view)>& f) override {
    tokenizer_.tokenize(text, [&](Token& t) { f(t.text); });
  }
  std::string debug_string() const override { return name_; }

 private:
  TextTokenizer tokenizer_;
  std::string name_;
};

}  // namespace

// The built-in contains_tokens cuts texts with the default full-text analyzer, the one a
// column without an index of its own is matched with. Every program that links the index
// layer asks its linker for this symbol (vimra-index/CMakeLists.txt), so the installation
// is never left out with an otherwise unused object file.
static bool install_default_token_analyzer() {
  sql::set_default_token_analyzer([]() -> std::shared_ptr<const sql::TokenAnalyzer> {
    auto analyzer = sql_token_analyzer(InvertedIndexParams());
    return analyzer ? *analyzer : nullptr;
  });
  return true;
}

extern "C" {
extern const bool vimra_default_token_analyzer_installed;
const bool vimra_default_token_analyzer_installed = install_default_token_analyzer();
}

Result<std::shared_ptr<const sql::TokenAnalyzer>> sql_token_analyzer(const InvertedIndexParams& params) {
  VIMRA_ASSIGN_OR_RETURN(TextTokenizer tokenizer, build_tokenizer(params));
  return std::shared_ptr<const sql::TokenAnalyzer>(std::make_shared<IndexTokenAnalyzer>(std::move(tokenizer), params.to_json()));
}

Result<sql::ScalarUDFRef> contains_tokens_function(const InvertedIndexParams& params) {
  VIMRA_ASSIGN_OR_RETURN(auto analyzer, sql_token_analyzer(params));
  return sql::contains_tokens_udf(std::move(analyzer));
}

}  // namespace vimra::index
