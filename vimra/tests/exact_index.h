// A stand-in for the scalar index kinds, which are built elsewhere: an exact index of one
// column, written as a real index file through the index store ("exact.vimra": the values
// and their `_rowid`) and loaded through the loader table in the BTree kind's place. It
// answers every SargableQuery exactly, with the null rows for a null value, as the kinds do.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/index.pb.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/scan/scanner.h"

namespace vimra::testing_fixtures {

// Data passes through here twice. `train_exact_index` scans a column, writes value and row id
// pairs under a fresh uuid and returns the metadata record; it does not commit that record to the
// dataset. Once `ExactIndexLoader` is in place, `load` reads the pairs back into two parallel
// arrays, and `search` tests each value in turn with `matches`, collecting the row ids at the same
// positions. The file name and the column order tie writer and reader together, so change them in
// both places.
class ExactIndex final : public index::ScalarIndex {
 public:
  // Loads made through the loader table, over every ExactIndex.
  static std::atomic<int>& loads() {
    // One counter per process that nothing here resets, so a test should compare the count before
    // and after its own step.
    static std::atomic<int> n{0};
    return n;
  }

  static Result<index::ScalarIndexRef> load(index::IndexStoreRef store, std::shared_ptr<const index::FragReuseIndex>,
                                            const VimraCache&) {
    // Counted before the file is opened, so a load that fails is counted too.
    ++loads();
    VIMRA_ASSIGN_OR_RETURN(auto reader, store->open_index_file("exact.vimra"));
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader->read_range(0, reader->num_rows(), std::nullopt));
    auto out = std::make_shared<ExactIndex>();
    // Columns are taken by position: 0 holds the values, 1 the row ids, as the schema in
    // `train_exact_index` lays them out.
    out->values_ = batch.column(0);
    out->row_ids_ = arrow::downcast<arrow::UInt64Array>(batch.column(1));
    return index::ScalarIndexRef(out);
  }

  std::string debug_string() const override { return "ExactIndex"; }
  size_t deep_size_of() const override { return index::index_deep_size(*this); }
  size_t deep_size_of_children(DeepSizeContext&) const override {
    // Reads both arrays, so it needs an instance filled by `load`; a default-constructed one holds
    // null pointers.
    return static_cast<size_t>(values_->data().memory_size() + row_ids_->data().memory_size());
  }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  Status prewarm() const override { return {}; }
  index::IndexType index_type() const override { return index::IndexType::BTree; }
  Result<RoaringBitmap> calculate_included_frags() const override {
    RoaringBitmap out;
    // Built from the stored row ids, so a fragment without live rows is absent here although the
    // trained record's `fragment_bitmap` lists it.
    for (int64_t i = 0; i < row_ids_->length(); ++i) out.add(fragment_of(row_ids_->value(i)));
    return out;
  }
  bool can_remap() const override { return false; }
  Status remap(const index::RowIdMap&, const index::IndexStore&) const override {
    return std::unexpected(VimraError::not_supported("ExactIndex cannot remap"));
  }
  Status update(sql::SendableRecordBatchStream, const index::IndexStore&) const override {
    return std::unexpected(VimraError::not_supported("ExactIndex cannot update"));
  }

  Result<index::SearchResult> search(const index::AnyQuery& query, index::MetricsCollector& metrics) const override {
    const auto* q = dynamic_cast<const index::SargableQuery*>(&query);
    if (q == nullptr) return std::unexpected(VimraError::invalid_input("ExactIndex answers SargableQuery only"));
    // Recorded once per search, though the arrays are already in memory.
    metrics.record_part_load();
    RowIdTreeMap rows;
    for (int64_t i = 0; i < values_->length(); ++i) {
      auto v = VIMRA_TRY(sql::ScalarValue::from_array(*values_, i));
      // One comparison per row whatever the query: an IsIn of five items over 400 rows still
      // records 400.
      metrics.record_comparisons(1);
      if (matches(*q, v)) rows.insert(row_ids_->value(i));
    }
    return index::SearchResult::exact(std::move(rows));
  }

