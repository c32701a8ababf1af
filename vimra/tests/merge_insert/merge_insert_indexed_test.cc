// Merge-insert's choice of join and the pieces of the indexed join. No scalar index kind can be
// opened here, so an index lookup never answers: what runs for real is the plan nodes'
// contracts, the orderly errors, the fall-back to the full-table join for every index on
// record, and the deletion mask.

#include <gtest/gtest.h>

#include <map>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-table/index.pb.h"
#include "vimra/exec/add_row_addr.h"
#include "vimra/write/delete.h"
#include "vimra/index_access/filter_plan.h"
#include "vimra/index_access/index_search.h"
#include "vimra/index_access/prefilter.h"
#include "vimra/exec/map_index.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra/merge_insert/merge_insert.h"
#include "vimra/merge_insert/indexed_join.h"
#include "vimra/merge_insert/join.h"
#include "vimra/tests/merge_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

arrow::RecordBatch keys(const std::vector<int32_t>& ids) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), false)});
  return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids)}).value();
}

sql::ExecutionPlanRef one_shot(std::vector<arrow::RecordBatch> batches) {
  auto schema = batches.front().schema();
  return sqlplan::OneShotExec::make(sql::memory_stream(schema, std::move(batches)));
}

// An index entry on `field` as an index builder would commit it: BTree details, the
// fragments it covers.
table_format::IndexMetadata btree_index(const Dataset& d, int32_t field, std::vector<uint32_t> covered) {
  table_format::IndexMetadata m;
  m.uuid.fill(7);
  m.name = "id_idx";
  m.fields = {field};
  m.dataset_version = d.version();
  m.fragment_bitmap = RoaringBitmap::from_values(covered);
  m.index_details = table_format::IndexDetails{
      "type.googleapis.com/" + vimra::table::BTreeIndexDetails::descriptor()->full_name(), ""};
  return m;
}

// The dataset after committing `index` through the dataset's own commit loop.
std::shared_ptr<const Dataset> with_index(const Dataset& d, table_format::IndexMetadata index) {
  Dataset next = d;
  auto done = next.apply_commit(Transaction::create(next.version(), op::CreateIndex{{std::move(index)}, {}}));
  EXPECT_TRUE(done) << done.error().to_string();
  return std::make_shared<const Dataset>(std::move(next));
}

// The first error of the stream, as the engine error it carries.
VimraError first_error(sql::RecordBatchStream& s) {
  for (;;) {
    auto item = s.next();
    if (!item) return VimraError::from_sql_engine_error(std::move(item.error()));
    if (!item->has_value()) {
      ADD_FAILURE() << "the stream ended without an error";
      return VimraError::internal("no error");
    }
  }
}

std::vector<uint64_t> u64s(const arrow::Array& a) {
  const auto& values = arrow::as<arrow::UInt64Array>(a);
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < values.length(); ++i) out.push_back(values.is_null(i) ? UINT64_MAX : values.value(i));
  return out;
}

