#include "vimra-table/read_task.h"

#include <roaring/roaring.h>

#include <algorithm>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"

namespace vimra::table_format {

namespace {

// Calls f(start, end) for each run of row offsets of a cut selection, in selection order.
template <typename F>
void for_each_run(const io::ReadBatchParams& cut, F&& f) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, io::ReadBatchParams::Range>) {
          f(uint64_t{v.start}, uint64_t{v.end});
        } else if constexpr (std::is_same_v<V, io::ReadBatchParams::Ranges>) {
          for (auto [a, b] : *v.ranges) f(a, b);
        } else if constexpr (std::is_same_v<V, io::ReadBatchParams::Indices>) {
          for (uint32_t i : v.indices->values()) f(uint64_t{i}, uint64_t{i} + 1);
        } else if constexpr (std::is_same_v<V, io::ReadBatchParams::RangeTo>) {
          f(uint64_t{0}, uint64_t{v.end});
        }
        // RangeFull and RangeFrom never come out of a cut.
      },
      cut.variant());
}

// A column of n values that are all written before use: no zeroing pass first.
struct U64Column {
  std::shared_ptr<uint64_t[]> owner;
  uint64_t* data;
  Result<std::shared_ptr<const arrow::UInt64Array>> finish(size_t len) && {
    auto buffer = arrow::Buffer::from_foreign(data, static_cast<int64_t>(len * sizeof(uint64_t)),
                                              std::shared_ptr<const void>(std::move(owner), data));
    return VIMRA_TRY(arrow::UInt64Array::try_new(std::move(buffer), std::nullopt));
  }
};

U64Column uninitialized_u64(uint64_t n) {
  std::shared_ptr<uint64_t[]> owner(new uint64_t[n == 0 ? 1 : n]);
  uint64_t* data = owner.get();
  return U64Column{std::move(owner), data};
}

// Calls f(offset) for each deleted offset in [start, end), ascending for long runs.
template <typename F>
void for_each_deleted(const DeletionVector& dv, uint64_t start, uint64_t end, F&& f) {
  end = std::min<uint64_t>(end, uint64_t{1} << 32);
  if (start >= end) return;
  constexpr uint64_t kShortRun = 64;
  if (end - start <= kShortRun) {
    for (uint64_t o = start; o < end; ++o)
      if (dv.contains(static_cast<uint32_t>(o))) f(o);
    return;
  }
  if (const auto* set = dv.set()) {
    if (set->size() < end - start) {
      for (uint32_t o : *set)
        if (o >= start && o < end) f(uint64_t{o});
      return;
    }
    for (uint64_t o = start; o < end; ++o)
      if (set->contains(static_cast<uint32_t>(o))) f(o);
    return;
  }
  if (const auto* bitmap = dv.bitmap()) {
    // The deleted offsets of the run, by rank, in one call.
    uint64_t below = start == 0 ? 0 : bitmap->rank(static_cast<uint32_t>(start - 1));
    uint64_t upto = bitmap->rank(static_cast<uint32_t>(end - 1));
    if (upto <= below) return;
    std::vector<uint32_t> offsets(static_cast<size_t>(upto - below));
    roaring_bitmap_range_uint32_array(bitmap->raw(), static_cast<size_t>(below), offsets.size(), offsets.data());
    for (uint32_t o : offsets) f(uint64_t{o});
  }
}

// Whether the config's finished schema is the batch's fields then the row columns asked
// for, by name: the finished batch then takes it instead of one made per batch.
bool known_schema_fits(const arrow::RecordBatch& batch, const RowIdWrapConfig& config) {
  const arrow::SchemaRef& target = config.finished_schema;
  if (target == nullptr) return false;
  const size_t own = batch.num_columns();
  const size_t extra = (config.with_row_id ? 1 : 0) + (config.with_row_addr ? 1 : 0);
  if (extra == 0 || target->num_fields() != own + extra) return false;
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < own; ++i)
    if (fields[i]->name() != target->field(i)->name()) return false;
  size_t at = own;
  if (config.with_row_id && target->field(at++)->name() != kRowIdColumn) return false;
  return !config.with_row_addr || target->field(at)->name() == kRowAddrColumn;
}

}  // namespace

