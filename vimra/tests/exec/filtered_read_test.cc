#include "vimra/exec/filtered_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <numeric>

#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/row_equal.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/context.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/filter_planner.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/rt/env.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/write/delete.h"
#include "vimra-linalg/flat_search.h"
#include "vimra/scan/scanner.h"
#include "vimra/exec/knn.h"
#include "vimra/exec/scan.h"
#include "vimra/fragment/value_bounds.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/dataset/session.h"
#include "vimra/reader/opened_files.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-linalg/flat_search.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Fragment 0 ids 0..99 (rows 0, 1 and 50 deleted), fragment 1 ids 100..199, fragment 2
// ids 200..249.
struct ReadFixture {
  RowsTable t = RowsTable::memory();
  std::shared_ptr<const Dataset> dataset;
  std::set<int32_t> deleted{0, 1, 50};

  ReadFixture() {
    Dataset d = t.create({{rows(0, 100)}, {rows(100, 100)}, {rows(200, 50)}});
    auto changed =
        FileFragment(d.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{0, 1, 50}));
    EXPECT_TRUE(changed && changed->has_value());
    t.table.commit(op::Update{{}, {(*changed)->metadata()}, {}, {}, std::nullopt});
    dataset = std::make_shared<const Dataset>(t.open());
  }
  FilteredReadOptions options(const std::vector<std::string>& columns) const {
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns(columns, MissingMode::Fail).value();
    return o;
  }
  sql::ExprRef filter(const std::string& text) const {
    return sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(text).value();
  }
};

sql::Result<std::vector<arrow::RecordBatch>> run_all(const sql::ExecutionPlanRef& plan) {
  std::vector<arrow::RecordBatch> out;
  auto ctx = sql::SessionContext().task_ctx();
  for (size_t p = 0; p < plan->properties().partitioning.partition_count(); ++p) {
    auto stream = VIMRA_TRY(plan->execute(p, ctx));
    auto batches = VIMRA_TRY(sql::collect(*stream));
    out.insert(out.end(), batches.begin(), batches.end());
  }
  return out;
}

// Every row a stream gives, polling on past its errors, and the errors in their places
// (after how many rows each came).
template <typename Stream>
std::pair<ReadBack, std::vector<std::pair<size_t, sql::SqlError>>> read_past_errors(Stream& stream) {
  ReadBack got;
  std::vector<std::pair<size_t, sql::SqlError>> errors;
  for (int pulls = 0; pulls < 100000; ++pulls) {
    auto next = stream.next();
    if (!next) {
      errors.emplace_back(got.ids.size(), std::move(next).error());
      continue;
    }
    if (!*next) break;
    add_batch(got, **next);
  }
  return {std::move(got), std::move(errors)};
}

ReadBack read_all(const std::vector<arrow::RecordBatch>& batches) {
  ReadBack r;
  for (const auto& b : batches) add_batch(r, b);
  return r;
}

// The index input's batch for a mask, a kind and the covered fragments.
arrow::RecordBatch index_batch(const RowIdMask& mask, uint32_t kind, const std::vector<uint32_t>& covered) {
  auto lists = mask.to_binary_array().value();
  auto bytes = RoaringBitmap::from_values(covered).to_portable();
  std::string text(bytes.begin(), bytes.end());
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("mask", arrow::binary(), true),
                                                                    arrow::field("kind", arrow::uint32(), true),
                                                                    arrow::field("frags", arrow::binary(), true)});
  return arrow::RecordBatch::try_new(schema, {lists, arrow::UInt32Array::from_vector({kind, kind}),
                                              arrow::BinaryArray::from_strings({text, text})})
      .value();
}

sql::ExecutionPlanRef one_shot(arrow::RecordBatch b) {
  auto schema = b.schema();
  return sqlplan::OneShotExec::make(sql::memory_stream(schema, {std::move(b)}));
}

// Against a plain loop over the live ids 0..249.
TEST(FilteredReadExecRun, RowsMatchAPlainLoop) {
  ReadFixture f;
  struct Case {
    const char* what;
    std::optional<RowRange> range;
    std::string filter;  // "" none
    std::function<bool(int32_t)> keep;
    FilteredReadThreadingMode mode;
  };
  auto one = FilteredReadThreadingMode::one_partition_multiple_threads(4);
  auto many = FilteredReadThreadingMode::multiple_partitions(3);
  const Case cases[] = {
      {"everything", std::nullopt, "", [](int32_t) { return true; }, one},
      {"everything over three partitions", std::nullopt, "", [](int32_t) { return true; }, many},
      // Live positions 90..110: ids 93..99 (position counts skip 0, 1, 50) then 100..112.
      {"range across fragments", RowRange{90, 110}, "", [](int32_t id) { return id >= 93 && id < 113; }, one},
      {"range past the end", RowRange{240, 400}, "", [](int32_t id) { return id >= 243; }, one},
      {"range beyond every row", RowRange{500, 600}, "", [](int32_t) { return false; }, one},
      {"filter", std::nullopt, "id % 7 = 3", [](int32_t id) { return id % 7 == 3; }, one},
      {"filter and range", RowRange{0, 120}, "id > 110", [](int32_t id) { return id > 110 && id < 123; }, many},
      {"filter on an unprojected column", std::nullopt, "file_path = 'C:\\docs\\file12.pdf'",
       [](int32_t id) { return id / 10 == 12; }, one},
  };
  // Batches of 16 stream each fragment; batches of 1,000 read the small fragments in runs
  // joined into one batch.
  for (const uint32_t batch_size : {16u, 1000u})
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + std::string(", batches of ") + std::to_string(batch_size));
    auto o = f.options({"id"}).with_threading_mode(c.mode).with_batch_size(batch_size);
    if (c.range) o = std::move(o).with_scan_range_before_filter(*c.range).value();
    if (!c.filter.empty()) o = std::move(o).with_filter(nullptr, f.filter(c.filter));
    auto node = FilteredReadExec::try_new(f.dataset, o, nullptr, ScanSettings{}).value();
    auto out = run_all(node);
    ASSERT_TRUE(out) << out.error().to_string();
    std::vector<int32_t> expected;
    for (int32_t id = 0; id < 250; ++id)
      if (!f.deleted.contains(id) && c.keep(id)) expected.push_back(id);
    auto got = read_all(*out).ids;
    if (c.mode.kind == FilteredReadThreadingMode::Kind::MultiplePartitions) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    for (const auto& b : *out) {
      EXPECT_GT(b.num_rows(), 0);
      EXPECT_LE(b.num_rows(), batch_size);
      EXPECT_TRUE(b.schema()->equals(*node->schema()));
    }
  }
}

// Twenty fragments of three rows with stable row ids and deletions in two of them: read in
// runs joined across fragments (the default batch size) and fragment by fragment (batches of
// 2), every live row comes once, in order, with its own row id and its address.
TEST(FilteredReadExecRun, RunsOfSmallFragmentsKeepRowIdsAndAddresses) {
  RowsTable t = RowsTable::memory();
  t.table.stable_row_ids = true;
  std::vector<std::vector<arrow::RecordBatch>> fragments;
  for (int32_t f = 0; f < 20; ++f) fragments.push_back({rows(f * 3, 3)});
  Dataset base = t.create(std::move(fragments));
  ASSERT_TRUE(delete_rows(base, "id = 4 OR id = 5 OR id = 30"));
  auto dataset = std::make_shared<const Dataset>(base);
  std::vector<int32_t> live;
  for (int32_t id = 0; id < 60; ++id)
    if (id != 4 && id != 5 && id != 30) live.push_back(id);

  for (std::optional<uint32_t> batch_size : {std::optional<uint32_t>(), std::optional<uint32_t>(2)}) {
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
    o.projection.with_row_id = true;
    o.projection.with_row_addr = true;
    if (batch_size) o = std::move(o).with_batch_size(*batch_size);
    auto node = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
    auto out = run_all(node);
    ASSERT_TRUE(out) << out.error().to_string();
    if (batch_size) {
      for (const auto& b : *out) EXPECT_LE(b.num_rows(), 2);
    } else {
      EXPECT_EQ(out->size(), 1u) << "small fragments are joined into one batch";
    }
    ReadBack r = read_all(*out);
    EXPECT_EQ(r.ids, live);
    ASSERT_EQ(r.row_addrs.size(), live.size());
    for (size_t i = 0; i < live.size(); ++i) {
      const auto fragment = static_cast<uint64_t>((*dataset->manifest->fragments)[live[i] / 3].id);
      EXPECT_EQ(r.row_addrs[i], std::optional<uint64_t>((fragment << 32) | static_cast<uint64_t>(live[i] % 3)));
      EXPECT_EQ(r.row_ids[i], std::optional<uint64_t>(live[i])) << "stable ids number the rows as written";
    }
  }
}

// Three hundred fragments of three rows, deletions in most: their loads (and plans) are
// spread over many tasks, and the runs of small fragments cross the tasks' bounds. An exact
// index answer covers the first 250 fragments; the rest are read whole with the filter.
// Every kept row comes once, in fragment order, and the planned rows and ranges add up once.
TEST(FilteredReadExecRun, ManyFragmentsPlannedByTheirLoadsKeepTheirOrder) {
  RowsTable t = RowsTable::memory();
  std::vector<std::vector<arrow::RecordBatch>> fragments;
  for (int32_t f = 0; f < 300; ++f) fragments.push_back({rows(f * 3, 3)});
  Dataset base = t.create(std::move(fragments));
  ASSERT_TRUE(delete_rows(base, "id % 7 = 3"));
  auto dataset = std::make_shared<const Dataset>(base);
  const auto& records = *dataset->manifest->fragments;
  ASSERT_EQ(records.size(), 300u);
  RowIdTreeMap allowed;
  std::vector<int32_t> expected;
  uint64_t planned_rows = 0, planned_ranges = 0;
  for (int32_t id = 0; id < 900; ++id) {
    const size_t fragment = static_cast<size_t>(id / 3);
    const bool covered = fragment < 250;
    const bool selected = !covered || id % 5 != 0;
    if (covered && selected) allowed.insert((uint64_t{static_cast<uint32_t>(records[fragment].id)} << 32) | (id % 3));
    const bool planned = selected && id % 7 != 3;
    if (planned) {
      ++planned_rows;
      // A planned row opens a range unless the row before it in its fragment is planned too.
      const int32_t prev = id - 1;
      const bool joins = id % 3 != 0 && prev % 7 != 3 && (!covered || prev % 5 != 0);
      if (!joins) ++planned_ranges;
      if (id != 1) expected.push_back(id);
    }
  }
  std::vector<uint32_t> covered_ids;
  for (size_t k = 0; k < 250; ++k) covered_ids.push_back(static_cast<uint32_t>(records[k].id));
  const auto mask = RowIdMask::from_allowed(allowed);
  auto filter = sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter("id != 1").value();

  for (std::optional<uint32_t> batch_size : {std::optional<uint32_t>(), std::optional<uint32_t>(2)}) {
    SCOPED_TRACE(batch_size ? "batches of 2" : "runs joined across fragments");
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
    o = std::move(o).with_filter(filter, filter);
    if (batch_size) o = std::move(o).with_batch_size(*batch_size);
    auto node = FilteredReadExec::try_new(dataset, o, one_shot(index_batch(mask, 0, covered_ids)), ScanSettings{}).value();
    auto out = run_all(node);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_all(*out).ids, expected);
    auto m = node->metrics().value();
    EXPECT_EQ(m.sum(sql::MetricKind::Count, "fragments_scanned"), std::optional<uint64_t>(300));
    EXPECT_EQ(m.sum(sql::MetricKind::Count, "rows_scanned"), std::optional<uint64_t>(planned_rows));
    EXPECT_EQ(m.sum(sql::MetricKind::Count, "ranges_scanned"), std::optional<uint64_t>(planned_ranges));
  }
}

TEST(FilteredReadExecRun, IndexInputsAndDeletedRows) {
  ReadFixture f;
  // Rows 5, 50 (deleted), 60 of fragment 0 and 120 of fragment 1; the index covers both.
  RowIdTreeMap allowed;
  for (uint64_t a : {uint64_t{5}, uint64_t{50}, uint64_t{60}, (uint64_t{1} << 32) | 20}) allowed.insert(a);
  auto mask = RowIdMask::from_allowed(allowed);
  struct Case {
    const char* what;
    uint32_t kind;
    std::vector<uint32_t> covered;
    std::vector<int32_t> expected;
  };
  // The refine filter is id != 60, the full filter id < 130 and id != 60.
  const Case cases[] = {
      {"exact", 0, {0, 1}, {5, 120}},
      {"at most: the full filter again", 1, {0, 1}, {5, 120}},
      {"at least: whole fragments", 2, {0, 1}, {}},
      {"fragment 1 outside the covered set", 0, {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = f.options({"id"}).with_filter(f.filter("id != 60"), f.filter("id < 130 AND id != 60"));
    auto node = FilteredReadExec::try_new(f.dataset, o, one_shot(index_batch(mask, c.kind, c.covered)), ScanSettings{})
                    .value();
    auto out = run_all(node);
    ASSERT_TRUE(out) << out.error().to_string();
    auto ids = read_all(*out).ids;
    std::vector<int32_t> expected = c.expected;
    if (c.kind == 2 || c.covered.size() == 1) {
      // Whole fragments (less deleted rows) with the full filter.
      expected.clear();
      if (c.kind == 2) {
        for (int32_t id = 0; id < 130; ++id)
          if (!f.deleted.contains(id) && id != 60) expected.push_back(id);
      } else {
        expected = {5};
        for (int32_t id = 100; id < 130; ++id) expected.push_back(id);
      }
    }
    EXPECT_EQ(ids, expected);
  }

  // Deleted rows come back with a null `_rowid`; the node asks for `_rowid` itself. The
  // dataset is opened afresh (a session of its own), so its files are read from the store and
  // not from the files the reads above kept open.
  f.dataset = std::make_shared<const Dataset>(f.t.open());
  auto o = f.options({"id"}).with_deleted_rows_included().value();
  auto node = FilteredReadExec::try_new(f.dataset, o, nullptr, ScanSettings{}).value();
  EXPECT_EQ(node->schema()->num_fields(), 2u);
  auto out = run_all(node);
  ASSERT_TRUE(out) << out.error().to_string();
  auto r = read_all(*out);
  ASSERT_EQ(r.ids.size(), 250u);
  EXPECT_EQ(r.row_ids[0], std::nullopt);
  EXPECT_EQ(r.row_ids[50], std::nullopt);
  EXPECT_EQ(r.row_ids[51], std::optional<uint64_t>(51));
  auto m = node->metrics().value();
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "fragments_scanned"), std::optional<uint64_t>(3));
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "rows_scanned"), std::optional<uint64_t>(250));
  EXPECT_GT(m.sum(sql::MetricKind::Count, "bytes_read").value_or(0), 0u);
}

