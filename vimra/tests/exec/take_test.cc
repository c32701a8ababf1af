#include "vimra/exec/take.h"

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <future>
#include <random>

#include <stdexcept>
#include <thread>

#include "platform/sql/exec/context.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/exec/lone_work.h"
#include "vimra/fragment/query_opened_files.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

class DatasetSchema final : public SchemaSource {
 public:
  explicit DatasetSchema(Schema s) : s_(std::move(s)) {}
  const Schema& schema() const override { return s_; }

 private:
  Schema s_;
};

uint64_t addr(uint32_t fragment, uint32_t offset) { return (uint64_t{fragment} << 32) | offset; }

arrow::FieldRef u64_field(const std::string& name) { return arrow::field(name, arrow::uint64(), true); }

// A batch of the given UInt64 columns (null: std::nullopt).
arrow::RecordBatch u64_batch(const std::vector<std::pair<std::string, std::vector<std::optional<uint64_t>>>>& cols) {
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> arrays;
  for (const auto& [name, values] : cols) {
    fields.push_back(u64_field(name));
    arrays.push_back(arrow::UInt64Array::from_optional(values));
  }
  return arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(fields), arrays).value();
}

struct TakeFixture {
  RowsTable t = RowsTable::memory();
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const SchemaSource> source;

  // Fragment 0 holds ids 0..9, fragment 1 ids 10..19.
  explicit TakeFixture(bool stable_row_ids = false) {
    t.table.stable_row_ids = stable_row_ids;
    dataset = std::make_shared<const Dataset>(t.create({{rows(0, 10)}, {rows(10, 10)}}));
    source = std::make_shared<const DatasetSchema>(dataset->manifest->schema);
  }
  Projection projection(const std::vector<std::string>& columns) const {
    return Projection::empty_of(source).union_columns(columns, MissingMode::Fail).value();
  }
  sql::ExecutionPlanRef input(std::vector<arrow::RecordBatch> batches) const {
    auto schema = batches.front().schema();
    return sqlplan::OneShotExec::make(sql::memory_stream(schema, std::move(batches)));
  }
  std::shared_ptr<const TakeExec> node(sql::ExecutionPlanRef in, const std::vector<std::string>& columns) const {
    auto made = TakeExec::try_new(dataset, std::move(in), projection(columns));
    EXPECT_TRUE(made) << made.error().to_string();
    EXPECT_TRUE(made && made->has_value());
    return made && made->has_value() ? **made : nullptr;
  }
};

// A take stream over `dataset` taking `columns` into `output`, under a scheduler of its own,
// its counts in `metrics`.
std::shared_ptr<TakeStream> take_stream(std::shared_ptr<const Dataset> dataset, std::shared_ptr<const Schema> columns,
                                        arrow::SchemaRef output, sql::ExecutionPlanMetricsSet& metrics) {
  auto s = std::make_shared<TakeStream>();
  s->scheduler = io::ScanScheduler::make(dataset->object_store, io::SchedulerConfig{64 << 20}).value();
  s->dataset = std::move(dataset);
  s->schema_to_take = std::move(columns);
  s->output_schema = std::move(output);
  s->output_rows = sqlplan::register_count_metric(metrics, "rows", 0);
  s->elapsed_compute = sqlplan::register_time_metric(metrics, "time", 0);
  s->batches_processed = sqlplan::register_count_metric(metrics, "batches", 0);
  return s;
}

std::vector<arrow::RecordBatch> run(const sql::ExecutionPlanRef& plan) {
  auto ctx = sql::SessionContext().task_ctx();
  auto stream = plan->execute(0, ctx);
  EXPECT_TRUE(stream) << stream.error().to_string();
  auto all = sql::collect(**stream);
  EXPECT_TRUE(all) << all.error().to_string();
  return all.value_or(std::vector<arrow::RecordBatch>{});
}

std::vector<std::optional<std::string>> strings(const arrow::RecordBatch& b, std::string_view name) {
  auto c = arrow::downcast<arrow::StringArray>(b.column_by_name(name));
  std::vector<std::optional<std::string>> out;
  for (int64_t i = 0; i < c->length(); ++i)
    out.push_back(c->is_null(i) ? std::nullopt : std::optional<std::string>(std::string(c->value(i))));
  return out;
}

