/*
 * Searches lists by label through a bitmap index over their single items. Two halves share that
 * view of a list: a stream adapter flattens a list column into one row per item, repeating the
 * other columns beside it, and LabelListIndex turns a label query into equality lookups on the
 * bitmap index, merging the row sets they return. The adapter checks the schema once when the
 * stream is made, then converts batch by batch as they are pulled. ListItemSource applies it to
 * both of its scans.
 */
#include "vimra-index/scalar/label_list/label_list_index.h"

#include <fmt/format.h>

#include "platform/arrow/compute/take.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"

namespace vimra::index {

namespace {

// The unnested schema of `input`, or why there is none.
Result<arrow::SchemaRef> unnested_schema(const arrow::Schema& input) {
  if (input.fields().empty()) return std::unexpected(VimraError::invalid_input("a list stream has no list column"));
  const arrow::FieldRef& list = input.field(0);
  const auto id = list->data_type()->id();
  if (id != arrow::TypeId::List && id != arrow::TypeId::LargeList) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("the first column of a list stream is {}, not a List or LargeList", list->data_type()->to_string())));
  }
  const arrow::FieldRef& item = list->data_type()->field();
  // The item column keeps the list column's name and is nullable if either the list or its items
  // are. The other columns follow unchanged, in the order unnest emits them.
  arrow::Fields fields{arrow::field(list->name(), item->data_type(), list->is_nullable() || item->is_nullable())};
  for (size_t i = 1; i < input.fields().size(); ++i) fields.push_back(input.field(i));
  return std::make_shared<const arrow::Schema>(std::move(fields));
}

// Flattens one batch. An empty list has no items, so its row disappears from the output; a null
// item inside a list stays as a row.
template <typename List>
Result<arrow::RecordBatch> unnest(const arrow::RecordBatch& batch, const arrow::SchemaRef& schema) {
  const auto* lists = dynamic_cast<const List*>(batch.column(0).get());
  if (lists == nullptr) return std::unexpected(VimraError::invalid_input("a list stream's batch holds no list column"));
  const auto offsets = lists->value_offsets();
  // A sliced array's offsets need not start at zero, so the items are cut from the first offset
  // on. Offsets 2, 4, 4, 7 give first = 2 and count = 5.
  const int64_t first = static_cast<int64_t>(offsets.front());
  const int64_t count = static_cast<int64_t>(offsets.back()) - first;
  std::vector<uint64_t> rows;
  rows.reserve(static_cast<size_t>(count));
  // Records the source row of every item: offsets 2, 4, 4, 7 yield rows 0, 0, 2, 2, 2. Taking the
  // other columns by these numbers keeps them aligned with the sliced items.
  for (int64_t r = 0; r < lists->length(); ++r) {
    for (auto k = offsets[static_cast<size_t>(r)]; k < offsets[static_cast<size_t>(r) + 1]; ++k) rows.push_back(static_cast<uint64_t>(r));
  }
  std::vector<arrow::ArrayRef> columns{lists->values()->slice(first, count)};
  if (batch.num_columns() > 1) {
    const auto take = arrow::UInt64Array::from_vector(std::move(rows));
    for (size_t c = 1; c < batch.num_columns(); ++c) {
      VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef taken, arrow::compute::take(*batch.column(c), *take));
      columns.push_back(std::move(taken));
    }
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch out, arrow::RecordBatch::try_new(schema, std::move(columns)));
  return out;
}

}  // namespace

