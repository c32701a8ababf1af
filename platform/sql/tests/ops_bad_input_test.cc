// Inputs that break the rules a plan relies on: batches whose columns differ from the
// schema their plan declares, zero-row batches, and limits far beyond the input. Each
// gives an error or the right rows, never an abort.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_aggregate.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/tests/ops_test_util.h"

namespace sql {
namespace {

using namespace sql::testing;

// Runs operators over faulty or extreme inputs and checks that errors surface and that harmless
// oddities leave the rows alone. The table from operators() maps a name to a Build, which takes an
// input plan and returns the operator over it; the schema test and the zero-row test both walk
// that table. UncheckedSource supplies batches unlike its declared schema, and FaultyExpr supplies
// arrays unlike its declared type. In those tests the plan has to build without error, and the
// fault must show only once it runs. The limit test has its own table of plans and expected keys.
arrow::SchemaRef kv_schema() {
  return arrow::schema({arrow::field("k", arrow::int64()), arrow::field("v", arrow::utf8())});
}

arrow::RecordBatch kv_batch(std::vector<std::optional<int64_t>> k, std::vector<std::optional<std::string_view>> v) {
  return batch(kv_schema(), {arrow::Int64Array::from_optional(std::move(k)), arrow::StringArray::from_optional(std::move(v))});
}

// A source that declares `schema` but yields whatever batches it was given, unchecked, as a
// faulty upstream node would.
class UncheckedSource final : public ExecutionPlan {
 public:
  // parts_ has to stay declared before props_: members are initialised in declaration order, and
  // props_ takes its partition count from parts_ after the argument has been moved into it.
  UncheckedSource(arrow::SchemaRef schema, std::vector<std::vector<arrow::RecordBatch>> parts)
      : parts_(std::move(parts)),
        props_(EquivalenceProperties(std::move(schema)), Partitioning::unknown(parts_.size()), EmissionType::Incremental,
               Boundedness::Bounded()) {}
  std::string name() const override { return "UncheckedSource"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<ExecutionPlanRef> children() const override { return {}; }
  // A leaf has nothing to replace, so it returns itself. shared_from_this needs the object to be
  // owned by a shared_ptr, hence make_shared wherever one is created.
  Result<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef>) const override { return shared_from_this(); }
  Result<SendableRecordBatchStream> execute(size_t p, const TaskContextRef&) const override {
    // The stream is given the declared schema, not that of the batches, which is where the
    // mismatch enters the plan. A partition number out of range makes at() throw.
    return memory_stream(schema(), parts_.at(p));
  }
  std::string display(DisplayFormatType) const override { return "UncheckedSource"; }