std::vector<std::string> names(const arrow::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

TEST(TakeExecPlan, WhatTheInputCarriesDecidesTheNode) {
  TakeFixture f;
  auto ids_addr = f.input({u64_batch({{"_distance", {1}}, {"_rowaddr", {0}}})});

  // Taken columns follow every input column, in dataset order whatever the projection's.
  auto n = f.node(ids_addr, {"text", "id"});
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(names(*n->schema()), (std::vector<std::string>{"_distance", "_rowaddr", "id", "text"}));
  EXPECT_EQ(n->display(sql::DisplayFormatType::Default), "Take: columns=_distance, _rowaddr, (id), (text)");
  EXPECT_EQ(n->display(sql::DisplayFormatType::TreeRender), "Take\ncolumns=_distance, _rowaddr, (id), (text)");
  EXPECT_FALSE(n->properties().output_ordering().has_value());

  struct Case {
    const char* what;
    std::vector<std::string> input_columns;
    std::vector<std::string> projection;
    bool with_row_addr;
    enum { NoNode, Node, PlanError, InvalidInput } expect;
  };
  const Case cases[] = {
      {"everything carried", {"_rowaddr", "id"}, {"id"}, false, Case::NoNode},
      {"only a row column asked for", {"id"}, {"_rowaddr"}, false, Case::NoNode},
      {"row id only", {"_rowid"}, {"text"}, false, Case::Node},
      {"both row columns", {"_rowid", "_rowaddr"}, {"text"}, false, Case::Node},
      {"no row column", {"_distance"}, {"text"}, false, Case::PlanError},
      {"row address asked of an input without it", {"_rowid"}, {"text"}, true, Case::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    arrow::Fields fields;
    std::vector<arrow::ArrayRef> arrays;
    for (const auto& name : c.input_columns) {
      if (name == "id") {
        fields.push_back(arrow::field("id", arrow::int32(), false));
        arrays.push_back(arrow::Int32Array::from_vector({0}));
      } else {
        fields.push_back(u64_field(name));
        arrays.push_back(arrow::UInt64Array::from_vector({0}));
      }
    }
    auto batch = arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(fields), arrays).value();
    Projection p = f.projection(c.projection);
    p.with_row_addr = p.with_row_addr || c.with_row_addr;
    auto made = TakeExec::try_new(f.dataset, f.input({batch}), p);
    switch (c.expect) {
      case Case::NoNode:
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_FALSE(made->has_value());
        break;
      case Case::Node:
        ASSERT_TRUE(made) << made.error().to_string();
        EXPECT_TRUE(made->has_value());
        break;
      case Case::PlanError:
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), sql::SqlErrorKind::Plan);
        EXPECT_NE(made.error().to_string().find("TakeExec requires the input plan to have a column named"),
                  std::string::npos);
        break;
      case Case::InvalidInput: {
        // The engine's refusal reaches the SQL layer as an execution error holding its text.
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), sql::SqlErrorKind::Execution);
        EXPECT_NE(made.error().to_string().find(
                      "Invalid user input: Take should not be used to insert row_id / row_addr: Projection"),
                  std::string::npos)
            << made.error().to_string();
        break;
      }
    }
  }

  // Rebuilding: one child only; over a child that carries everything the take goes away.
  EXPECT_EQ(n->with_new_children({}).error().to_string().find("TakeExec wrong number of children") !=
                std::string::npos,
            true);
  EXPECT_FALSE(n->with_new_children({ids_addr, ids_addr}));
  auto full_child = f.input({rows(0, 1)});
  auto with_addr = f.input({u64_batch({{"_rowaddr", {0}}})});
  auto rebuilt = n->with_new_children({with_addr});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->name(), "TakeExec");
  auto carried_all = TakeExec::try_new(f.dataset, f.input({u64_batch({{"_rowaddr", {0}}})}), f.projection({"id"}));
  ASSERT_TRUE(carried_all && carried_all->has_value());
  EXPECT_EQ((**carried_all)->with_new_children({full_child}).value(), full_child);
}

// Takes of one shape share their set-up; the same field ids over another schema (a column
// renamed in a later version) or under another input get their own.
TEST(TakeExecPlan, ASetUpServesOnlyTheSchemasItWasMadeFor) {
  TakeFixture f;
  auto in = f.input({u64_batch({{"_distance", {1}}, {"_rowaddr", {0}}})});
  auto first = f.node(in, {"text"});
  auto again = f.node(f.input({u64_batch({{"_distance", {1}}, {"_rowaddr", {0}}})}), {"text"});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->schema().get(), first->schema().get());
  EXPECT_EQ(again->schema_to_take().get(), first->schema_to_take().get());

  Schema renamed = f.dataset->manifest->schema;
  for (auto& field : renamed.fields)
    if (field.name == "text") field.name = "body";
  Projection p = f.projection({"text"});
  p.schema_source = std::make_shared<const DatasetSchema>(renamed);
  auto other = TakeExec::try_new(f.dataset, in, p);
  ASSERT_TRUE(other && other->has_value());
  EXPECT_EQ(names(*(**other)->schema()), (std::vector<std::string>{"_distance", "_rowaddr", "body"}));
  EXPECT_EQ(names(*first->schema()), (std::vector<std::string>{"_distance", "_rowaddr", "text"}));

  // The input now carries the column: no node, though the projection is the same.
  arrow::Fields fields{u64_field("_rowaddr"), arrow::field("text", arrow::utf8(), true)};
  auto batch = arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(fields),
      {arrow::UInt64Array::from_vector({0}), arrow::StringArray::from_strings({"x"})});
  ASSERT_TRUE(batch) << batch.error().to_string();
  auto none = TakeExec::try_new(f.dataset, f.input({*batch}), f.projection({"text"}));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
}