 private:
  // -1, 0, 1 for two non-null values of one kind.
  static int compare(const sql::ScalarValue& a, const sql::ScalarValue& b) {
    // The type of `a` picks the branch and `b` is dereferenced unchecked, so both must be of one
    // kind. Integers are compared before the double fallback because doubles would merge large
    // neighbours: 9007199254740993 would round to 9007199254740992.
    if (auto x = a.as_str()) {
      auto y = *b.as_str();
      return *x < y ? -1 : *x == y ? 0 : 1;
    }
    if (auto x = a.as_i64()) {
      const int64_t y = *b.as_i64();
      return *x < y ? -1 : *x == y ? 0 : 1;
    }
    const double x = *a.as_f64(), y = *b.as_f64();
    return x < y ? -1 : x == y ? 0 : 1;
  }
  static bool equal(const sql::ScalarValue& v, const sql::ScalarValue& target) {
    // A null target matches null values only. Nulls must be settled here, since `compare` cannot
    // take them.
    if (target.is_null()) return v.is_null();
    return !v.is_null() && compare(v, target) == 0;
  }
  static bool matches(const index::SargableQuery& q, const sql::ScalarValue& v) {
    using K = index::SargableQuery::Kind;
    switch (q.kind()) {
      case K::IsNull: return v.is_null();
      case K::Equals: return equal(v, q.value());
      case K::IsIn:
        // Items follow the same null rule: {3, null} selects the rows holding 3 and the null rows,
        // and an empty list selects none.
        for (const auto& item : q.values()) {
          if (equal(v, item)) return true;
        }
        return false;
      case K::Range: {
        // Nulls fall outside a range, even one with no bound on either side.
        if (v.is_null()) return false;
        const auto& lo = q.lower();
        const auto& hi = q.upper();
        // Each line rejects on one kind of bound, and a side that is neither Included nor Excluded
        // rejects nothing. For 3 included to 7 excluded, value 3 compares 0 and passes the lower
        // test, while 7 compares 0 and fails `>= 0`.
        if (lo.kind == index::RangeBound::Kind::Included && compare(v, lo.value) < 0) return false;
        if (lo.kind == index::RangeBound::Kind::Excluded && compare(v, lo.value) <= 0) return false;
        if (hi.kind == index::RangeBound::Kind::Included && compare(v, hi.value) > 0) return false;
        if (hi.kind == index::RangeBound::Kind::Excluded && compare(v, hi.value) >= 0) return false;
        return true;
      }
      case K::FullTextSearch: return false;
    }
    return false;
  }

  // Parallel to `row_ids_`: entry i of both describes one row. Only `load` sets them.
  arrow::ArrayRef values_;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
};

// The record of an index named `name` over `column`, covering every fragment of `dataset`,
// with BTree details; its file is written from the column's live rows.
inline table_format::IndexMetadata train_exact_index(const Dataset& dataset, const std::string& column,
                                                     const std::string& name) {
  table_format::IndexMetadata m;
  m.uuid = random_uuid_v4_bytes();
  m.name = name;
  const Field* field = dataset.manifest->schema.field(column);
  EXPECT_NE(field, nullptr) << column;
  m.fields = {field->id};
  m.dataset_version = dataset.version();
  RoaringBitmap covered;
  // Taken from the manifest rather than from the scanned rows, so fragments that yield no rows are
  // covered as well.
  for (const auto& f : *dataset.manifest->fragments) covered.add(static_cast<uint32_t>(f.id));
  m.fragment_bitmap = covered;
  m.index_details = table_format::IndexDetails{"/" + vimra::table::BTreeIndexDetails::descriptor()->full_name(), ""};

  Scanner scanner(std::make_shared<const Dataset>(dataset));
  scanner.with_row_id();
  EXPECT_TRUE(scanner.project({column}));
  // Keeps the training scan from being answered through a scalar index, so the values come from
  // the column itself.
  scanner.use_scalar_index(false);
  auto stream = scanner.into_stream().value();
  auto batches = sql::collect(*stream).value();
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("value", field->data_type(), true), arrow::field("_rowid", arrow::uint64(), true)});
  // The store is opened for the uuid in the record; another uuid would separate the record from
  // its file.
  auto store = open_index_store(dataset, m.uuid);
  auto writer = store->new_index_file("exact.vimra", schema).value();
  for (const auto& b : batches) {
    // Columns are picked by name, so the scan's output order does not matter; the new schema
    // renames the indexed column to `value`.
    auto rows = arrow::RecordBatch::try_new(schema, {b.column_by_name(column), b.column_by_name("_rowid")}).value();
    EXPECT_TRUE(writer->write_record_batch(std::move(rows)));
  }
  EXPECT_TRUE(writer->finish());
  return m;
}

// The exact index answers for BTree while it lives.
struct ExactIndexLoader {
  // Keep the loader in a named variable while indices are opened; a temporary would be gone at the
  // end of its statement.
  index::ScopedScalarIndexLoader scoped{index::ScalarIndexType::BTree, &ExactIndex::load};
};

}  // namespace vimra::testing_fixtures
