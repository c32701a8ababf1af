// The full-schema merge-insert: routing joined rows by action, the write node's results and
// texts, and which jobs take that path.
#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"
#include "platform/arrow/binary_array.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/execute.h"
#include "vimra/merge_insert/exec_node.h"
#include "vimra/merge_insert/planner.h"
#include "vimra/merge_insert/write_node.h"
#include "vimra/scan/table_provider.h"
#include "vimra/tests/merge_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// The defaults give the layout that routing accepts. Passing another type for one column builds an
// input that differs in that column alone, which the two type-error cases rely on. `_rowaddr` is
// nullable because a row with no match in the target has no address there, while `action` must be
// set for every row.
arrow::SchemaRef joined_schema(arrow::DataTypeRef rowaddr_type = arrow::uint64(),
                               arrow::DataTypeRef action_type = arrow::uint8()) {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), false),
                                                       arrow::field("_rowaddr", rowaddr_type, true),
                                                       arrow::field("action", action_type, false)});
}

// One entry per row in each of the three vectors, so they must have equal lengths. A missing
// address is a nullopt and becomes a null in the array.
arrow::RecordBatch joined(const std::vector<int32_t>& ids, const std::vector<std::optional<uint64_t>>& addresses,
                          const std::vector<uint8_t>& actions) {
  return arrow::RecordBatch::try_new(joined_schema(), {arrow::Int32Array::from_vector(ids),
                                                       arrow::UInt64Array::from_optional(addresses),
                                                       arrow::UInt8Array::from_vector(actions)})
      .value();
}

// What routing should hand on: the data column alone, with `_rowaddr` and `action` dropped once
// they have been used.
arrow::SchemaRef id_only() {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), false)});
}

// Column 0 must be an Int32 column. The order of the ids is kept, so callers can check row order
// as well as content.
std::vector<int32_t> ids_of(const arrow::RecordBatch& b) {
  auto ids = std::dynamic_pointer_cast<const arrow::Int32Array>(b.column(0));
  std::vector<int32_t> out;
  for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back(ids->value(i));
  return out;
}