// An input column of a dataset column's name but another type is refused by the engine's
// projection; the refusal reaches the SQL layer as an execution error holding its text.
TEST(TakeExecPlan, AnInputColumnOfAnotherTypeIsRefusedWithTheEnginesError) {
  TakeFixture f;
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int64(), true), u64_field("_rowaddr")});
  auto batch =
      arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector({7}), arrow::UInt64Array::from_vector({0})})
          .value();
  auto made = TakeExec::try_new(f.dataset, f.input({batch}), f.projection({"text"}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), sql::SqlErrorKind::Execution);
  EXPECT_NE(made.error().to_string().find("VimraError(Schema): Attempt to project field by different types"),
            std::string::npos)
      << made.error().to_string();
}

TEST(TakeExecRun, RowsComeBackInInputOrderAcrossFragments) {
  TakeFixture f;
  // Fragment 1 offset 5, fragment 0 offset 2, fragment 1 offset 1; then a repeated address
  // and an empty batch; then one batch per fragment.
  auto in = f.input({u64_batch({{"_rowaddr", {addr(1, 5), addr(0, 2), addr(1, 1)}}}),
                     u64_batch({{"_rowaddr", {addr(0, 9), addr(0, 9)}}}), u64_batch({{"_rowaddr", {}}}),
                     u64_batch({{"_rowaddr", {addr(1, 0)}}})});
  auto n = f.node(in, {"id", "text"});
  ASSERT_NE(n, nullptr);
  for (size_t parallelism : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(parallelism);
    // OneShotExec executes once: a fresh input per run.
    auto again = n->with_new_children({f.input({u64_batch({{"_rowaddr", {addr(1, 5), addr(0, 2), addr(1, 1)}}}),
                                                u64_batch({{"_rowaddr", {addr(0, 9), addr(0, 9)}}}),
                                                u64_batch({{"_rowaddr", {}}}),
                                                u64_batch({{"_rowaddr", {addr(1, 0)}}})})})
                     .value();
    auto node = std::dynamic_pointer_cast<const TakeExec>(again)->with_batch_parallelism(parallelism);
    auto out = run(node);
    ASSERT_EQ(out.size(), 4u);
    std::vector<int32_t> ids;
    for (const auto& b : out) {
      EXPECT_TRUE(b.schema()->equals(*node->schema())) << b.schema()->debug_string();
      ReadBack r;
      add_batch(r, b);
      ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{15, 2, 11, 9, 9, 10}));
    EXPECT_EQ(out[2].num_rows(), 0);
    EXPECT_EQ(strings(out[0], "text")[1], strings(rows(2, 1), "text")[0]);

    auto m = node->metrics().value();
    EXPECT_EQ(m.sum(sql::MetricKind::Count, "batches_processed"), std::optional<uint64_t>(3));
    EXPECT_EQ(m.output_rows(), std::optional<uint64_t>(6));
    EXPECT_GT(m.sum(sql::MetricKind::Count, "bytes_read").value_or(0), 0u);
    EXPECT_GT(m.sum(sql::MetricKind::Count, "iops").value_or(0), 0u);
  }
}

// A plan whose input rows all lie in one fragment reads them with one take of that
// fragment's reader: the rows come back in input order, a repeat taken twice, and the node
// reads exactly what one take_fragment_rows of the sorted offsets reads (the file's metadata
// is cached by then, so the reader opens without a read). An offset past the fragment's
// rows fails the batch with the fragment reader's error.
TEST(TakeExecRun, RowsOfOneFragmentAreOneTakeOfItsReader) {
  TakeFixture f;
  auto node = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
  ASSERT_NE(node, nullptr);

  auto fragment = FileFragment::get_by_id(*f.dataset, 1);
  ASSERT_TRUE(fragment);
  FragmentOpenOptions options;
  options.scheduler = io::ScanScheduler::make(f.dataset->object_store, io::SchedulerConfig{64 << 20}).value();
  auto opened = fragment->open(*node->schema_to_take(), options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const io::IoStats at_open = options.scheduler->stats();
  auto one_take = take_fragment_rows(std::make_shared<const FragmentReader>(*std::move(opened)), {0, 2, 2, 7, 9}, 0,
                                     options.scheduler)();
  ASSERT_TRUE(one_take) << one_take.error().to_string();
  ReadBack sorted;
  add_batch(sorted, *one_take);
  EXPECT_EQ(sorted.ids, (std::vector<int32_t>{10, 12, 12, 17, 19}));
  const io::IoStats after = options.scheduler->stats();
  ASSERT_GT(after.iops, at_open.iops);

  const auto batch = u64_batch({{"_rowaddr", {addr(1, 7), addr(1, 2), addr(1, 9), addr(1, 2), addr(1, 0)}}});
  auto taking = node->with_new_children({f.input({batch})}).value();
  auto out = run(taking);
  ASSERT_EQ(out.size(), 1u);
  ReadBack r;
  add_batch(r, out[0]);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{17, 12, 19, 12, 10}));
  EXPECT_EQ(strings(out[0], "text")[2], strings(rows(19, 1), "text")[0]);
  const auto m = taking->metrics().value();
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "iops"), std::optional<uint64_t>(after.iops - at_open.iops));
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "requests"), std::optional<uint64_t>(after.requests - at_open.requests));
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "bytes_read"),
            std::optional<uint64_t>(after.bytes_read - at_open.bytes_read));

  auto past = node->with_new_children({f.input({u64_batch({{"_rowaddr", {addr(1, 3), addr(1, 10)}}})})}).value();
  auto stream = past->execute(0, sql::SessionContext().task_ctx());
  ASSERT_TRUE(stream) << stream.error().to_string();
  auto failed = (*stream)->next();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("for fragment with 10 addressable rows"), std::string::npos)
      << failed.error().to_string();
}