TEST(MapIndexExec, PlanOperationsAndTexts) {
  MergeFixture f;
  auto node = std::make_shared<const MapIndexExec>(f.dataset, "id", "id_idx", one_shot({keys({1})}));
  EXPECT_EQ(node->name(), "MapIndexExec");
  EXPECT_EQ(node->display(sql::DisplayFormatType::Default), "IndexedLookup");
  ASSERT_EQ(node->schema()->num_fields(), 1u);
  EXPECT_EQ(node->schema()->field(0)->name(), "_rowid");
  EXPECT_EQ(node->schema()->field(0)->data_type()->id(), arrow::TypeId::UInt64);
  EXPECT_TRUE(node->schema()->field(0)->is_nullable());
  // One shared schema for every node.
  auto other = std::make_shared<const MapIndexExec>(f.dataset, "x", "y", one_shot({keys({2})}));
  EXPECT_EQ(node->schema().get(), other->schema().get());
  EXPECT_EQ(node->properties().partitioning.to_string(), "RoundRobinBatch(1)");
  EXPECT_EQ(node->children().size(), 1u);
  EXPECT_EQ(node->maintains_input_order(), std::vector<bool>{false});
  EXPECT_EQ(node->benefits_from_input_partitioning(), std::vector<bool>{true});
  EXPECT_NE(node->debug_string().find("index_name: \"id_idx\""), std::string::npos) << node->debug_string();

  for (size_t n : {0u, 2u}) {
    std::vector<sql::ExecutionPlanRef> children(n, one_shot({keys({1})}));
    auto replaced = node->with_new_children(children);
    ASSERT_FALSE(replaced) << n;
    EXPECT_EQ(replaced.error().kind(), sql::SqlErrorKind::Internal);
    EXPECT_NE(replaced.error().to_string().find("MapIndexExec requires exactly one child"), std::string::npos);
  }
  auto child = one_shot({keys({3})});
  auto replaced = node->with_new_children({child});
  ASSERT_TRUE(replaced);
  const auto* rebuilt = dynamic_cast<const MapIndexExec*>(replaced->get());
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->index_name(), "id_idx");
  EXPECT_EQ(rebuilt->column_name(), "id");
  EXPECT_EQ(rebuilt->children().front().get(), child.get());

  auto stats = node->partition_statistics(1);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().kind(), sql::SqlErrorKind::Internal);
  EXPECT_NE(stats.error().to_string().find("Invalid partition index: 1, the partition count is 1"), std::string::npos);
  auto first = node->partition_statistics(0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->num_rows.get());
  ASSERT_TRUE(node->statistics());
  // The node reports no metrics, also once it has run.
  auto ran = sqlplan::execute_plan(node, {});
  if (ran) (void)sql::collect(**ran);
  EXPECT_FALSE(node->metrics().has_value());
}