// One filter expression read under projections that put its column at other places: each
// read schema gets the filter compiled over it, also when the same expression was compiled
// over another one just before on the same thread (and again after).
TEST(FilteredReadExecRun, OneFilterOverReadSchemasOfOtherShapesKeepsEachsRows) {
  ReadFixture f;
  const sql::ExprRef filter = f.filter("text = 'chunk 71 x' OR text = 'chunk 72 xx'");
  auto values = [&](const std::vector<std::string>& columns) {
    auto o = f.options(columns).with_filter(filter, filter);
    auto out = run_all(FilteredReadExec::try_new(f.dataset, o, nullptr, ScanSettings{}).value());
    EXPECT_TRUE(out) << out.error().to_string();
    std::vector<std::string> got;
    for (const auto& b : out.value_or(std::vector<arrow::RecordBatch>{})) {
      EXPECT_EQ(b.schema()->field(0)->name(), columns.front());
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        if (const auto* n = dynamic_cast<const arrow::Int32Array*>(b.column(0).get())) {
          got.push_back(std::to_string(n->value(i)));
        } else {
          got.emplace_back(arrow::as<arrow::StringArray>(*b.column(0)).value(i));
        }
      }
    }
    return got;
  };
  const std::vector<std::string> ids = {"71", "72"};
  const std::vector<std::string> texts = {"chunk 71 x", "chunk 72 xx"};
  const std::vector<std::string> paths(2, "C:\\docs\\file7.pdf");
  // `text` is read at places 1, 0, 1 and 2 of the read schemas (the columns in table order).
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(values({"id"}), ids);
    EXPECT_EQ(values({"text"}), texts);
    EXPECT_EQ(values({"file_path"}), paths);
    EXPECT_EQ(values({"id", "file_path"}), ids);
  }
}

// A filter kept compiled for the next query must not keep the read's dataset (and its
// scheduler's I/O work) alive: the plans of loads made on tasks hand the filter out through
// a handle that holds the stream's dataset too.
TEST(FilteredReadExecRun, AFilterKeptForTheNextQueryHoldsNoDataset) {
  ReadFixture f;  // fragment 0 has a deletion file: the fragments are loaded and planned on tasks
  std::weak_ptr<const Dataset> watched;
  {
    auto dataset = std::make_shared<const Dataset>(f.t.open());
    watched = dataset;
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
    const sql::ExprRef filter = f.filter("id >= 48 AND id < 53");
    o = std::move(o).with_filter(filter, filter);
    auto out = run_all(FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(read_all(*out).ids, (std::vector<int32_t>{48, 49, 51, 52}));
  }
  f.dataset.reset();
  ASSERT_TRUE(drain_engine_work(rt::now() + std::chrono::seconds(30)));
  EXPECT_TRUE(watched.expired());
}

TEST(FilteredReadExecPlan, ChecksDisplayAndStatistics) {
  ReadFixture f;
  auto empty = FilteredReadOptions::basic_full_read(f.dataset).with_projection(empty_projection(f.dataset));
  auto nothing = FilteredReadExec::try_new(f.dataset, empty, nullptr, ScanSettings{});
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().to_string().find("there is nothing to scan"), std::string::npos);
  auto only_deleted = FilteredReadExec::try_new(f.dataset, std::move(empty).with_deleted_rows_included().value(),
                                                nullptr, ScanSettings{});
  ASSERT_TRUE(only_deleted);
  EXPECT_EQ((*only_deleted)->schema()->field(0)->name(), "_rowid");
  auto after = f.options({"id"});
  after.scan_range_after_filter = RowRange{0, 1};
  EXPECT_EQ(FilteredReadExec::try_new(f.dataset, after, nullptr, ScanSettings{}).error().kind(),
            VimraError::Kind::NotSupported);
  EXPECT_FALSE(FilteredReadExec::try_new(f.dataset, f.options({"id"}).with_threading_mode(
                                                        FilteredReadThreadingMode::multiple_partitions(0)),
                                         nullptr, ScanSettings{}));
  EXPECT_FALSE(FilteredReadExec::try_new(f.dataset, f.options({"id"}).with_batch_size(0), nullptr, ScanSettings{}));

  auto n = FilteredReadExec::try_new(f.dataset, f.options({"id", "text"}), nullptr, ScanSettings{}).value();
  EXPECT_EQ(n->display(sql::DisplayFormatType::Default),
            "VimraRead: uri=ds/data, projection=[id, text], num_fragments=3, range_before=None, range_after=None, "
            "row_id=false, row_addr=false, full_filter=--, refine_filter=--");
  EXPECT_EQ(n->display(sql::DisplayFormatType::TreeRender),
            "VimraRead\nuri=ds/data\nprojection=[id, text]\nnum_fragments=3\nrange_before=None\nrange_after=None\n"
            "row_id=false\nrow_addr=false\nfull_filter=true\nrefine_filter=true");
  EXPECT_EQ(n->partition_statistics(std::nullopt)->num_rows.get(), std::optional<size_t>(247));
  auto four = FilteredReadExec::try_new(f.dataset, f.options({"id"}).with_threading_mode(
                                                       FilteredReadThreadingMode::multiple_partitions(4)),
                                        nullptr, ScanSettings{})
                  .value();
  EXPECT_EQ(four->properties().partitioning.partition_count(), 4u);
  EXPECT_EQ(four->partition_statistics(0)->num_rows.get(), std::optional<size_t>(61));
  auto ranged = FilteredReadExec::try_new(f.dataset, f.options({"id"}).with_scan_range_before_filter({5, 8}).value(),
                                          nullptr, ScanSettings{})
                    .value();
  EXPECT_EQ(ranged->partition_statistics(std::nullopt)->num_rows.get(), std::optional<size_t>(3));
  // With a filter the SQL layer's filter estimate answers, for the node's own columns.
  auto filtered = FilteredReadExec::try_new(f.dataset, f.options({"text"}).with_filter(nullptr, f.filter("id > 10")),
                                            nullptr, ScanSettings{})
                      .value();
  auto fs = filtered->partition_statistics(std::nullopt);
  ASSERT_TRUE(fs) << fs.error().to_string();
  EXPECT_EQ(fs->column_statistics.size(), 1u);
  EXPECT_FALSE(fs->num_rows.is_exact());
  auto frags = f.dataset->manifest->fragments->to_vector();
  frags[0].deletion_file->num_deleted_rows = std::nullopt;
  auto uncounted = FilteredReadExec::try_new(
                       f.dataset, f.options({"id"}).with_fragments(std::make_shared<const std::vector<Fragment>>(frags)),
                       nullptr, ScanSettings{})
                       .value();
  EXPECT_NE(uncounted->partition_statistics(std::nullopt).error().to_string().find("Fragments are missing row count stats"),
            std::string::npos);

  EXPECT_NE(n->with_new_children({n, n}).error().to_string().find("A FilteredReadExec cannot have two children"),
            std::string::npos);
  EXPECT_TRUE(n->with_new_children({}).value()->children().empty());
}

// Checks that `batches` hold rows 0..rows-1 in order: their ids, and their vectors'
// first, middle and last values against `value(row, j)`.
template <typename Value>
void expect_vector_rows(const std::vector<arrow::RecordBatch>& batches, int32_t dim, int32_t rows, const Value& value) {
  int32_t next = 0;
  for (const auto& b : batches) {
    auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
    auto vec = arrow::downcast<arrow::FixedSizeListArray>(b.column_by_name("vec"));
    ASSERT_TRUE(ids && vec);
    auto values = arrow::downcast<arrow::Float32Array>(vec->values());
    ASSERT_TRUE(values);
    for (int64_t i = 0; i < b.num_rows(); ++i, ++next) {
      ASSERT_EQ(ids->value(i), next);
      const int64_t at = vec->value_offset(i);
      for (int32_t j : {0, dim / 2 - 1, dim - 1}) ASSERT_EQ(values->value(at + j), value(next, j)) << "row " << next;
    }
  }
  EXPECT_EQ(next, rows);
}

// Rows of 1,024-d vectors (4 KiB each) in a local file, read at the default batch size
// (8,192 rows, 32 MiB of vectors): every batch holds a few MiB at most, and the rows come
// back whole and in order, across the file's pages.
TEST(FilteredReadExecRun, WideRowsAreReadInBatchesOfAFewMiB) {
  objstore::testing::TempDir tmp;
  constexpr int32_t kDim = 1024, kRows = 2500;
  auto value = [](int32_t r, int32_t j) { return static_cast<float>(r) + static_cast<float>(j) / 1024.0f; };
  auto written = vector_table(tmp.path() + "/t", arrow::float32(), kDim, kRows, [&](int32_t r) {
    std::vector<float> v(kDim);
    for (int32_t j = 0; j < kDim; ++j) v[j] = value(r, j);
    return std::optional<std::vector<float>>(std::move(v));
  }, false);
  ASSERT_TRUE(written) << written.error().to_string();
  auto dataset = std::make_shared<const Dataset>(std::move(*written));
  auto o = FilteredReadOptions::basic_full_read(dataset);
  o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
  auto node = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
  auto out = run_all(node);
  ASSERT_TRUE(out) << out.error().to_string();
  for (const auto& b : *out) {
    EXPECT_GT(b.num_rows(), 0);
    EXPECT_LE(b.num_rows() * (kDim * 4 + 4), 4 << 20) << "a read batch of wide rows stays within a few MiB";
  }
  expect_vector_rows(*out, kDim, kRows, value);
}

// Read batches view the pooled buffers their pages were read into: a batch kept after its
// scan is gone keeps its bytes while later scans of another table recycle the pool's blocks.
TEST(FilteredReadExecRun, ABatchKeptPastItsScanKeepsItsBytes) {
  objstore::testing::TempDir tmp;
  constexpr int32_t kDim = 256, kRows = 3000;
  auto value = [](int32_t table, int32_t r, int32_t j) { return static_cast<float>(table * 100000 + r) + j / 256.0f; };
  auto table = [&](int32_t which) {
    auto written = vector_table(tmp.path() + fmt::format("/t{}", which), arrow::float32(), kDim, kRows, [&](int32_t r) {
      std::vector<float> v(kDim);
      for (int32_t j = 0; j < kDim; ++j) v[j] = value(which, r, j);
      return std::optional<std::vector<float>>(std::move(v));
    }, false);
    EXPECT_TRUE(written) << written.error().to_string();
    return std::make_shared<const Dataset>(std::move(*written));
  };
  auto scan = [](const std::shared_ptr<const Dataset>& dataset) {
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
    return run_all(FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value());
  };
  auto check = [&](const std::vector<arrow::RecordBatch>& batches, int32_t which) {
    expect_vector_rows(batches, kDim, kRows, [&](int32_t r, int32_t j) { return value(which, r, j); });
  };
  auto first = table(0);
  auto other = table(1);
  auto kept = scan(first);
  ASSERT_TRUE(kept) << kept.error().to_string();
  first.reset();
  for (int round = 0; round < 3; ++round) {
    auto again = scan(other);
    ASSERT_TRUE(again) << again.error().to_string();
    check(*again, 1);
  }
  check(*kept, 0);
}

// One fragment of many wide rows is read in pieces, each by a task of its own: the ordered
// stream gives exactly the batches one streamed read of the fragment gives, in its order,
// with its row ids, also with deleted rows at a piece's edge, stable row ids and a filter.
TEST(FilteredReadExecRun, AFragmentReadInPiecesGivesTheBatchesOfOneStream) {
  constexpr int32_t kDim = 1024, kRows = 6000;
  // The read batch of id, vec and _rowid: as many rows as fit 4 MiB.
  constexpr uint32_t kReadBatch = (4 << 20) / (4 + kDim * 4 + 8);
  for (const bool stable : {false, true}) {
    objstore::testing::TempDir tmp;
    auto written = vector_table(tmp.path() + "/t", arrow::float32(), kDim, kRows, [&](int32_t r) {
      std::vector<float> v(kDim, static_cast<float>(r));
      v[kDim - 1] = -static_cast<float>(r);
      return std::optional<std::vector<float>>(std::move(v));
    }, false, 1 << 20, stable);
    ASSERT_TRUE(written) << written.error().to_string();
    Dataset base = std::move(*written);
    ASSERT_TRUE(delete_rows(base, fmt::format("(id >= 1000 AND id < 1100) OR id = {} OR id = 4000", 2 * kReadBatch)));
    auto dataset = std::make_shared<const Dataset>(base);
    ASSERT_EQ(dataset->get_fragments().size(), 1u);
    for (const std::string filter : {"", "id % 3 = 1"}) {
      SCOPED_TRACE(fmt::format("stable row ids {}, filter '{}'", stable, filter));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
      o.projection.with_row_id = true;
      if (!filter.empty()) {
        o = std::move(o).with_filter(
            nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(filter).value());
      }
      auto got = run_all(FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value());
      ASSERT_TRUE(got) << got.error().to_string();

      // The reference: the fragment's live rows as one stream of read batches.
      sql::ExecutionPlanMetricsSet set;
      auto metrics = FilteredReadMetrics::registered(set);
      auto scheduler = io::ScanScheduler::make(dataset->object_store, io::SchedulerConfig::for_read_slots(8)).value();
      std::vector<FragmentScanInfo> infos;
      infos.push_back(load_fragment_info(dataset, dataset->manifest->fragments->front(), false).value());
      auto plans = plan_fragment_reads(o, std::move(infos), nullptr, metrics, scheduler, kReadBatch);
      ASSERT_EQ(plans.size(), 1u);
      auto read = read_fragment(std::move(plans.front()));
      ASSERT_TRUE(read) << read.error().to_string();
      std::vector<arrow::RecordBatch> want;
      for (;;) {
        auto next = read->batch_tasks->next();
        ASSERT_TRUE(next) << next.error().to_string();
        if (!next->has_value()) break;
        auto batch = join(std::move(**next));
        ASSERT_TRUE(batch) << batch.error().to_string();
        if (batch->num_rows() > 0) want.push_back(std::move(*batch));
      }
      ASSERT_GT(want.size(), 4u) << "the fragment is read in several pieces";

      ASSERT_EQ(got->size(), want.size());
      for (size_t b = 0; b < want.size(); ++b) {
        SCOPED_TRACE(fmt::format("batch {}", b));
        const arrow::RecordBatch& g = (*got)[b];
        const arrow::RecordBatch& w = want[b];
        ASSERT_EQ(g.num_rows(), w.num_rows());
        ASSERT_TRUE(g.schema()->equals(*w.schema()));
        auto ids = arrow::downcast<arrow::Int32Array>(g.column_by_name("id"));
        auto want_ids = arrow::downcast<arrow::Int32Array>(w.column_by_name("id"));
        auto row_ids = arrow::downcast<arrow::UInt64Array>(g.column_by_name(std::string(kRowIdColumn)));
        auto want_row_ids = arrow::downcast<arrow::UInt64Array>(w.column_by_name(std::string(kRowIdColumn)));
        auto vec = arrow::downcast<arrow::FixedSizeListArray>(g.column_by_name("vec"));
        ASSERT_TRUE(ids && want_ids && row_ids && want_row_ids && vec);
        auto values = arrow::downcast<arrow::Float32Array>(vec->values());
        ASSERT_TRUE(values);
        for (int64_t i = 0; i < g.num_rows(); ++i) {
          ASSERT_EQ(ids->value(i), want_ids->value(i)) << "row " << i;
          ASSERT_EQ(row_ids->value(i), want_row_ids->value(i)) << "row " << i;
          const int64_t at = vec->value_offset(i);
          ASSERT_EQ(values->value(at), static_cast<float>(ids->value(i)));
          ASSERT_EQ(values->value(at + kDim - 1), -static_cast<float>(ids->value(i)));
        }
      }
    }
  }
}