// One stream's batch work: each fragment opened once, null addresses take nothing, and the
// errors of a bad address.
TEST(TakeExecRun, BatchWorkOpensEachFragmentOnceAndKeepsNullRows) {
  TakeFixture f;
  auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
  ASSERT_NE(n, nullptr);
  sql::ExecutionPlanMetricsSet metrics;
  auto s = take_stream(f.dataset, n->schema_to_take(), n->schema(), metrics);

  // A deleted row read with its row columns null takes nothing: its columns are null.
  auto first = TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(1, 3), std::nullopt, addr(0, 4)}}}), 0);
  ASSERT_TRUE(first) << first.error().to_string();
  ReadBack r;
  add_batch(r, *first);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{13, -1, 4}));
  EXPECT_EQ(strings(*first, "text")[1], std::nullopt);
  EXPECT_EQ(s->fragments_opened.load(), 2u);

  auto second = TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(0, 0), addr(1, 9)}}}), 1);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(s->fragments_opened.load(), 2u);  // both readers reused
  EXPECT_EQ(s->batches_processed->value(), 2u);

  auto missing = TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(7, 0)}}}), 2);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("specified fragment id 7 but this fragment does not exist"),
            std::string::npos);
  auto past = TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(0, 10)}}}), 3);
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().to_string().find("Invalid read params"), std::string::npos);
  auto neither = TakeStream::map_batch(s, u64_batch({{"_distance", {1}}}), 4);
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().to_string().find("Expected option to have value"), std::string::npos);

  // Without stable row ids `_rowid` values are addresses; `_rowaddr` wins when both are there.
  auto by_id = TakeStream::map_batch(s, u64_batch({{"_rowid", {addr(1, 2)}}}), 5);
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  ReadBack ri;
  add_batch(ri, *by_id);
  EXPECT_EQ(ri.ids, (std::vector<int32_t>{12}));
  auto both = TakeStream::map_batch(s, u64_batch({{"_rowid", {addr(1, 2)}}, {"_rowaddr", {addr(0, 1)}}}), 6);
  ASSERT_TRUE(both) << both.error().to_string();
  ReadBack rb;
  add_batch(rb, *both);
  EXPECT_EQ(rb.ids, (std::vector<int32_t>{1}));
}

// Each row gets its own address's row whatever the batch's order, repeats and null
// addresses, in one fragment or across both, and the output schema is the node's: random
// batches against the ids their addresses name (-1 for none).
TEST(TakeExecRun, ShuffledRepeatedAndNullAddressesComeBackInBatchOrder) {
  TakeFixture f;
  auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
  ASSERT_NE(n, nullptr);
  sql::ExecutionPlanMetricsSet metrics;
  auto s = take_stream(f.dataset, n->schema_to_take(), n->schema(), metrics);
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const bool one_fragment = round % 2 == 0;
    const bool with_nulls = round % 4 >= 2;
    std::vector<std::optional<uint64_t>> addresses;
    std::vector<int32_t> want;
    const size_t len = 1 + rng() % 30;
    for (size_t i = 0; i < len; ++i) {
      if (with_nulls && rng() % 5 == 0) {
        addresses.push_back(std::nullopt);
        want.push_back(-1);
        continue;
      }
      const uint32_t fragment = one_fragment ? 1 : rng() % 2;
      const uint32_t offset = rng() % 10;
      addresses.push_back(addr(fragment, offset));
      want.push_back(static_cast<int32_t>(fragment * 10 + offset));
    }
    auto out = TakeStream::map_batch(s, u64_batch({{"_rowaddr", addresses}}), static_cast<uint64_t>(round));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->schema()->equals(*n->schema())) << out->schema()->debug_string();
    ReadBack r;
    add_batch(r, *out);
    EXPECT_EQ(r.ids, want);
  }
}

