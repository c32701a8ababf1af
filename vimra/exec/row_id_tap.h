#pragma once
// The row ids of a scan collected on the side: the tap passes every batch on without its
// `_rowid` column and, when the scan ends, sends what it collected (row addresses, or
// stable row ids in arrival order) on a one-message channel.

#include <optional>
#include <utility>
#include <variant>

#include "platform/rt/oneshot.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-table/row_id_index.h"
#include "vimra-table/row_id_sequence.h"

namespace vimra {

// Row addresses that are either a collection's own (borrowed: the collection must outlive
// them) or made for the caller.
class RowAddresses {
 public:
  explicit RowAddresses(const RoaringBitmap64* borrowed) : borrowed_(borrowed) {}
  explicit RowAddresses(RoaringBitmap64 owned) : owned_(std::move(owned)) {}
  const RoaringBitmap64& get() const { return borrowed_ != nullptr ? *borrowed_ : *owned_; }
  // The bitmap to keep: the one made here, or a copy of the borrowed one.
  RoaringBitmap64 take() && { return borrowed_ != nullptr ? *borrowed_ : std::move(*owned_); }

 private:
  const RoaringBitmap64* borrowed_ = nullptr;
  std::optional<RoaringBitmap64> owned_;
};

class CollectedRowIds {
 public:
  static CollectedRowIds address_style() { return CollectedRowIds(RoaringBitmap64()); }
  static CollectedRowIds sequence_style() { return CollectedRowIds(table_format::RowIdSequence()); }

  const RoaringBitmap64* addresses() const { return std::get_if<RoaringBitmap64>(&value_); }
  const table_format::RowIdSequence* sequence() const { return std::get_if<table_format::RowIdSequence>(&value_); }

  // The row addresses: the collected ones themselves, or the stable ids looked up in `index`.
  Result<RowAddresses> to_row_addresses(const table_format::RowIdIndex* index) const;

 private:
  friend class RowIdTapStream;
  explicit CollectedRowIds(std::variant<RoaringBitmap64, table_format::RowIdSequence> v) : value_(std::move(v)) {}
  std::variant<RoaringBitmap64, table_format::RowIdSequence> value_;
};

// The tap over `inner` and the receiving end of its one message. InvalidInput "Received a
// batch without row ids" when the schema has no `_rowid`. The tap goes on after an error:
// polled again, it polls `inner` again.
Result<std::pair<sql::SendableRecordBatchStream, rt::OneshotReceiver<CollectedRowIds>>> tap_row_ids(
    sql::SendableRecordBatchStream inner, bool stable_row_ids);

}  // namespace vimra