 private:
  std::vector<std::vector<arrow::RecordBatch>> parts_;
  PlanProperties props_;
};

using Build = std::function<Result<ExecutionPlanRef>(ExecutionPlanRef in)>;

// Converts a pointer to a concrete operator into ExecutionPlanRef, so that every entry of the
// table has the return type Build asks for.
template <typename T>
Result<ExecutionPlanRef> up(Result<T> r) {
  return ExecutionPlanRef(VIMRA_TRY(std::move(r)));
}

// Every operator over an input of kv_schema(), with the other side of joins a good source.
std::vector<std::pair<std::string, Build>> operators() {
  // The helpers below capture s by value, and the table's lambdas copy the helpers, because the
  // returned functions run after this call has ended.
  auto s = kv_schema();
  auto k = [s] { return column("k", *s); };
  auto v = [s] { return column("v", *s); };
  // Against the good batch with keys 1, 5 and null, key 1 finds a match and key 2 does not, so a
  // Full join has both matched and unmatched rows to give.
  auto other = [s] { return source(s, {{kv_batch({1, 2, std::nullopt}, {"x", "y", "z"})}}); };
  auto aggs = [s] {
    return std::vector<AggregateFunctionExprRef>{
        *create_aggregate_expr(*count({}), *s, "n"), *create_aggregate_expr(*count({col("k")}, true), *s, "dk"),
        *create_aggregate_expr(*max(col("k")), *s, "mk"), *create_aggregate_expr(*max(col("v")), *s, "mv")};
  };
  // The names also steer the tests: "limit", "join probe side" and "analyze" are compared as
  // strings, so renaming an entry changes how it is tested.
  return {
      {"filter", [=](ExecutionPlanRef in) { return up(FilterExec::try_new(phys(binary(col("k"), Operator::Gt, lit(ScalarValue::int64(0))), *s), in)); }},
      {"projection", [=](ExecutionPlanRef in) { return up(ProjectionExec::try_new({{v(), "v"}, {k(), "k"}}, in)); }},
      {"sort", [=](ExecutionPlanRef in) { return up(SortExec::try_new({PhysicalSortExpr{k(), {}}}, in)); }},
      {"top-k", [=](ExecutionPlanRef in) { return up(SortExec::try_new({PhysicalSortExpr{v(), {}}}, in, 2)); }},
      {"aggregate", [=](ExecutionPlanRef in) { return up(AggregateExec::try_new(AggregateMode::Single, {}, aggs(), in)); }},
      {"grouped aggregate",
       [=](ExecutionPlanRef in) { return up(AggregateExec::try_new(AggregateMode::Single, {{k(), "g"}}, aggs(), in)); }},
      {"join build side", [=](ExecutionPlanRef in) { return up(HashJoinExec::try_new(in, other(), {{k(), k()}}, JoinType::Full)); }},
      {"join probe side", [=](ExecutionPlanRef in) { return up(HashJoinExec::try_new(other(), in, {{k(), k()}}, JoinType::Full)); }},
      {"union", [=](ExecutionPlanRef in) { return up(UnionExec::try_new({other(), in})); }},
      {"coalesce", [=](ExecutionPlanRef in) { return Result<ExecutionPlanRef>(std::make_shared<CoalesceBatchesExec>(in, 100)); }},
      {"limit", [=](ExecutionPlanRef in) { return Result<ExecutionPlanRef>(std::make_shared<GlobalLimitExec>(in, 1, 100)); }},
      {"repartition", [=](ExecutionPlanRef in) { return up(RepartitionExec::try_new(in, Partitioning::round_robin(1))); }},
      {"analyze",
       [=](ExecutionPlanRef in) {
         return Result<ExecutionPlanRef>(std::make_shared<AnalyzeExec>(false, false, in, AnalyzeExec::output_schema()));
       }},
  };
}

TEST(OperatorBadInput, BatchesUnlikeTheDeclaredSchemaAreErrors) {
  // Key 5 and key 1 pass the filter's k > 0, and the nulls make sure null handling is in play
  // before the faulty batch arrives.
  const arrow::RecordBatch good = kv_batch({1, 5, std::nullopt}, {"a", std::nullopt, "c"});
  // A batch without columns cannot take its row count from an array, so the options state 3 rows.
  auto opts = arrow::RecordBatchOptions{true, 3};
  struct Bad {
    std::string what;
    arrow::RecordBatch batch;
  };
  // Each batch is valid against its own schema, so try_new accepts it; it only disagrees with
  // kv_schema().
  const std::vector<Bad> bad = {
      {"columns swapped",
       *arrow::RecordBatch::try_new(arrow::schema({arrow::field("v", arrow::utf8()), arrow::field("k", arrow::int64())}),
                                    {arrow::StringArray::from_vector({"a", "b", "c"}), arrow::Int64Array::from_vector({1, 2, 3})})},
      {"narrower key type",
       *arrow::RecordBatch::try_new(arrow::schema({arrow::field("k", arrow::int32()), arrow::field("v", arrow::utf8())}),
                                    {arrow::Int32Array::from_vector({1, 2, 3}), arrow::StringArray::from_vector({"a", "b", "c"})})},
      {"a column missing",
       *arrow::RecordBatch::try_new(arrow::schema({arrow::field("k", arrow::int64())}), {arrow::Int64Array::from_vector({1, 2, 3})})},
      {"no columns at all", *arrow::RecordBatch::try_new_with_options(arrow::Schema::empty(), {}, opts)},
  };
  for (const auto& [name, build] : operators()) {
    for (const auto& b : bad) {
      // The faulty batch comes after a good one, so operators have state to mix it with,
      // and in the second of two partitions.
      for (bool second_partition : {false, true}) {
        SCOPED_TRACE(name + ", " + b.what + (second_partition ? ", second partition" : ""));
        std::vector<std::vector<arrow::RecordBatch>> parts = {{good, b.batch}};
        // The first partition is then entirely good, so an operator that checks only its first
        // partition would miss the fault.
        if (second_partition) parts = {{good}, {good, b.batch}};
        auto plan = build(std::make_shared<UncheckedSource>(kv_schema(), parts));
        ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
        // Joins and limits need one input partition.
        if ((name == "limit" || name == "join probe side") && second_partition) {
          // round_robin(1) folds both partitions into one. The error may come from the repartition
          // or from the operator above it, and either one passes the check below.
          auto merged = RepartitionExec::try_new(std::make_shared<UncheckedSource>(kv_schema(), parts),
                                                 Partitioning::round_robin(1));
          plan = build(*merged);
          ASSERT_TRUE(plan.has_value());
        }
        // Any error kind will do here, unlike in the key test, which insists on Internal.
        auto r = collect_plan(*plan, task_ctx(2));
        EXPECT_FALSE(r.has_value()) << "a faulty batch went through unnoticed";
      }
    }
  }
}

// An expression that declares Int64 but, from its second call on, gives Int32 values or
// one row too many: a faulty function as a plugin might bring.
class FaultyExpr final : public PhysicalExpr {
 public:
  // True selects one row too many, false selects Int32 values.
  explicit FaultyExpr(bool wrong_length) : wrong_length_(wrong_length) {}
  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return arrow::int64(); }
  Result<bool> nullable(const arrow::Schema&) const override { return true; }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    auto n = static_cast<size_t>(batch.num_rows());
    // The first call keeps the promise of n Int64 values, so the operator has already stored keys
    // when the fault comes. On a second batch of 2 rows the result is either 3 Int64 values or 2
    // Int32 values.
    if ((*calls_)++ == 0) return ColumnarValue{arrow::ArrayRef(arrow::Int64Array::from_vector(std::vector<int64_t>(n, 1)))};
    if (wrong_length_) return ColumnarValue{arrow::ArrayRef(arrow::Int64Array::from_vector(std::vector<int64_t>(n + 1, 1)))};
    return ColumnarValue{arrow::ArrayRef(arrow::Int32Array::from_vector(std::vector<int32_t>(n, 1)))};
  }
  std::vector<PhysicalExprRef> children() const override { return {}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef>) const override {
    // The new expression starts counting from zero, so its first call is correct again.
    return std::make_shared<FaultyExpr>(wrong_length_);
  }
  std::string to_string() const override { return "faulty"; }
  // Equality is by identity, so two instances never count as the same expression, even with the
  // same flag.
  bool equals(const PhysicalExpr& o) const override { return this == &o; }

