#include "platform/sql/exec/ops_sort.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/native_dispatch.h"
#include "platform/arrow/compute/ord.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "platform/sql/exec/ops_common.h"
#include "platform/sql/exec/sort_spill.h"

namespace sql {

namespace {

PlanProperties sort_properties(const LexOrdering& expr, const ExecutionPlan& input, bool preserve) {
  const PlanProperties& in = input.properties();
  EquivalenceProperties eq(in.schema());
  eq.output_ordering = expr;
  Partitioning part = preserve ? in.partitioning : Partitioning::unknown(1);
  return PlanProperties(std::move(eq), std::move(part), EmissionType::Final, in.boundedness);
}

// The most sources one merge reads at once (each holds an open file and a batch).
constexpr size_t kMaxMergeFanIn = 64;

bool merged_runs_order(const std::vector<arrow::ArrayRef>& keys, const LexOrdering& expr, const std::vector<size_t>& ends,
                       std::optional<size_t> limit, std::vector<uint32_t>& out);
Result<std::vector<arrow::ArrayRef>> sort_keys(const arrow::RecordBatch& batch, const LexOrdering& expr);

// The most batches a sort merges as runs in order instead of sorting them together.
constexpr size_t kMaxMergedRuns = 16;

// Rows held in memory by one sort, accounted in the session's pool.
class SortBuffer {
 public:
  SortBuffer(arrow::SchemaRef schema, MemoryReservation res) : schema_(std::move(schema)), res_(std::move(res)) {}

  // Takes `b` only when the pool grants its memory. `in_order`: its rows are in the sort's
  // order, ties in input order.
  Result<void> push(arrow::RecordBatch&& b, bool in_order = false) {
    if (b.num_rows() == 0) return {};
    auto bytes = static_cast<size_t>(b.memory_size());
    VIMRA_TRY(res_.try_grow(bytes));
    in_order_ = in_order && batches_.empty();
    rows_ += static_cast<size_t>(b.num_rows());
    batches_.push_back(std::move(b));
    return {};
  }
  size_t rows() const { return rows_; }
  // Drops everything held and gives its memory back.
  void clear() {
    batches_.clear();
    rows_ = 0;
    in_order_ = false;
    res_.free();
  }
  // Everything pushed so far, cut down to the first `limit` rows in order.
  Result<arrow::RecordBatch> sorted(const LexOrdering& expr, std::optional<size_t> limit) {
    // One batch put back in order and nothing pushed since (a top-k's last fold, then the
    // end of its input): its stable sort would give it back as it is. Sorting it again was a
    // second concat, sort and take of every ann_search_bench IVF_HNSW query (nprobe 2),
    // about 0.9% of a one-thread query.
    if (in_order_ && batches_.size() == 1 && (!limit || rows_ <= *limit)) return batches_.front();
    VIMRA_ASSIGN_OR_RETURN(auto all, arrow::compute::concat_batches(schema_, batches_));
    // Batches each in order (a partition's nearest rows arrive so) are merged: the stable
    // sort of their rows together, without the sort's passes. (It stands in for sort_batch
    // of the rows together, the fold of two partitions' rows of every ann_search_bench
    // IVF_HNSW query; with it and the skipped second sort, the one-thread query's time
    // outside the graph walk went from 19.1 to 15.8 us for IVF_HNSW_FLAT.)
    if (batches_.size() >= 2 && batches_.size() <= kMaxMergedRuns && rows_ <= UINT32_MAX) {
      std::vector<size_t> ends;
      size_t end = 0;
      for (const auto& b : batches_) ends.push_back(end += static_cast<size_t>(b.num_rows()));
      VIMRA_ASSIGN_OR_RETURN(auto keys, sort_keys(all, expr));
      if (std::vector<uint32_t> picks; merged_runs_order(keys, expr, ends, limit, picks)) {
        VIMRA_ASSIGN_OR_RETURN(auto out, arrow::compute::take_record_batch(
                                             all, *arrow::UInt32Array::from_vector(std::move(picks))));
        return out;
      }
    }
    VIMRA_ASSIGN_OR_RETURN(auto out, sort_batch(all, expr, limit));
    return out;
  }
  // Keeps only `kept` (already sorted) in the buffer.
  void replace(arrow::RecordBatch kept) {
    batches_.clear();
    rows_ = static_cast<size_t>(kept.num_rows());
    res_.resize(static_cast<size_t>(kept.memory_size()));
    batches_.push_back(std::move(kept));
    in_order_ = true;
  }