// The taken columns are nullable in every take's output, each node's schema its own: takes of
// different columns, one after another on one thread, never meet another's.
TEST(TakeExecRun, EachTakesOutputSchemaIsItsOwn) {
  TakeFixture f;
  const std::vector<std::vector<std::string>> column_sets = {{"id", "text"}, {"id"}, {"text"}, {"id", "text"}};
  for (const auto& columns : column_sets) {
    SCOPED_TRACE(columns.size());
    auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), columns);
    ASSERT_NE(n, nullptr);
    sql::ExecutionPlanMetricsSet metrics;
    auto s = take_stream(f.dataset, n->schema_to_take(), n->schema(), metrics);
    auto out = TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(0, 3), addr(1, 4)}}}), 0);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->schema()->equals(*n->schema())) << out->schema()->debug_string();
    std::vector<std::string> want{"_rowaddr"};
    want.insert(want.end(), columns.begin(), columns.end());
    EXPECT_EQ(names(*out->schema()), want);
    for (size_t i = 1; i < out->schema()->fields().size(); ++i) EXPECT_TRUE(out->schema()->field(i)->is_nullable());
  }
}

// Two copies of a table, at two places, hold data files of the same names: a take of each
// opens its own place's files, one after another on one thread. Once the first copy's files
// are gone its takes fail, and the second's still read.
TEST(TakeExecRun, CopiesOfATableAtTwoPlacesReadTheirOwnFiles) {
  RowsTable t = RowsTable::local();
  auto first = std::make_shared<const Dataset>(t.create({{rows(0, 10)}}));
  objstore::testing::TempDir other;
  std::filesystem::copy(t.dir->path(), other.path(), std::filesystem::copy_options::recursive);
  Dataset moved = *first;
  moved.base = objstore::Path::from(other.path());
  moved.uri = other.path();
  moved.session = Session::create(0, 0, nullptr);
  auto second = std::make_shared<const Dataset>(std::move(moved));
  auto source = std::make_shared<const DatasetSchema>(first->manifest->schema);
  const auto batch = u64_batch({{"_rowaddr", {addr(0, 3)}}});
  auto made = TakeExec::try_new(first, sqlplan::OneShotExec::make(sql::memory_stream(batch.schema(), {batch})),
                                Projection::empty_of(source).union_columns({"id"}, MissingMode::Fail).value());
  ASSERT_TRUE(made && made->has_value());
  const auto node = **made;
  auto take = [&](const std::shared_ptr<const Dataset>& d) {
    sql::ExecutionPlanMetricsSet metrics;
    auto s = take_stream(d, node->schema_to_take(), node->schema(), metrics);
    return TakeStream::map_batch(s, batch, 0);
  };
  for (const auto& d : {first, second}) {
    auto out = take(d);
    ASSERT_TRUE(out) << out.error().to_string();
    ReadBack r;
    add_batch(r, *out);
    EXPECT_EQ(r.ids, (std::vector<int32_t>{3}));
  }
  std::filesystem::remove_all(std::filesystem::path(t.dir->path()) / "data");
  EXPECT_FALSE(take(first));
  auto again = take(second);
  ASSERT_TRUE(again) << again.error().to_string();
}

// A file's first entry stays: a later keep of the same record (another node that opened it)
// leaves it, and a copy of a record, at another address, finds none.
TEST(QueryOpenedFilesKeep, AFileKeepsItsFirstEntryAndACopyOfItsRecordFindsNone) {
  TakeFixture f;
  auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
  ASSERT_NE(n, nullptr);
  sql::ExecutionPlanMetricsSet metrics;
  auto s = take_stream(f.dataset, n->schema_to_take(), n->schema(), metrics);
  auto files = std::make_shared<QueryOpenedFiles>();
  s->query_files = files;
  ASSERT_TRUE(TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(1, 3), addr(0, 4)}}}), 0));
  ASSERT_EQ(files->size(), 2u);
  const auto options = f.dataset->file_reader_options.value_or(datafile::FileReaderOptions{});
  for (const auto& fragment : *f.dataset->manifest->fragments) {
    SCOPED_TRACE(fragment.id);
    const DataFile& file = fragment.files.front();
    auto first = files->find(file, options);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->file, &file);
    files->keep(std::make_shared<QueryOpenedFiles::Entry>(*first));
    EXPECT_EQ(files->find(file, options), first);
    const DataFile copy = file;
    EXPECT_EQ(files->find(copy, options), nullptr);
  }
  EXPECT_EQ(files->size(), 2u);
}