 private:
  bool wrong_length_;
  // Held through a pointer because evaluate() is const and could not change a plain int member.
  std::shared_ptr<int> calls_ = std::make_shared<int>(0);
};

TEST(OperatorBadInput, KeysThatBreakTheirDeclaredTypeAreErrors) {
  auto s = kv_schema();
  // Two batches are needed: the first uses up the one correct call and the second meets the fault.
  auto in = [&] { return source(s, {{kv_batch({1, 2}, {"a", "b"}), kv_batch({3, 1}, {"c", "d"})}}); };
  auto k = column("k", *s);
  for (bool wrong_length : {false, true}) {
    // Each plan gets its own expression. A shared one would have spent its correct call in an
    // earlier plan.
    auto bad = [&] { return std::make_shared<FaultyExpr>(wrong_length); };
    std::vector<std::pair<std::string, Result<ExecutionPlanRef>>> plans;
    plans.emplace_back("group key", up(AggregateExec::try_new(AggregateMode::Single, {{bad(), "g"}}, {}, in())));
    plans.emplace_back("count distinct",
                       up(AggregateExec::try_new(
                           AggregateMode::Single, {},
                           {*AggregateFunctionExpr::try_new(AggregateKind::Count, {bad()}, true, "d", *s)}, in())));
    // The faulty key is the right one of the pair, so it is evaluated over the second input, the
    // probe side.
    plans.emplace_back("join probe key", up(HashJoinExec::try_new(in(), in(), {{k, bad()}}, JoinType::Full)));
    for (auto& [what, plan] : plans) {
      SCOPED_TRACE(what + (wrong_length ? ", wrong length" : ", wrong type"));
      // Building succeeds because data_type() claims Int64 and nothing has been evaluated yet.
      ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
      auto r = collect_plan(*plan, task_ctx(1));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), SqlErrorKind::Internal) << r.error().to_string();
    }
  }
}