 private:
  arrow::SchemaRef schema_;
  MemoryReservation res_;
  std::vector<arrow::RecordBatch> batches_;
  size_t rows_ = 0;
  // The buffer is one batch in order: the one `replace` put back, or the first pushed
  // in order.
  bool in_order_ = false;
};

// The sort keys of `batch`, one array of its rows per expression.
Result<std::vector<arrow::ArrayRef>> sort_keys(const arrow::RecordBatch& batch, const LexOrdering& expr) {
  std::vector<arrow::ArrayRef> keys;
  keys.reserve(expr.size());
  for (const auto& s : expr) {
    VIMRA_ASSIGN_OR_RETURN(ColumnarValue v, s.expr->evaluate(batch));
    VIMRA_ASSIGN_OR_RETURN(auto arr, v.to_array(batch.num_rows()));
    VIMRA_TRY(ops::check_rows(*arr, batch.num_rows(), "a sort expression"));
    keys.push_back(std::move(arr));
  }
  return keys;
}

// The last row a top-k holds once it holds k rows in order, as its sort keys (one-row
// arrays). A later row whose keys do not order strictly before these can never enter the
// top k: equal keys keep their input order, so it would come after all k.
class TopKBound {
 public:
  TopKBound(std::vector<arrow::ArrayRef> keys, const LexOrdering& expr) : keys_(std::move(keys)) {
    opts_.reserve(expr.size());
    for (const auto& s : expr) opts_.push_back(s.options);
  }

  // The positions (ascending) of the rows of `keys` that order strictly before the bound;
  // none when a key cannot be compared with it here, and every row is then a candidate.
  std::optional<std::vector<uint32_t>> rows_before(const std::vector<arrow::ArrayRef>& keys) const {
    if (keys.size() != keys_.size() || keys.empty()) return std::nullopt;
    const int64_t n = keys[0]->length();
    std::vector<uint32_t> before, ties;
    if (!first_column(*keys[0], n, before, ties)) return std::nullopt;
    if (ties.empty()) return before;
    // Rows equal to the bound on the first key are decided by the later keys.
    std::vector<arrow::compute::RowComparator> cmps;
    std::vector<std::optional<arrow::NullBuffer>> nulls;
    for (size_t k = 1; k < keys.size(); ++k) {
      if (keys[k]->length() != n || !keys[k]->data_type()->equals(*keys_[k]->data_type())) return std::nullopt;
      auto cmp = arrow::compute::make_comparator(*keys[k], *keys_[k]);
      if (!cmp) return std::nullopt;
      cmps.push_back(std::move(*cmp));
      nulls.push_back(keys[k]->logical_nulls());
    }
    std::vector<uint32_t> won;
    for (uint32_t i : ties) {
      for (size_t k = 1; k < keys.size(); ++k) {
        const SortOptions& o = opts_[k];
        const bool xn = nulls[k - 1] && nulls[k - 1]->is_null(i), yn = keys_[k]->is_null(0);
        int c;
        if (xn || yn) {
          c = ops::null_order(xn, yn, o);
        } else {
          c = cmps[k - 1](i, 0);
          if (o.descending) c = -c;
        }
        if (c < 0) won.push_back(i);
        if (c != 0) break;
      }
    }
    // Both lists are ascending; the result is too.
    std::vector<uint32_t> out(before.size() + won.size());
    std::merge(before.begin(), before.end(), won.begin(), won.end(), out.begin());
    return out;
  }