// Every stream opens the fragments it takes from once, in a map of its own: a later stream
// of the same dataset opens them again, and its reads are counted under its own scheduler.
TEST(TakeExecRun, EveryStreamOpensItsOwnFragmentReaders) {
  TakeFixture f;
  auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
  ASSERT_NE(n, nullptr);
  sql::ExecutionPlanMetricsSet metrics;
  const auto batch = u64_batch({{"_rowaddr", {addr(1, 3), addr(0, 4), addr(1, 9), addr(0, 0)}}});
  const std::vector<int32_t> want{13, 4, 19, 0};
  std::vector<std::shared_ptr<TakeStream>> streams;
  for (int i = 0; i < 2; ++i) {
    auto s = take_stream(std::make_shared<const Dataset>(*f.dataset), n->schema_to_take(), n->schema(), metrics);
    for (int twice = 0; twice < 2; ++twice) {
      auto out = TakeStream::map_batch(s, batch, 0);
      ASSERT_TRUE(out) << out.error().to_string();
      ReadBack r;
      add_batch(r, *out);
      EXPECT_EQ(r.ids, want);
    }
    EXPECT_EQ(s->fragments_opened.load(), 2u);
    EXPECT_GT(s->scheduler->stats().iops, 0u);
    streams.push_back(std::move(s));
  }
}

// Streams of one query share the readers the first opened, yet each counts the reads its own
// opens would make: the metadata reads of the shared opens are charged to every stream. No
// cache of the session knows the files, so every open of its own reads their metadata.
TEST(TakeExecRun, StreamsSharingAQuerysReadersCountTheReadsOfTheirOwnOpens) {
  TakeFixture f;
  auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
  ASSERT_NE(n, nullptr);
  Dataset uncached = *f.dataset;
  uncached.session = Session::create(0, 0, nullptr);
  uncached.session->opened_files = nullptr;
  uncached.metadata_cache = VimraCache::no_cache();
  auto dataset = std::make_shared<const Dataset>(std::move(uncached));
  const auto batch = u64_batch({{"_rowaddr", {addr(1, 3), addr(0, 4), addr(1, 9)}}});
  sql::ExecutionPlanMetricsSet metrics;
  auto take = [&](const std::shared_ptr<QueryOpenedFiles>& files) {
    auto s = take_stream(dataset, n->schema_to_take(), n->schema(), metrics);
    s->query_files = files;
    auto out = TakeStream::map_batch(s, batch, 0);
    EXPECT_TRUE(out) << out.error().to_string();
    return s->scheduler->stats();
  };
  const io::IoStats alone = take(nullptr);
  ASSERT_GT(alone.iops, 0u);
  auto files = std::make_shared<QueryOpenedFiles>();
  const io::IoStats first = take(files);
  ASSERT_EQ(files->size(), 2u);
  const io::IoStats second = take(files);
  EXPECT_EQ(files->reused(), 2u);
  for (const io::IoStats& s : {first, second}) {
    EXPECT_EQ(s.iops, alone.iops);
    EXPECT_EQ(s.requests, alone.requests);
    EXPECT_EQ(s.bytes_read, alone.bytes_read);
  }
}