// A scored piece read and scored in parts is the batch of the piece read as one and then
// scored: the same rows, values, distances and row ids, also where a part's rows skip deleted
// ones, vectors are null (their column is joined by the generic concat), a part's scoring
// fails (the piece is then read as one), or the part size does not divide the piece.
TEST(FilteredReadExecRun, AScoredPieceReadInPartsIsTheWholePieceScored) {
  constexpr int32_t kDim = 256, kRows = 2500;
  objstore::testing::TempDir tmp;
  struct Table {
    bool null_vectors;
    std::shared_ptr<const Dataset> dataset;
  };
  std::vector<Table> tables;
  for (const bool null_vectors : {false, true}) {
    auto written = vector_table(tmp.path() + fmt::format("/t{}", null_vectors), arrow::float32(), kDim, kRows,
                                [&](int32_t r) {
                                  if (null_vectors && r % 97 == 5) return std::optional<std::vector<float>>();
                                  std::vector<float> v(kDim);
                                  for (int32_t i = 0; i < kDim; ++i) v[i] = static_cast<float>((r * 31 + i * 7) % 101);
                                  return std::optional<std::vector<float>>(std::move(v));
                                });
    ASSERT_TRUE(written) << written.error().to_string();
    Dataset base = std::move(*written);
    ASSERT_TRUE(delete_rows(base, "(id >= 300 AND id < 340) OR id = 777 OR id = 1499"));
    tables.push_back({null_vectors, std::make_shared<const Dataset>(base)});
  }
  std::vector<float> q(kDim, 50.0f);
  const arrow::ArrayRef query = arrow::Float32Array::from_vector(q);
  struct Case {
    uint64_t part_rows;
    int32_t failing_id;  // a part (or piece) holding this id comes back unscored; -1: none
  };
  const std::vector<Case> cases = {{100, -1}, {77, -1}, {5000, -1}, {100, 1200}};
  for (const Table& t : tables) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("null vectors {}, parts of {} rows, failing id {}", t.null_vectors, c.part_rows,
                               c.failing_id));
      auto o = FilteredReadOptions::basic_full_read(t.dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
      o.projection.with_row_id = true;
      arrow::SchemaRef read_schema = o.projection.to_arrow_schema().value();
      arrow::Fields fields = read_schema->fields();
      fields.push_back(arrow::field(std::string(linalg::kDistanceColumn), arrow::float32(), true));
      auto scorer = std::make_shared<BatchScorer>();
      scorer->schema = std::make_shared<const arrow::Schema>(std::move(fields));
      scorer->score = [query, out = scorer->schema, failing = c.failing_id](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
        auto ids = arrow::downcast<arrow::Int32Array>(batch.column_by_name("id"));
        for (int64_t i = 0; ids && i < batch.num_rows(); ++i) {
          if (ids->value(i) == failing) return batch;
        }
        auto scored = linalg::flat_compute_distances_here(query, linalg::DistanceType::L2, "vec", std::move(batch));
        if (!scored) return std::unexpected(scored.error());
        arrow::RecordBatchOptions options;
        options.row_count = scored->num_rows();
        return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(out, scored->columns(), options));
      };

      sql::ExecutionPlanMetricsSet set;
      auto metrics = FilteredReadMetrics::registered(set);
      auto scheduler = io::ScanScheduler::make(t.dataset->object_store, io::SchedulerConfig::for_read_slots(8)).value();
      std::vector<FragmentScanInfo> infos;
      infos.push_back(load_fragment_info(t.dataset, t.dataset->manifest->fragments->front(), false).value());
      auto plans = plan_fragment_reads(o, std::move(infos), nullptr, metrics, scheduler, 1000);
      ASSERT_EQ(plans.size(), 1u);
      auto pieces = split_into_pieces(std::move(plans.front()), 1000);
      ASSERT_EQ(pieces.size(), 3u);
      for (size_t p = 0; p < pieces.size(); ++p) {
        SCOPED_TRACE(fmt::format("piece {}", p));
        auto whole = read_fragment_piece(pieces[p]);
        ASSERT_TRUE(whole) << whole.error().to_string();
        arrow::RecordBatch want = std::move(*whole);
        if (want.num_rows() > 0) want = scorer->score(std::move(want)).value();
        auto got = read_scored_piece(pieces[p], *scorer, c.part_rows);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->num_rows(), want.num_rows());
        ASSERT_TRUE(got->schema()->equals(*want.schema()));
        EXPECT_TRUE(got->equals(want));
      }
    }
  }
}

// Vectors of forty small fragments read in runs: each run's rows are joined into one batch
// (fixed-width columns into reused blocks, a column with nulls by the generic join), and
// every row keeps its own values and nulls, whole, filtered or cut by a range.
TEST(FilteredReadExecRun, RunsOfSmallVectorFragmentsJoinTheirValues) {
  // 280 rows of 2 KiB: a run joins more than half a MiB, which the pool serves.
  constexpr int32_t kDim = 512, kRows = 280, kPerFragment = 7;
  auto value = [](int32_t r, int32_t j) { return static_cast<float>(r) * 1000.0f + static_cast<float>(j); };
  for (const bool with_nulls : {false, true}) {
    auto is_null = [&](int32_t r) { return with_nulls && (r == 37 || r == 38); };
    auto written = vector_table(with_nulls ? "memory://with-nulls" : "memory://without-nulls", arrow::float32(), kDim,
                                kRows, [&](int32_t r) {
      if (is_null(r)) return std::optional<std::vector<float>>();
      std::vector<float> v(kDim);
      for (int32_t j = 0; j < kDim; ++j) v[j] = value(r, j);
      return std::optional<std::vector<float>>(std::move(v));
    }, with_nulls, kPerFragment);
    ASSERT_TRUE(written) << written.error().to_string();
    auto dataset = std::make_shared<const Dataset>(std::move(*written));
    ASSERT_EQ(dataset->manifest->fragments->size(), static_cast<size_t>(kRows / kPerFragment));
    struct Case {
      const char* what;
      std::optional<RowRange> range;
      std::string filter;
      std::function<bool(int32_t)> keep;
    };
    const Case cases[] = {
        {"every row", std::nullopt, "", [](int32_t) { return true; }},
        {"a filter", std::nullopt, "id % 3 = 1", [](int32_t id) { return id % 3 == 1; }},
        {"a range inside fragments", RowRange{10, 201}, "", [](int32_t id) { return id >= 10 && id < 201; }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (with_nulls ? ", with null vectors" : ""));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
      if (c.range) o = std::move(o).with_scan_range_before_filter(*c.range).value();
      if (!c.filter.empty()) {
        o = std::move(o).with_filter(
            nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(c.filter).value());
      }
      auto node = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(out->size(), 1u) << "the small fragments are read as one run";
      std::vector<int32_t> expected, got;
      for (int32_t id = 0; id < kRows; ++id)
        if (c.keep(id)) expected.push_back(id);
      for (const auto& b : *out) {
        auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
        auto vec = arrow::downcast<arrow::FixedSizeListArray>(b.column_by_name("vec"));
        ASSERT_TRUE(ids && vec);
        ASSERT_TRUE(vec->data().validate_full());
        auto values = arrow::downcast<arrow::Float32Array>(vec->values());
        ASSERT_TRUE(values);
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          const int32_t id = ids->value(i);
          got.push_back(id);
          ASSERT_EQ(vec->is_null(i), is_null(id)) << "row " << id;
          if (is_null(id)) continue;
          const int64_t at = vec->value_offset(i);
          for (int32_t j : {0, 1, kDim / 2, kDim - 1}) ASSERT_EQ(values->value(at + j), value(id, j)) << "row " << id;
        }
      }
      EXPECT_EQ(got, expected);
    }
  }
}