// Each case is checked twice over: for the batch or error that routing returns, and for what it
// left in the state, which is compared after failures too.
TEST(MergeActionRouting, RoutesCountsAndRefuses) {
  struct Case {
    const char* name;
    arrow::RecordBatch batch;
    std::vector<int32_t> written;              // ids, in order
    std::vector<uint64_t> deleted;             // addresses in the set afterwards
    uint64_t inserted, updated, removed;
    const char* error;                         // none: routed
  };
  // Lets the table write a null address as a negative number: {4, -1} becomes {4, null}.
  auto u64 = [](std::vector<int64_t> v) {
    std::vector<std::optional<uint64_t>> out;
    for (int64_t x : v) out.push_back(x < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(x)));
    return out;
  };
  // The codes in these cases are 0 nothing, 1 update, 2 insert and 3 delete. In "order kept" the
  // written ids stay in input order 9, 3, 7, 1, while the addresses 8 and 2 come back from the set
  // in ascending order. In the code 9 case the first two rows have already been counted and
  // address 3 recorded when row three fails; row four is not reached, so address 4 is missing.
  // Nothing is rolled back on an error.
  const std::vector<Case> cases = {
      {"all nothing", joined({1, 2}, u64({4, -1}), {0, 0}), {}, {}, 0, 0, 0, nullptr},
      // An update without an address is still written and counted; a delete without one is nothing.
      {"null addresses", joined({1, 2, 3, 4, 5}, u64({-1, -1, 5, 7, -1}), {1, 3, 1, 3, 2}), {1, 3, 5}, {5, 7}, 1, 2, 1,
       nullptr},
      {"order kept", joined({9, 3, 7, 1}, u64({-1, 8, -1, 2}), {2, 1, 2, 1}), {9, 3, 7, 1}, {2, 8}, 2, 2, 0, nullptr},
      {"code 9 after counted rows", joined({1, 2, 3, 4}, u64({3, -1, -1, 4}), {1, 2, 9, 1}), {}, {3}, 1, 1, 0,
       "Invalid action code 9: Invalid user input: Invalid action code: 9"},
      {"addresses not u64",
       arrow::RecordBatch::try_new(joined_schema(arrow::int64()), {arrow::Int32Array::from_vector({1}),
                                                                   arrow::Int64Array::from_vector({1}),
                                                                   arrow::UInt8Array::from_vector({1})})
           .value(),
       {}, {}, 0, 0, 0, "Expected UInt64Array for _rowaddr column"},
      {"actions not u8",
       arrow::RecordBatch::try_new(joined_schema(arrow::uint64(), arrow::int32()),
                                   {arrow::Int32Array::from_vector({1}), arrow::UInt64Array::from_vector({1}),
                                    arrow::Int32Array::from_vector({1})})
           .value(),
       {}, {}, 0, 0, 0, "Expected UInt8Array for action column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routing adds to the counters and the address set it is given, so a state shared between
    // cases would carry one case's totals into the next.
    MergeState state;
    // 1 and 2 are the positions of `_rowaddr` and `action` in joined_schema, and {0} is the
    // position of the one data column to keep.
    auto routed = route_merge_batch(c.batch, 1, 2, {0}, id_only(), state);
    if (c.error) {
      ASSERT_FALSE(routed);
      EXPECT_EQ(routed.error().kind(), sql::SqlErrorKind::Internal);
      EXPECT_NE(routed.error().to_string().find(c.error), std::string::npos) << routed.error().to_string();
    } else {
      ASSERT_TRUE(routed) << routed.error().to_string();
      EXPECT_TRUE(routed->schema()->equals(*id_only()));
      EXPECT_EQ(ids_of(*routed), c.written);
    }
    // Outside the if/else on purpose: the type errors must leave the state untouched, and the bad
    // code must leave just the effects of the rows before it.
    EXPECT_EQ(state.deleted_rows.to_vector(), c.deleted);
    EXPECT_EQ(state.num_inserted_rows->value(), c.inserted);
    EXPECT_EQ(state.num_updated_rows->value(), c.updated);
    EXPECT_EQ(state.num_deleted_rows->value(), c.removed);
  }
}

// The rows table's columns followed by `_rowaddr` and `action`, as the join hands them on.
arrow::SchemaRef write_input_schema() {
  // The order matters to callers that build a batch by hand: data columns first, then the address,
  // then the action.
  arrow::Fields fields = rows_arrow_schema()->fields();
  fields.push_back(arrow::field("_rowaddr", arrow::uint64(), true));
  fields.push_back(arrow::field("action", arrow::uint8(), false));
  return std::make_shared<arrow::Schema>(fields);
}

// Without batches the result is an input with a schema and no rows, enough for tests about the
// schema, the planning or an empty merge.
sql::ExecutionPlanRef one_shot(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches = {}) {
  return sqlplan::OneShotExec::make(sql::memory_stream(std::move(schema), std::move(batches)));
}

// Runs partition 0 and drains it. A failure to start the node and a failure while its stream is
// read both come back as the error of the one result, so callers need not know at which stage a
// check happens.
sql::Result<std::vector<arrow::RecordBatch>> run_node(const sql::ExecutionPlan& node) {
  sqlplan::PlanRunOptions options;
  auto context = sqlplan::sql_context_for(options);
  auto stream = VIMRA_TRY(node.execute(0, sqlplan::task_context_for(context, options)));
  return sql::collect(*stream);
}