Result<arrow::RecordBatch> finish_fragment_batch(arrow::RecordBatch batch, uint32_t batch_offset, uint32_t fragment_id,
                                                 const RowIdWrapConfig& config) {
  using Runs = std::vector<RowRange>;
  const auto* dv = config.deletion_vector.get();
  const bool deleting = dv != nullptr && dv->form() != DeletionVector::Form::Empty;
  const auto n = static_cast<uint64_t>(batch.num_rows());
  if (!deleting && !config.with_row_id && !config.with_row_addr) return batch;

  // The rows of the selection this batch covers, as runs of row offsets.
  auto cut = VIMRA_TRY(config.selection.slice(batch_offset, static_cast<size_t>(n)));
  Runs runs;
  for_each_run(cut, [&](uint64_t start, uint64_t end) { runs.emplace_back(start, end); });

  std::shared_ptr<const arrow::BooleanArray> keep;
  Runs kept;  // the runs without their deleted offsets
  uint64_t deleted = 0;
  if (deleting) {
    // All rows kept, then the deleted ones cleared run by run.
    arrow::BooleanBufferBuilder bits(static_cast<int64_t>(n));
    bits.append_n(static_cast<int64_t>(n), true);
    int64_t row = 0;
    std::vector<uint64_t> gone;
    for (auto [start, end] : runs) {
      gone.clear();
      for_each_deleted(*dv, start, end, [&](uint64_t offset) { gone.push_back(offset); });
      // Bitmaps give their offsets ascending; only a hash set needs sorting.
      if (dv->set() != nullptr) std::sort(gone.begin(), gone.end());
      uint64_t from = start;
      for (uint64_t offset : gone) {
        bits.set(row + static_cast<int64_t>(offset - start), false);
        if (offset > from) kept.emplace_back(from, offset);
        from = offset + 1;
      }
      if (end > from) kept.emplace_back(from, end);
      deleted += gone.size();
      row += static_cast<int64_t>(end - start);
    }
    keep = arrow::BooleanArray::from_bits(bits.finish());
  }

  // Dropping deleted rows: the data columns go through the filter kernel, and the special
  // columns are made for the kept rows only, never made whole and filtered.
  // A sequence that ends before the cut's last position gives a short id column, which the
  // append refuses; looking ids up at the kept rows only would hide that when the missing
  // positions are deleted ones, so such a batch keeps its rows until the append fails.
  bool ids_short = false;
  if (deleting && !config.make_deletions_null && config.with_row_id && config.row_id_sequence) {
    uint64_t last = 0;
    for (auto [start, end] : runs) last = std::max(last, end);
    ids_short = last > config.row_id_sequence->len();
  }
  const bool dropping = deleting && !config.make_deletions_null && !ids_short;
  if (dropping && deleted > 0) batch = VIMRA_TRY(arrow::compute::filter_record_batch(batch, *keep));
  const Runs& rows = dropping ? kept : runs;
  const uint64_t count = dropping ? n - std::min(deleted, n) : n;

  // Addresses, and ids of a sequence that is one plain range, are affine in the row
  // offset: both are written in one pass over the rows. Other sequences are looked up.
  const bool want_addresses = config.with_row_addr || (config.with_row_id && !config.row_id_sequence);
  const auto* seq = config.row_id_sequence.get();
  const U64Segment::Range* affine = nullptr;
  if (config.with_row_id && seq != nullptr && seq->segments().size() == 1) {
    affine = std::get_if<U64Segment::Range>(&seq->segments()[0].kind());
  }
  std::optional<U64Column> addr, ids;
  if (want_addresses) addr = uninitialized_u64(count);
  if (config.with_row_id && seq != nullptr) ids = uninitialized_u64(count);
  size_t k = 0, id_count = 0;
  const uint64_t base = uint64_t{fragment_id} << 32;
  if (want_addresses || affine != nullptr) {
    const uint64_t id_end = affine != nullptr ? affine->end - affine->start : 0;
    const uint64_t id_first = affine != nullptr ? affine->start : 0;
    for (auto [start, end] : rows) {
      // The cut holds exactly n rows; the bound only guards against a selection that lies.
      uint64_t take = std::min<uint64_t>(end - start, count - k);
      if (addr) {
        uint64_t* dst = addr->data + k;
        if (start + take <= (uint64_t{1} << 32)) {
          // Offsets in range: a plain run the compiler can widen.
          const uint64_t first = base + start;
          for (uint64_t i = 0; i < take; ++i) dst[i] = first + i;
        } else {
          for (uint64_t i = 0; i < take; ++i) dst[i] = base + static_cast<uint32_t>(start + i);
        }
      }
      if (affine != nullptr && id_count == k) {
        // Positions past the sequence's end give no id (the column then comes out short).
        uint64_t have = start < id_end ? std::min(take, id_end - start) : 0;
        uint64_t* dst = ids->data + k;
        const uint64_t first = id_first + start;
        for (uint64_t i = 0; i < have; ++i) dst[i] = first + i;
        id_count += static_cast<size_t>(have);
      }
      k += static_cast<size_t>(take);
    }
  }
  if (ids && affine == nullptr) id_count = seq->select_into(rows, {ids->data, static_cast<size_t>(count)});

  std::shared_ptr<const arrow::UInt64Array> addresses;
  if (addr) addresses = VIMRA_TRY(std::move(*addr).finish(k));
  std::shared_ptr<const arrow::UInt64Array> row_ids;
  if (config.with_row_id) row_ids = ids ? VIMRA_TRY(std::move(*ids).finish(id_count)) : addresses;

  if (known_schema_fits(batch, config)) {
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(config.finished_schema->num_fields());
    columns.insert(columns.end(), batch.columns().begin(), batch.columns().end());
    if (config.with_row_id) columns.push_back(row_ids);
    if (config.with_row_addr) columns.push_back(addresses);
    // Rows counted as the appends count them (the first column's), so that a short id
    // column fails or shapes the batch as it would there.
    arrow::RecordBatchOptions options;
    options.match_field_names = false;
    batch = VIMRA_TRY(arrow::RecordBatch::try_new_with_options(config.finished_schema, std::move(columns), options));
  } else {
    if (config.with_row_id) batch = VIMRA_TRY(RecordBatchExt::try_with_column(batch, row_id_field(), row_ids));
    if (config.with_row_addr) {
      batch = VIMRA_TRY(RecordBatchExt::try_with_column(batch, row_addr_field(), addresses));
    }
  }
  // Reached only by a batch whose ids are its only column (its rows counted from them): the
  // deleted rows are dropped by the whole mask, which the filter refuses for a batch it does
  // not fit.
  if (ids_short) return VIMRA_TRY(arrow::compute::filter_record_batch(batch, *keep));
  if (!keep || dropping || deleted == 0) return batch;

  // Only the two special columns change; data columns are shared as they are.
  auto columns = batch.columns();
  const auto& fields = batch.schema()->fields();
  std::optional<arrow::NullBuffer> keep_nulls = arrow::NullBuffer(keep->values());
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& name = fields[i]->name();
    if (name != kRowIdColumn && name != kRowAddrColumn) continue;
    arrow::ArrayData data = columns[i]->data();
    // Validity is kept per logical row, so the keep mask lines up whatever the offset.
    data.nulls = arrow::NullBuffer::union_(data.nulls, keep_nulls);
    columns[i] = VIMRA_TRY(arrow::try_make_array(std::move(data)));
  }
  arrow::RecordBatchOptions opts;
  opts.row_count = batch.num_rows();
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(batch.schema(), std::move(columns), opts));
}