// A run's join gives what the generic concat gives, for slices that start inside their
// arrays (and lists whose values start inside theirs), columns with nulls, strings, and
// blocks large enough for the pool.
TEST(FilteredReadExecRun, TheRunJoinMatchesTheGenericConcat) {
  constexpr int32_t kDim = 64;
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int64(), false), arrow::field("score", arrow::float64(), true),
      arrow::field("vec", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), kDim), true),
      arrow::field("name", arrow::utf8(), true)});
  auto batch = [&](int64_t from, int64_t n, bool score_nulls) {
    std::vector<int64_t> ids;
    std::vector<double> scores;
    std::vector<float> values;
    std::vector<std::string> names;
    for (int64_t r = from; r < from + n; ++r) {
      ids.push_back(r);
      scores.push_back(static_cast<double>(r) / 4);
      for (int32_t j = 0; j < kDim; ++j) values.push_back(static_cast<float>(r * kDim + j));
      names.push_back("row " + std::to_string(r));
    }
    std::optional<arrow::NullBuffer> nulls;
    if (score_nulls) {
      std::unique_ptr<bool[]> valid(new bool[static_cast<size_t>(n)]);
      for (int64_t i = 0; i < n; ++i) valid[static_cast<size_t>(i)] = i % 3 != 0;
      nulls = arrow::NullBuffer(arrow::BooleanBuffer::from_bools(std::span<const bool>(valid.get(), static_cast<size_t>(n))));
    }
    arrow::ArrayData score = arrow::Float64Array::from_vector(std::move(scores))->data();
    score.nulls = nulls;
    // The list's values start 5 lists into a longer child array.
    std::vector<float> padded(static_cast<size_t>(5 * kDim), -1.0f);
    padded.insert(padded.end(), values.begin(), values.end());
    auto child = arrow::Float32Array::from_vector(std::move(padded))->slice(5 * kDim, n * kDim);
    auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), kDim, child, std::nullopt)
                   .value();
    return arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(std::move(ids)), arrow::make_array(score),
                                                vec, arrow::StringArray::from_strings(names)})
        .value();
  };
  struct Case {
    const char* what;
    std::vector<arrow::RecordBatch> parts;
  };
  const Case cases[] = {
      {"whole batches", {batch(0, 10, false), batch(10, 1, false), batch(11, 30, false)}},
      {"slices starting inside their arrays", {batch(0, 10, false).slice(3, 5), batch(100, 20, false).slice(7, 13)}},
      {"nulls in one part", {batch(0, 10, false), batch(10, 10, true).slice(1, 8)}},
      // 3,000 rows of 256 bytes of vector values: 750 KiB, served by the pool.
      {"a pooled block", {batch(0, 1000, false), batch(1000, 1500, false).slice(250, 1250), batch(5000, 750, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto joined = join_run_batches(c.parts);
    ASSERT_TRUE(joined) << joined.error().to_string();
    auto expected = arrow::compute::concat_batches(schema, c.parts).value();
    ASSERT_EQ(joined->num_rows(), expected.num_rows());
    for (size_t col = 0; col < schema->num_fields(); ++col) {
      ASSERT_TRUE(joined->column(col)->data().validate_full()) << schema->field(col)->name();
      for (int64_t i = 0; i < expected.num_rows(); ++i) {
        ASSERT_TRUE(arrow::rows_equal(*joined->column(col), i, *expected.column(col), i))
            << schema->field(col)->name() << " row " << i;
      }
    }
  }
}

// Four streamed fragments of 600 rows, the third one's data file overwritten with zeros:
// one ordered partition gives every filtered row of the first two in order, then the error
// in the third one's place; polled on, it gives the fourth one's rows, then the end. A
// stream dropped after its first batch leaves nothing running.
TEST(FilteredReadExecRun, ADamagedFragmentGivesItsErrorInItsPlaceAndTheRowsAfterFollow) {
  RowsTable t = RowsTable::local();
  auto dataset = std::make_shared<const Dataset>(
      t.create({{rows(0, 600)}, {rows(600, 600)}, {rows(1200, 600)}, {rows(1800, 600)}}));
  const auto& damaged = dataset->manifest->fragments->at(2).files.at(0);
  const std::string file = t.dir->path() + "/data/" + damaged.path;
  const auto size = std::filesystem::file_size(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
  auto o = FilteredReadOptions::basic_full_read(dataset);
  o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
  o = std::move(o)
          .with_threading_mode(FilteredReadThreadingMode::one_partition_multiple_threads(4))
          .with_batch_size(256)
          .with_filter(nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())
                                    ->parse_filter("id % 3 = 0")
                                    .value());
  auto node = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
  auto ctx = sql::SessionContext().task_ctx();
  {
    auto stream = node->execute(0, ctx).value();
    auto [got, errors] = read_past_errors(*stream);
    ASSERT_EQ(errors.size(), 1u) << "the damaged fragment was read without an error";
    std::vector<int32_t> expected;
    for (int32_t id = 0; id < 1200; id += 3) expected.push_back(id);
    EXPECT_EQ(errors[0].first, expected.size()) << "the error comes in the third fragment's place";
    EXPECT_EQ(errors[0].second.kind(), sql::SqlErrorKind::External);
    EXPECT_NE(errors[0].second.external_as<VimraError>(), nullptr) << errors[0].second.to_string();
    for (int32_t id = 1800; id < 2400; id += 3) expected.push_back(id);
    EXPECT_EQ(got.ids, expected);
    auto after = stream->next();
    EXPECT_TRUE(after && !*after) << "the stream stays ended";
  }
  {
    // Several partitions, each polled on past its errors: every row but the damaged
    // fragment's, and that fragment's error once, in whichever partition took its read.
    auto many = FilteredReadOptions(o).with_threading_mode(FilteredReadThreadingMode::multiple_partitions(3));
    auto node3 = FilteredReadExec::try_new(dataset, many, nullptr, ScanSettings{}).value();
    std::vector<int32_t> ids;
    size_t errors = 0;
    for (size_t p = 0; p < 3; ++p) {
      auto stream = node3->execute(p, ctx).value();
      auto [got, failed] = read_past_errors(*stream);
      ids.insert(ids.end(), got.ids.begin(), got.ids.end());
      errors += failed.size();
    }
    std::sort(ids.begin(), ids.end());
    std::vector<int32_t> expected;
    for (int32_t id = 0; id < 2400; id += 3) {
      if (id < 1200 || id >= 1800) expected.push_back(id);
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(errors, 1u);
  }
  {
    // Another node over the same files reads them afresh.
    auto again = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
    auto stream = again->execute(0, ctx).value();
    auto first = stream->next();
    ASSERT_TRUE(first && *first) << (first ? "no batch" : first.error().to_string());
    EXPECT_EQ((**first).num_rows(), 200);
  }  // dropped with batches in flight: they are cancelled or waited for
}

// A filter that fails on one row (a remainder by zero at id 1500, in the third of four
// fragments) fails the batch of that row: one ordered partition gives the rows of the
// batches before it, then the filter's error in the place of the one 256-row batch
// [1456, 1712), then the batches after it; partitions polled one after another give the
// error too.
TEST(FilteredReadExecRun, AFilterFailingMidReadGivesItsErrorInTheBatchsPlace) {
  RowsTable t = RowsTable::local();
  auto dataset = std::make_shared<const Dataset>(
      t.create({{rows(0, 600)}, {rows(600, 600)}, {rows(1200, 600)}, {rows(1800, 600)}}));
  auto o = FilteredReadOptions::basic_full_read(dataset);
  o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
  o = std::move(o).with_batch_size(256).with_filter(
      nullptr,
      sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter("id % (id - 1500) >= 0").value());
  auto ctx = sql::SessionContext().task_ctx();
  {
    auto ordered = FilteredReadOptions(o).with_threading_mode(FilteredReadThreadingMode::one_partition_multiple_threads(4));
    auto node = FilteredReadExec::try_new(dataset, ordered, nullptr, ScanSettings{}).value();
    auto stream = node->execute(0, ctx).value();
    auto [got, errors] = read_past_errors(*stream);
    ASSERT_EQ(errors.size(), 1u) << "the failing filter gave no error";
    const std::string failed = errors[0].second.to_string();
    EXPECT_NE(failed.find("Error applying filter expression to batch"), std::string::npos) << failed;
    EXPECT_NE(failed.find("Divide by zero"), std::string::npos) << failed;
    // The third fragment's first batch comes, then the error, then its last 88 rows.
    EXPECT_EQ(errors[0].first, 1456u);
    ASSERT_EQ(got.ids.size(), 2400u - 256u);
    EXPECT_EQ(got.ids.front(), 0);
    EXPECT_EQ(got.ids[1455], 1455);
    EXPECT_EQ(got.ids[1456], 1712);
    EXPECT_EQ(got.ids.back(), 2399);
  }
  auto many = FilteredReadOptions(o).with_threading_mode(FilteredReadThreadingMode::multiple_partitions(2));
  auto out = run_all(FilteredReadExec::try_new(dataset, many, nullptr, ScanSettings{}).value());
  ASSERT_FALSE(out) << "the failing filter gave no error over two partitions";
  EXPECT_NE(out.error().to_string().find("Divide by zero"), std::string::npos) << out.error().to_string();
}

// A filter that fails on one row, read with a batch size of 3, loses only the 3-row batch
// (of the fragment's rows to read, counted from its start) holding that row: whether the
// fragment is read in a run of small ones, streamed in read batches larger than 3 rows
// (with deletions splitting its ranges), or in pieces of wide rows, every other batch comes
// and the error stands in the lost batch's place.
TEST(FilteredReadExecRun, AFailingFilterLosesOnlyItsBatchOfTheBatchSize) {
  struct Case {
    std::string name;
    std::vector<int32_t> fragment_rows;  // ids run on from fragment to fragment
    std::string deleted;                 // a delete predicate, or none
    int32_t bad;                         // the id the filter fails on
    bool vectors = false;                // wide rows: read in pieces
  };
  const std::vector<Case> cases = {
      {"a run of one small fragment", {10}, "", 4},
      {"a run of two small fragments", {5, 5}, "", 6},
      {"a streamed fragment with deletions", {3000}, "id >= 100 AND id < 103 OR id = 1499", 1500},
      {"the last batch of a streamed fragment", {2000, 10}, "id = 7", 1999},
      {"a fragment read in pieces", {20000}, "id = 9000", 17000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowsTable t = RowsTable::local();
    objstore::testing::TempDir tmp;
    Dataset base;
    if (c.vectors) {
      auto written = vector_table(tmp.path() + "/t", arrow::float32(), 128, c.fragment_rows[0], [](int32_t r) {
        return std::optional<std::vector<float>>(std::vector<float>(128, static_cast<float>(r)));
      });
      ASSERT_TRUE(written) << written.error().to_string();
      base = std::move(*written);
    } else {
      std::vector<std::vector<arrow::RecordBatch>> fragments;
      int32_t at = 0;
      for (int32_t n : c.fragment_rows) {
        fragments.push_back({rows(at, n)});
        at += n;
      }
      base = t.create(std::move(fragments));
    }
    if (!c.deleted.empty()) {
      ASSERT_TRUE(delete_rows(base, c.deleted));
    }
    auto dataset = std::make_shared<const Dataset>(base);
    // The batches a read of batch size 3 gives: each fragment's live ids, three at a time.
    std::vector<int32_t> expected;
    size_t error_at = 0;
    {
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
      auto all = run_all(FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value());
      ASSERT_TRUE(all) << all.error().to_string();
      const std::vector<int32_t> ids = read_all(*all).ids;
      std::vector<int32_t> ends;  // the first id of each fragment
      int32_t at = 0;
      for (int32_t n : c.fragment_rows) ends.push_back(at += n);
      size_t i = 0;
      for (int32_t end : ends) {
        std::vector<int32_t> live;
        for (; i < ids.size() && ids[i] < end; ++i) live.push_back(ids[i]);
        for (size_t b = 0; b < live.size(); b += 3) {
          const size_t to = std::min(b + 3, live.size());
          if (std::find(live.begin() + b, live.begin() + to, c.bad) != live.begin() + to) {
            error_at = expected.size();
            continue;
          }
          expected.insert(expected.end(), live.begin() + b, live.begin() + to);
        }
      }
    }
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
    o = std::move(o).with_batch_size(3).with_filter(
        nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())
                     ->parse_filter(fmt::format("id % (id - {}) >= 0", c.bad))
                     .value());
    o = std::move(o).with_threading_mode(FilteredReadThreadingMode::one_partition_multiple_threads(4));
    auto node = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
    auto ctx = sql::SessionContext().task_ctx();
    auto stream = node->execute(0, ctx).value();
    auto [got, errors] = read_past_errors(*stream);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].second.to_string().find("Divide by zero"), std::string::npos) << errors[0].second.to_string();
    EXPECT_EQ(errors[0].first, error_at);
    EXPECT_EQ(got.ids, expected);
  }
}

// A fragment of no rows and no deletion file keeps its one empty range: it is planned (a
// read task of its own, reading nothing) and counted as a scanned range. The writer makes no
// such fragment, so its loaded record says it holds no rows.
TEST(FilteredReadExecRun, AFragmentOfNoRowsIsPlannedAsOneRange) {
  RowsTable t = RowsTable::local();
  auto dataset = std::make_shared<const Dataset>(t.create({{rows(0, 5)}, {rows(5, 5)}}));
  auto o = FilteredReadOptions::basic_full_read(dataset);
  sql::ExecutionPlanMetricsSet set;
  auto metrics = FilteredReadMetrics::registered(set);
  auto scheduler = io::ScanScheduler::make(dataset->object_store, io::SchedulerConfig::for_read_slots(8)).value();
  std::vector<FragmentScanInfo> infos;
  for (const auto& record : *dataset->manifest->fragments) infos.push_back(load_fragment_info(dataset, record, false).value());
  infos[0].num_physical_rows = 0;
  infos[0].num_live_rows = 0;
  auto plans = plan_fragment_reads(o, std::move(infos), nullptr, metrics, scheduler, 100);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].ranges, (std::vector<RowRange>{{0, 0}}));
  EXPECT_EQ(set.clone_inner().sum(sql::MetricKind::Count, "ranges_scanned"), std::optional<uint64_t>(2));
  EXPECT_EQ(set.clone_inner().sum(sql::MetricKind::Count, "rows_scanned"), std::optional<uint64_t>(5));
  // Its read task reads nothing.
  auto read = read_fragment(std::move(plans[0]));
  ASSERT_TRUE(read) << read.error().to_string();
  size_t batches = 0;
  for (;;) {
    auto next = read->batch_tasks->next();
    ASSERT_TRUE(next) << next.error().to_string();
    if (!*next) break;
    auto batch = join(std::move(**next));
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ(batch->num_rows(), 0);
    ++batches;
  }
  EXPECT_LE(batches, 1u);
}

// The I/O totals go in once, however the partition streams are polled.
TEST(FilteredReadExecRun, IoTotalsAddedOnceOverPartitions) {
  ReadFixture f;
  auto node = FilteredReadExec::try_new(
                  f.dataset, f.options({"id", "text"}).with_threading_mode(FilteredReadThreadingMode::multiple_partitions(3)),
                  nullptr, ScanSettings{})
                  .value();
  auto ctx = sql::SessionContext().task_ctx();
  std::vector<sql::SendableRecordBatchStream> streams;
  for (size_t p = 0; p < 3; ++p) streams.push_back(node->execute(p, ctx).value());
  size_t rows = 0;
  std::vector<uint64_t> totals;
  for (size_t p = 0; p < 3; ++p) {
    auto batches = sql::collect(*streams[p]);
    ASSERT_TRUE(batches) << batches.error().to_string();
    for (const auto& b : *batches) rows += static_cast<size_t>(b.num_rows());
    // The first partition drains the shared task stream; the totals go in at its end.
    totals.push_back(node->metrics()->sum(sql::MetricKind::Count, "iops").value_or(0));
  }
  EXPECT_GT(totals[0], 0u);
  EXPECT_EQ(totals[1], totals[0]);
  EXPECT_EQ(totals[2], totals[0]);
  EXPECT_EQ(rows, 247u);
  auto m = node->metrics().value();
  EXPECT_EQ(m.output_rows(), std::optional<uint64_t>(247));
  // What was planned: fragment 0 less its rows 0, 1 and 50 is two ranges, the others one.
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "fragments_scanned"), std::optional<uint64_t>(3));
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "ranges_scanned"), std::optional<uint64_t>(4));
  EXPECT_EQ(m.sum(sql::MetricKind::Count, "rows_scanned"), std::optional<uint64_t>(247));
  EXPECT_GT(m.sum(sql::MetricKind::Count, "requests").value_or(0), 0u);
  EXPECT_GT(m.sum(sql::MetricKind::Count, "bytes_read").value_or(0), 0u);
  // Each partition timed its waits for the next batch task.
  size_t waits = 0;
  for (const auto& metric : m.metrics()) {
    if (metric->kind == sql::MetricKind::Time && metric->name == "task_wait_time") ++waits;
  }
  EXPECT_EQ(waits, 3u);
}

// Each partition's compute time runs from the start of every wait for the next batch task,
// in both threading modes: it is never below the partition's wait and never 0.
TEST(FilteredReadExecRun, ComputeTimeCoversTheWaitForTasks) {
  ReadFixture f;
  for (auto mode : {FilteredReadThreadingMode::one_partition_multiple_threads(2),
                    FilteredReadThreadingMode::multiple_partitions(2)}) {
    const size_t partitions = mode.kind == FilteredReadThreadingMode::Kind::MultiplePartitions ? 2 : 1;
    SCOPED_TRACE(partitions);
    auto node = FilteredReadExec::try_new(f.dataset, f.options({"id", "text"}).with_threading_mode(mode), nullptr,
                                          ScanSettings{})
                    .value();
    auto ctx = sql::SessionContext().task_ctx();
    for (size_t p = 0; p < partitions; ++p) ASSERT_TRUE(sql::collect(*node->execute(p, ctx).value()));
    std::map<size_t, uint64_t> compute, wait;
    const auto metrics = node->metrics().value();
    for (const auto& metric : metrics.metrics()) {
      if (!metric->partition) continue;
      if (metric->kind == sql::MetricKind::ElapsedCompute) compute[*metric->partition] += metric->value();
      if (metric->kind == sql::MetricKind::Time && metric->name == "task_wait_time") wait[*metric->partition] += metric->value();
    }
    ASSERT_EQ(compute.size(), partitions);
    for (const auto& [p, ns] : compute) {
      EXPECT_GT(ns, 0u) << "partition " << p;
      EXPECT_GE(ns, wait[p]) << "partition " << p;
    }
  }
}