 private:
  // Splits the rows by the first key: before the bound, or equal to it. False when the
  // key cannot be compared with the bound.
  bool first_column(const arrow::Array& a, int64_t n, std::vector<uint32_t>& before,
                    std::vector<uint32_t>& ties) const {
    const arrow::Array& b = *keys_[0];
    const SortOptions& o = opts_[0];
    if (a.length() != n || !a.data_type()->equals(*b.data_type())) return false;
    const auto nulls = a.logical_nulls();
    const bool bound_null = b.is_null(0);
    // A null row against the bound, and any row against a null bound.
    auto null_order = [&](bool row_null) { return ops::null_order(row_null, bound_null, o); };
    auto place = [&](int64_t i, int c) {
      if (c < 0) before.push_back(static_cast<uint32_t>(i));
      else if (c == 0) ties.push_back(static_cast<uint32_t>(i));
    };
    bool typed = false;
    arrow::compute::dispatch_number(*a.data_type(), [&](auto tag) {
      using N = typename decltype(tag)::type;
      if constexpr (!std::is_void_v<N>) {
        const N* v = arrow::compute::native_values<N>(a);
        const N* bv = arrow::compute::native_values<N>(b);
        if (v == nullptr || bv == nullptr) return;
        typed = true;
        if (bound_null) {
          for (int64_t i = 0; i < n; ++i) place(i, null_order(nulls && nulls->is_null(i)));
          return;
        }
        const N t = *bv;
        const bool desc = o.descending;
        if (!nulls || nulls->null_count() == 0) {
          for (int64_t i = 0; i < n; ++i) {
            int c = arrow::compute::compare_values(v[i], t);
            place(i, desc ? -c : c);
          }
          return;
        }
        for (int64_t i = 0; i < n; ++i) {
          if (nulls->is_null(i)) {
            place(i, null_order(true));
            continue;
          }
          int c = arrow::compute::compare_values(v[i], t);
          place(i, desc ? -c : c);
        }
      }
    });
    if (typed) return true;
    auto cmp = arrow::compute::make_comparator(a, b);
    if (!cmp) return false;
    for (int64_t i = 0; i < n; ++i) {
      const bool xn = nulls && nulls->is_null(i);
      if (xn || bound_null) {
        place(i, null_order(xn));
        continue;
      }
      int c = (*cmp)(i, 0);
      place(i, o.descending ? -c : c);
    }
    return true;
  }

