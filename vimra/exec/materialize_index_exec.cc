/*
 * Evaluates a scalar-index expression, lists the row ids it selects within a set of fragments and
 * hands them out in slices. execute() only gathers state; the first pull calls materialize(),
 * which searches the indices while a task loads the deletion mask, then ANDs the two.
 * materialize_mask_row_ids() turns the combined mask into ids, choosing its way of listing by
 * whether there is an allow list, whether row ids are stable and whether a fragment is selected
 * whole. The full id list stays in memory until the stream is released.
 */
#include "vimra/exec/materialize_index_exec.h"

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/exec/output_batch_metrics.h"
#include "vimra/index_access/index_search.h"
#include "vimra/index_access/prefilter.h"

namespace vimra {

// The fallback loader reads the member dataset_, not the parameter, which has been moved from by
// then. This relies on dataset_ being declared before loader_ in the class.
MaterializeIndexExec::MaterializeIndexExec(std::shared_ptr<const Dataset> dataset, ScalarIndexExpr expr,
                                           Fragments fragments, std::shared_ptr<const index::ScalarIndexLoader> loader)
    : dataset_(std::move(dataset)),
      loader_(loader ? std::move(loader) : std::shared_ptr<const index::ScalarIndexLoader>(dataset_)),
      expr_(std::move(expr)),
      fragments_(std::move(fragments)),
      properties_(sql::EquivalenceProperties(row_id_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}

sql::Result<sql::ExecutionPlanRef> MaterializeIndexExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("MaterializeIndexExec does not have children"));
  return shared_from_this();
}