TEST(FullSchemaMergeInsertExec, NoRowsStillPublishesAnUpdate) {
  MergeFixture f;
  auto node = std::make_shared<const FullSchemaMergeInsertExec>(one_shot(write_input_schema()), f.dataset,
                                                                f.builder().params());
  // The transaction is a result of running the node, so it is absent until the stream has been
  // drained.
  EXPECT_FALSE(node->transaction());
  auto out = run_node(*node);
  ASSERT_TRUE(out) << out.error().to_string();
  // The output is a single batch without rows or columns. What the merge did is read from the
  // node's transaction, statistics and affected rows instead.
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].num_rows(), 0);
  EXPECT_EQ((*out)[0].num_columns(), 0);
  auto txn = node->transaction();
  ASSERT_TRUE(txn);
  // The transaction names the version the node was built on, not a later one.
  EXPECT_EQ(txn->read_version, f.dataset->version());
  // std::get throws if the operation is of another kind, so this line also checks that an empty
  // merge is still an Update.
  const auto& update = std::get<op::Update>(txn->operation.kind);
  EXPECT_TRUE(update.updated_fragments.empty());
  EXPECT_TRUE(update.removed_fragment_ids.empty());
  auto stats = node->merge_stats();
  ASSERT_TRUE(stats);
  // The counts are unsigned, so one check of the sum covers all three.
  EXPECT_EQ(stats->num_inserted_rows + stats->num_updated_rows + stats->num_deleted_rows, 0u);
  EXPECT_EQ(stats->num_attempts, 1u);
  ASSERT_TRUE(node->affected_rows());
  EXPECT_EQ(node->affected_rows()->len(), std::optional<uint64_t>(0));
}

// Building the node with a bad schema succeeds; the refusal comes when it is run, and the failed
// run leaves no statistics behind.
TEST(FullSchemaMergeInsertExec, RefusesAnInputWithoutItsColumns) {
  MergeFixture f;
  // The argument lists the columns that are present, not the ones left out. Types other than that
  // of `action` are a plain uint64, since these cases are about missing names.
  auto without = [](std::vector<std::string> names) {
    arrow::Fields fields;
    for (const auto& n : names) fields.push_back(arrow::field(n, n == "action" ? arrow::uint8() : arrow::uint64(), true));
    return std::make_shared<arrow::Schema>(fields);
  };
  const std::vector<std::pair<arrow::SchemaRef, const char*>> cases = {
      {without({"id", "action"}), "Expected _rowaddr column in merge insert input"},
      {without({"id", "_rowaddr"}), "Expected action column in merge insert input"},
      {without({"_rowaddr", "action"}), "No data columns found in merge insert input"},
  };
  for (const auto& [schema, message] : cases) {
    SCOPED_TRACE(message);
    FullSchemaMergeInsertExec node(one_shot(schema), f.dataset, f.builder().params());
    auto out = run_node(node);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string().find(message) != std::string::npos, true) << out.error().to_string();
    EXPECT_FALSE(node.merge_stats());
  }
}