// Once the session and every handle of it are gone, so is the store, with the files it
// holds open, however recently a take read through it.
TEST(TakeExecRun, ATakeLetsItsStoreGoWithTheSession) {
  std::weak_ptr<io::ObjectStore> store;
  {
    TakeFixture f;
    f.t = RowsTable::local();
    f.dataset = std::make_shared<const Dataset>(f.t.create({{rows(0, 10)}, {rows(10, 10)}}));
    f.source = std::make_shared<const DatasetSchema>(f.dataset->manifest->schema);
    auto n = f.node(f.input({u64_batch({{"_rowaddr", {0}}})}), {"id", "text"});
    ASSERT_NE(n, nullptr);
    sql::ExecutionPlanMetricsSet metrics;
    auto s = take_stream(f.dataset, n->schema_to_take(), n->schema(), metrics);
    auto out = TakeStream::map_batch(s, u64_batch({{"_rowaddr", {addr(1, 3), addr(0, 4)}}}), 0);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(s->fragments_opened.load(), 2u);
    store = f.dataset->object_store;
  }
  ASSERT_TRUE(drain_engine_work(rt::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(store.expired());
}

// An input struct column that carries some of its children gains the missing ones, in the
// dataset's child order, and keeps its place before the taken columns.
TEST(TakeExecRun, PartlyCarriedStructGainsItsMissingChildren) {
  RowsTable t = RowsTable::memory();
  arrow::Fields meta_children{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::utf8(), true),
                              arrow::field("c", arrow::int64(), true)};
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("meta", arrow::struct_(meta_children), true)});
  std::vector<int32_t> ids, as;
  std::vector<std::string> bs;
  std::vector<int64_t> cs;
  for (int32_t r = 0; r < 8; ++r) {
    ids.push_back(r);
    as.push_back(r * 10);
    bs.push_back(fmt::format("b{}", r));
    cs.push_back(r * 100);
  }
  auto meta = arrow::StructArray::try_new(meta_children,
                                          {arrow::Int32Array::from_vector(as), arrow::StringArray::from_strings(bs),
                                           arrow::Int64Array::from_vector(cs)},
                                          std::nullopt)
                  .value();
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), meta}).value();
  Schema engine_schema = Schema::try_from_arrow(*schema).value();
  auto frags = write_fragments({}, *t.table.store, t.table.base, engine_schema, stream_of({batch}));
  ASSERT_TRUE(frags) << frags.error().to_string();
  t.table.commit(op::Overwrite{*frags, engine_schema, std::nullopt});
  auto d = std::make_shared<const Dataset>(t.open());
  auto source = std::make_shared<const DatasetSchema>(d->manifest->schema);

  // The input carries meta.b only (as a struct of one child), and the row addresses.
  arrow::Fields carried{arrow::field("b", arrow::utf8(), true)};
  auto in_meta = arrow::StructArray::try_new(carried, {arrow::StringArray::from_strings({"mine5", "mine2"})},
                                             std::nullopt)
                     .value();
  auto in_schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("meta", arrow::struct_(carried), true), u64_field("_rowaddr")});
  auto in_batch = arrow::RecordBatch::try_new(in_schema, {in_meta, arrow::UInt64Array::from_vector({5, 2})}).value();
  auto input = sqlplan::OneShotExec::make(sql::memory_stream(in_schema, {in_batch}));
  auto projection = Projection::full(source);
  auto made = TakeExec::try_new(d, input, projection);
  ASSERT_TRUE(made && made->has_value()) << (made ? "no node" : made.error().to_string());
  auto n = **made;
  EXPECT_EQ(names(*n->schema()), (std::vector<std::string>{"meta", "_rowaddr", "id"}));
  auto meta_type = n->schema()->field(0)->data_type();
  ASSERT_EQ(meta_type->fields().size(), 3u);
  EXPECT_EQ(meta_type->fields()[0]->name(), "a");
  EXPECT_EQ(meta_type->fields()[1]->name(), "b");
  EXPECT_EQ(meta_type->fields()[2]->name(), "c");
  EXPECT_EQ(n->display(sql::DisplayFormatType::Default), "Take: columns=(meta), _rowaddr, (id)");

  auto out = run(n);
  ASSERT_EQ(out.size(), 1u);
  const auto& b = out[0];
  EXPECT_TRUE(b.schema()->equals(*n->schema())) << b.schema()->debug_string();
  auto out_meta = arrow::downcast<arrow::StructArray>(b.column(0));
  auto a_col = arrow::downcast<arrow::Int32Array>(out_meta->column(0));
  auto b_col = arrow::downcast<arrow::StringArray>(out_meta->column(1));
  EXPECT_EQ(a_col->value(0), 50);
  EXPECT_EQ(a_col->value(1), 20);
  // The input's own values win over the stored ones.
  EXPECT_EQ(b_col->value(0), "mine5");
  ReadBack r;
  add_batch(r, b);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{5, 2}));
}

// An input error goes out at once, ahead of the batches still being taken, and the stream
// goes on: the batches before it follow in input order, a batch that fails is an item in its
// place, and the input's later batches follow.
TEST(TakeExecRun, AnErrorIsOneItemAndTheStreamGoesOn) {
  TakeFixture f;
  struct Case {
    size_t parallelism;
    std::vector<std::string> seen;
  };
  for (const Case& c : {Case{1, {"15", "!input", "!fragment 7", "2"}}, Case{4, {"!input", "15", "!fragment 7", "2"}}}) {
    SCOPED_TRACE(c.parallelism);
    std::vector<sql::BatchResult> items{std::optional(u64_batch({{"_rowaddr", {addr(1, 5)}}})),
                                        std::unexpected(sql::SqlError::execution("input broke")),
                                        std::optional(u64_batch({{"_rowaddr", {addr(7, 0)}}})),
                                        std::optional(u64_batch({{"_rowaddr", {addr(0, 2)}}}))};
    auto schema = (*items[0])->schema();
    auto in = sqlplan::OneShotExec::make(sql::stream_from_fn(
        schema,
        [items, i = size_t{0}]() mutable -> sql::BatchResult {
          if (i == items.size()) return std::optional<arrow::RecordBatch>();
          return items[i++];
        },
        rt::AfterError::GoOn));
    auto node = f.node(in, {"id"})->with_batch_parallelism(c.parallelism);
    auto stream = node->execute(0, sql::SessionContext().task_ctx()).value();
    std::vector<std::string> seen;
    for (;;) {
      auto item = stream->next();
      if (!item) {
        const std::string text = item.error().to_string();
        seen.push_back(text.find("input broke") != std::string::npos ? "!input"
                       : text.find("fragment id 7") != std::string::npos ? "!fragment 7"
                                                                         : "!" + text);
        continue;
      }
      if (!*item) break;
      ReadBack r;
      add_batch(r, **item);
      for (int32_t id : r.ids) seen.push_back(std::to_string(id));
    }
    EXPECT_EQ(seen, c.seen);
  }
}