  std::vector<arrow::ArrayRef> keys_;
  std::vector<SortOptions> opts_;
};

// The comparisons of one numeric sort key between rows of `a` (or a row of `a` and row 0 of
// `b`), as the sort orders them: nulls where the options put them, values in the total order
// of their type, reversed when descending. False when the key is not a number held in place.
template <typename Fn>
bool with_numeric_key(const arrow::Array& a, const arrow::Array* b, const SortOptions& o, Fn&& fn) {
  if (b != nullptr && !a.data_type()->equals(*b->data_type())) return false;
  const auto a_nulls = a.logical_nulls();
  const bool b_null = b != nullptr && b->is_null(0);
  bool typed = false;
  arrow::compute::dispatch_number(*a.data_type(), [&](auto tag) {
    using N = typename decltype(tag)::type;
    if constexpr (!std::is_void_v<N>) {
      const N* v = arrow::compute::native_values<N>(a);
      const N* bv = b != nullptr ? arrow::compute::native_values<N>(*b) : nullptr;
      if (v == nullptr || (b != nullptr && bv == nullptr)) return;
      typed = true;
      const bool plain = (!a_nulls || a_nulls->null_count() == 0) && !b_null;
      // Row i against row j of `a`, or against the bound when j is negative.
      auto cmp = [&](int64_t i, int64_t j) {
        if (!plain) {
          const bool xn = a_nulls && a_nulls->is_null(i), yn = j < 0 ? b_null : a_nulls && a_nulls->is_null(j);
          if (xn || yn) return ops::null_order(xn, yn, o);
        }
        const int c = arrow::compute::compare_values(v[i], j < 0 ? *bv : v[j]);
        return o.descending ? -c : c;
      };
      fn(cmp);
    }
  });
  return typed;
}

// Whether the rows of `keys` at `rows` (every row when none), in that sequence, are each at
// or after the one before in the sort's order, every key a number: the order a partition's
// nearest rows arrive in. A stable sort leaves such rows as they are. False also when a key
// is not a number held in place.
bool in_sort_order(const std::vector<arrow::ArrayRef>& keys, const LexOrdering& expr,
                   const std::vector<uint32_t>* rows) {
  if (keys.empty() || keys.size() != expr.size()) return false;
  const int64_t n = keys[0]->length();
  for (const auto& k : keys) {
    if (k->length() != n) return false;
  }
  const size_t m = rows != nullptr ? rows->size() : static_cast<size_t>(n);
  auto at = [&](size_t j) { return rows != nullptr ? static_cast<int64_t>((*rows)[j]) : static_cast<int64_t>(j); };
  // tied[j]: the j-th and the next row are equal on every key so far.
  thread_local std::vector<uint8_t> tied_of_thread;
  std::vector<uint8_t>& tied = tied_of_thread;
  tied.assign(m > 0 ? m - 1 : 0, 1);
  bool ordered = true;
  for (size_t k = 0; k < keys.size() && ordered; ++k) {
    const bool typed = with_numeric_key(*keys[k], nullptr, expr[k].options, [&](auto& cmp) {
      for (size_t j = 0; j + 1 < m; ++j) {
        if (!tied[j]) continue;
        const int c = cmp(at(j), at(j + 1));
        if (c > 0) {
          ordered = false;
          return;
        }
        tied[j] = c == 0 ? 1 : 0;
      }
    });
    if (!typed) return false;
  }
  return ordered;
}

// The sort's order of the rows of `keys` when they are runs each in that order, ending at
// `ends` (ascending, the last the row count), one or two keys of numbers held in place: the
// runs merged, a tie going to the earlier run, as the stable sort of the rows together
// orders them; only the first `limit` positions. False, `out` then unspecified, when a run
// is out of order or the keys are of another kind.
bool merged_runs_order(const std::vector<arrow::ArrayRef>& keys, const LexOrdering& expr, const std::vector<size_t>& ends,
                       std::optional<size_t> limit, std::vector<uint32_t>& out) {
  if (keys.empty() || keys.size() > 2 || keys.size() != expr.size() || ends.empty()) return false;
  const auto n = static_cast<size_t>(keys[0]->length());
  if (ends.back() != n || n > UINT32_MAX) return false;
  for (const auto& k : keys) {
    if (static_cast<size_t>(k->length()) != n) return false;
  }
  bool ok = false;
  auto merge = [&](auto& cmp) {
    size_t start = 0;
    for (size_t e : ends) {
      if (e < start) return;
      for (size_t i = start; i + 1 < e; ++i) {
        if (cmp(static_cast<int64_t>(i), static_cast<int64_t>(i + 1)) > 0) return;
      }
      start = e;
    }
    std::vector<size_t> head(ends.size());
    for (size_t r = 1; r < ends.size(); ++r) head[r] = ends[r - 1];
    const size_t want = limit ? std::min(*limit, n) : n;
    out.clear();
    out.reserve(want);
    while (out.size() < want) {
      size_t best = ends.size();
      for (size_t r = 0; r < ends.size(); ++r) {
        if (head[r] == ends[r]) continue;
        if (best == ends.size() ||
            cmp(static_cast<int64_t>(head[r]), static_cast<int64_t>(head[best])) < 0) {
          best = r;
        }
      }
      out.push_back(static_cast<uint32_t>(head[best]++));
    }
    ok = true;
  };
  if (keys.size() == 1) {
    return with_numeric_key(*keys[0], nullptr, expr[0].options, merge) && ok;
  }
  bool typed_second = false;
  const bool typed_first = with_numeric_key(*keys[0], nullptr, expr[0].options, [&](auto& first) {
    typed_second = with_numeric_key(*keys[1], nullptr, expr[1].options, [&](auto& second) {
      auto both = [&](int64_t i, int64_t j) {
        const int c = first(i, j);
        return c != 0 ? c : second(i, j);
      };
      merge(both);
    });
  });
  return typed_first && typed_second && ok;
}

// The rows of a batch a top-k keeps, and whether they are in the sort's order.
struct Candidates {
  arrow::RecordBatch batch;
  bool in_order = false;
};

// The rows of a batch a top-k of `fetch` rows keeps: those that order before `bound` (every
// row when there is none), cut to their own best `fetch`. Only those rows are copied; a batch
// that is kept whole is held as it is. Rows cut to their best come in the sort's order: a
// top-k holding them alone gives them as they are (the refine sort of every ann_search_bench
// IVF_HNSW_SQ refine 2 query sorted its 10 rows a second time).
Result<std::optional<Candidates>> top_k_candidates(const arrow::RecordBatch& batch, const LexOrdering& expr, size_t fetch,
                                                   const std::optional<TopKBound>& bound) {
  const auto rows = static_cast<size_t>(batch.num_rows());
  if (rows == 0) return std::nullopt;
  VIMRA_ASSIGN_OR_RETURN(auto keys, sort_keys(batch, expr));
  std::optional<std::vector<uint32_t>> picked;
  // Positions are 32-bit; a longer batch goes to the sort whole, which refuses it.
  if (bound && rows <= UINT32_MAX) picked = bound->rows_before(keys);
  const size_t m = picked ? picked->size() : rows;
  if (m == 0) return std::nullopt;
  if (m > fetch && rows <= UINT32_MAX && in_sort_order(keys, expr, picked ? &*picked : nullptr)) {
    // Already in order (a partition's nearest rows arrive so): the sort would keep its first
    // `fetch` as they are.
    std::vector<uint32_t> best(fetch);
    for (size_t j = 0; j < fetch; ++j) best[j] = picked ? (*picked)[j] : static_cast<uint32_t>(j);
    picked = std::move(best);
  } else if (m > fetch) {
    // Sorted by their keys alone, which are narrow: the other columns of the rows left out
    // are never touched.
    std::shared_ptr<const arrow::UInt32Array> positions;
    if (picked) positions = arrow::UInt32Array::from_vector(*picked);
    if (positions) {
      for (auto& k : keys) k = VIMRA_TRY(arrow::compute::take(*k, *positions));
    }
    std::vector<arrow::compute::SortColumn> cols;
    cols.reserve(expr.size());
    for (size_t k = 0; k < expr.size(); ++k) {
      cols.push_back(arrow::compute::SortColumn{keys[k], {expr[k].options.descending, expr[k].options.nulls_first}});
    }
    VIMRA_ASSIGN_OR_RETURN(auto idx, arrow::compute::lexsort_to_indices(cols, fetch));
    std::vector<uint32_t> best(static_cast<size_t>(idx->length()));
    for (size_t j = 0; j < best.size(); ++j) {
      const uint32_t at = idx->value(static_cast<int64_t>(j));
      best[j] = picked ? (*picked)[at] : at;
    }
    picked = std::move(best);
  } else if (!picked || picked->size() == rows) {
    return Candidates{batch, false};
  }
  VIMRA_ASSIGN_OR_RETURN(auto out, arrow::compute::take_record_batch(batch, *arrow::UInt32Array::from_vector(*picked)));
  return Candidates{std::move(out), m > fetch};
}

}  // namespace

Result<arrow::RecordBatch> sort_batch(const arrow::RecordBatch& batch, const LexOrdering& expr,
                                      std::optional<size_t> limit) {
  VIMRA_ASSIGN_OR_RETURN(auto keys, sort_keys(batch, expr));
  std::vector<arrow::compute::SortColumn> cols;
  cols.reserve(expr.size());
  for (size_t k = 0; k < expr.size(); ++k) {
    cols.push_back(arrow::compute::SortColumn{std::move(keys[k]), {expr[k].options.descending, expr[k].options.nulls_first}});
  }
  VIMRA_ASSIGN_OR_RETURN(auto idx, arrow::compute::lexsort_to_indices(cols, limit));
  VIMRA_ASSIGN_OR_RETURN(auto out, arrow::compute::take_record_batch(batch, *idx));
  return out;
}

SortExec::SortExec(LexOrdering expr, ExecutionPlanRef input, std::optional<size_t> fetch, bool preserve_partitioning)
    : expr_(std::move(expr)),
      input_(std::move(input)),
      fetch_(fetch),
      preserve_partitioning_(preserve_partitioning),
      props_(sort_properties(expr_, *input_, preserve_partitioning_)) {}

Result<std::shared_ptr<const SortExec>> SortExec::try_new(LexOrdering expr, ExecutionPlanRef input,
                                                          std::optional<size_t> fetch, bool preserve_partitioning) {
  if (!input) return std::unexpected(SqlError::internal("SortExec needs an input"));
  if (expr.empty()) return std::unexpected(SqlError::plan("SortExec requires at least one sort expression"));
  for (const auto& s : expr) {
    if (!s.expr) return std::unexpected(SqlError::internal("SortExec: a null sort expression"));
    VIMRA_ASSIGN_OR_RETURN(auto type, s.expr->data_type(*input->schema()));
    (void)type;
  }
  return std::make_shared<const SortExec>(std::move(expr), std::move(input), fetch, preserve_partitioning);
}

std::shared_ptr<const SortExec> SortExec::with_preserve_partitioning(bool v) const {
  return std::make_shared<const SortExec>(expr_, input_, fetch_, v);
}

Result<ExecutionPlanRef> SortExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(SqlError::internal("SortExec wants exactly one child"));
  VIMRA_ASSIGN_OR_RETURN(auto node, try_new(expr_, std::move(children[0]), fetch_, preserve_partitioning_));
  return ExecutionPlanRef(std::move(node));
}

