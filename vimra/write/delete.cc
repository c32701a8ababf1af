#include "vimra/write/delete.h"

#include <algorithm>

#include "platform/utf8/utf8.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra/fragment/fragment.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/exec/row_id_tap.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

// What one fragment's delete came to: a new record, or its id when no row is left.
struct FragmentOutcome {
  std::optional<Fragment> updated;
  std::optional<uint64_t> removed;
};

// The filter's value when planning reduced it to a boolean constant (a null one excepted).
std::optional<bool> constant_filter(const sql::Expr& expr) {
  const auto* literal = expr.as<sql::Literal>();
  if (literal == nullptr) return std::nullopt;
  return literal->value.as_bool();
}

// The row ids of the rows the scanner's filter matches, through the row-id tap.
Result<CollectedRowIds> matching_row_ids(const Dataset& dataset, const Scanner& scanner) {
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream scan, scanner.into_stream());
  const bool stable = (dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  VIMRA_ASSIGN_OR_RETURN(auto tapped, tap_row_ids(std::move(scan), stable));
  auto& [stream, collected] = tapped;
  for (;;) {
    auto batch = VIMRA_TRY(stream->next());
    if (!batch.has_value()) break;
  }
  stream.reset();
  auto ids = collected.try_recv();
  if (!ids) {
    return std::unexpected(VimraError::internal(
        std::string("Failed to receive row ids: ") +
        (ids.error() == rt::OneshotError::Empty ? "receiving on an empty channel" : "receiving on a closed channel")));
  }
  return std::move(*ids);
}

}  // namespace

Result<op::Delete> delete_fragment_rows(const Dataset& dataset, const RoaringBitmap64& addresses,
                                        std::string predicate) {
  if (addresses.bitmaps().empty()) {
    // No fragment is named: nothing to walk (a new file's delete by path names none).
    op::Delete del;
    del.predicate = std::move(predicate);
    return del;
  }
  auto by_fragment = std::make_shared<const RoaringBitmap64::Map>(addresses.bitmaps());
  std::vector<FileFragment> fragments = dataset.get_fragments();
  uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*dataset.object_store));
  auto works = rt::stream_from_fn<Work<FragmentOutcome>, VimraError>(
      [fragments = std::move(fragments), by_fragment,
       i = size_t{0}]() mutable -> Result<std::optional<Work<FragmentOutcome>>> {
        for (; i < fragments.size(); ++i) {
          // Addresses carry the fragment id's lower 32 bits.
          auto entry = by_fragment->find(static_cast<uint32_t>(fragments[i].id()));
          if (entry == by_fragment->end()) continue;
          Work<FragmentOutcome> work = [fragment = std::move(fragments[i]), by_fragment,
                                        offsets = &entry->second]() mutable -> Result<FragmentOutcome> {
            uint64_t id = fragment.id();
            auto changed = VIMRA_TRY(std::move(fragment).delete_row_offsets(*offsets));
            if (!changed) return FragmentOutcome{std::nullopt, id};
            return FragmentOutcome{changed->metadata(), std::nullopt};
          };
          ++i;
          return std::optional<Work<FragmentOutcome>>(std::move(work));
        }
        return std::optional<Work<FragmentOutcome>>();
      });
  auto outcomes = unordered_window<FragmentOutcome>(std::move(works), std::max<uint64_t>(parallelism, 1));
  op::Delete del;
  del.predicate = std::move(predicate);
  for (;;) {
    auto o = VIMRA_TRY(outcomes->next());
    if (!o) break;
    if (o->updated) del.updated_fragments.push_back(std::move(*o->updated));
    if (o->removed) del.deleted_fragment_ids.push_back(*o->removed);
  }
  return del;
}

namespace {

// The predicate is stored in the transaction file as protobuf text, which must be UTF-8: a
// file that no reader can decode would fail every writer whose handle is older.
Status check_predicate_text(std::string_view predicate) {
  if (int64_t at = utf8::error_position(predicate); at >= 0) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("The delete filter is not valid UTF-8 (at byte {})", at)));
  }
  return {};
}

}  // namespace

Status delete_row_addresses(Dataset& dataset, const RoaringBitmap64& addresses, std::string predicate) {
  VIMRA_TRY(check_predicate_text(predicate));
  auto del = VIMRA_TRY(delete_fragment_rows(dataset, addresses, std::move(predicate)));
  return dataset.apply_commit(Transaction::create(dataset.version(), std::move(del)));
}

Status delete_rows(Dataset& dataset, std::string_view predicate) {
  VIMRA_TRY(check_predicate_text(predicate));
  Scanner scanner(std::make_shared<const Dataset>(dataset));
  scanner.with_row_address().filter(std::string(predicate));
  VIMRA_TRY(scanner.project({}));
  std::optional<bool> constant;
  {
    VIMRA_ASSIGN_OR_RETURN(auto planned, scanner.filter_expression());
    constant = planned ? constant_filter(**planned) : std::optional<bool>(false);
  }
  op::Delete del;
  del.predicate = std::string(predicate);
  if (constant == true) {
    // Every fragment leaves whole: no deletion file is written.
    for (const auto& fragment : dataset.get_fragments()) del.deleted_fragment_ids.push_back(fragment.id());
  } else if (constant != false) {
    scanner.with_row_id();
    VIMRA_ASSIGN_OR_RETURN(CollectedRowIds ids, matching_row_ids(dataset, scanner));
    VIMRA_ASSIGN_OR_RETURN(auto index, load_row_id_index(dataset));
    VIMRA_ASSIGN_OR_RETURN(RowAddresses addresses, ids.to_row_addresses(index.get()));
    VIMRA_ASSIGN_OR_RETURN(del, delete_fragment_rows(dataset, addresses.get(), std::string(predicate)));
  }
  return dataset.apply_commit(Transaction::create(dataset.version(), std::move(del)));
}

}  // namespace vimra