// Each refusal of the index batch, then random bytes in the two binary columns: errors only.
TEST(FilteredReadExecRun, DamagedIndexBatchesAreRefused) {
  ReadFixture f;
  auto good = index_batch(RowIdMask::all_rows(), 0, {0});
  auto run_with = [&](arrow::RecordBatch b) {
    auto node = FilteredReadExec::try_new(f.dataset, f.options({"id"}), one_shot(std::move(b)), ScanSettings{}).value();
    return run_all(node);
  };
  auto one_row = run_with(good.slice(0, 1));
  ASSERT_FALSE(one_row);
  EXPECT_NE(one_row.error().to_string().find("it has 1"), std::string::npos);
  auto two_cols = run_with(good.project({0, 1}).value());
  ASSERT_FALSE(two_cols);
  EXPECT_NE(two_cols.error().to_string().find("it has 2"), std::string::npos);
  auto bad_kind = run_with(index_batch(RowIdMask::all_rows(), 7, {0}));
  ASSERT_FALSE(bad_kind);
  EXPECT_NE(bad_kind.error().to_string().find("Invalid IndexExprResult discriminant: 7"), std::string::npos);
  auto empty_input = FilteredReadExec::try_new(
      f.dataset, f.options({"id"}),
      sqlplan::OneShotExec::make(sql::memory_stream(good.schema(), {})), ScanSettings{});
  auto none = run_all(*empty_input);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().to_string().find("Index search did not yield any results"), std::string::npos);

  auto short_bitmap = good.replace_column(2, arrow::BinaryArray::from_strings({"abc", "abc"})).value();
  EXPECT_FALSE(decode_index_batch(short_bitmap));

  std::mt19937 rng(11);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(rng() % 64, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const size_t column = i % 2 == 0 ? 0 : 2;
    auto damaged = good.replace_column(column, arrow::BinaryArray::from_strings({bytes, bytes})).value();
    auto decoded = decode_index_batch(damaged);  // must not crash; either answer is fine
    (void)decoded;
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// With stable row ids a fragment's id sequence keeps the ids of its deleted rows: a limit or
// an offset still counts live rows only, across fragments (fragment 0 holds ids 0..9 with
// 0..4 deleted, fragment 1 ids 10..19).
TEST(FilteredReadExecRun, ScanRangesCountLiveRowsWithStableRowIds) {
  RowsTable t = RowsTable::memory();
  t.table.stable_row_ids = true;
  Dataset base = t.create({{rows(0, 10)}, {rows(10, 10)}});
  ASSERT_TRUE(delete_rows(base, "id < 5"));
  auto dataset = std::make_shared<const Dataset>(base);
  struct Case {
    int64_t limit;
    std::optional<int64_t> offset;
    int32_t first, last;  // the ids expected, first..last
  };
  for (const Case& c : {Case{10, std::nullopt, 5, 14}, Case{5, 3, 8, 12}, Case{20, 7, 12, 19}}) {
    SCOPED_TRACE(fmt::format("limit {} offset {}", c.limit, c.offset.value_or(0)));
    Scanner s(dataset);
    ASSERT_TRUE(s.project(std::vector<std::string>{"id"}));
    ASSERT_TRUE(s.limit(c.limit, c.offset));
    auto stream = s.into_stream();
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto batches = sql::collect(**stream);
    ASSERT_TRUE(batches) << batches.error().to_string();
    std::vector<int32_t> want;
    for (int32_t id = c.first; id <= c.last; ++id) want.push_back(id);
    EXPECT_EQ(read_all(*batches).ids, want);
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// Random tables (one to six fragments of 1 to 3,000 rows, stable row ids or not, deletions or
// not, on a local folder or in memory) read with random batch sizes, scan ranges, filters,
// deleted rows and widths, each against a plain loop over the ids.
TEST(FilteredReadExecRun, RandomReadsMatchAPlainLoop) {
  std::mt19937 rng(5);
  for (int round = 0; round < 24; ++round) {
    RowsTable t = round % 3 == 0 ? RowsTable::local() : RowsTable::memory();
    t.table.stable_row_ids = round % 2 == 1;
    std::vector<std::vector<arrow::RecordBatch>> fragments;
    int32_t total = 0;
    const size_t count = 1 + rng() % 6;
    for (size_t i = 0; i < count; ++i) {
      const auto n = static_cast<int32_t>(1 + rng() % (rng() % 2 ? 20 : 3000));
      fragments.push_back({rows(total, n)});
      total += n;
    }
    Dataset base = t.create(std::move(fragments));
    std::set<int32_t> deleted;
    const int32_t every = 2 + static_cast<int32_t>(rng() % 9);
    const int32_t at = static_cast<int32_t>(rng() % static_cast<uint32_t>(every));
    if (rng() % 3 != 0) {
      ASSERT_TRUE(delete_rows(base, fmt::format("id % {} = {}", every, at)));
      for (int32_t id = 0; id < total; ++id)
        if (id % every == at) deleted.insert(id);
    }
    auto dataset = std::make_shared<const Dataset>(base);
    // A fragment whose rows were all deleted is gone, deleted rows and all.
    const bool whole = dataset->manifest->fragments->size() == count;
    for (int q = 0; q < 20; ++q) {
      SCOPED_TRACE(fmt::format("round {} query {}", round, q));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
      o.projection.with_row_id = rng() % 2 == 0;
      const uint32_t batch_size = std::vector<uint32_t>{1, 7, 100, 1024, 5000, 9000}[rng() % 6];
      o = std::move(o).with_batch_size(batch_size);
      const int32_t multiple = 2 + static_cast<int32_t>(rng() % 5);
      const bool filtered = rng() % 2 == 0;
      const bool with_deleted = whole && rng() % 5 == 0;
      std::optional<RowRange> range;
      if (!with_deleted && rng() % 2 == 0) {
        const uint64_t start = rng() % static_cast<uint64_t>(total + 10);
        range = RowRange{start, start + rng() % static_cast<uint64_t>(total + 10)};
        o = std::move(o).with_scan_range_before_filter(*range).value();
      }
      if (with_deleted) o = std::move(o).with_deleted_rows_included().value();
      if (filtered) {
        o = std::move(o).with_filter(nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())
                                                  ->parse_filter(fmt::format("id % {} = 0", multiple))
                                                  .value());
      }
      o = std::move(o).with_threading_mode(FilteredReadThreadingMode::one_partition_multiple_threads(1 + rng() % 4));
      auto node = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      std::vector<int32_t> expected;
      uint64_t position = 0;
      for (int32_t id = 0; id < total; ++id) {
        if (deleted.contains(id) && !with_deleted) continue;
        const bool inside = !range || (position >= range->start && position < range->end);
        ++position;
        if (inside && (!filtered || id % multiple == 0)) expected.push_back(id);
      }
      const ReadBack r = read_all(*out);
      ASSERT_EQ(r.ids, expected);
      for (const auto& b : *out) {
        ASSERT_GT(b.num_rows(), 0);
        ASSERT_LE(b.num_rows(), batch_size);
      }
      for (size_t i = 0; i < r.row_ids.size(); ++i) {
        // Deleted rows are marked by a null `_rowid`; stable ids number the rows as written.
        if (with_deleted) {
          ASSERT_EQ(r.row_ids[i].has_value(), !deleted.contains(r.ids[i]));
        }
        if (t.table.stable_row_ids && r.row_ids[i]) {
          ASSERT_EQ(*r.row_ids[i], static_cast<uint64_t>(r.ids[i]));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// A plan run a second time reads again: every run of the node returns its rows, over one
// partition or several, with an index input run again each time.
TEST(FilteredReadExecRun, EveryRunOfANodeReadsItsRows) {
  ReadFixture f;
  RowIdTreeMap allowed;
  for (uint64_t a : {uint64_t{5}, uint64_t{60}, (uint64_t{1} << 32) | 20}) allowed.insert(a);
  auto batch = index_batch(RowIdMask::from_allowed(allowed), 0, {0, 1});
  auto index_input = std::make_shared<const sql::MemoryExec>(batch.schema(), std::vector<std::vector<arrow::RecordBatch>>{{batch}});
  struct Case {
    const char* what;
    FilteredReadThreadingMode mode;
    sql::ExecutionPlanRef index_input;
    size_t rows;
  };
  for (const Case& c : {Case{"one partition", FilteredReadThreadingMode::one_partition_multiple_threads(4), nullptr, 247},
                        Case{"three partitions", FilteredReadThreadingMode::multiple_partitions(3), nullptr, 247},
                        Case{"an index input", FilteredReadThreadingMode::one_partition_multiple_threads(2), index_input,
                             53}}) {
    SCOPED_TRACE(c.what);
    auto node = FilteredReadExec::try_new(f.dataset, f.options({"id"}).with_threading_mode(c.mode), c.index_input,
                                          ScanSettings{})
                    .value();
    for (int run = 0; run < 3; ++run) {
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(read_all(*out).ids.size(), c.rows) << "run " << run;
    }
  }
}

// Small vector fragments, some with deleted rows, read in runs whose files the opened-file
// cache holds (every read after the first): each run's rows are copied straight from the
// held images into one batch. Ids, vectors, row ids and addresses, with and without stable
// row ids and a filter, are those the rows were written with.
TEST(FilteredReadExecRun, RunsJoinedFromHeldFilesKeepTheirRows) {
  constexpr int32_t kDim = 8, kRows = 140, kPerFragment = 7;
  auto value = [](int32_t r, int32_t j) { return static_cast<float>(r) * 100.0f + static_cast<float>(j); };
  for (const auto& [stable, deletes] : {std::pair{false, false}, std::pair{false, true}, std::pair{true, true}}) {
    auto written = vector_table(fmt::format("memory://held-{}-{}", stable, deletes), arrow::float32(), kDim, kRows,
                                [&](int32_t r) {
                                  std::vector<float> v(kDim);
                                  for (int32_t j = 0; j < kDim; ++j) v[j] = value(r, j);
                                  return std::optional<std::vector<float>>(std::move(v));
                                }, false, kPerFragment, stable);
    ASSERT_TRUE(written) << written.error().to_string();
    // Rows deleted inside fragments 0, 3 and 5, and all of fragment 7's but one.
    if (deletes) {
      ASSERT_TRUE(delete_rows(*written, "id = 1 OR id = 2 OR id = 23 OR id = 41 OR (id >= 49 AND id < 55)"));
    }
    auto dataset = std::make_shared<const Dataset>(*written);
    for (const std::string filter : {"", "id % 3 = 1"}) {
      SCOPED_TRACE(std::string(stable ? "stable row ids" : "row ids are addresses") +
                   (deletes ? ", deleted rows" : "") + ", filter '" + filter + "'");
      auto options = [&]() {
        auto o = FilteredReadOptions::basic_full_read(dataset);
        o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
        o.projection.with_row_id = true;
        o.projection.with_row_addr = true;
        if (!filter.empty()) {
          o = std::move(o).with_filter(
              nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(filter).value());
        }
        return o;
      };
      struct Rows {
        ReadBack back;
        std::vector<std::vector<float>> vectors;
      };
      auto read = [&]() {
        Rows r;
        auto node = FilteredReadExec::try_new(dataset, options(), nullptr, ScanSettings{}).value();
        auto out = run_all(node);
        EXPECT_TRUE(out) << out.error().to_string();
        if (!out) return r;
        for (const auto& b : *out) {
          EXPECT_TRUE(b.schema()->equals(*node->schema()));
          add_batch(r.back, b);
          auto vec = arrow::downcast<arrow::FixedSizeListArray>(b.column_by_name("vec"));
          EXPECT_TRUE(vec && vec->data().validate_full());
          if (!vec) continue;
          auto values = arrow::downcast<arrow::Float32Array>(vec->values());
          for (int64_t i = 0; i < b.num_rows(); ++i) {
            std::vector<float> v;
            for (int32_t j = 0; j < kDim; ++j) v.push_back(values->value(vec->value_offset(i) + j));
            r.vectors.push_back(std::move(v));
          }
        }
        return r;
      };
      const std::set<int32_t> deleted =
          deletes ? std::set<int32_t>{1, 2, 23, 41, 49, 50, 51, 52, 53, 54} : std::set<int32_t>{};
      Rows expected;
      for (int32_t id = 0; id < kRows; ++id) {
        if (deleted.contains(id) || (!filter.empty() && id % 3 != 1)) continue;
        const auto fragment = static_cast<uint64_t>((*dataset->manifest->fragments)[id / kPerFragment].id);
        const uint64_t address = (fragment << 32) | static_cast<uint64_t>(id % kPerFragment);
        expected.back.ids.push_back(id);
        expected.back.row_addrs.push_back(address);
        expected.back.row_ids.push_back(stable ? static_cast<uint64_t>(id) : address);
        std::vector<float> v;
        for (int32_t j = 0; j < kDim; ++j) v.push_back(value(id, j));
        expected.vectors.push_back(std::move(v));
      }
      for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        const Rows got = read();
        EXPECT_EQ(got.back.ids, expected.back.ids);
        EXPECT_EQ(got.back.row_ids, expected.back.row_ids);
        EXPECT_EQ(got.back.row_addrs, expected.back.row_addrs);
        EXPECT_EQ(got.vectors, expected.vectors);
        EXPECT_LE(got.back.batches, 2u) << "the small fragments are joined in runs";
      }
    }
    // Deleted rows kept (as a search reads them): every row in its place with its values,
    // the deleted ones with a null row id, from the held files as from the decoding road.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(std::string(stable ? "stable row ids" : "row ids are addresses") + ", deleted rows kept, pass " +
                   std::to_string(pass));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
      o = std::move(o).with_deleted_rows_included().value();
      auto node = FilteredReadExec::try_new(dataset, std::move(o), nullptr, ScanSettings{}).value();
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      std::vector<int32_t> ids, null_ids;
      for (const auto& b : *out) {
        auto id = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
        auto row_id = arrow::downcast<arrow::UInt64Array>(b.column_by_name("_rowid"));
        auto vec = arrow::downcast<arrow::FixedSizeListArray>(b.column_by_name("vec"));
        ASSERT_TRUE(id && row_id && vec);
        auto values = arrow::downcast<arrow::Float32Array>(vec->values());
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          ids.push_back(id->value(i));
          if (row_id->is_null(i)) null_ids.push_back(id->value(i));
          for (int32_t j = 0; j < kDim; ++j) EXPECT_EQ(values->value(vec->value_offset(i) + j), value(id->value(i), j));
        }
      }
      std::vector<int32_t> all(kRows);
      std::iota(all.begin(), all.end(), 0);
      EXPECT_EQ(ids, all);
      const std::vector<int32_t> deleted_ids =
          deletes ? std::vector<int32_t>{1, 2, 23, 41, 49, 50, 51, 52, 53, 54} : std::vector<int32_t>{};
      EXPECT_EQ(null_ids, deleted_ids);
    }
    if (!deletes) continue;
    // A warm fragment's rows are views of its held image; deleted rows, asked for or kept as
    // nulls, are left to the decoding road, and with deleted rows kept as nulls the ranges
    // without one are views still.
    const FileFragment fragment(dataset, (*dataset->manifest->fragments)[0]);
    const Schema& projection = dataset->manifest->schema;
    FragmentOpenOptions open;
    open.read_whole_files_up_to = 1 << 20;
    open.with_row_id = true;
    auto reader = fragment.open(projection, open);
    ASSERT_TRUE(reader) << reader.error().to_string();
    FragmentReader::PlainRows plain;
    ASSERT_TRUE(reader->plain_rows({{0, 1}, {3, 7}}, plain)) << "a held plain file gives views";
    ASSERT_EQ(plain.num_fragments(), 1u);
    EXPECT_EQ(plain.rows[0], 5u);
    ASSERT_EQ(plain.num_columns, 3u);
    EXPECT_EQ(plain.column(0, 2).first.has_value(), true);
    // A refused read leaves what the rows held.
    const size_t pieces = plain.pieces.size();
    EXPECT_FALSE(reader->plain_rows({{0, 3}}, plain)) << "rows 1 and 2 are deleted";
    EXPECT_FALSE(reader->plain_rows({{3, 8}}, plain)) << "past the fragment's rows";
    EXPECT_FALSE(reader->plain_rows({{4, 6}, {5, 7}}, plain)) << "overlapping ranges";
    reader->with_make_deletions_null();
    EXPECT_FALSE(reader->plain_rows({{0, 3}}, plain)) << "deleted rows kept as nulls";
    EXPECT_EQ(plain.num_fragments(), 1u);
    EXPECT_EQ(plain.columns.size(), 3u);
    EXPECT_EQ(plain.pieces.size(), pieces);
    ASSERT_TRUE(reader->plain_rows({{3, 7}}, plain)) << "no deleted row among them";
    EXPECT_EQ(plain.num_fragments(), 2u);
    EXPECT_EQ(plain.rows[1], 4u);
  }
}

// The held files of a run serve each projection its own columns, whichever projection
// asked first: reads of the vector alone, the id alone and both, in turn and again.
TEST(FilteredReadExecRun, HeldFilesGiveEachProjectionItsOwnColumns) {
  constexpr int32_t kDim = 4, kRows = 60, kPerFragment = 5;
  auto value = [](int32_t r, int32_t j) { return static_cast<float>(r) * 10.0f + static_cast<float>(j); };
  auto written = vector_table("memory://held-projections", arrow::float32(), kDim, kRows,
                              [&](int32_t r) {
                                std::vector<float> v(kDim);
                                for (int32_t j = 0; j < kDim; ++j) v[j] = value(r, j);
                                return std::optional<std::vector<float>>(std::move(v));
                              }, false, kPerFragment, false);
  ASSERT_TRUE(written) << written.error().to_string();
  auto dataset = std::make_shared<const Dataset>(*written);
  using Columns = std::vector<std::string>;
  for (int pass = 0; pass < 2; ++pass) {
    for (const Columns& columns : {Columns{"vec"}, Columns{"id"}, Columns{"id", "vec"}, Columns{"vec", "id"}}) {
      SCOPED_TRACE(fmt::format("pass {}, columns {}", pass, fmt::join(columns, ",")));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = empty_projection(dataset).union_columns(columns, MissingMode::Fail).value();
      auto node = FilteredReadExec::try_new(dataset, std::move(o), nullptr, ScanSettings{}).value();
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      std::vector<int32_t> ids;
      std::vector<float> values;
      for (const auto& b : *out) {
        ASSERT_TRUE(b.schema()->equals(*node->schema()));
        ASSERT_EQ(b.num_columns(), static_cast<int>(columns.size()));
        if (auto c = b.column_by_name("id")) {
          auto a = arrow::downcast<arrow::Int32Array>(c);
          for (int64_t i = 0; i < a->length(); ++i) ids.push_back(a->value(i));
        }
        if (auto c = b.column_by_name("vec")) {
          auto vec = arrow::downcast<arrow::FixedSizeListArray>(c);
          ASSERT_TRUE(vec);
          auto v = arrow::downcast<arrow::Float32Array>(vec->values());
          for (int64_t i = 0; i < b.num_rows(); ++i)
            for (int32_t j = 0; j < kDim; ++j) values.push_back(v->value(vec->value_offset(i) + j));
        }
      }
      std::vector<int32_t> want_ids;
      std::vector<float> want_values;
      for (int32_t r = 0; r < kRows; ++r) {
        want_ids.push_back(r);
        for (int32_t j = 0; j < kDim; ++j) want_values.push_back(value(r, j));
      }
      const bool has_id = std::find(columns.begin(), columns.end(), "id") != columns.end();
      const bool has_vec = std::find(columns.begin(), columns.end(), "vec") != columns.end();
      EXPECT_EQ(ids, has_id ? want_ids : std::vector<int32_t>{});
      EXPECT_EQ(values, has_vec ? want_values : std::vector<float>{});
    }
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// The distances a flat search measures in the read tasks of runs of held small fragments are
// the ones its own tasks give the same batches: bit for bit, NaN and zero vectors included,
// for every metric, for short and wide vectors, with row ids in the batch, with a filter, and
// with a query longer or shorter (an error) than the vectors. Fragments of 45 wide rows
// (270 KiB of vectors each) are scored where they lie in their images, a batch each, unless
// a filter joins them.
TEST(FilteredReadExecRun, DistancesScoredInTheRunsReadsAreTheFlatSearchsOwn) {
  constexpr int32_t kRows = 90;
  for (const auto& [dim, per_fragment] : {std::pair{8, 6}, std::pair{20, 6}, std::pair{768, 6}, std::pair{1536, 45}}) {
    auto value = [dim](int32_t r, int32_t j) {
      if (r == 4) return 0.0f;  // a zero vector: NaN under cosine
      if (r == 17 && j == dim / 2) return std::numeric_limits<float>::quiet_NaN();
      return std::sin(static_cast<float>(r * 31 + j)) * 3.0f;
    };
    auto written = vector_table(fmt::format("memory://scored-join-{}-{}", dim, per_fragment), arrow::float32(), dim,
                                kRows,
                                [&](int32_t r) {
                                  std::vector<float> v(static_cast<size_t>(dim));
                                  for (int32_t j = 0; j < dim; ++j) v[static_cast<size_t>(j)] = value(r, j);
                                  return std::optional<std::vector<float>>(std::move(v));
                                }, false, per_fragment, false);
    ASSERT_TRUE(written) << written.error().to_string();
    auto dataset = std::make_shared<const Dataset>(*written);
    struct Case {
      int32_t query_values;
      bool row_id;
      std::string filter;
    };
    for (const auto type : {linalg::DistanceType::L2, linalg::DistanceType::Dot, linalg::DistanceType::Cosine}) {
      for (const Case& c : {Case{dim, false, ""}, Case{dim, true, ""}, Case{dim + 3, false, ""},
                            Case{dim, true, "id % 4 <> 1"}, Case{dim - 1, false, ""}}) {
        SCOPED_TRACE(fmt::format("dim {}, {} rows a fragment, {}, query of {} values, row id {}, filter '{}'", dim,
                                 per_fragment, linalg::to_string(type), c.query_values, c.row_id, c.filter));
        std::vector<float> q(static_cast<size_t>(c.query_values));
        for (size_t j = 0; j < q.size(); ++j) q[j] = std::cos(static_cast<float>(j)) * 2.0f;
        auto query = arrow::Float32Array::from_vector(q);
        auto search = [&](std::optional<size_t> parallelism) {
          auto o = FilteredReadOptions::basic_full_read(dataset);
          o.projection = empty_projection(dataset).union_columns({"id", "vec"}, MissingMode::Fail).value();
          o.projection.with_row_id = c.row_id;
          if (!c.filter.empty()) {
            o = std::move(o).with_filter(
                nullptr,
                sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(c.filter).value());
          }
          auto read = FilteredReadExec::try_new(dataset, std::move(o), nullptr, ScanSettings{}).value();
          auto knn = KNNVectorDistanceExec::try_new(read, "vec", query, type, parallelism).value();
          return run_all(knn);
        };
        // A parallelism given: every batch is scored whole by a task of the node's own.
        const auto want = search(1);
        const auto got = search(std::nullopt);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) {
          EXPECT_EQ(got.error().to_string(), want.error().to_string());
          continue;
        }
        if (per_fragment == 45 && c.filter.empty()) {
          EXPECT_EQ(got->size(), 2u) << "each fragment's rows scored where they lie";
        } else {
          EXPECT_LE(got->size(), 2u) << "the small fragments are joined in runs";
        }
        auto flat = [](const std::vector<arrow::RecordBatch>& batches) {
          std::vector<std::pair<int32_t, std::optional<uint32_t>>> rows;
          for (const auto& b : batches) {
            auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
            auto d = arrow::downcast<arrow::Float32Array>(b.column_by_name(std::string(linalg::kDistanceColumn)));
            EXPECT_TRUE(ids && d);
            if (!ids || !d) continue;
            for (int64_t i = 0; i < b.num_rows(); ++i) {
              std::optional<uint32_t> bits;
              if (d->is_valid(i)) bits = std::bit_cast<uint32_t>(d->value(i));
              rows.emplace_back(ids->value(i), bits);
            }
          }
          return rows;
        };
        const auto want_rows = flat(*want);
        EXPECT_EQ(flat(*got), want_rows);
        EXPECT_EQ(want_rows.size(), c.filter.empty() ? size_t{kRows} : size_t{kRows - kRows / 4 - 1});
        for (const auto& b : *got) EXPECT_TRUE(b.schema()->equals(*want->front().schema()));
      }
    }
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

// A scan's fragment reads the manifest's record where it lies, and a change to the fragment
// (a delete) changes a copy of its own: the manifest's record stays as it was.
TEST(FilteredReadExecRun, ALoadedFragmentReadsTheManifestsRecordAndChangesOnlyACopy) {
  ReadFixture f;
  const table_format::Fragment& record = f.dataset->manifest->fragments->front();
  const table_format::Fragment before = record;
  auto info = load_fragment_info(f.dataset, record, false, true);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(&info->fragment->metadata(), &record) << "not copied";
  EXPECT_EQ(info->row_ids, nullptr) << "no sequence without stable row ids";
  EXPECT_EQ(info->num_physical_rows, 100u);
  EXPECT_EQ(info->num_live_rows, 97u);
  FileFragment copy = *info->fragment;
  EXPECT_EQ(&copy.metadata(), &record);
  auto changed = std::move(copy).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{7}));
  ASSERT_TRUE(changed && changed->has_value());
  EXPECT_NE(&(*changed)->metadata(), &record);
  EXPECT_NE((*changed)->metadata().deletion_file, before.deletion_file);
  EXPECT_EQ(record.deletion_file, before.deletion_file) << "the manifest's record is unchanged";
  EXPECT_EQ((*changed)->count_rows().value(), 96u);
  EXPECT_EQ(info->fragment->count_rows().value(), 97u);
  // A record of another list is copied.
  auto copied = load_fragment_info(f.dataset, record, false);
  ASSERT_TRUE(copied) << copied.error().to_string();
  EXPECT_NE(&copied->fragment->metadata(), &record);
  EXPECT_EQ(copied->fragment->id(), record.id);
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

// Runs of small fragments (three of 300 rows each) on both sides of a fragment streamed in
// batches, under a filter that leaves the first run no row: an ordered partition gives the
// kept rows in fragment order. With a small fragment's file damaged, it gives the rows of the
// fragments before it, its run-mates' included, then its error, then the rows after it;
// partitions give the error too, and a stream dropped while its runs are under way waits for
// them.
TEST(FilteredReadExecRun, RunsHandedOnUnderWayKeepTheirPlaceAndTheirErrors) {
  std::vector<int32_t> starts;
  std::vector<std::vector<arrow::RecordBatch>> fragments;
  int32_t next = 0;
  for (int32_t f = 0; f < 25; ++f) {
    const int32_t n = f == 12 ? 2000 : 300;
    starts.push_back(next);
    fragments.push_back({rows(next, n)});
    next += n;
  }
  const int32_t end = next;
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "a damaged fragment" : "whole");
    RowsTable t = RowsTable::local();
    auto dataset = std::make_shared<const Dataset>(t.create(fragments));
    if (damaged) {
      const std::string file = t.dir->path() + "/data/" + dataset->manifest->fragments->at(20).files.at(0).path;
      const auto size = std::filesystem::file_size(file);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
    }
    auto o = FilteredReadOptions::basic_full_read(dataset);
    o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "text"}, MissingMode::Fail).value();
    o = std::move(o).with_filter(
        nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter("id >= 900").value());
    // Fragments 19 to 21 make one run: fragment 20's error stands in its own place only.
    std::vector<int32_t> expected;
    for (int32_t id = 900; id < (damaged ? starts[20] : end); ++id) expected.push_back(id);
    auto ctx = sql::SessionContext().task_ctx();
    auto ordered = FilteredReadOptions(o).with_threading_mode(FilteredReadThreadingMode::one_partition_multiple_threads(4));
    auto node = FilteredReadExec::try_new(dataset, ordered, nullptr, ScanSettings{}).value();
    {
      // Polled on past the run's error, the fragments after the run follow.
      auto stream = node->execute(0, ctx).value();
      auto [got, errors] = read_past_errors(*stream);
      ASSERT_EQ(errors.size(), damaged ? 1u : 0u);
      if (damaged) {
        EXPECT_EQ(errors[0].first, expected.size());
        for (int32_t id = starts[21]; id < end; ++id) expected.push_back(id);
      }
      EXPECT_EQ(got.ids, expected);
      auto after = stream->next();
      EXPECT_TRUE(after && !*after) << "the stream stays ended";
      if (damaged) expected.resize(static_cast<size_t>(starts[20] - 900));
    }
    {
      auto stream = node->execute(0, ctx).value();
      auto first = stream->next();
      ASSERT_TRUE(first && *first) << (first ? "no batch" : first.error().to_string());
      ReadBack r;
      add_batch(r, **first);
      ASSERT_FALSE(r.ids.empty());
      EXPECT_EQ(r.ids.front(), 900);
    }  // dropped with runs under way
    auto many = FilteredReadOptions(o).with_threading_mode(FilteredReadThreadingMode::multiple_partitions(3));
    auto out = run_all(FilteredReadExec::try_new(dataset, many, nullptr, ScanSettings{}).value());
    ASSERT_EQ(out.has_value(), !damaged) << (out ? "no error over three partitions" : out.error().to_string());
    if (out) {
      std::vector<int32_t> ids = read_all(*out).ids;
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, expected);
    }
  }
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

using namespace testing_fixtures;

// A table whose fragments' files the session's opened-file cache holds in memory: one search
// reads every file whole, and later searches of a run find the files' images and read their
// rows without a reader. Rows 30 apart have the same vector (ties, within and across
// fragments); ids are the row numbers.
struct HeldVectorTable {
  int32_t dim = 0;
  int32_t rows = 0;
  int32_t per_fragment = 0;
  std::vector<float> values;
  std::shared_ptr<const Dataset> dataset;

  HeldVectorTable(const std::string& uri, int32_t dim_, int32_t rows_, int32_t per_fragment_,
                  const std::string& deleted)
      : dim(dim_), rows(rows_), per_fragment(per_fragment_) {
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t j = 0; j < dim; ++j) values.push_back(std::sin(static_cast<float>((r % 30) * 31 + j)) * 3.0f);
    }
    auto written = vector_table(uri, arrow::float32(), dim, rows,
                                [&](int32_t r) {
                                  const float* v = values.data() + static_cast<size_t>(r) * dim;
                                  return std::optional<std::vector<float>>(std::vector<float>(v, v + dim));
                                }, false, per_fragment, false);
    if (!written) {
      ADD_FAILURE() << written.error().to_string();
      return;
    }
    if (!deleted.empty()) {
      EXPECT_TRUE(delete_rows(*written, deleted));
    }
    dataset = std::make_shared<const Dataset>(*written);
  }

  // The cache's entry the read of fragment `i` of a run found by its slot; none when that
  // read never took the held road.
  std::shared_ptr<const OpenedDataFile> held_entry(size_t i) const {
    OpenedFileCache* cache = dataset->session->opened_files.get();
    if (cache == nullptr) return nullptr;
    const table_format::FragmentList& list = dataset->manifest->fragments;
    const HeldFileSlots* slots = cache->held_slots(dataset->uri, list);
    HeldFileSlots::Slot* slot = slots != nullptr ? slots->slot_of(&(*list)[i]) : nullptr;
    return slot != nullptr ? HeldFileSlots::held(*slot) : nullptr;
  }
};