namespace {

// Decides what an id means in the rest of the code. Without the flag it is a row address, with the
// fragment id in the upper 32 bits and the row offset in the lower 32; with it, the id says
// nothing about the fragment, and the fragments' row id sequences have to be loaded.
bool uses_stable_row_ids(const Dataset& dataset) {
  return (dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
}

// The ids as they are listed, straight into the buffer of the array they become.
class RowIds {
 public:
  void reserve(uint64_t n) { buffer_.reserve(static_cast<int64_t>(n * sizeof(uint64_t))); }
  void push(uint64_t id) { buffer_.push(id); }
  // Room for `n` more ids, to be written by the caller.
  uint64_t* grow(uint64_t n) {
    // Sizes are in bytes: with 3 ids stored, grow(2) takes the buffer from 24 to 40 bytes and
    // returns the position at byte 24. The new room is uninitialized, so the caller must fill all
    // of it, and before adding more, as growth may move the buffer.
    const int64_t at = buffer_.size();
    buffer_.resize_uninitialized(at + static_cast<int64_t>(n * sizeof(uint64_t)));
    return reinterpret_cast<uint64_t*>(buffer_.data() + at);
  }
  std::shared_ptr<const arrow::UInt64Array> finish() && {
    arrow::ArrayData d;
    d.type = arrow::uint64();
    // Read before the next statement moves the buffer out; 40 bytes make 5 ids.
    d.length = buffer_.size() / static_cast<int64_t>(sizeof(uint64_t));
    d.buffers.push_back(std::move(buffer_).finish());
    return std::make_shared<const arrow::UInt64Array>(std::move(d));
  }

 private:
  arrow::MutableBuffer buffer_;
};

// Every row address of the fragments, in list order, that `keep` admits.
template <typename Keep>
Status walk_fragments(const table_format::FragmentSeq& fragments, Keep keep, RowIds& out) {
  for (const auto& f : fragments) {
    // Without a recorded row count there is no end to walk to, and skipping the fragment would
    // silently lose its rows.
    if (!f.physical_rows) return std::unexpected(VimraError::internal("Fragment doesn't have physical rows recorded"));
    const auto id = static_cast<uint32_t>(f.id);
    for (uint64_t offset = 0; offset < *f.physical_rows; ++offset) {
      // Offset 5 of fragment 2 is 2 * 2^32 + 5 = 8589934597. Each physical offset is tried, so
      // deleted rows drop out only if `keep` refuses them.
      const uint64_t address = row_address(id, static_cast<uint32_t>(offset));
      if (keep(address)) out.push(address);
    }
  }
  return {};
}

// The fragments' sequences, in the order their loads finish.
Result<std::vector<std::shared_ptr<const table_format::RowIdSequence>>> sequences_of(
    const Dataset& dataset, const table_format::FragmentSeq& fragments) {
  auto stream = load_row_id_sequences(dataset, fragments.to_vector());
  std::vector<std::shared_ptr<const table_format::RowIdSequence>> out;
  while (auto item = VIMRA_TRY(stream->next())) out.push_back(std::move(item->second));
  return out;
}

// The allow list with only the rows of `fragments` left.
Status restrict_to_fragments(RowIdTreeMap& allowed, const Dataset& dataset,
                             const table_format::FragmentSeq& fragments) {
  // The map is keyed by fragment id here, so whole entries can be kept or dropped without looking
  // at rows: entries 1, 2 and 3 against fragments {1, 3} leave 1 and 3.
  if (!uses_stable_row_ids(dataset)) {
    RoaringBitmap ids;
    for (const auto& f : fragments) ids.add(static_cast<uint32_t>(f.id));
    RowIdTreeMap kept;
    for (const auto& [id, selection] : allowed.inner()) {
      if (!ids.contains(id)) continue;
      // A whole selection has no bitmap to copy, so it is carried over as whole.
      if (selection.is_full()) {
        kept.insert_fragment(id);
      } else {
        kept.insert_bitmap(id, *selection.bitmap());
      }
    }
    allowed = std::move(kept);
    return {};
  }
  // Stable ids do not name their fragment, so the rows to keep are found by intersecting with the
  // ids the fragments hold.
  VIMRA_ASSIGN_OR_RETURN(auto sequences, sequences_of(dataset, fragments));
  RowIdTreeMap live;
  for (const auto& s : sequences) live.union_in_place(table_format::tree_map_from_sequence(*s));
  allowed.intersect_in_place(live);
  return {};
}

// One whole selection is enough to rule out the bulk listing, which dereferences the bitmap of
// each entry.
bool has_full_fragment(const RowIdTreeMap& map) {
  for (const auto& [id, selection] : map.inner()) {
    if (selection.is_full()) return true;
  }
  return false;
}

}  // namespace

// With an allow list, the list is narrowed to the fragments and written out, or used as a test on
// a walk when a fragment is selected whole. Without one, all rows of the fragments are candidates,
// taken from addresses or from stable id sequences, and only the block list removes any.
Result<std::shared_ptr<const arrow::UInt64Array>> materialize_mask_row_ids(
    const RowIdMask& mask, const Dataset& dataset, const table_format::FragmentSeq& fragments) {
  const bool stable = uses_stable_row_ids(dataset);
  const RowIdTreeMap* blocked = mask.block_list ? &*mask.block_list : nullptr;
  auto not_blocked = [blocked](uint64_t id) { return blocked == nullptr || !blocked->contains(id); };
  RowIds out;
  if (mask.allow_list) {
    // A copy, since the narrowing below changes it and the caller's mask is const.
    RowIdTreeMap allowed = *mask.allow_list;
    VIMRA_TRY(restrict_to_fragments(allowed, dataset, fragments));
    if (has_full_fragment(allowed)) {
      // A fragment selected whole lists no rows of its own: the fragments say which.
      VIMRA_TRY(walk_fragments(
          fragments, [&](uint64_t a) { return allowed.contains(a) && not_blocked(a); }, out));
      return std::move(out).finish();
    }
    // Subtracting first makes the length below the exact number of ids, and it is known because no
    // whole selection is left.
    if (blocked != nullptr) allowed.subtract_in_place(*blocked);
    // Fragments by ascending id, each bitmap listed in bulk into room made once.
    out.reserve(*allowed.len());
    for (const auto& [id, selection] : allowed.inner()) {
      const RoaringBitmap& rows = *selection.bitmap();
      // The bitmap holds offsets only, so the fragment's base is added to each: {0, 7} in fragment
      // 1 becomes 4294967296 and 4294967303.
      rows.compose_into(uint64_t{id} << 32, out.grow(rows.cardinality()));
    }
    return std::move(out).finish();
  }
  if (!stable) {
    VIMRA_TRY(walk_fragments(fragments, not_blocked, out));
    return std::move(out).finish();
  }
  // Sequences arrive in load order, so the order of the ids across fragments can differ between
  // runs.
  VIMRA_ASSIGN_OR_RETURN(auto sequences, sequences_of(dataset, fragments));
  uint64_t total = 0;
  for (const auto& s : sequences) total += s->len();
  uint64_t size = total;
  if (blocked != nullptr) {
    const std::optional<uint64_t> blocked_len = blocked->len();
    if (!blocked_len) return std::unexpected(VimraError::internal("unknown block list len"));
    // Blocked ids outside these fragments make the count an estimate, never below zero.
    size = total > *blocked_len ? total - *blocked_len : 0;
  }
  // Only a size hint: 100 ids with 30 blocked reserve 70, and with 130 blocked reserve none, in
  // which case the buffer grows as ids are pushed.
  out.reserve(size);
  for (const auto& s : sequences) {
    s->for_each([&](uint64_t id) {
      if (not_blocked(id)) out.push(id);
      return true;
    });
  }
  return std::move(out).finish();
}

namespace {

Result<arrow::RecordBatch> materialize(const ScalarIndexExpr& expr, std::shared_ptr<const Dataset> dataset,
                                       const index::ScalarIndexLoader& loader,
                                       const table_format::FragmentSeq& fragments,
                                       index::MetricsCollector& metrics) {
  // The deletion mask is built for the node's fragments, the only ones whose rows can be listed.
  RoaringBitmap ids;
  for (const auto& f : fragments) ids.add(static_cast<uint32_t>(f.id));
  // The deletion mask loads while the indices are searched.
  std::optional<rt::Future<Result<std::shared_ptr<const RowIdMask>>>> deletions;
  if (auto work = DatasetPreFilter::build_deletion_mask(dataset, ids)) deletions = rt::spawn(std::move(*work));
  // The result is kept without returning on an error yet, so that the spawned task is joined
  // first.
  Result<index::IndexExprResult> answer = expr.evaluate(loader, metrics);
  std::shared_ptr<const RowIdMask> deleted;
  if (deletions) {
    // Both are waited for; the search's error wins when both fail.
    auto joined = join(std::move(*deletions));
    if (answer) deleted = VIMRA_TRY(std::move(joined));
  }
  auto found = VIMRA_TRY(std::move(answer));
  // An AtLeast answer may lack matching rows, and filtering the rows read later could not bring
  // them back. An AtMost answer only has rows too many, so it passes.
  if (found.kind == index::ResultKind::AtLeast) {
    return std::unexpected(VimraError::not_supported("not yet implemented: Support AtLeast in MaterializeIndexExec"));
  }
  RowIdMask mask = std::move(found.mask);
  if (deleted) mask = RowIdMask::and_(std::move(mask), *deleted);
  VIMRA_ASSIGN_OR_RETURN(auto row_ids, materialize_mask_row_ids(mask, *dataset, fragments));
  return VIMRA_TRY(arrow::RecordBatch::try_new(row_id_schema(), {std::move(row_ids)}));
}

}  // namespace

sql::Result<sql::SendableRecordBatchStream> MaterializeIndexExec::execute(size_t partition,
                                                                          const sql::TaskContextRef& ctx) const {
  // Holds copies and shared pointers instead of a pointer to the node, as the stream's closure
  // uses them after execute() has returned.
  struct State {
    ScalarIndexExpr expr;
    std::shared_ptr<const Dataset> dataset;
    std::shared_ptr<const index::ScalarIndexLoader> loader;
    Fragments fragments;
    std::shared_ptr<IndexSearchMetrics> metrics;
    // Kept at 1 or more: with 0 each chunk would be empty, handed_out would never advance and the
    // stream would not end.
    int64_t batch_size = 0;
    std::optional<arrow::RecordBatch> rows;  // set once the ids are listed
    int64_t handed_out = 0;
  };
  auto state = std::make_shared<State>(State{expr_, dataset_, loader_, fragments_,
                                             std::make_shared<IndexSearchMetrics>(*metrics_, partition),
                                             std::max<int64_t>(1, static_cast<int64_t>(ctx->batch_size())),
                                             std::nullopt, 0});
  auto chunks = sql::stream_from_fn(row_id_schema(), [state]() -> sql::BatchResult {
    // Filled only when materialize() succeeds, so later pulls slice the same list and do not
    // search again.
    if (!state->rows) {
      state->rows = VIMRA_TRY(materialize(state->expr, state->dataset, *state->loader, *state->fragments, *state->metrics));
    }
    const int64_t rows = state->rows->num_rows();
    if (state->handed_out >= rows) return std::optional<arrow::RecordBatch>();
    // 2500 ids with a batch size of 1024 go out as 1024, 1024 and 452.
    const int64_t n = std::min(state->batch_size, rows - state->handed_out);
    arrow::RecordBatch chunk = state->rows->slice(state->handed_out, n);
    state->handed_out += n;
    return std::optional<arrow::RecordBatch>(std::move(chunk));
  });
  // The output counts go into the same metrics set as the index work, under the same partition.
  return output_batch_metrics(row_id_schema(), std::move(chunks), partition, *metrics_);
}

std::string MaterializeIndexExec::display(sql::DisplayFormatType t) const {
  // The tree format gets the query on a line of its own, the others a single line.
  if (t == sql::DisplayFormatType::TreeRender) return "MaterializeIndex\nquery=" + expr_.to_string();
  return "MaterializeIndex: query=" + expr_.to_string();
}

std::string MaterializeIndexExec::debug_string() const {
  return fmt::format("MaterializeIndexExec {{ dataset: {}, expr: {}, fragments: {} fragments, properties: {}, "
                     "metrics: .. }}",
                     dataset_->uri, expr_.to_string(), fragments_->size(), properties_.partitioning.to_string());
}

}  // namespace vimra