// The index is looked up when the stream is first read: a missing entry or one without a
// fragment bitmap is an error item, never a stop; a usable entry reaches the search, which no
// index kind here answers.
TEST(MapIndexExec, SetupAndSearchFailuresAreStreamErrors) {
  // The btree kind's own loader is held off: these entries carry no index files, so the
  // index's lookup stops where a build without that kind would.
  index::ScopedScalarIndexLoader no_btree(index::ScalarIndexType::BTree, nullptr);
  // The engine's error reaches the plan's reader as an execution error holding its text.
  struct Case {
    const char* name;
    std::optional<bool> with_bitmap;  // none: no index
    const char* message;
  };
  const std::vector<Case> cases{
      {"no index of that name", std::nullopt, "Execution error: Vimra index not found: name=id_idx"},
      {"no fragment bitmap", false, "Execution error: VimraError(Index): Index id_idx has no fragment bitmap"},
      {"a BTree entry", true, "Execution error: Not supported: Scalar indices of kind BTree cannot be opened by this build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MergeFixture f;
    std::shared_ptr<const Dataset> d = f.dataset;
    if (c.with_bitmap == true) d = with_index(*d, btree_index(*d, 0, {0, 1}));
    if (c.with_bitmap == false) {
      // The commit loop would recompute a missing bitmap by opening the index: an entry
      // without one comes from an older writer, committed here as it would have stored it.
      auto index = btree_index(*d, 0, {});
      index.fragment_bitmap.reset();
      f.t.table.commit(op::CreateIndex{{index}, {}});
      d = std::make_shared<const Dataset>(f.t.open());
    }
    auto node = std::make_shared<const MapIndexExec>(d, "id", "id_idx", one_shot({keys({1, 12})}));
    auto stream = sqlplan::execute_plan(node, {});
    ASSERT_TRUE(stream) << stream.error().to_string();
    VimraError e = first_error(**stream);
    EXPECT_EQ(e.kind(), Kind::Execution) << e.to_string();
    EXPECT_NE(e.to_string().find(c.message), std::string::npos) << e.to_string();
  }
}

TEST(MapIndexExec, DeletionMaskBlocksDeletedRowsAndGoneFragments) {
  MergeFixture f;
  Dataset d = *f.dataset;
  ASSERT_TRUE(delete_rows(d, "id = 2 OR id = 3"));
  // Fragment 7 was covered by the index but is no longer in the dataset.
  auto shared = std::make_shared<const Dataset>(d);
  auto work = DatasetPreFilter::build_deletion_mask(shared, RoaringBitmap::from_values(std::vector<uint32_t>{0, 1, 7}));
  ASSERT_TRUE(work);
  auto mask = (*work)();
  ASSERT_TRUE(mask) << mask.error().to_string();
  EXPECT_FALSE((*mask)->allow_list);
  ASSERT_TRUE((*mask)->block_list);
  const RowIdTreeMap& blocked = *(*mask)->block_list;
  EXPECT_TRUE(blocked.contains(row_address(0, 2)));
  EXPECT_TRUE(blocked.contains(row_address(0, 3)));
  EXPECT_FALSE(blocked.contains(row_address(0, 4)));
  EXPECT_FALSE(blocked.contains(row_address(1, 2)));
  EXPECT_TRUE(blocked.contains(row_address(7, 123)));

  // Only untouched fragments covered: nothing to mask.
  EXPECT_FALSE(DatasetPreFilter::build_deletion_mask(shared, RoaringBitmap::from_values(std::vector<uint32_t>{1})));
}

TEST(AddRowAddrExec, AddressesOfRowIdsWithAndWithoutStableIds) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable ? "stable row ids" : "row ids are addresses");
    MergeFixture f(stable);
    // `_rowid` at position 1; the address goes first.
    auto schema = std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("x", arrow::int32(), true), arrow::field("_rowid", arrow::uint64(), true)});
    auto ids = arrow::UInt64Array::from_optional({3, std::nullopt, 12});
    auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector({1, 2, 3}), ids}).value();
    auto node = AddRowAddrExec::try_new(one_shot({batch}), f.dataset, 0);
    ASSERT_TRUE(node) << node.error().to_string();
    EXPECT_EQ((*node)->rowid_pos(), 1u);
    EXPECT_EQ((*node)->display(sql::DisplayFormatType::Verbose), "AddRowAddrExec");
    ASSERT_EQ((*node)->schema()->num_fields(), 3u);
    EXPECT_EQ((*node)->schema()->field(0)->name(), "_rowaddr");
    EXPECT_EQ((*node)->schema()->field(2)->name(), "_rowid");
    auto stream = sqlplan::execute_plan(*node, {});
    ASSERT_TRUE(stream);
    auto out = sql::collect(**stream);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->size(), 1u);
    // Fragment 1 holds ids 10..19: with stable ids, id 12 is row 2 of fragment 1.
    const uint64_t twelve = stable ? row_address(1, 2) : 12;
    EXPECT_EQ(u64s(*out->front().column(0)), (std::vector<uint64_t>{3, UINT64_MAX, twelve}));
    EXPECT_EQ(u64s(*out->front().column(2)), (std::vector<uint64_t>{3, UINT64_MAX, 12}));
    // The stream is metered like the other index nodes' streams.
    const sql::MetricsSet metrics = *(*node)->metrics();
    std::map<std::string, uint64_t> seen;
    for (const auto& m : metrics.metrics()) seen[m->name] = m->value();
    EXPECT_EQ(seen["output_batches"], 1u);
    EXPECT_EQ(seen["output_rows"], 3u);
    EXPECT_NE(seen["end_timestamp"], 0u);
  }

  // A row-id index that cannot be built: the batch fails as the load's prerequisite, and
  // the input's rows are not handed on with guessed addresses.
  {
    MergeFixture stable(true);
    auto manifest = std::make_shared<table_format::Manifest>(*stable.dataset->manifest);
    auto fragments = std::make_shared<std::vector<table_format::Fragment>>(manifest->fragments->to_vector());
    fragments->back().row_id_meta.reset();
    manifest->fragments = std::move(fragments);
    Dataset broken = *stable.dataset;
    broken.manifest = std::move(manifest);
    broken.metadata_cache = VimraCache::no_cache();
    broken.index_cache = VimraCache::no_cache();
    auto ids_only = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true)});
    auto batch = arrow::RecordBatch::try_new(ids_only, {arrow::UInt64Array::from_vector({1})}).value();
    auto node =
        AddRowAddrExec::try_new(one_shot({batch, batch}), std::make_shared<const Dataset>(std::move(broken)), 1).value();
    auto stream = sqlplan::execute_plan(node, {}).value();
    // Every batch fails with the load's failure, each as its own item.
    for (int i = 0; i < 2; ++i) {
      auto item = stream->next();
      ASSERT_FALSE(item);
      EXPECT_NE(item.error().to_string().find("A prerequisite task failed: "), std::string::npos) << item.error().to_string();
      EXPECT_NE(item.error().to_string().find("Missing row id meta"), std::string::npos) << item.error().to_string();
    }
    auto end = stream->next();
    ASSERT_TRUE(end && !end->has_value());
  }

  MergeFixture f(true);
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true)});
  auto unknown = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector({1, 999})}).value();
  auto known = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector({1})}).value();
  auto node = AddRowAddrExec::try_new(one_shot({unknown, known}), f.dataset, 1).value();
  auto stream = sqlplan::execute_plan(node, {}).value();
  auto item = stream->next();
  ASSERT_FALSE(item);
  EXPECT_NE(item.error().to_string().find("AddRowAddrExec: rowid not found in index: 999"), std::string::npos);
  // The failed batch is one item: the next batch still comes, with its address.
  auto after = stream->next();
  ASSERT_TRUE(after) << after.error().to_string();
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->num_rows(), 1);
  EXPECT_NE((*after)->column_by_name("_rowaddr"), nullptr);
  auto end = stream->next();
  ASSERT_TRUE(end && !end->has_value());
  // An input that fails to execute (a one-shot input run again) is the stream's one item.
  auto again = sqlplan::execute_plan(node, {}).value();
  auto failed = again->next();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("has already been executed"), std::string::npos) << failed.error().to_string();
  auto over = again->next();
  ASSERT_TRUE(over && !over->has_value());

  auto two = node->with_new_children({node, node});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().to_string().find("AddRowAddrExec: invalid number of children"), std::string::npos);
  auto no_rowid = AddRowAddrExec::try_new(one_shot({keys({1})}), f.dataset, 0);
  ASSERT_FALSE(no_rowid);
  EXPECT_NE(no_rowid.error().to_string().find("rowid field not found in input schema"), std::string::npos);
}