struct ScoredRow {
  int32_t id = 0;
  std::optional<uint64_t> row_id;
  std::optional<uint64_t> row_addr;
  std::optional<uint32_t> distance_bits;
  bool operator==(const ScoredRow&) const = default;
};

void PrintTo(const ScoredRow& r, std::ostream* os) {
  *os << "{id " << r.id << ", rowid " << (r.row_id ? std::to_string(*r.row_id) : "-") << ", rowaddr "
      << (r.row_addr ? std::to_string(*r.row_addr) : "-") << ", bits "
      << (r.distance_bits ? std::to_string(*r.distance_bits) : "null") << "}";
}

std::vector<ScoredRow> scored_rows(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<ScoredRow> out;
  for (const auto& b : batches) {
    ReadBack back;
    add_batch(back, b);
    auto d = arrow::downcast<arrow::Float32Array>(b.column_by_name(std::string(linalg::kDistanceColumn)));
    EXPECT_TRUE(d && back.ids.size() == static_cast<size_t>(b.num_rows()));
    if (!d || back.ids.size() != static_cast<size_t>(b.num_rows())) continue;
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      ScoredRow r;
      r.id = back.ids[i];
      if (!back.row_ids.empty()) r.row_id = back.row_ids[i];
      if (!back.row_addrs.empty()) r.row_addr = back.row_addrs[i];
      if (d->is_valid(i)) r.distance_bits = std::bit_cast<uint32_t>(d->value(i));
      out.push_back(r);
    }
  }
  return out;
}