std::optional<ExecutionPlanRef> SortExec::with_fetch(std::optional<size_t> limit) const {
  return ExecutionPlanRef(std::make_shared<const SortExec>(expr_, input_, limit, preserve_partitioning_));
}

std::vector<Distribution> SortExec::required_input_distribution() const {
  if (preserve_partitioning_) return {Distribution{}};
  return {Distribution{Distribution::Kind::SinglePartition, {}}};
}

Result<SendableRecordBatchStream> SortExec::execute(size_t partition, const TaskContextRef& ctx) const {
  size_t in_parts = input_->properties().partitioning.partition_count();
  std::vector<size_t> parts;
  if (preserve_partitioning_) {
    if (partition >= in_parts) {
      return std::unexpected(SqlError::internal(fmt::format("SortExec: partition {} of {}", partition, in_parts)));
    }
    parts.push_back(partition);
  } else {
    if (partition != 0) return std::unexpected(SqlError::internal(fmt::format("SortExec: partition {} of 1", partition)));
    for (size_t p = 0; p < in_parts; ++p) parts.push_back(p);
  }
  auto baseline = std::make_shared<BaselineMetrics>(metrics_, partition);
  // A full sort may write sorted runs to disk when the pool refuses it memory; a top-k only
  // ever holds about k rows and stays in memory.
  const bool external = !fetch_;
  std::string consumer = fmt::format("{}[{}]", fetch_ ? "TopK" : "ExternalSorter", partition);
  auto buffer = std::make_shared<SortBuffer>(
      schema(), MemoryConsumer(consumer).with_can_spill(external).register_with(ctx->memory_pool()));

  struct State {
    std::vector<size_t> parts;
    size_t next_part = 0;
    std::unique_ptr<RecordBatchStream> current;
    bool sorted = false;
    std::vector<arrow::RecordBatch> out;
    size_t out_pos = 0;
    // The external sort: runs on disk while reading, then their merge.
    std::vector<SpilledRun> runs;
    std::unique_ptr<SortedMerge> merge;
    std::shared_ptr<Count> spill_count, spilled_bytes, spilled_rows;
    // A top-k's k-th row once it holds k rows: later rows must order before it.
    std::optional<TopKBound> bound;
  };
  auto st = std::make_shared<State>();
  st->parts = std::move(parts);
  if (external) {
    MetricBuilder mb(metrics_, partition);
    st->spill_count = mb.spill_count();
    st->spilled_bytes = mb.spilled_bytes();
    st->spilled_rows = mb.spilled_rows();
  }

  const size_t batch_size = std::max<size_t>(1, ctx->batch_size());
  // A top-k folds its buffer back to k rows once it holds this many, and its bound
  // tightens then: soon enough that few rows of later batches pass it.
  // (Saturating: twice a fetch near the top of size_t would wrap to a small number and make
  // every batch refold everything held.)
  const size_t fold_at = !fetch_ ? 0 : *fetch_ > SIZE_MAX / 2 ? SIZE_MAX : std::max<size_t>(2 * *fetch_, 2);

  // Sorts what the buffer holds into a new run on disk and frees the buffer's memory.
  auto spill = [st, buffer, ctx, schema = schema(), expr = expr_, batch_size]() -> Result<void> {
    VIMRA_ASSIGN_OR_RETURN(auto sorted, buffer->sorted(expr, std::nullopt));
    VIMRA_ASSIGN_OR_RETURN(auto run, write_sorted_run(*ctx->runtime_env()->disk_manager, schema,
                                                       ops::chunk_batch(sorted, batch_size), "sort_run"));
    buffer->clear();
    st->spill_count->add(1);
    st->spilled_bytes->add(run.bytes);
    st->spilled_rows->add(run.rows);
    st->runs.push_back(std::move(run));
    return {};
  };

  return stream_from_fn(
      schema(), [st, buffer, baseline, ctx, spill, input = input_, schema = schema(), expr = expr_, fetch = fetch_,
                 external, batch_size, fold_at]() -> BatchResult {
        auto fail = [&](SqlError e) -> BatchResult {
          // The error ends the stream; the rows held so far are incomplete now and the runs
          // go at once.
          st->runs.clear();
          st->merge.reset();
          return std::unexpected(std::move(e));
        };
        if (!st->sorted) {
          // A fetch of 0 needs no input at all.
          while (!(fetch && *fetch == 0)) {
            if (!st->current) {
              if (st->next_part == st->parts.size()) break;
              st->current = VIMRA_TRY(input->execute(st->parts[st->next_part++], ctx));
            }
            auto item = VIMRA_TRY(st->current->next());
            if (!item.has_value()) {
              st->current.reset();
              continue;
            }
            ScopedTimer timer(baseline->elapsed_compute());
            VIMRA_TRY(ops::check_input_batch(*input->schema(), *item, "SortExec"));
            arrow::RecordBatch batch = std::move(*item);
            bool in_order = false;
            if (fetch) {
              // A top-k copies only the rows that can still enter it, never the input
              // together: for wide rows (vectors) that copy costs far more than the sort.
              auto kept = VIMRA_TRY(top_k_candidates(batch, expr, *fetch, st->bound));
              if (!kept) continue;
              batch = std::move(kept->batch);
              in_order = kept->in_order;
            }
            auto r = buffer->push(std::move(batch), in_order);
            const auto& disk = ctx->runtime_env()->disk_manager;
            if (!r && external && r.error().kind() == SqlErrorKind::ResourcesExhausted && buffer->rows() > 0 && disk &&
                disk->tmp_files_enabled()) {
              if (auto s = spill(); !s) return fail(std::move(s).error());
              r = buffer->push(std::move(batch));
            }
            VIMRA_TRY(std::move(r));
            if (fetch && buffer->rows() >= fold_at) {
              auto kept = VIMRA_TRY(buffer->sorted(expr, fetch));
              if (static_cast<size_t>(kept.num_rows()) == *fetch) {
                auto keys = VIMRA_TRY(sort_keys(kept.slice(kept.num_rows() - 1, 1), expr));
                st->bound.emplace(std::move(keys), expr);
              }
              buffer->replace(std::move(kept));
            }
          }
          ScopedTimer timer(baseline->elapsed_compute());
          st->sorted = true;
          if (!st->runs.empty()) {
            // The runs in input order, then what is still in memory as the last run.
            const size_t max_files = kMaxMergeFanIn - (buffer->rows() > 0 ? 1 : 0);
            if (auto r = reduce_runs(*ctx->runtime_env()->disk_manager, schema, expr, st->runs, max_files, batch_size);
                !r) {
              return fail(std::move(r).error());
            }
            std::vector<std::unique_ptr<SortedSource>> sources;
            for (auto& run : st->runs) {
              auto src = open_run(std::move(run));
              if (!src) return fail(std::move(src).error());
              sources.push_back(std::move(*src));
            }
            st->runs.clear();
            if (buffer->rows() > 0) {
              auto rest = buffer->sorted(expr, std::nullopt);
              if (!rest) return fail(std::move(rest).error());
              sources.push_back(memory_run(ops::chunk_batch(*rest, batch_size)));
              buffer->replace(std::move(*rest));
            }
            st->merge = std::make_unique<SortedMerge>(schema, expr, std::move(sources), batch_size);
          } else if (buffer->rows() > 0) {
            auto all = VIMRA_TRY(buffer->sorted(expr, fetch));
            st->out = ops::chunk_batch(all, batch_size);
            buffer->replace(std::move(all));
          }
        }
        if (st->merge) {
          ScopedTimer timer(baseline->elapsed_compute());
          auto b = st->merge->next();
          if (!b) return fail(std::move(b).error());
          if (b->has_value()) {
            baseline->record_output(static_cast<size_t>((*b)->num_rows()));
            return b;
          }
          st->merge.reset();  // the run files go now
        }
        if (st->out_pos == st->out.size()) {
          baseline->done();
          st->out.clear();
          buffer->clear();
          return std::optional<arrow::RecordBatch>();
        }
        arrow::RecordBatch b = std::move(st->out[st->out_pos++]);
        baseline->record_output(static_cast<size_t>(b.num_rows()));
        return std::optional<arrow::RecordBatch>(std::move(b));
      },
      // Once sorted in memory the batches left are known: a take above a top-k then knows
      // its lone batch is the last and takes it on its own thread.
      [st]() -> rt::SizeHint {
        if (!st->sorted || st->merge) return {};
        const uint64_t left = st->out.size() - st->out_pos;
        return {left, left};
      });
}