// An input that only reports statistics: a real plan's are unknown, and the node's estimate
// is built from the input's.
class StatisticsInput final : public sql::ExecutionPlan {
 public:
  explicit StatisticsInput(sql::Statistics stats)
      : stats_(std::move(stats)),
        props_(sql::EquivalenceProperties(std::make_shared<arrow::Schema>(
                   arrow::Fields{arrow::field("_rowid", arrow::uint64(), true)})),
               sql::Partitioning::unknown(1), sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}
  std::string name() const override { return "StatisticsInput"; }
  const sql::PlanProperties& properties() const override { return props_; }
  std::vector<sql::ExecutionPlanRef> children() const override { return {}; }
  sql::Result<sql::ExecutionPlanRef> with_new_children(std::vector<sql::ExecutionPlanRef>) const override {
    return shared_from_this();
  }
  sql::Result<sql::SendableRecordBatchStream> execute(size_t, const sql::TaskContextRef&) const override {
    return sql::empty_stream(schema());
  }
  sql::Result<sql::Statistics> partition_statistics(std::optional<size_t>) const override { return stats_; }
  std::string display(sql::DisplayFormatType) const override { return name(); }

 private:
  sql::Statistics stats_;
  sql::PlanProperties props_;
};

TEST(AddRowAddrExec, StatisticsEstimateTheNewColumn) {
  using P = sql::Precision<size_t>;
  struct Case {
    const char* name;
    P rows;
    P nulls;
    P bytes;
    P want;
  };
  const std::vector<Case> cases{
      {"exact", P::exact(10), P::exact(0), P::exact(1000), P::exact(1000 + 80 + 96)},
      {"exact with nulls", P::exact(10), P::exact(2), P::exact(1000), P::exact(1000 + 80 + 96 + 64)},
      {"few rows", P::exact(4), P::exact(0), P::exact(1000), P::exact(1000 + 64 + 96)},
      {"inexact rows", P::inexact(10), P::exact(0), P::exact(1000), P::inexact(1000 + 80 + 96)},
      {"no row count", P::absent(), P::exact(0), P::exact(1000), P::absent()},
      {"no byte size", P::exact(10), P::exact(0), P::absent(), P::absent()},
  };
  MergeFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql::Statistics in;
    in.num_rows = c.rows;
    in.total_byte_size = c.bytes;
    in.column_statistics.resize(1);
    in.column_statistics[0].null_count = c.nulls;
    auto node = AddRowAddrExec::try_new(std::make_shared<const StatisticsInput>(in), f.dataset, 0).value();
    auto out = node->partition_statistics(0);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->total_byte_size.kind, c.want.kind);
    EXPECT_EQ(out->total_byte_size.value, c.want.value);
    ASSERT_EQ(out->column_statistics.size(), 2u);
    EXPECT_EQ(out->column_statistics[0].null_count.value, c.nulls.value);
    EXPECT_FALSE(out->column_statistics[0].min_value.get());
  }
}