// Replacing a node's child makes a new node, and the plan that runs may hold that one. Whoever
// kept the first node must still be able to read the transaction, the counts and the affected rows
// from it, so the two have to share their result storage.
TEST(FullSchemaMergeInsertExec, RebuiltNodeSharesItsResultsAndCounts) {
  MergeFixture f;
  auto params = f.builder().when_matched(MatchedRowAction::update_all()).params();
  auto node = std::make_shared<const FullSchemaMergeInsertExec>(one_shot(write_input_schema()), f.dataset, params);
  // Neither zero children nor two are accepted; the second call also pins the message.
  EXPECT_FALSE(node->with_new_children({}));
  auto two = node->with_new_children({one_shot(write_input_schema()), one_shot(write_input_schema())});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "FullSchemaMergeInsertExec requires exactly one child");

  // Row 3 of fragment 0 updated, row 12 (fragment 1, offset 2) deleted, one row inserted.
  auto source = source_rows({3, 12, 40});
  // The source columns come first, then the address and the action are appended in the order of
  // write_input_schema.
  auto columns = source.columns();
  // An address holds the fragment id in its upper 32 bits and the row offset in the lower 32. So 3
  // is fragment 0, offset 3, and (1 << 32) | 2 is fragment 1, offset 2. The inserted row has none.
  columns.push_back(arrow::UInt64Array::from_optional({3, (1ull << 32) | 2, std::nullopt}));
  columns.push_back(arrow::UInt8Array::from_vector({1, 3, 2}));
  auto batch = arrow::RecordBatch::try_new(write_input_schema(), columns).value();
  auto rebuilt = node->with_new_children({one_shot(write_input_schema(), {batch})});
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(run_node(**rebuilt));

  auto stats = node->merge_stats();
  ASSERT_TRUE(stats) << "the replaced node sees the rebuilt node's results";
  EXPECT_EQ(stats->num_updated_rows, 1u);
  EXPECT_EQ(stats->num_deleted_rows, 1u);
  EXPECT_EQ(stats->num_inserted_rows, 1u);
  // The updated row and the inserted row go into the same new file; the deleted row is not
  // written.
  EXPECT_EQ(stats->num_files_written, 1u);
  EXPECT_GT(stats->bytes_written, 0u);
  ASSERT_TRUE(node->affected_rows());
  // Two, not three: the old address of the updated row and the address of the deleted row. An
  // inserted row had no address in the target.
  EXPECT_EQ(node->affected_rows()->len(), std::optional<uint64_t>(2));
  auto txn = node->transaction();
  ASSERT_TRUE(txn);
  const auto& update = std::get<op::Update>(txn->operation.kind);
  // An update removes the old copy and writes a new one, so fragment 0 changes for id 3 just as
  // fragment 1 does for id 12. The one new fragment holds ids 3 and 40.
  EXPECT_EQ(update.updated_fragments.size(), 2u);
  EXPECT_EQ(update.new_fragments.size(), 1u);
  // The metrics are the same counters.
  auto metrics = node->metrics().value();
  EXPECT_EQ(metrics.sum(sql::MetricKind::Count, "num_updated_rows"), 1u);
  EXPECT_EQ(metrics.sum(sql::MetricKind::Count, "num_files_written"), 1u);
  // The node has a single partition, so index 1 is the first one out of range.
  auto bad_partition = node->partition_statistics(1);
  ASSERT_FALSE(bad_partition);
  EXPECT_EQ(bad_partition.error().message(), "Invalid partition index: 1, the partition count is 1");

  // The commit is applied to a copy, because apply_commit moves the handle it is called on to the
  // new version.
  Dataset d = *f.dataset;
  ASSERT_TRUE(d.apply_commit(*txn));
  auto after = read_all(d);
  EXPECT_EQ(after.size(), 20u);  // 20 - 1 deleted + 1 inserted
  EXPECT_EQ(after.count(12), 0u);
  EXPECT_EQ(after.at(3).text, "new 3");
  EXPECT_EQ(after.at(40).text, "new 40");
}