namespace {

// Each input item gives one item: an error passes unchanged and the stream polls on, as its
// input does. No lower bound; the input's upper bound (a pull converts its batch before it
// returns, so no batch is ever half converted when the hint is asked).
class UnnestListStream final : public sql::RecordBatchStream {
 public:
  UnnestListStream(sql::SendableRecordBatchStream input, arrow::SchemaRef schema, bool large)
      : input_(std::move(input)), schema_(std::move(schema)), large_(large) {
    // Read through the member, because the parameter has already been moved from.
    set_after_error(input_->after_error());
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override {
    auto item = input_->next();
    // Errors and the end of the input go out as they came; only a real batch is converted.
    if (!item || !item->has_value()) return item;
    auto items = large_ ? unnest<arrow::LargeListArray>(**item, schema_) : unnest<arrow::ListArray>(**item, schema_);
    return std::optional<arrow::RecordBatch>(VIMRA_TRY(std::move(items)));
  }
  void on_end() override { input_.reset(); }
  rt::SizeHint remaining() const override {
    const rt::SizeHint in = input_->size_hint();
    if (!in.upper) return {};
    return {0, *in.upper};
  }

  sql::SendableRecordBatchStream input_;
  arrow::SchemaRef schema_;
  bool large_;
};

}  // namespace

// A bad schema is not reported here, since the return type has no room for an error: the caller
// gets a stream with the input's schema that yields the error when pulled.
sql::SendableRecordBatchStream unnest_list_stream(sql::SendableRecordBatchStream input) {
  auto schema = unnested_schema(*input->schema());
  if (!schema) {
    auto error = schema.error().into_sql_engine_error();
    return sql::stream_from_fn(input->schema(), [error]() -> sql::BatchResult { return std::unexpected(error); });
  }
  // Must be read before the input is moved into the new stream. The schema check has already
  // ensured that field 0 exists and is one of the two list types.
  const bool large = input->schema()->field(0)->data_type()->id() == arrow::TypeId::LargeList;
  return std::make_unique<UnnestListStream>(std::move(input), *schema, large);
}

// Consumes the source. The chunk size goes to the list scan, so it counts lists, not items, and an
// unnested batch may be larger or smaller. Unnesting keeps the scan's row order and does not sort
// by item.
Result<sql::SendableRecordBatchStream> ListItemSource::scan_ordered_chunks(uint32_t chunk_size) && {
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream lists, std::move(*lists_).scan_ordered_chunks(chunk_size));
  return unnest_list_stream(std::move(lists));
}

Result<sql::SendableRecordBatchStream> ListItemSource::scan_unordered_chunks(uint32_t chunk_size) && {
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream lists, std::move(*lists_).scan_unordered_chunks(chunk_size));
  return unnest_list_stream(std::move(lists));
}

Result<std::shared_ptr<const LabelListIndex>> LabelListIndex::load(IndexStoreRef store,
                                                                   std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                                   const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto bitmap, BitmapIndex::load(std::move(store), std::move(frag_reuse_index), index_cache));
  return std::make_shared<const LabelListIndex>(std::move(bitmap));
}

Result<ScalarIndexRef> load_label_list_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                             const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto index, LabelListIndex::load(std::move(store), std::move(frag_reuse_index), index_cache));
  return ScalarIndexRef(std::move(index));
}

std::string LabelListIndex::debug_string() const {
  return debug::Struct("LabelListIndex").field_text("values_index", values_index_->debug_string()).finish();
}

// Returns 0 when the context has already counted the inner index, so sharing it adds nothing
// twice.
size_t LabelListIndex::deep_size_of_children(DeepSizeContext& ctx) const {
  if (!ctx.first_visit(values_index_.get())) return 0;
  // The inner object's own size: its whole size less what it owns, measured apart.
  DeepSizeContext apart;
  apart.first_visit(values_index_.get());
  const size_t own = values_index_->deep_size_of() - values_index_->deep_size_of_children(apart);
  // The children are measured again with the caller's context, which skips what it has seen. With
  // a whole size of 1000 and children of 900, own is 100; if 300 of the children were counted
  // before, the result is 700.
  return own + values_index_->deep_size_of_children(ctx);
}

Result<SearchResult> LabelListIndex::search(const AnyQuery& query, MetricsCollector& metrics) const {
  const auto* q = dynamic_cast<const LabelListQuery*>(&query);
  if (q == nullptr) return std::unexpected(VimraError::invalid_input("a label-list index answers label-list queries only"));
  const auto& labels = q->labels();
  if (labels.empty()) {
    // Neither every nor any of no labels has one answer; the row filter decides.
    return std::unexpected(VimraError::invalid_input("a label-list query needs at least one label"));
  }
  // Any kind other than HasAllLabels is answered as a union.
  const bool all = q->kind() == LabelListQuery::Kind::HasAllLabels;
  // Empty until the first label is looked up. Starting from an empty set instead would make every
  // intersection empty.
  std::optional<RowIdTreeMap> rows;
  for (const auto& label : labels) {
    VIMRA_ASSIGN_OR_RETURN(RowIdTreeMap found, values_index_->search_exact(SargableQuery::equals(label), metrics));
    if (!rows) {
      rows = std::move(found);
    } else if (all) {
      // With label a in rows 1, 2, 5 and label b in rows 2, 5, 7, this leaves 2, 5, while the
      // union gives 1, 2, 5, 7. A repeated label changes neither result. An intersection that
      // becomes empty does not stop the loop, so a later lookup can still fail the search.
      rows->intersect_in_place(found);
    } else {
      rows->union_in_place(std::move(found));
    }
  }
  // The rows are set here, because an empty label list was refused above.
  return SearchResult::exact(std::move(*rows));
}

}  // namespace vimra::index