// A dataset handle whose index section cannot be read: any index lookup fails, so a job that
// succeeds never looked.
std::shared_ptr<const Dataset> unreadable_indices(const Dataset& indexed) {
  Dataset d = indexed;
  d.manifest_location.path = d.base.child("_versions").child("gone.manifest");
  d.index_cache = VimraCache::no_cache();
  return std::make_shared<const Dataset>(std::move(d));
}

TEST(MergeInsertPlan, WhichJobsLookForAKeyIndex) {
  // The btree kind's own loader is held off: these entries carry no index files, so the
  // index's lookup stops where a build without that kind would.
  index::ScopedScalarIndexLoader no_btree(index::ScalarIndexType::BTree, nullptr);
  MergeFixture f;
  auto indexed = with_index(*f.dataset, btree_index(*f.dataset, 0, {0, 1}));
  auto broken = unreadable_indices(*indexed);
  struct Case {
    const char* name;
    std::vector<std::string> on;
    SourceMissingAction::Kind when_missing;
    bool looks;
  };
  const std::vector<Case> cases{
      {"one key, keep", {"id"}, SourceMissingAction::Kind::Keep, true},
      {"two keys, keep", {"id", "text"}, SourceMissingAction::Kind::Keep, false},
      {"one key, delete", {"id"}, SourceMissingAction::Kind::Delete, false},
      {"one key, delete if", {"id"}, SourceMissingAction::Kind::DeleteIf, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = MergeInsertBuilder::try_new(broken, c.on).value();
    b.when_matched(MatchedRowAction::update_all());
    if (c.when_missing == SourceMissingAction::Kind::Delete) b.when_not_matched_by_source(SourceMissingAction::delete_());
    if (c.when_missing == SourceMissingAction::Kind::DeleteIf) {
      b.when_not_matched_by_source(SourceMissingAction::delete_if(*broken, "id > 15").value());
    }
    auto job = b.build_job().value();
    auto found = find_key_index(job);
    EXPECT_EQ(!found, c.on.size() == 1) << (found ? "" : found.error().to_string());
    auto joined = job.build_plan(source_of({source_rows({3, 30})}), true);
    if (c.looks) {
      // The lookup's error ends the merge: no fall-back to the full-table join.
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().kind(), Kind::IO) << joined.error().to_string();
      EXPECT_NE(joined.error().to_string().find("gone.manifest"), std::string::npos);
    } else {
      ASSERT_TRUE(joined) << joined.error().to_string();
      auto rows = sql::collect(**joined);
      ASSERT_TRUE(rows) << rows.error().to_string();
    }
  }

  // An index entry on the key with BTree details: no kind here can search it, so it is passed
  // over and the job joins the whole table, with the same rows as without it.
  auto job = MergeInsertBuilder::try_new(indexed, {"id"}).value().when_matched(MatchedRowAction::update_all()).build_job();
  ASSERT_TRUE(job);
  auto found = find_key_index(*job);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_FALSE(found->has_value());
  auto merged = job->execute_with_retries(source_of({source_rows({3, 30})}));
  ASSERT_TRUE(merged) << merged.error().to_string();
  Rows want = expected_rows(0, 20);
  want[3] = Row{"src3", "new 3"};
  want[30] = Row{"src30", "new 30"};
  EXPECT_EQ(read_all(merged->first), want);
}

TEST(MergeInsertPlan, SourceSchemaSubsets) {
  MergeFixture f;
  auto full = source_schema_is_subset(*f.dataset, *rows_arrow_schema());
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_FALSE(*full);
  auto subset = source_schema_is_subset(*f.dataset, *partial_rows({1}).schema());
  ASSERT_TRUE(subset) << subset.error().to_string();
  EXPECT_TRUE(*subset);
  const arrow::Schema retyped(arrow::Fields{arrow::field("id", arrow::int64(), false)});
  auto refused = source_schema_is_subset(*f.dataset, retyped);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::SchemaMismatch) << refused.error().to_string();
}