// A search over a run of fragments whose files the cache holds gives the rows, row ids,
// addresses and distance bits of a plain search over the written vectors, in row order, on
// each road: every fragment's rows scored where they lie in its image (fragments of about
// 270 KiB of vectors, no filter), the held images' rows joined into one batch (small
// fragments, or a filter), and the readers' road for a run with a fragment with deletions,
// whose file's image is never read without its deletions. Every table has a session (and
// cache) of its own, while the cases after the first of a schema read with the plan that
// case's reads made: a plan serves every cache, and so must the held road.
TEST(FilteredReadExecRun, SearchesOverHeldFilesGiveThePlainSearchsRows) {
  enum class Road { InPlace, Joined, Reader };
  struct Case {
    int32_t dim, rows, per_fragment;
    bool row_columns;
    std::string filter, deleted;
    Road road;
  };
  const Case cases[] = {
      {16, 200, 20, false, "", "", Road::Joined},
      {16, 200, 20, true, "", "", Road::Joined},
      {16, 200, 20, true, "id % 3 <> 1", "", Road::Joined},
      {1536, 135, 45, false, "", "", Road::InPlace},
      {1536, 135, 45, true, "", "", Road::InPlace},
      {1536, 135, 45, true, "id % 3 <> 1", "", Road::Joined},
      {1536, 135, 45, true, "", "id = 50 OR id = 51 OR id = 89", Road::Reader},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("case {}: dim {}, {} rows a fragment, row columns {}, filter '{}', deleted '{}'", n,
                             c.dim, c.per_fragment, c.row_columns, c.filter, c.deleted));
    HeldVectorTable t(fmt::format("memory://held-search-{}", n++), c.dim, c.rows, c.per_fragment, c.deleted);
    ASSERT_TRUE(t.dataset);
    std::vector<float> q(static_cast<size_t>(c.dim));
    for (size_t j = 0; j < q.size(); ++j) q[j] = std::cos(static_cast<float>(j)) * 2.0f;
    const arrow::ArrayRef query = arrow::Float32Array::from_vector(q);
    const auto type = linalg::DistanceType::L2;
    auto search = [&]() {
      auto o = FilteredReadOptions::basic_full_read(t.dataset);
      o.projection = empty_projection(t.dataset).union_columns({"id", "vec"}, MissingMode::Fail).value();
      o.projection.with_row_id = c.row_columns;
      o.projection.with_row_addr = c.row_columns;
      if (!c.filter.empty()) {
        o = std::move(o).with_filter(
            nullptr, sqlplan::FilterPlanner::make(t.dataset->manifest->schema.to_arrow())->parse_filter(c.filter).value());
      }
      auto read = FilteredReadExec::try_new(t.dataset, std::move(o), nullptr, ScanSettings{}).value();
      return run_all(KNNVectorDistanceExec::try_new(read, "vec", query, type, std::nullopt).value());
    };

    // The plain search: the written vectors scored as one batch, the live rows kept in order.
    std::vector<ScoredRow> want;
    {
      auto values = arrow::Float32Array::from_vector(t.values);
      auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), c.dim, values,
                                                    std::nullopt)
                     .value();
      std::vector<int32_t> all(static_cast<size_t>(c.rows));
      for (int32_t r = 0; r < c.rows; ++r) all[static_cast<size_t>(r)] = r;
      auto schema = std::make_shared<arrow::Schema>(
          arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("vec", vec->data_type(), false)});
      auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(all), vec}).value();
      auto scored = linalg::flat_compute_distances_here(query, type, "vec", batch);
      ASSERT_TRUE(scored) << scored.error().to_string();
      auto d = arrow::downcast<arrow::Float32Array>(scored->column_by_name(std::string(linalg::kDistanceColumn)));
      ASSERT_TRUE(d);
      std::set<int32_t> deleted;
      if (!c.deleted.empty()) deleted = {50, 51, 89};
      for (int32_t r = 0; r < c.rows; ++r) {
        if (deleted.contains(r) || (!c.filter.empty() && r % 3 == 1)) continue;
        const uint64_t fragment = static_cast<uint64_t>((*t.dataset->manifest->fragments)[r / c.per_fragment].id);
        const uint64_t address = (fragment << 32) | static_cast<uint64_t>(r % c.per_fragment);
        ScoredRow row{r, std::nullopt, std::nullopt, std::bit_cast<uint32_t>(d->value(r))};
        if (c.row_columns) row.row_id = row.row_addr = address;
        want.push_back(row);
      }
    }

    // The first search reads the files whole and leaves their images in the cache.
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      auto got = search();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(scored_rows(*got), want);
      if (pass == 0) continue;
      const size_t fragments = t.dataset->manifest->fragments->size();
      if (c.road == Road::InPlace) {
        EXPECT_EQ(got->size(), fragments) << "a batch per fragment";
      } else if (c.road == Road::Joined) {
        EXPECT_LE(got->size(), 2u) << "the fragments are joined in runs";
      }
      std::vector<std::shared_ptr<const OpenedDataFile>> entries;
      for (size_t i = 0; i < fragments; ++i) {
        auto entry = t.held_entry(i);
        if ((*t.dataset->manifest->fragments)[i].deletion_file) {
          EXPECT_TRUE(entry == nullptr) << "fragment " << i << " has deletions: its image is not read on its own";
        } else if (c.road != Road::Reader) {
          EXPECT_TRUE(entry != nullptr) << "fragment " << i << " was read from its held image";
          if (entry) entries.push_back(std::move(entry));
        }
      }
      if (c.road != Road::InPlace) continue;
      // The batches of the in-place road are views of the images and hold their entries. The
      // search lets go of its own references to them on the pools' tasks: counted once those
      // are done.
      ASSERT_TRUE(drain_engine_work(rt::now() + std::chrono::seconds(30)));
      std::vector<long> holding;
      for (const auto& e : entries) holding.push_back(e.use_count());
      got->clear();
      for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_LT(entries[i].use_count(), holding[i]) << "fragment " << i << "'s batch held its image";
    }
  }
}

// A fragment too large to be read whole at its opens, which scans read (most of its rows and
// of its file's bytes), is read whole once in the session's background work when an open finds
// what an earlier one learned of the file: later scans read it from memory, asking the store
// for nothing, and give the first scan's rows (and distances, bit for bit), whether the
// filtered read takes it in pieces (wide rows, scored or not) or the scan node streams it.
// Scans of a narrow column of the file, and a cache without room for the file, never hold it.
TEST(FilteredReadExecRun, AScannedBigFragmentIsHeldWholeForLaterScans) {
  constexpr int32_t kDim = 1024, kRows = 3000;
  objstore::testing::TempDir tmp;
  const std::string uri = tmp.path() + "/t";
  auto value = [](int32_t r, int32_t j) { return std::sin(static_cast<float>(r * 7 + j)); };
  auto written = vector_table(uri, arrow::float32(), kDim, kRows, [&](int32_t r) {
    std::vector<float> v(kDim);
    for (int32_t j = 0; j < kDim; ++j) v[j] = value(r, j);
    return std::optional<std::vector<float>>(std::move(v));
  }, false);
  ASSERT_TRUE(written) << written.error().to_string();
  const DataFile file = written->manifest->fragments->front().files.front();
  ASSERT_GT(file.file_size_bytes, kReadWholeFileBytes);
  std::vector<float> q(kDim, 0.25f);
  const arrow::ArrayRef query = arrow::Float32Array::from_vector(q);
  enum class Read { Pieces, Scored, ScanNode, NarrowColumn };
  struct Case {
    Read read;
    uint64_t capacity;
    bool held;
  };
  const Case cases[] = {{Read::Pieces, 64 << 20, true},       {Read::Scored, 64 << 20, true},
                        {Read::ScanNode, 64 << 20, true},     {Read::NarrowColumn, 64 << 20, false},
                        {Read::Scored, 8 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("read {}, a cache of {} bytes", static_cast<int>(c.read), c.capacity));
    auto session = Session::new_default();
    session->opened_files = std::make_shared<OpenedFileCache>(c.capacity);
    auto loaded = DatasetBuilder::from_uri(uri).with_session(session).load();
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    auto dataset = std::make_shared<const Dataset>(std::move(*loaded));
    // The rows of a scan and the bytes it read from the store.
    auto scan = [&]() -> std::pair<std::vector<arrow::RecordBatch>, uint64_t> {
      sql::ExecutionPlanRef top;
      if (c.read == Read::ScanNode) {
        top = VimraScanExec::try_new(dataset, dataset->manifest->fragments, std::nullopt,
                                     std::make_shared<const Schema>(dataset->manifest->schema), VimraScanConfig{})
                  .value();
      } else {
        auto o = FilteredReadOptions::basic_full_read(dataset);
        o.projection = empty_projection(dataset)
                           .union_columns(c.read == Read::NarrowColumn ? std::vector<std::string>{"id"}
                                                                       : std::vector<std::string>{"id", "vec"},
                                          MissingMode::Fail)
                           .value();
        top = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
        if (c.read == Read::Scored) {
          top = KNNVectorDistanceExec::try_new(top, "vec", query, linalg::DistanceType::L2, std::nullopt).value();
        }
      }
      auto out = run_all(top);
      EXPECT_TRUE(out) << out.error().to_string();
      const sql::ExecutionPlan* reader = c.read == Read::Scored ? top->children().front().get() : top.get();
      return {out ? std::move(*out) : std::vector<arrow::RecordBatch>{},
              reader->metrics()->sum(sql::MetricKind::Count, "bytes_read").value_or(0)};
    };
    auto [first, first_bytes] = scan();
    EXPECT_GT(first_bytes, 0u);
    auto [second, second_bytes] = scan();
    OpenedFileCache& cache = *session->opened_files;
    // The second scan reads for itself unless the background read of the whole file, which
    // runs beside it, already ended: then the held file served it, and nothing was read.
    EXPECT_TRUE(second_bytes > 0 || (c.held && cache.large(dataset->uri, file.path, file.file_size_bytes) != nullptr))
        << second_bytes << " bytes read by the second scan";
    // The background read ends soon after the first scan (its thread has the idle priority, so a
    // busy machine can hold it back): waited for here, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (c.held && cache.large(dataset->uri, file.path, file.file_size_bytes) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(cache.large(dataset->uri, file.path, file.file_size_bytes) != nullptr, c.held);
    if (!c.held) {
      EXPECT_FALSE(cache.large_taken(dataset->uri, file.path, file.file_size_bytes));
    }
    auto [again, again_bytes] = scan();
    EXPECT_EQ(again_bytes == 0, c.held) << again_bytes << " bytes read by the later scan";
    if (c.read == Read::Scored) {
      EXPECT_EQ(scored_rows(again), scored_rows(first));
    } else if (c.read != Read::NarrowColumn) {
      expect_vector_rows(again, kDim, kRows, value);
    } else {
      EXPECT_EQ(read_all(again).ids, read_all(first).ids);
    }
    EXPECT_LE(cache.size_bytes(), c.capacity);
  }
}