TEST(MergeInsertWriteNode, TextsRebuildsAndPlanning) {
  MergeFixture f;
  auto b = f.builder();
  b.when_matched(MatchedRowAction::update_if("source.text <> target.text"))
      .when_not_matched_by_source(SourceMissingAction::delete_if(*f.dataset, "id > 3").value());
  // Both sides of the join have an `id`, so the columns carry a `source.` or `target.` qualifier
  // in their names.
  auto input = one_shot(std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("target.id", arrow::int32(), true), arrow::field("target._rowaddr", arrow::uint64(), true),
                    arrow::field("source.id", arrow::int32(), true), arrow::field("source.text", arrow::utf8(), true),
                    arrow::field("action", arrow::uint8(), false)}));
  auto node = MergeInsertWriteNode::make(input, f.dataset, b.params()).value();
  EXPECT_EQ(node.name(), "MergeInsertWrite");
  EXPECT_EQ(node.schema()->num_fields(), 0);
  // This text names just the kind of each action. The condition of the update appears later, in
  // the display of the physical node.
  EXPECT_EQ(node.explain_text(),
            "MergeInsertWrite: on=[id], when_matched=UpdateIf, when_not_matched=InsertAll, "
            "when_not_matched_by_source=DeleteIf");
  // Column 0, `target.id`, is the only one not needed: the write takes its data from the source
  // columns and needs just the address from the target. An optimizer may therefore drop it from
  // the input.
  EXPECT_EQ(node.necessary_children_exprs(), (std::vector<std::vector<size_t>>{{1, 2, 3, 4}}));
  // rfind with position 0 tests for a prefix, so the rest of the text is free to change.
  EXPECT_EQ(node.debug_string().rfind("MergeInsertWriteNode { input: ", 0), 0u);

  auto again = node.with_exprs_and_inputs({}, {input});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->explain_text(), node.explain_text());
  EXPECT_EQ(again->dataset(), f.dataset);
  EXPECT_EQ(node.with_exprs_and_inputs({sql::col("id")}, {input}).error().message(),
            "MergeInsertWriteNode does not accept expressions");
  EXPECT_EQ(node.with_exprs_and_inputs({}, {input, input}).error().message(),
            "MergeInsertWriteNode requires exactly one input");
  // A rebuilt node is the same write; other parameters or another input are not. Nodes order
  // by their parameters, the keys first.
  EXPECT_TRUE(*again == node);
  EXPECT_EQ(again->hash(), node.hash());
  EXPECT_EQ(again->partial_cmp(node), std::partial_ordering::equivalent);
  // The new input has the same schema but is another plan object, and that is enough to make the
  // write a different one.
  EXPECT_FALSE(*node.with_exprs_and_inputs({}, {one_shot(input->schema())}) == node);
  MergeInsertParams later_keys = b.params();
  // The keys are compared first, and "id" sorts before "x", so the node with "id" is the lesser.
  later_keys.on = {"x"};
  auto other_keys = MergeInsertWriteNode::make(input, f.dataset, later_keys).value();
  EXPECT_FALSE(other_keys == node);
  EXPECT_EQ(node.partial_cmp(other_keys), std::partial_ordering::less);
  MergeInsertParams other_delete = b.params();
  // Only the constant in the delete condition differs. The nodes are then unequal yet have no
  // order, so nullopt from partial_cmp must not be read as equality.
  other_delete.delete_not_matched_by_source = SourceMissingAction::delete_if(*f.dataset, "id > 4").value();
  auto other_condition = MergeInsertWriteNode::make(input, f.dataset, other_delete).value();
  EXPECT_FALSE(other_condition == node);
  EXPECT_EQ(node.partial_cmp(other_condition), std::nullopt);

  MergeInsertPlanner planner;
  // A node of a foreign kind is not an error: the planner succeeds with an empty value, which
  // differs from the failure below for its own node with the wrong inputs.
  struct OtherNode final : ExtensionNode {
    std::string name() const override { return "Other"; }
    std::vector<sql::ExecutionPlanRef> inputs() const override { return {}; }
  };
  auto other = planner.plan_extension(OtherNode{}, {}, {});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  // One logical input but no physical one.
  auto inconsistent = planner.plan_extension(node, node.inputs(), {});
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().message(), "Inconsistent number of inputs");

  // Here `_rowaddr` comes before the data, whereas write_input_schema has it after them, so code
  // that takes this input must not assume a fixed position for it.
  auto write_input = node.plan_input().value();
  EXPECT_EQ(write_input->schema()->field(0)->name(), "_rowaddr");
  EXPECT_EQ(write_input->schema()->field(1)->name(), "id");
  auto planned = planner.plan_extension(node, node.inputs(), {write_input});
  // The result is tested before the optional inside it, as has_value can be asked only of a
  // successful plan. Both layers are then removed by the double dereference.
  ASSERT_TRUE(planned && planned->has_value());
  const auto& exec = **planned;
  EXPECT_EQ(exec->name(), "FullSchemaMergeInsertExec");
  EXPECT_EQ(exec->display(sql::DisplayFormatType::Default),
            "MergeInsert: on=[id], when_matched=UpdateIf(source.text <> target.text), when_not_matched=InsertAll, "
            "when_not_matched_by_source=DeleteIf");
  EXPECT_EQ(exec->display(sql::DisplayFormatType::TreeRender), "MergeInsert[" + f.dataset->uri + "]");
  EXPECT_EQ(exec->debug_string().rfind("FullSchemaMergeInsertExec { input: ", 0), 0u);
  // A plan with several partitions has to be merged into one ahead of this node, which has a
  // single partition itself and keeps one set of results.
  EXPECT_EQ(exec->required_input_distribution().at(0).kind, sql::Distribution::Kind::SinglePartition);
}