// The indexed join's orderly errors, reached by handing it an index record directly.
TEST(MergeInsertPlan, IndexedJoinRefusals) {
  // The btree kind's own loader is held off: these entries carry no index files, so the
  // index's lookup stops where a build without that kind would.
  index::ScopedScalarIndexLoader no_btree(index::ScalarIndexType::BTree, nullptr);
  MergeFixture f;
  auto indexed = with_index(*f.dataset, btree_index(*f.dataset, 0, {0}));
  auto index = btree_index(*indexed, 0, {0});
  auto job = MergeInsertBuilder::try_new(indexed, {"id"}).value().when_matched(MatchedRowAction::update_all()).build_job();
  ASSERT_TRUE(job);

  // The key is not a source column.
  auto text_only = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("text", arrow::utf8(), true)});
  auto batch = arrow::RecordBatch::try_new(text_only, {arrow::StringArray::from_strings({"a"})}).value();
  auto no_key = job->indexed_join(source_of({batch}), index);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().kind(), Kind::Arrow) << no_key.error().to_string();

  // A take that adds no column, and a source column the dataset lacks.
  auto row_ids = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true)});
  auto rows_plan = one_shot({arrow::RecordBatch::try_new(row_ids, {arrow::UInt64Array::from_vector({1})}).value()});
  auto nothing = take_source_columns(indexed, rows_plan, *row_ids);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), Kind::InvalidInput) << nothing.error().to_string();
  const arrow::Schema stranger(arrow::Fields{arrow::field("nope", arrow::utf8(), true)});
  auto missing = take_source_columns(indexed, rows_plan, stranger);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Field nope not found"), std::string::npos) << missing.error().to_string();

  // Over an index covering fragment 0 only, the whole plan builds (lookup, take, the scan of
  // fragment 1, union, join) for both source shapes, and reading it reaches the search.
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "column subset" : "full schema");
    auto source = partial ? partial_rows({3, 12}) : source_rows({3, 12});
    auto joined = job->indexed_join(source_of({source}), index);
    ASSERT_TRUE(joined) << joined.error().to_string();
    const size_t k = static_cast<size_t>(source.num_columns());
    ASSERT_EQ((*joined)->schema()->num_fields(), 2 * k + (partial ? 2 : 1));
    EXPECT_EQ((*joined)->schema()->field(k)->name(), "target_id");
    EXPECT_EQ((*joined)->schema()->field(2 * k)->name(), "target__rowid");
    if (partial) {
      EXPECT_EQ((*joined)->schema()->field(2 * k + 1)->name(), "target__rowaddr");
    }
    VimraError e = first_error(**joined);
    EXPECT_EQ(e.kind(), Kind::Execution) << e.to_string();
    EXPECT_NE(e.to_string().find("Not supported: Scalar indices of kind BTree"), std::string::npos) << e.to_string();
  }
}

// The target side holds a union and a repartition only when some fragment is not covered;
// the source is the hashed side and null keys match.
TEST(MergeInsertPlan, IndexedJoinPlanShape) {
  for (bool covers_all : {true, false}) {
    SCOPED_TRACE(covers_all ? "every fragment covered" : "fragment 1 not covered");
    MergeFixture f;
    auto index = btree_index(*f.dataset, 0, covers_all ? std::vector<uint32_t>{0, 1} : std::vector<uint32_t>{0});
    auto indexed = with_index(*f.dataset, index);
    auto job =
        MergeInsertBuilder::try_new(indexed, {"id"}).value().when_matched(MatchedRowAction::update_all()).build_job();
    ASSERT_TRUE(job);
    auto plan = indexed_join_plan(*job, source_of({source_rows({3})}), index);
    ASSERT_TRUE(plan) << plan.error().to_string();
    const std::string text = sql::displayable(**plan);
    const auto* join = dynamic_cast<const sql::HashJoinExec*>(plan->get());
    ASSERT_NE(join, nullptr) << text;
    EXPECT_TRUE(join->null_equals_null());
    EXPECT_EQ(join->left()->name(), "ReplayExec");
    EXPECT_NE(text.find("IndexedLookup"), std::string::npos) << text;
    EXPECT_NE(text.find("Take"), std::string::npos) << text;
    EXPECT_EQ(text.find("UnionExec") != std::string::npos, !covers_all) << text;
    EXPECT_EQ(text.find("RepartitionExec") != std::string::npos, !covers_all) << text;
  }
}

}  // namespace
}  // namespace vimra