encoding::ReadTaskStream merge_read_task_streams(std::vector<encoding::ReadTaskStream> streams) {
  if (streams.size() == 1) return std::move(streams[0]);
  auto inputs = std::make_shared<std::vector<encoding::ReadTaskStream>>(std::move(streams));
  return rt::stream_from_fn<encoding::ReadBatchTask, VimraError>(
      [inputs]() -> Result<std::optional<encoding::ReadBatchTask>> {
        std::vector<Work<arrow::RecordBatch>> round;
        round.reserve(inputs->size());
        uint32_t rows = 0;
        for (size_t i = 0; i < inputs->size(); ++i) {
          auto item = VIMRA_TRY((*inputs)[i]->next());
          if (!item) return std::optional<encoding::ReadBatchTask>();
          if (i == 0) rows = item->num_rows;
          round.push_back(std::move(item->task));
        }
        auto merged = [round = std::move(round)]() mutable -> Result<arrow::RecordBatch> {
          std::optional<arrow::RecordBatch> out;
          for (auto& task : round) {
            auto batch = VIMRA_TRY(task());
            if (!out) {
              out = std::move(batch);
            } else {
              out = VIMRA_TRY(RecordBatchExt::merge(*out, batch));
            }
          }
          return std::move(*out);
        };
        return std::optional<encoding::ReadBatchTask>(encoding::ReadBatchTask{std::move(merged), rows});
      });
}

BatchFutureStream wrap_stream_with_row_ids(encoding::ReadTaskStream stream, uint32_t fragment_id,
                                           RowIdWrapConfig config, BatchStep then) {
  struct State {
    encoding::ReadTaskStream inner;
    std::shared_ptr<const RowIdWrapConfig> config;
    std::shared_ptr<const BatchStep> then;
    uint32_t offset = 0;
  };
  auto st = std::make_shared<State>(State{std::move(stream), std::make_shared<const RowIdWrapConfig>(std::move(config)),
                                          then ? std::make_shared<const BatchStep>(std::move(then)) : nullptr, 0});
  return rt::stream_from_fn<BatchFuture, VimraError>([st, fragment_id]() -> Result<std::optional<BatchFuture>> {
    auto item = VIMRA_TRY(st->inner->next());
    if (!item) return std::optional<BatchFuture>();
    uint32_t batch_offset = st->offset;
    st->offset += item->num_rows;
    auto work = [task = std::move(item->task), config = st->config, then = st->then, batch_offset, fragment_id]() mutable
        -> Result<arrow::RecordBatch> {
      auto batch = VIMRA_TRY(task());
      auto finished = finish_fragment_batch(std::move(batch), batch_offset, fragment_id, *config);
      if (!finished || !then) return finished;
      return (*then)(std::move(*finished));
    };
    if (encoding::InlineDecodes::active()) {
      return std::optional<BatchFuture>(
          BatchFuture::ready(vimra::detail::run_cpu_work<arrow::RecordBatch>(work, std::source_location::current())));
    }
    return std::optional<BatchFuture>(spawn_cpu(std::move(work)));
  });
}

}  // namespace vimra::table_format