// Runs of held files are all compute (each decodes and scores its fragments where it runs):
// at most the engine's compute-thread count of them run at once, whatever the partitions' own
// window, the store's readahead or a readahead the caller chose above it. Every run is one fragment here (600 rows, two can not share a
// run), and each scoring waits a little, so that runs started together meet in it.
TEST(FilteredReadExecRun, HeldRunsComputeOnAtMostTheComputeThreadCount) {
  const std::optional<std::string> saved = rt::env_text("VIMRA_CPU_THREADS");
  ::setenv("VIMRA_CPU_THREADS", "2", 1);
  HeldVectorTable t("memory://held-compute-bound", 16, 24 * 600, 600, "");
  ASSERT_TRUE(t.dataset);
  ASSERT_EQ(t.dataset->manifest->fragments->size(), 24u);
  struct Case {
    std::optional<size_t> readahead;
    size_t threads;  // the partition's window
  };
  for (const Case& c : {Case{std::nullopt, 2}, Case{std::nullopt, 1}, Case{16, 2}}) {
    SCOPED_TRACE(fmt::format("readahead {}, window {}", c.readahead ? std::to_string(*c.readahead) : "unset",
                             c.threads));
    auto o = FilteredReadOptions::basic_full_read(t.dataset);
    o.projection = empty_projection(t.dataset).union_columns({"id", "vec"}, MissingMode::Fail).value();
    o.fragment_readahead = c.readahead;
    o = std::move(o).with_threading_mode(FilteredReadThreadingMode::one_partition_multiple_threads(c.threads));
    auto node = FilteredReadExec::try_new(t.dataset, o, nullptr, ScanSettings{}).value();
    struct Gauge {
      std::atomic<int> now{0};
      std::atomic<int> most{0};
    };
    auto gauge = std::make_shared<Gauge>();
    auto scorer = std::make_shared<BatchScorer>();
    scorer->schema = node->schema();
    scorer->score = [gauge](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
      const int n = gauge->now.fetch_add(1) + 1;
      for (int m = gauge->most.load(); n > m && !gauge->most.compare_exchange_weak(m, n);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      gauge->now.fetch_sub(1);
      return batch;
    };
    // The first pass reads the files whole (and the cache keeps them); the second finds them held.
    for (int pass = 0; pass < 2; ++pass) {
      gauge->most = 0;
      auto stream = node->execute_scored(0, sql::SessionContext().task_ctx(), scorer,
                                         std::make_shared<FilteredReadExec::Slot>());
      ASSERT_TRUE(stream);
      auto batches = sql::collect(**stream);
      ASSERT_TRUE(batches) << batches.error().to_string();
      EXPECT_EQ(read_all(*batches).ids.size(), 24u * 600);
    }
    EXPECT_TRUE(FileFragment(t.dataset, (*t.dataset->manifest->fragments)[5]).files_held())
        << "the second pass read held files";
    EXPECT_LE(gauge->most.load(), 2);
    EXPECT_GE(gauge->most.load(), 1);
  }
  if (saved) {
    ::setenv("VIMRA_CPU_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("VIMRA_CPU_THREADS");
  }
}

// A run whose files the cache holds but one (its entry let go, as a full cache lets entries
// go) reads that one through a reader, in its place among the held ones: the search gives the
// plain search's rows, ids, addresses and distance bits in row order, joined or scored in
// place, whichever fragment of the run it is; and the missed file is read whole again.
TEST(FilteredReadExecRun, ARunWithOneMissedFileKeepsTheHeldRowsOfTheOthers) {
  struct Case {
    int32_t dim, rows, per_fragment;
    std::string filter;
    bool in_place;
  };
  const Case cases[] = {{16, 200, 20, "", false}, {16, 200, 20, "id % 3 <> 1", false}, {1536, 135, 45, "", true}};
  int n = 0;
  for (const Case& c : cases) {
    const size_t fragments = static_cast<size_t>(c.rows / c.per_fragment);
    for (size_t missed : {size_t{0}, fragments / 2, fragments - 1}) {
      SCOPED_TRACE(fmt::format("dim {}, filter '{}', fragment {} missed", c.dim, c.filter, missed));
      HeldVectorTable t(fmt::format("memory://held-missed-{}", n++), c.dim, c.rows, c.per_fragment, "");
      ASSERT_TRUE(t.dataset);
      std::vector<float> q(static_cast<size_t>(c.dim));
      for (size_t j = 0; j < q.size(); ++j) q[j] = std::cos(static_cast<float>(j)) * 2.0f;
      const arrow::ArrayRef query = arrow::Float32Array::from_vector(q);
      auto search = [&]() {
        auto o = FilteredReadOptions::basic_full_read(t.dataset);
        o.projection = empty_projection(t.dataset).union_columns({"id", "vec"}, MissingMode::Fail).value();
        o.projection.with_row_id = true;
        o.projection.with_row_addr = true;
        if (!c.filter.empty()) {
          o = std::move(o).with_filter(
              nullptr,
              sqlplan::FilterPlanner::make(t.dataset->manifest->schema.to_arrow())->parse_filter(c.filter).value());
        }
        auto read = FilteredReadExec::try_new(t.dataset, std::move(o), nullptr, ScanSettings{}).value();
        return run_all(KNNVectorDistanceExec::try_new(read, "vec", query, linalg::DistanceType::L2, std::nullopt).value());
      };
      // The first search reads every file whole into the cache, the second from the cache.
      auto first = search();
      ASSERT_TRUE(first) << first.error().to_string();
      const auto want = scored_rows(*first);
      ASSERT_FALSE(want.empty());
      {
        // Its batches scored in place hold the entries: let go before one is.
        auto held = search();
        ASSERT_TRUE(held) << held.error().to_string();
        EXPECT_EQ(scored_rows(*held), want);
      }
      // The search's own references to the batches go on the pools' tasks.
      ASSERT_TRUE(drain_engine_work(rt::now() + std::chrono::seconds(30)));
      // The reader's road gives the rows the plain search gives (SearchesOverHeldFilesGiveThePlainSearchsRows);
      // the held road must give the same with one file missing.
      OpenedFileCache& cache = *t.dataset->session->opened_files;
      const DataFile& file = (*t.dataset->manifest->fragments)[missed].files.front();
      ASSERT_TRUE(t.held_entry(missed) != nullptr);
      cache.insert(t.dataset->uri, file.path, file.file_size_bytes, std::make_shared<OpenedDataFile>());
      ASSERT_TRUE(t.held_entry(missed) == nullptr) << "the slot's entry went with the cache's";
      auto got = search();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(scored_rows(*got), want);
      if (c.in_place) {
        EXPECT_EQ(got->size(), fragments) << "a batch per fragment";
      } else {
        EXPECT_EQ(got->size(), 1u) << "the run's rows joined into one batch";
      }
      auto again = cache.get(t.dataset->uri, file.path, file.file_size_bytes);
      EXPECT_TRUE(again != nullptr && again->in_memory != nullptr) << "the missed file was read whole by its reader";
    }
  }
}

// Small fragments of paths and texts (empty ones among them, texts with nulls) read in runs
// whose files the opened-file cache holds: each run's strings are joined from the held images
// into one batch and filtered once, and every read gives the written rows, nulls and empty
// strings where they were. A fragment's held rows are refused where its range holds a null
// text, and served where its range avoids them.
// A table of ids 0..rows-1 in fragments of `per_fragment` rows, with each id's path and text.
std::shared_ptr<const Dataset> strings_table(RowsTable& t, int32_t rows, int32_t per_fragment,
                                             const std::function<std::string(int32_t)>& path_of,
                                             const std::function<std::optional<std::string>(int32_t)>& text_of) {
  std::vector<std::vector<arrow::RecordBatch>> fragments;
  for (int32_t first = 0; first < rows; first += per_fragment) {
    std::vector<int32_t> ids;
    std::vector<std::string> paths;
    std::vector<std::optional<std::string>> texts;
    for (int32_t id = first; id < first + per_fragment; ++id) {
      ids.push_back(id);
      paths.push_back(path_of(id));
      texts.push_back(text_of(id));
    }
    std::vector<std::optional<std::string_view>> views;
    for (const auto& x : texts) views.push_back(x ? std::optional<std::string_view>(*x) : std::nullopt);
    fragments.push_back({arrow::RecordBatch::try_new(rows_arrow_schema(),
                                                     {arrow::Int32Array::from_vector(ids), arrow::StringArray::from_strings(paths),
                                                      arrow::StringArray::from_optional(views)})
                             .value()});
  }
  return std::make_shared<const Dataset>(t.create(std::move(fragments)));
}

TEST(FilteredReadExecRun, HeldRunsOfStringsKeepTheirRows) {
  constexpr int32_t kRows = 48, kPerFragment = 4;
  auto path_of = [](int32_t id) { return id % 5 == 0 ? std::string() : fmt::format("/docs/f{}.md", id / 4); };
  // Fragment 3's texts are all null; fragment 5's last row's is.
  auto text_of = [](int32_t id) -> std::optional<std::string> {
    if (id / kPerFragment == 3 || id == 23) return std::nullopt;
    return std::string(static_cast<size_t>(id % 6), static_cast<char>('a' + id % 26));
  };
  RowsTable t = RowsTable::memory();
  auto dataset = strings_table(t, kRows, kPerFragment, path_of, text_of);
  struct Row {
    int32_t id;
    std::optional<std::string> path, text;
    bool operator==(const Row&) const = default;
  };
  struct Case {
    std::vector<std::string> columns;
    std::string filter;
    std::function<bool(int32_t)> keep;
  };
  const std::vector<Case> cases = {
      {{"id", "file_path"}, "", [](int32_t) { return true; }},
      {{"id", "file_path"}, "file_path = '/docs/f5.md'", [](int32_t id) { return id / 4 == 5 && id % 5 != 0; }},
      {{"file_path"}, "file_path = ''", [](int32_t id) { return id % 5 == 0; }},
      {{"id", "file_path", "text"}, "id % 3 <> 1", [](int32_t id) { return id % 3 != 1; }},
      {{"text", "id"}, "text = ''", [&](int32_t id) { return text_of(id) == std::string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("columns {}, filter '{}'", fmt::join(c.columns, ","), c.filter));
    std::vector<Row> want;
    for (int32_t id = 0; id < kRows; ++id) {
      if (!c.keep(id)) continue;
      auto has = [&](const char* n) { return std::find(c.columns.begin(), c.columns.end(), n) != c.columns.end(); };
      want.push_back({has("id") ? id : -1, has("file_path") ? std::optional<std::string>(path_of(id)) : std::nullopt,
                      has("text") ? text_of(id) : std::nullopt});
    }
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = empty_projection(dataset).union_columns(c.columns, MissingMode::Fail).value();
      if (!c.filter.empty()) {
        o = std::move(o).with_filter(
            nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(c.filter).value());
      }
      auto node = FilteredReadExec::try_new(dataset, std::move(o), nullptr, ScanSettings{}).value();
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      std::vector<Row> got;
      for (const auto& b : *out) {
        ASSERT_TRUE(b.schema()->equals(*node->schema()));
        for (size_t ci = 0; ci < b.num_columns(); ++ci) ASSERT_TRUE(b.column(ci)->data().validate_full());
        auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
        auto paths = arrow::downcast<arrow::StringArray>(b.column_by_name("file_path"));
        auto texts = arrow::downcast<arrow::StringArray>(b.column_by_name("text"));
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          Row r{ids ? ids->value(i) : -1, std::nullopt, std::nullopt};
          if (paths) {
            EXPECT_TRUE(paths->is_valid(i));
            r.path = std::string(paths->value(i));
          }
          if (texts && texts->is_valid(i)) r.text = std::string(texts->value(i));
          got.push_back(std::move(r));
        }
      }
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
  }
  // The files are held now: a fragment's string rows come from its image unless a null text
  // lies among them.
  const Schema read_schema = empty_projection(dataset).union_columns({"id", "file_path", "text"}, MissingMode::Fail)
                                 .value()
                                 .to_schema();
  const OpenProjection plan(dataset->manifest->schema, read_schema);
  const auto all = dataset->get_fragments();
  struct Held {
    size_t fragment;
    RowRange range;
    bool served;
  };
  for (const auto& h : {Held{0, {0, 4}, true}, Held{3, {0, 4}, false}, Held{3, {1, 2}, false}, Held{5, {0, 4}, false},
                        Held{5, {1, 3}, true}}) {
    SCOPED_TRACE(fmt::format("fragment {}, rows {}..{}", h.fragment, h.range.start, h.range.end));
    FragmentReader::PlainRows rows;
    auto held = all[h.fragment].held_plain_rows(plan, {h.range}, false, false, rows);
    ASSERT_EQ(held != nullptr, h.served);
    if (!held) {
      EXPECT_TRUE(rows.columns.empty() && rows.pieces.empty() && rows.ends.empty()) << "a refused fragment adds nothing";
      continue;
    }
    ASSERT_EQ(rows.num_columns, 3u);
    const auto& paths = rows.column(0, 1);
    ASSERT_EQ(rows.ends_of(paths).size(), h.range.len());
    std::string joined;
    for (const auto& piece : rows.pieces_of(paths)) joined.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    std::string expected;
    std::vector<uint64_t> ends;
    for (uint64_t r = h.range.start; r < h.range.end; ++r) {
      expected += path_of(static_cast<int32_t>(h.fragment * kPerFragment + r));
      ends.push_back(expected.size());
    }
    EXPECT_EQ(joined, expected);
    const auto got_ends = rows.ends_of(paths);
    EXPECT_EQ(std::vector<uint64_t>(got_ends.begin(), got_ends.end()), ends);
  }
}

// A held fragment is left out of a filtered run only when its values' bounds leave no row
// for the filter: values equal to a fragment's least or greatest (past ASCII, where a signed
// byte order would put them first), absent values between them, and a column holding a null
// (no bounds) are read. Each fragment's paths: /docs/fNN/a, /docs/fNN/c twice, /docs/fNN/é;
// fragment 3's texts hold a null.
TEST(FilteredReadExecRun, BoundsLeaveOutOnlyHeldFragmentsNoRowOfWhichCanPass) {
  constexpr int32_t kFragments = 12, kPerFragment = 4;
  auto path_of = [](int32_t id) {
    static const char* const names[] = {"a", "c", "c", "\xc3\xa9"};
    return fmt::format("/docs/f{:02}/{}", id / kPerFragment, names[id % kPerFragment]);
  };
  auto text_of = [](int32_t id) -> std::optional<std::string> {
    if (id == 3 * kPerFragment + 1) return std::nullopt;
    return fmt::format("t{}", id / kPerFragment);
  };
  RowsTable t = RowsTable::memory();
  auto dataset = strings_table(t, kFragments * kPerFragment, kPerFragment, path_of, text_of);
  auto parse = [&](const std::string& text) {
    return sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(text).value();
  };
  struct Case {
    std::string filter;
    std::function<bool(int32_t)> keep;
  };
  const std::string least5 = path_of(20), middle5 = path_of(21), greatest5 = path_of(23);
  const std::vector<Case> cases = {
      {"file_path = '" + least5 + "'", [](int32_t id) { return id == 20; }},
      {"file_path = '" + greatest5 + "'", [](int32_t id) { return id == 23; }},
      {"file_path = '" + middle5 + "'", [](int32_t id) { return id == 21 || id == 22; }},
      {"file_path = '/docs/f05/b'", [](int32_t) { return false; }},
      {"file_path = '/docs/f99/a'", [](int32_t) { return false; }},
      {"file_path IN ('/docs/f02/a', '" + path_of(31) + "')", [](int32_t id) { return id == 8 || id == 31; }},
      {"text = 't3'", [&](int32_t id) { return id / kPerFragment == 3 && text_of(id).has_value(); }},
      {"file_path = '" + least5 + "' OR text = 't3'",
       [&](int32_t id) { return id == 20 || (id / kPerFragment == 3 && text_of(id).has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter " + c.filter);
    std::vector<int32_t> want;
    for (int32_t id = 0; id < kFragments * kPerFragment; ++id)
      if (c.keep(id)) want.push_back(id);
    // The first pass holds the files; the later ones read their bounds.
    for (int pass = 0; pass < 3; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = empty_projection(dataset).union_columns({"id", "file_path"}, MissingMode::Fail).value();
      o = std::move(o).with_filter(nullptr, parse(c.filter));
      auto node = FilteredReadExec::try_new(dataset, std::move(o), nullptr, ScanSettings{}).value();
      auto out = run_all(node);
      ASSERT_TRUE(out) << out.error().to_string();
      std::vector<int32_t> got;
      for (const auto& b : *out) {
        auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
        auto paths = arrow::downcast<arrow::StringArray>(b.column_by_name("file_path"));
        ASSERT_TRUE(ids && paths);
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          got.push_back(ids->value(i));
          EXPECT_EQ(paths->value(i), path_of(ids->value(i)));
        }
      }
      EXPECT_EQ(got, want);
    }
  }
  // The files are held now: which fragments the bounds leave out.
  const Schema read_schema =
      empty_projection(dataset).union_columns({"id", "file_path", "text"}, MissingMode::Fail).value().to_schema();
  const OpenProjection plan(dataset->manifest->schema, read_schema);
  const arrow::Schema& held = *plan.output_schema_with(false, false);
  // Keeps each file's image of this projection (fragment 3's rows still go to a reader).
  for (const auto& f : dataset->get_fragments()) {
    FragmentReader::PlainRows rows;
    (void)f.held_plain_rows(plan, {RowRange{0, kPerFragment}}, false, false, rows);
  }
  struct Skip {
    size_t fragment;
    std::string filter;
    bool skipped;
  };
  const auto all = dataset->get_fragments();
  for (const auto& s : {Skip{5, "file_path = '" + least5 + "'", false}, Skip{5, "file_path = '" + greatest5 + "'", false},
                        Skip{5, "file_path = '/docs/f05/b'", false}, Skip{4, "file_path = '" + least5 + "'", true},
                        Skip{6, "file_path = '" + greatest5 + "'", true}, Skip{3, "text = 't9'", false},
                        Skip{4, "text = 't9'", true}}) {
    SCOPED_TRACE(fmt::format("fragment {}, filter {}", s.fragment, s.filter));
    auto skip = BoundsFilter::of(*parse(s.filter), held);
    ASSERT_TRUE(skip.has_value());
    FragmentReader::PlainRows rows;
    bool skipped = false;
    // Twice: the first ask works the bounds out, the second reads the kept ones.
    for (int ask = 0; ask < 2; ++ask) {
      rows.clear();
      skipped = false;
      auto keep = all[s.fragment].held_plain_rows(plan, {RowRange{0, kPerFragment}}, false, false, rows, &*skip, &skipped);
      EXPECT_EQ(skipped, s.skipped);
      if (s.skipped) {
        EXPECT_NE(keep, nullptr);
        EXPECT_EQ(rows.num_fragments(), 0u) << "a fragment left out adds no rows";
      } else if (s.fragment != 3) {
        EXPECT_EQ(rows.num_fragments(), 1u);
      }
    }
  }
}

// A file held by an open under one plan is read from its image under another plan of the
// same schemas: plans are shared by every cache and each thread keeps its last, so the plan a
// later read brings need not be the one whose open worked out the file's fields (a held read
// that gave up there read every file through a reader again, in whichever session a thread's
// last plan came from).
TEST(FilteredReadExecRun, AHeldFileIsReadUnderAnyPlanOfItsSchemas) {
  HeldVectorTable t("memory://held-any-plan", 16, 60, 20, "");
  ASSERT_TRUE(t.dataset);
  auto o = FilteredReadOptions::basic_full_read(t.dataset);
  o.projection = empty_projection(t.dataset).union_columns({"id", "vec"}, MissingMode::Fail).value();
  const Schema read_schema = o.projection.to_schema();
  auto read = FilteredReadExec::try_new(t.dataset, std::move(o), nullptr, ScanSettings{}).value();
  ASSERT_TRUE(run_all(read));  // reads every file whole into the cache
  const OpenProjection fresh(t.dataset->manifest->schema, read_schema);
  for (const FileFragment& fragment : t.dataset->get_fragments()) {
    SCOPED_TRACE("fragment " + std::to_string(fragment.metadata().id));
    FragmentReader::PlainRows rows;
    EXPECT_NE(fragment.held_plain_rows(fresh, {RowRange{0, 20}}, false, false, rows), nullptr);
    EXPECT_EQ(rows.num_fragments(), 1u);
  }
}

}  // namespace
}  // namespace vimra