Result<Statistics> SortExec::partition_statistics(std::optional<size_t> partition) const {
  // Without preserved partitions every input partition ends up in the one output partition.
  std::optional<size_t> in_part = preserve_partitioning_ ? partition : std::nullopt;
  VIMRA_ASSIGN_OR_RETURN(Statistics s, input_->partition_statistics(in_part));
  if (!fetch_) return s;
  if (s.num_rows.kind != Precision<size_t>::Kind::Absent && s.num_rows.value <= *fetch_) return s;
  Statistics out = Statistics::new_unknown(*schema());
  out.num_rows = s.num_rows.kind == Precision<size_t>::Kind::Exact ? Precision<size_t>::exact(*fetch_)
                                                                     : Precision<size_t>::inexact(*fetch_);
  return out;
}

std::string SortExec::display(DisplayFormatType t) const {
  std::string list;
  for (size_t i = 0; i < expr_.size(); ++i) list += (i ? ", " : "") + expr_[i].to_string();
  std::string pp = preserve_partitioning_ ? "true" : "false";
  if (t == DisplayFormatType::TreeRender) {
    std::string out = "SortExec\n";
    if (fetch_) out += fmt::format("limit={}\n", *fetch_);
    return out + fmt::format("expr=[{}]\npreserve_partitioning={}", list, pp);
  }
  if (fetch_) return fmt::format("SortExec: TopK(fetch={}), expr=[{}], preserve_partitioning=[{}]", *fetch_, list, pp);
  return fmt::format("SortExec: expr=[{}], preserve_partitioning=[{}]", list, pp);
}