// Which jobs make one plan ending in the write node: that path counts the files it writes,
// the join-based path reports none.
TEST(MergeInsertPath, ChoiceFollowsTheActionsAndTheSource) {
  // `configure` is also given the dataset because delete_if needs it to build its condition.
  struct Case {
    const char* name;
    std::function<void(MergeInsertBuilder&, const Dataset&)> configure;
    // True for a source that lacks some of the table's columns.
    bool partial;
    bool full_schema_path;
  };
  // The write node is chosen when matched rows are updated, the source has every column and target
  // rows missing from the source are left alone. Changing any one of these gives the other path.
  // "insert only" leaves the builder as it comes.
  const std::vector<Case> cases = {
      {"update all", [](MergeInsertBuilder& b, const Dataset&) { b.when_matched(MatchedRowAction::update_all()); },
       false, true},
      {"update if", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_if("source.text <> target.text"));
       },
       false, true},
      {"update only", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_all()).when_not_matched(TargetMissingAction::DoNothing);
       },
       false, true},
      {"insert only", [](MergeInsertBuilder&, const Dataset&) {}, false, false},
      {"column subset", [](MergeInsertBuilder& b, const Dataset&) { b.when_matched(MatchedRowAction::update_all()); },
       true, false},
      {"delete not matched", [](MergeInsertBuilder& b, const Dataset&) {
         b.when_matched(MatchedRowAction::update_all()).when_not_matched_by_source(SourceMissingAction::delete_());
       },
       false, false},
      {"delete if", [](MergeInsertBuilder& b, const Dataset& d) {
         b.when_matched(MatchedRowAction::update_all())
             .when_not_matched_by_source(SourceMissingAction::delete_if(d, "id > 100").value());
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that no merge sees rows left by the one before.
    MergeFixture f;
    auto b = f.builder();
    c.configure(b, *f.dataset);
    auto job = b.build_job().value();
    // Id 5 is in the target and 30 is not, so each source has one matched and one unmatched row.
    auto source = c.partial ? partial_rows({5, 30}) : source_rows({5, 30});
    auto outcome = job.execute(source_of({source}));
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    // Zero means that the path does not report its files, not that no row was written.
    EXPECT_EQ(outcome->stats.num_files_written > 0, c.full_schema_path);
    EXPECT_EQ(outcome->stats.num_attempts, c.full_schema_path ? 1u : 0u);
  }
}

