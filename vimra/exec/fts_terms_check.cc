/*
 * Moves the terms check of a match or phrase search out of the search node and into a node of its
 * own. search_terms_check takes a search apart into the same search without its check and a
 * function giving the terms for an index. TermsCheckExec carries that function and wraps its
 * input's stream, one for each execute call, in a TermsCheckStream. That stream opens the index
 * once, keeps it with the held terms, and filters each batch against them.
 */
#include "vimra/exec/fts_terms_check.h"

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/filter.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra/exec/fts_match.h"
#include "vimra/exec/fts_phrase.h"

namespace vimra {

namespace {

// An unset column, a dotted path and a name the schema lacks all give false: with a field "title"
// in the schema, "title" passes and "doc.title" does not.
bool top_level(const Dataset& dataset, const std::optional<std::string>& column) {
  return column && column->find('.') == std::string::npos && dataset.manifest->schema.field(*column) != nullptr;
}

// Each input item gives one item: a batch its rows that hold the terms, an error unchanged
// (the stream polls on after one as its input does).
class TermsCheckStream final : public sql::RecordBatchStream {
 public:
  TermsCheckStream(std::shared_ptr<const Dataset> dataset, sql::SendableRecordBatchStream input, std::string column,
                   SearchedTerms terms)
      : dataset_(std::move(dataset)), input_(std::move(input)), column_(std::move(column)), terms_(std::move(terms)) {
    // Taken from the input, so that a consumer polls on after an error, or stops, just as it would
    // without the check.
    set_after_error(input_->after_error());
  }
  arrow::SchemaRef schema() const override { return input_->schema(); }

 private:
  sql::BatchResult pull() override {
    auto item = input_->next();
    // An error, the end of the input and a batch without rows pass through as they are, before the
    // index is needed; a search that finds nothing never opens it here.
    if (!item || !item->has_value() || (**item).num_rows() == 0) return item;
    // held_ also marks the index as opened, so it is set last. If opening the index or getting the
    // terms fails, both members stay unset, the error takes the place of this batch, and the next
    // batch with rows tries again.
    if (!held_) {
      index::NoOpMetricsCollector metrics;
      VIMRA_ASSIGN_OR_RETURN(OpenedInvertedIndex opened, open_inverted_index(*dataset_, column_, metrics));
      VIMRA_ASSIGN_OR_RETURN(index::HeldTerms held, terms_(*opened.index));
      index_ = std::move(opened.index);
      held_ = std::move(held);
    }
    const arrow::RecordBatch& batch = **item;
    std::vector<bool> holds;
    VIMRA_TRY(index_->with_tokenizer([&](index::TextTokenizer& tokenizer) -> Status {
      VIMRA_ASSIGN_OR_RETURN(holds, index::rows_holding_terms(batch, column_, *held_, tokenizer));
      return {};
    }));
    // When every row holds the terms the batch goes on without being copied. Otherwise a mask such
    // as true, false, true keeps the first and third rows in that order, and a mask of all false
    // still gives an item, a batch without rows.
    if (std::all_of(holds.begin(), holds.end(), [](bool b) { return b; })) return item;
    return std::optional<arrow::RecordBatch>(
        VIMRA_TRY(arrow::compute::filter_record_batch(batch, *arrow::BooleanArray::from_vector(holds))));
  }
  void on_end() override { input_.reset(); }
  rt::SizeHint remaining() const override { return input_->size_hint(); }

  std::shared_ptr<const Dataset> dataset_;
  sql::SendableRecordBatchStream input_;
  std::string column_;
  SearchedTerms terms_;
  std::shared_ptr<const index::InvertedIndex> index_;
  std::optional<index::HeldTerms> held_;
};

}  // namespace

namespace {

// The check a match or phrase search leaves to a node above it, `held` giving the terms the
// rows must hold.
template <typename Node, typename Held>
std::optional<SearchTermsCheck> terms_check_of(const Dataset& dataset, const Node& node, Held held) {
  // A search already made to leave its rows unchecked gives none, so asking again about the
  // unchecked plan does not add a second check. Passing top_level also proves the column is set,
  // which the dereference below relies on.
  if (!node.checks_terms() || !top_level(dataset, node.query().column)) return std::nullopt;
  return SearchTermsCheck{node.without_terms_check(), *node.query().column,
                          [query = node.query(), held](const index::InvertedIndex& index) { return held(index, query); },
                          node.params().limit};
}

}  // namespace

std::optional<SearchTermsCheck> search_terms_check(const std::shared_ptr<const Dataset>& dataset,
                                                   const sql::ExecutionPlanRef& plan) {
  // Only the plan's top node is looked at; a search deeper in the plan gives none.
  if (const auto* match = dynamic_cast<const MatchQueryExec*>(plan.get())) {
    return terms_check_of(*dataset, *match, [](const index::InvertedIndex& index, const index::MatchQuery& query) {
      return match_held_terms(index, query);
    });
  }
  if (const auto* phrase = dynamic_cast<const PhraseQueryExec*>(plan.get())) {
    return terms_check_of(*dataset, *phrase, [](const index::InvertedIndex& index, const index::PhraseQuery& query) {
      return phrase_held_terms(index, query);
    });
  }
  return std::nullopt;
}

sql::Result<sql::ExecutionPlanRef> TermsCheckExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(sql::SqlError::internal("TermsCheckExec wrong number of children"));
  return std::make_shared<const TermsCheckExec>(dataset_, std::move(children[0]), column_, terms_);
}

sql::Result<sql::SendableRecordBatchStream> TermsCheckExec::execute(size_t partition,
                                                                    const sql::TaskContextRef& ctx) const {
  // Partitions map one to one, so the rows of each are checked by a stream with its own index
  // handle and held terms.
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream input, input_->execute(partition, ctx));
  return sql::SendableRecordBatchStream(std::make_unique<TermsCheckStream>(dataset_, std::move(input), column_, terms_));
}

std::string TermsCheckExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return "TermsCheck\ncolumn=" + column_;
  return "TermsCheck: column=" + column_;
}

}  // namespace vimra