std::string SortExec::debug_string() const {
  return fmt::format("SortExec {{ {}, input: {} }}", display(DisplayFormatType::Default), input_->debug_string());
}

SortPreservingMergeExec::SortPreservingMergeExec(LexOrdering expr, ExecutionPlanRef input)
    : expr_(std::move(expr)), input_(std::move(input)), props_(sort_properties(expr_, *input_, false)) {
  props_.emission_type = EmissionType::Incremental;
}

Result<ExecutionPlanRef> SortPreservingMergeExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(SqlError::internal("SortPreservingMergeExec has one child"));
  return std::make_shared<const SortPreservingMergeExec>(expr_, std::move(children[0]));
}

Result<SendableRecordBatchStream> SortPreservingMergeExec::execute(size_t partition, const TaskContextRef& ctx) const {
  if (partition != 0) {
    return std::unexpected(SqlError::internal(fmt::format("SortPreservingMergeExec has no partition {}", partition)));
  }
  std::vector<std::unique_ptr<SortedSource>> sources;
  const size_t parts = input_->properties().partitioning.partition_count();
  for (size_t p = 0; p < parts; ++p) {
    VIMRA_ASSIGN_OR_RETURN(SendableRecordBatchStream s, input_->execute(p, ctx));
    sources.push_back(std::move(s));
  }
  const size_t batch_size = std::max<size_t>(1, ctx->batch_size());
  return stream_adapter(schema(), std::make_unique<SortedMerge>(schema(), expr_, std::move(sources), batch_size));
}

std::string SortPreservingMergeExec::display(DisplayFormatType t) const {
  std::string list;
  for (size_t i = 0; i < expr_.size(); ++i) list += (i ? ", " : "") + expr_[i].to_string();
  if (t == DisplayFormatType::TreeRender) return "SortPreservingMergeExec\n[" + list + "]";
  return "SortPreservingMergeExec: [" + list + "]";
}

}  // namespace sql