TEST(MergeInsertPath, PlanHashesTheSourceAndReadsOnlyKeysOfTheTarget) {
  MergeFixture f;
  struct Case {
    MatchedRowAction matched;
    bool insert;
    const char* join;
    const char* target_read;  // the columns the target scan names
  };
  // Inserting needs the source rows without a match, so the source is kept whole by a Left join;
  // without inserts an Inner join is enough. The second case also reads `text` from the target
  // because its condition compares it, while the first needs the key alone.
  const std::vector<Case> cases = {
      {MatchedRowAction::update_all(), true, "join_type=Left", "projection=[id]"},
      {MatchedRowAction::update_if("source.text <> target.text"), false, "join_type=Inner", "projection=[id, text]"},
  };
  for (const auto& c : cases) {
    auto b = f.builder();
    b.when_matched(c.matched).when_not_matched(c.insert ? TargetMissingAction::InsertAll : TargetMissingAction::DoNothing);
    // The merge is planned but not run, so both cases can use the same dataset.
    auto plan = plan_full_schema_merge(f.dataset, b.params(), source_of({source_rows({1})}));
    ASSERT_TRUE(plan) << plan.error().to_string();
    const std::string text = sql::displayable(**plan);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("MergeInsert: on=[id]", 0), 0u);
    EXPECT_NE(text.find(c.join), std::string::npos);
    // The source (a one-shot stream) is the hashed side: the join's first child.
    EXPECT_LT(text.find("OneShotStream"), text.find("VimraRead"));
    EXPECT_NE(text.find(c.target_read), std::string::npos);
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

TEST(VimraTableProvider, SchemaPositionsFiltersAndLimit) {
  MergeFixture f;
  // The two special columns follow the three data columns, which gives them positions 3 and 4. The
  // projections below are written in these positions.
  auto provider = VimraTableProvider::make(f.dataset, true, true, false).value();
  const auto& schema = *provider.schema();
  ASSERT_EQ(schema.num_fields(), 5);
  EXPECT_EQ(schema.field(3)->name(), "_rowid");
  EXPECT_EQ(schema.field(4)->name(), "_rowaddr");
  EXPECT_EQ(provider.row_id_idx(), 3u);
  EXPECT_EQ(provider.row_addr_idx(), 4u);
  EXPECT_EQ(provider.filter_pushdown_support({sql::col("id"), sql::col("text")}),
            (std::vector<FilterPushdown>{FilterPushdown::Exact, FilterPushdown::Exact}));

  // A failed scan is recorded as a test failure and counted as 0 rows, so the remaining checks
  // still run.
  auto count = [](const sql::ExecutionPlanRef& plan) {
    auto rows = run_node(*plan);
    EXPECT_TRUE(rows) << rows.error().to_string();
    int64_t n = 0;
    for (const auto& b : rows ? *rows : std::vector<arrow::RecordBatch>{}) n += b.num_rows();
    return n;
  };
  // The address and the key, in the scanner's column order.
  auto keyed = provider.scan(std::vector<size_t>{4, 0}, {}, std::nullopt);
  ASSERT_TRUE(keyed) << keyed.error().to_string();
  // The projection asked for the address first, but the key comes first in the output. Columns of
  // a scan must be found by name, not by their place in the request.
  EXPECT_EQ((*keyed)->schema()->field(0)->name(), "id");
  EXPECT_EQ((*keyed)->schema()->field(1)->name(), "_rowaddr");
  EXPECT_EQ(count(*keyed), 20);

  // Filters joined with AND, each applied exactly; a limit stops the scan.
  auto filtered = provider.scan(std::vector<size_t>{0},
                                {sql::binary(sql::col("id"), sql::Operator::Gt, sql::lit(sql::ScalarValue::int32(4))),
                                 sql::binary(sql::col("id"), sql::Operator::Lt, sql::lit(sql::ScalarValue::int32(15)))},
                                std::nullopt);
  ASSERT_TRUE(filtered) << filtered.error().to_string();
  // Both bounds are exclusive, so ids 5 to 14 remain. Applying only one of the filters would give
  // 15 rows.
  EXPECT_EQ(count(*filtered), 10);
  EXPECT_EQ(count(provider.scan(std::vector<size_t>{0}, {}, 7).value()), 7);
  // 1 << 63 is one more than the largest signed 64-bit value. It has to be refused, since as a
  // signed limit it would turn negative.
  auto past_range = provider.scan(std::vector<size_t>{0}, {}, uint64_t{1} << 63);
  ASSERT_FALSE(past_range);
  EXPECT_NE(past_range.error().to_string().find("Limit must be non-negative"), std::string::npos)
      << past_range.error().to_string();

  // Only special columns asked for: those beside the scanner's default (every data) column;
  // none asked for: no column at all.
  auto only_address = provider.scan(std::vector<size_t>{4}, {}, std::nullopt).value();
  // Three data columns plus `_rowaddr`, though the projection named just position 4.
  ASSERT_EQ(only_address->schema()->num_fields(), 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(only_address->schema()->field(i)->name(), schema.field(i)->name());
  EXPECT_EQ(only_address->schema()->field(3)->name(), "_rowaddr");
  EXPECT_EQ(count(only_address), 20);
  // An empty projection and an absent one mean opposite things: {} yields no columns, std::nullopt
  // yields all of them.
  auto no_columns = provider.scan(std::vector<size_t>{}, {}, std::nullopt);
  ASSERT_TRUE(no_columns) << no_columns.error().to_string();
  EXPECT_EQ((*no_columns)->schema()->num_fields(), 0);
  // No projection: every data column and the special ones, in the table's order.
  auto whole = provider.scan(std::nullopt, {}, std::nullopt).value();
  // Must be an ASSERT: the loop below indexes both schemas by the same position.
  ASSERT_EQ(whole->schema()->num_fields(), provider.schema()->num_fields());
  for (size_t i = 0; i < whole->schema()->num_fields(); ++i) {
    EXPECT_EQ(whole->schema()->field(i)->name(), provider.schema()->field(i)->name());
  }
}

}  // namespace
}  // namespace vimra