// With one batch task at a time, the first result comes as soon as the first input batch has
// been taken, without the input being asked for a second (which here waits until released).
TEST(TakeExecRun, TheFirstResultDoesNotWaitForTheInputsSecondItem) {
  TakeFixture f;
  auto taken = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto first = u64_batch({{"_rowaddr", {addr(1, 5)}}});
  auto in = sqlplan::OneShotExec::make(sql::stream_from_fn(
      first.schema(), [first, taken, release]() mutable -> sql::BatchResult {
        const int n = ++*taken;
        if (n == 1) return std::optional(first);
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::optional<arrow::RecordBatch>();
      }));
  auto node = f.node(in, {"id"})->with_batch_parallelism(1);
  auto stream = node->execute(0, sql::SessionContext().task_ctx()).value();
  auto got = std::async(std::launch::async, [&] { return stream->next(); });
  const bool arrived = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(arrived) << "the first result waited for the input's second item";
  EXPECT_EQ(taken->load(), 1);
  release->store(true);
  auto item = got.get();
  ASSERT_TRUE(item && *item);
  ReadBack r;
  add_batch(r, **item);
  EXPECT_EQ(r.ids, std::vector<int32_t>{15});
  auto end = stream->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// With stable row ids, a batch none of whose ids the version holds takes nothing; one that
// holds only some of them fails, its taken rows not matching its own.
TEST(TakeExecRun, StableRowIdsMissingFromTheVersion) {
  TakeFixture f(/*stable_row_ids=*/true);
  // Fragment 0 leaves the table, and with it row ids 0..9.
  f.t.table.commit(op::Update{{0}, {}, {}, {}, std::nullopt});
  auto d = std::make_shared<const Dataset>(f.t.open());

  auto n = TakeExec::try_new(d, f.input({u64_batch({{"_rowid", {0}}})}), f.projection({"id"})).value().value();
  sql::ExecutionPlanMetricsSet metrics;
  auto s = take_stream(d, n->schema_to_take(), n->schema(), metrics);

  // Row ids 10..19 remain; 3 is gone, 999 never was; a null id takes nothing.
  auto some = TakeStream::map_batch(s, u64_batch({{"_rowid", {12, 3, 11, std::nullopt}}}), 0);
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().kind(), sql::SqlErrorKind::Arrow);
  EXPECT_NE(some.error().to_string().find("Attempt to merge two RecordBatch with different sizes: 4 != 3"),
            std::string::npos)
      << some.error().to_string();

  auto none = TakeStream::map_batch(s, u64_batch({{"_rowid", {3, 999}}}), 1);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_TRUE(none->schema()->equals(*n->schema()));

  auto all = TakeStream::map_batch(s, u64_batch({{"_rowid", {12, std::nullopt, 11}}}), 2);
  ASSERT_TRUE(all) << all.error().to_string();
  ReadBack r;
  add_batch(r, *all);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{12, -1, 11}));
}

// A lone batch work runs on the pulling thread; several go through the window in order; a
// throw is reported through the window's error map.
TEST(LoneWork, OneWorkRunsOnThePullerAndMoreKeepTheWindowsOrder) {
  using W = rt::Work<int, std::string>;
  struct Case {
    int works;
    bool throws;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{1, true}, Case{3, false}}) {
    SCOPED_TRACE(testing::Message() << c.works << " works, throws " << c.throws);
    auto threads = std::make_shared<std::vector<std::thread::id>>(c.works);
    std::vector<W> works;
    for (int i = 0; i < c.works; ++i) {
      works.push_back([i, threads, t = c.throws]() -> std::expected<int, std::string> {
        (*threads)[i] = std::this_thread::get_id();
        if (t) throw std::runtime_error("boom");
        return i * 10;
      });
    }
    bool windowed = false;
    rt::JoinErrorMap<std::string> map = [](rt::JoinError e) { return "joined: " + e.to_string(); };
    auto s = window_unless_lone<int, std::string>(rt::stream_from_vector<W, std::string>(std::move(works)), map,
                                                  [&](rt::BoxStream<W, std::string> in) {
                                                    windowed = true;
                                                    return rt::ordered_window<int, std::string>(std::move(in), 2, map);
                                                  });
    auto all = rt::collect(*s);
    if (c.throws) {
      ASSERT_FALSE(all.has_value());
      EXPECT_NE(all.error().find("boom"), std::string::npos) << all.error();
      EXPECT_EQ(all.error().rfind("joined: ", 0), 0u) << all.error();
      continue;
    }
    ASSERT_TRUE(all.has_value()) << all.error();
    std::vector<int> want;
    for (int i = 0; i < c.works; ++i) want.push_back(i * 10);
    EXPECT_EQ(*all, want);
    EXPECT_EQ(windowed, c.works > 1);
    if (c.works == 1) {
      EXPECT_EQ((*threads)[0], std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace vimra
