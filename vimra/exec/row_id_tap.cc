/*
 * Strips the row id column from each batch of a stream while gathering its values, then hands the
 * gathered set over once, when the inner stream ends. `tap_row_ids` works out the column positions
 * and picks the collecting style, and the stream relies on both for its whole life. Address style
 * fills a bitmap and demands strictly rising ids; sequence style keeps arrival order and has no
 * such demand. A consumer must read the tap to its end before the message arrives, and may then
 * need an index to turn stable ids into addresses.
 */
#include "vimra/exec/row_id_tap.h"

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"

namespace vimra {

// The address style ignores `index`, which may then be null, and lends out its own bitmap without
// a copy. The sequence style needs the index and builds a new bitmap; a single id the index lacks
// fails the whole conversion instead of giving a partial set.
Result<RowAddresses> CollectedRowIds::to_row_addresses(const table_format::RowIdIndex* index) const {
  if (const auto* a = addresses()) return RowAddresses(a);
  if (index == nullptr) return std::unexpected(VimraError::internal("RowIdIndex required for sequence style row ids"));
  RoaringBitmap64 out;
  bool missing = false;
  sequence()->for_each([&](uint64_t id) {
    auto address = index->get(id);
    if (!address) {
      missing = true;
      return false;
    }
    out.add(*address);
    return true;
  });
  if (missing) return std::unexpected(VimraError::internal("row id missing from index"));
  return RowAddresses(std::move(out));
}

class RowIdTapStream final : public sql::RecordBatchStream {
 public:
  RowIdTapStream(sql::SendableRecordBatchStream inner, size_t row_id_column, std::vector<size_t> others,
                 arrow::SchemaRef schema, CollectedRowIds collected, rt::OneshotSender<CollectedRowIds> sender)
      : inner_(std::move(inner)),
        row_id_column_(row_id_column),
        others_(std::move(others)),
        schema_(std::move(schema)),
        collected_(std::move(collected)),
        sender_(std::move(sender)) {
    set_after_error(rt::AfterError::GoOn);
  }

  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  sql::BatchResult pull() override {
    auto item = VIMRA_TRY(inner_->next());
    if (!item.has_value()) {
      // The sender is dropped after its one use, so pulling again after the end sends nothing
      // more. The send's result is ignored: a receiver that has gone away does not fail the scan.
      if (sender_) {
        CollectedRowIds out = std::exchange(collected_, CollectedRowIds::address_style());
        (void)std::move(*sender_).send(std::move(out));
        sender_.reset();
      }
      return std::optional<arrow::RecordBatch>();
    }
    const arrow::RecordBatch& batch = *item;
    auto ids = arrow::downcast<arrow::UInt64Array>(batch.column(row_id_column_));
    if (ids == nullptr) {
      // A caller's plan broke the contract: an error item, never a stop.
      return std::unexpected(sql::SqlError::execution(fmt::format(
          "Row ids had an unexpected type: {}", batch.column(row_id_column_)->data_type()->to_string())));
    }
    if (auto* bitmap = std::get_if<RoaringBitmap64>(&collected_.value_)) {
      std::optional<uint64_t>& last = last_address_;
      for (int64_t i = 0; i < ids->length(); ++i) {
        uint64_t v = ids->value(i);
        // The last address is kept across batches, so order holds for the whole scan and a
        // duplicate is refused too. After a batch of 3, 7, a batch starting with 7 fails at
        // element 0, the index being counted within its own batch.
        if (last && v <= *last) {
          return std::unexpected(
              sql::SqlError::execution(fmt::format("integers are ordered up to the {}th element", i)));
        }
        bitmap->add(v);
        last = v;
      }
    } else {
      std::vector<uint64_t> values(static_cast<size_t>(ids->length()));
      for (int64_t i = 0; i < ids->length(); ++i) values[static_cast<size_t>(i)] = ids->value(i);
      // An empty batch adds no segment to the sequence.
      if (!values.empty()) {
        std::get<table_format::RowIdSequence>(collected_.value_)
            .extend(table_format::RowIdSequence({table_format::U64Segment::from_slice(values)}));
      }
    }
    auto projected = VIMRA_TRY(batch.project(others_));
    return std::optional<arrow::RecordBatch>(std::move(projected));
  }

 private:
  sql::SendableRecordBatchStream inner_;
  size_t row_id_column_;
  std::vector<size_t> others_;
  arrow::SchemaRef schema_;
  CollectedRowIds collected_;
  std::optional<rt::OneshotSender<CollectedRowIds>> sender_;
  std::optional<uint64_t> last_address_;
};

Result<std::pair<sql::SendableRecordBatchStream, rt::OneshotReceiver<CollectedRowIds>>> tap_row_ids(
    sql::SendableRecordBatchStream inner, bool stable_row_ids) {
  auto schema = inner->schema();
  auto position = schema->index_of(kRowIdColumn);
  if (!position) return std::unexpected(VimraError::invalid_input("Received a batch without row ids"));
  // Positions are fixed here from the schema and applied to every batch: for columns a, `_rowid`,
  // b the position is 1 and `others` is 0, 2. The batches must therefore keep the column order of
  // the schema.
  std::vector<size_t> others;
  for (size_t i = 0; i < schema->num_fields(); ++i)
    if (i != *position) others.push_back(i);
  auto projected = VIMRA_TRY(schema->try_project(others));
  auto [tx, rx] = rt::oneshot<CollectedRowIds>();
  auto collected = stable_row_ids ? CollectedRowIds::sequence_style() : CollectedRowIds::address_style();
  sql::SendableRecordBatchStream tap = std::make_unique<RowIdTapStream>(
      std::move(inner), *position, std::move(others), std::move(projected), std::move(collected), std::move(tx));
  return std::pair<sql::SendableRecordBatchStream, rt::OneshotReceiver<CollectedRowIds>>(std::move(tap),
                                                                                          std::move(rx));
}

}  // namespace vimra