TEST(OperatorBadInput, ZeroRowBatchesChangeNothing) {
  const arrow::RecordBatch empty = kv_batch({}, {});
  const std::vector<arrow::RecordBatch> rows = {kv_batch({3, 1, std::nullopt}, {"a", "b", std::nullopt}),
                                                kv_batch({2, 1}, {"c", "a"})};
  // Empty batches sit at the start, twice in a row in the middle, and at the end.
  std::vector<arrow::RecordBatch> padded = {empty, rows[0], empty, empty, rows[1], empty};
  for (const auto& [name, build] : operators()) {
    SCOPED_TRACE(name);
    auto want = build(source(kv_schema(), {rows}));
    auto got = build(source(kv_schema(), {padded}));
    auto only_empty = build(source(kv_schema(), {{empty, empty}}));
    auto none = build(source(kv_schema(), {{}}));
    ASSERT_TRUE(want && got && only_empty && none);
    if (name == "analyze") continue;  // its text holds timings
    // Results are compared with each other, not with fixed rows, because operators differ on empty
    // input: the ungrouped aggregate still gives one row where others give none.
    EXPECT_EQ(rows_of(run(*got)), rows_of(run(*want)));
    EXPECT_EQ(rows_of(run(*only_empty)), rows_of(run(*none)));
  }
}

TEST(OperatorBadInput, LimitsBeyondTheInput) {
  // Adding anything to this value wraps around, so skip + fetch computed carelessly would come out
  // too small, and reserving room for this many rows cannot work.
  constexpr size_t kHuge = std::numeric_limits<size_t>::max();
  auto s = kv_schema();
  auto in = source(s, {{kv_batch({3, 1, 2}, {"a", "b", "c"}), kv_batch({0}, {"d"})}});
  auto k = column("k", *s);
  struct Case {
    std::string what;
    ExecutionPlanRef plan;
    std::vector<int64_t> want_keys;
  };
  // GlobalLimitExec takes skip, then fetch. Limits and coalesce keep the input order 3, 1, 2, 0,
  // while the sorts give 0 to 3. The input has 4 rows, so skip 5 passes the end by one and k = 5
  // asks for one more than exists.
  const std::vector<Case> cases = {
      {"fetch all there could be", std::make_shared<GlobalLimitExec>(in, 0, kHuge), {3, 1, 2, 0}},
      {"skip all there could be", std::make_shared<GlobalLimitExec>(in, kHuge, kHuge), {}},
      {"skip beyond the end", std::make_shared<GlobalLimitExec>(in, 5, 1), {}},
      {"coalesce with a huge fetch", std::make_shared<CoalesceBatchesExec>(in, kHuge, kHuge), {3, 1, 2, 0}},
      {"top-k of a huge k", *SortExec::try_new({PhysicalSortExpr{k, {}}}, in, kHuge), {0, 1, 2, 3}},
      {"top-k of k one past the rows", *SortExec::try_new({PhysicalSortExpr{k, {}}}, in, 5), {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The two sizes lie on either side of the 4 input rows, and the keys must not depend on which
    // is used.
    for (size_t bs : {size_t{1}, size_t{8192}}) {
      std::vector<int64_t> keys;
      for (const auto& r : rows_of(run(c.plan, task_ctx(bs)))) keys.push_back(std::get<int64_t>(r[0]));
      EXPECT_EQ(keys, c.want_keys);
    }
    auto st = c.plan->statistics();
    ASSERT_TRUE(st.has_value());
    // The estimate has to be exact too. For skip 5 over 4 rows it must be 0, which 4 - 5 in size_t
    // would not give.
    EXPECT_EQ(st->num_rows.get(), std::optional<size_t>(c.want_keys.size()));
  }
}

}  // namespace
}  // namespace sql
