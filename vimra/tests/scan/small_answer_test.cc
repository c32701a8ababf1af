// A lookup a btree answers with a few rows: the read of the chosen rows and the take of the
// string column above it run on the querying thread. Rows come back in table order with
// every column right; a damaged page or a missing data file is an error, never wrong rows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/plan.h"
#include "vimra-file/metadata.h"
#include "vimra-io/scheduler.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/dataset/index_list.h"
#include "vimra/fragment/fragment.h"
#include "vimra/fragment/query_opened_files.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/reader/opened_files.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/alter_columns.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

constexpr int64_t kRows = 6'000;  // three fragments of 2,000 rows

// `id` the row number, `name` "n" and the row number modulo 1,000, `score` the id / 4.
struct LookupTable {
  objstore::testing::TempDir dir;
  std::string uri = dir.path() + "/t.vimra";

  // With `vector_dim`, a column `vec` of that many floats per row too: its files are then too
  // large to be read whole at the open (a large table's files).
  explicit LookupTable(int32_t vector_dim = 0) {
    arrow::Fields fields{arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), false),
                         arrow::field("score", arrow::float64(), false)};
    if (vector_dim > 0) {
      fields.push_back(arrow::field("vec", arrow::fixed_size_list(arrow::float32(), vector_dim), false));
    }
    auto schema = arrow::schema(fields);
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    std::vector<double> scores;
    for (int64_t r = 0; r < kRows; ++r) {
      ids.push_back(r);
      names.push_back("n" + std::to_string(r % 1000));
      scores.push_back(static_cast<double>(r) / 4);
    }
    std::vector<arrow::ArrayRef> columns{arrow::Int64Array::from_vector(ids), arrow::StringArray::from_strings(names),
                                         arrow::Float64Array::from_vector(scores)};
    if (vector_dim > 0) {
      std::vector<float> values(static_cast<size_t>(kRows * vector_dim));
      for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 977);
      columns.push_back(
          arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), vector_dim).value());
    }
    auto batch = arrow::RecordBatch::try_new(schema, std::move(columns)).value();
    WriteParams params;
    params.max_rows_per_file = 2'000;
    auto d = InsertBuilder(uri).with_params(params).execute(
        rt::stream_from_vector<arrow::RecordBatch, VimraError>({batch}), Schema::try_from_arrow(*schema).value());
    EXPECT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->get_fragments().size(), 3u);
    for (const char* column : {"id", "name"}) {
      EXPECT_TRUE(create_index(*d, {column}, index::IndexType::BTree, std::nullopt,
                               std::make_shared<ScalarIndexParams>(), false));
    }
  }

  // The table opened in a session of its own, so nothing an earlier open kept is used.
  Dataset fresh() const { return DatasetBuilder::from_uri(uri).with_session(Session::new_default()).load().value(); }

  // The path of the first data file of fragment `f`.
  std::string data_file(const Dataset& d, size_t f) const {
    return uri + "/data/" + d.manifest->fragments->at(f).files.at(0).path;
  }
};

struct Looked {
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  std::vector<double> scores;
  std::string plan;
};

// The rows of `filter` (id, name, score), or the first error.
Result<Looked> look_up(const Dataset& d, const std::string& filter) {
  Scanner s(std::make_shared<const Dataset>(d));
  s.filter(filter);
  VIMRA_TRY(s.project({"id", "name", "score"}));
  Looked out;
  auto plan = VIMRA_TRY(s.build_plan());
  out.plan = sql::displayable(*plan);
  auto stream = VIMRA_TRY(s.into_stream());
  auto collected = sql::collect(*stream);
  if (!collected) return std::unexpected(VimraError::execution(collected.error().to_string()));
  const std::vector<arrow::RecordBatch>& batches = *collected;
  for (const auto& b : batches) {
    auto id = arrow::downcast<arrow::Int64Array>(b.column_by_name("id"));
    auto name = arrow::downcast<arrow::StringArray>(b.column_by_name("name"));
    auto score = arrow::downcast<arrow::Float64Array>(b.column_by_name("score"));
    if (!id || !name || !score) return std::unexpected(VimraError::internal("unexpected column types"));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      out.ids.push_back(id->value(i));
      out.names.emplace_back(name->value(i));
      out.scores.push_back(score->value(i));
    }
  }
  return out;
}

// Rows of one fragment and of several, asked for out of order, come back in table order,
// each row's columns its own, through the index and the take of `name`; from small files and
// from large ones, which the take finds opened by the read.
TEST(SmallAnswer, RowsComeBackInTableOrderWithTheirOwnColumns) {
  for (const int32_t dim : {0, 1024}) {
    SCOPED_TRACE(dim > 0 ? "large files" : "small files");
    LookupTable t(dim);
    const Dataset d = t.fresh();
    struct Case {
      std::string filter;
      std::vector<int64_t> ids;
    };
    for (const Case& c : {Case{"id = 4321", {4321}}, Case{"id IN (5007, 12, 2500, 7, 1999)", {7, 12, 1999, 2500, 5007}},
                          Case{"name = 'n7'", {7, 1007, 2007, 3007, 4007, 5007}}, Case{"id = 7000", {}}}) {
      SCOPED_TRACE(c.filter);
      auto got = look_up(d, c.filter);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_NE(got->plan.find("ScalarIndexQuery"), std::string::npos) << got->plan;
      EXPECT_EQ(got->ids, c.ids);
      ASSERT_EQ(got->names.size(), c.ids.size());
      for (size_t i = 0; i < c.ids.size(); ++i) {
        EXPECT_EQ(got->names[i], "n" + std::to_string(c.ids[i] % 1000));
        EXPECT_EQ(got->scores[i], static_cast<double>(c.ids[i]) / 4);
      }
    }
    // The point lookup takes the string column above the read, as the case this path serves.
    auto point = look_up(d, "id = 4321");
    ASSERT_TRUE(point);
    EXPECT_NE(point->plan.find("Take"), std::string::npos) << point->plan;
  }
}

// The I/O counts of the plan's node `name` (iops, bytes_read), summed over its partitions.
std::pair<uint64_t, uint64_t> io_of(const sql::ExecutionPlanRef& plan, const std::string& name) {
  std::pair<uint64_t, uint64_t> io{0, 0};
  sql::visit_plan(plan, [&](const sql::ExecutionPlan& node) {
    if (node.name() != name) return;
    auto metrics = node.metrics();
    if (!metrics) return;
    io.first += metrics->sum(sql::MetricKind::Count, "iops").value_or(0);
    io.second += metrics->sum(sql::MetricKind::Count, "bytes_read").value_or(0);
  });
  return io;
}

// The take opens the fragments the read below it opened: each data file is opened once per
// query and found by the take, whose reads still count as its own, not the read's. The read
// of the same rows without the take (no `name`) counts what the read counts under the take.
TEST(SmallAnswer, TheTakeReusesTheFilesTheReadOpenedAndCountsItsOwnReads) {
  // Files of 8 MiB: a small answer's read opens them for its few rows' pages.
  LookupTable t(1024);
  const Dataset d = t.fresh();
  auto run = [&](std::vector<std::string> columns) -> std::pair<sql::ExecutionPlanRef, sql::TaskContextRef> {
    Scanner s(std::make_shared<const Dataset>(d));
    s.filter("id IN (2500, 12)");
    EXPECT_TRUE(s.project(columns));
    auto plan = s.build_plan();
    EXPECT_TRUE(plan) << plan.error().to_string();
    auto ctx = sql::SessionContext().task_ctx();
    auto rows = sql::collect_plan(*plan, ctx);
    EXPECT_TRUE(rows) << rows.error().to_string();
    int64_t n = 0;
    for (const auto& b : *rows) n += b.num_rows();
    EXPECT_EQ(n, 2);
    return {*plan, ctx};
  };
  // The files' metadata is read by the first run, and known to the session after it.
  run({"id", "name", "score"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto [plan, ctx] = run({"id", "name", "score"});
    ASSERT_NE(sql::displayable(*plan).find("Take"), std::string::npos) << sql::displayable(*plan);
    auto files = ctx->find_shared<QueryOpenedFiles>();
    ASSERT_NE(files, nullptr);
    // Fragments 0 and 1, each of one data file, opened by the read and found by the take.
    EXPECT_EQ(files->size(), 2u);
    EXPECT_EQ(files->reused(), 2u);
    const auto take_io = io_of(plan, "TakeExec");
    EXPECT_GT(take_io.first, 0u);
    EXPECT_GT(take_io.second, 0u);
    auto [alone, alone_ctx] = run({"id", "score"});
    EXPECT_EQ(sql::displayable(*alone).find("Take"), std::string::npos) << sql::displayable(*alone);
    // Without a take nothing is kept for other nodes.
    EXPECT_EQ(alone_ctx->find_shared<QueryOpenedFiles>(), nullptr);
    EXPECT_EQ(io_of(plan, "FilteredReadExec"), io_of(alone, "FilteredReadExec"));
  }
}

// Plans made one after the other on one thread use the indices of the version each one
// reads: the version before the indices, the indexed one, and one after the index on `id`
// was dropped, in turn, with the same rows.
TEST(SmallAnswer, EachVersionsPlanUsesTheIndicesItLists) {
  LookupTable t;
  const Dataset indexed = t.fresh();
  const Dataset before = indexed.checkout_by_version(1).value();
  Dataset dropped = t.fresh();
  auto names = load_indices(dropped);
  ASSERT_TRUE(names);
  std::string id_index;
  for (const auto& index : **names) {
    if (index.fields == std::vector<int32_t>{indexed.manifest->schema.field("id")->id}) id_index = index.name;
  }
  ASSERT_FALSE(id_index.empty());
  ASSERT_TRUE(dropped.drop_index(id_index));
  for (int round = 0; round < 2; ++round) {
    using Turn = std::pair<const Dataset*, bool>;
    for (const auto& [d, uses_index] : {Turn{&indexed, true}, Turn{&before, false}, Turn{&dropped, false}}) {
      SCOPED_TRACE(d->manifest->version);
      auto got = look_up(*d, "id = 4321");
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(got->plan.find("ScalarIndexQuery") != std::string::npos, uses_index) << got->plan;
      EXPECT_EQ(got->ids, std::vector<int64_t>{4321});
    }
  }
}

// Queries naming the same columns, made in turn on one thread over two versions whose
// `score` differs (the later one's a float32 column under a new field id): each reads its own
// version's column.
TEST(SmallAnswer, EachVersionReadsItsOwnColumnsOfTheSameNames) {
  LookupTable t;
  const Dataset doubles = t.fresh();
  Dataset floats = t.fresh();
  ASSERT_TRUE(alter_columns(floats, {{"score", std::nullopt, arrow::float32(), std::nullopt}}));
  ASSERT_NE(floats.manifest->schema.field("score")->id, doubles.manifest->schema.field("score")->id);
  for (int round = 0; round < 2; ++round) {
    for (const Dataset* d : std::initializer_list<const Dataset*>{&doubles, &floats}) {
      SCOPED_TRACE(d->manifest->version);
      Scanner s(std::make_shared<const Dataset>(*d));
      s.filter("id = 4321");
      ASSERT_TRUE(s.project({"id", "score"}));
      auto stream = s.into_stream();
      ASSERT_TRUE(stream) << stream.error().to_string();
      auto batches = sql::collect(**stream);
      ASSERT_TRUE(batches) << batches.error().to_string();
      ASSERT_EQ(batches->size(), 1u);
      const arrow::ArrayRef score = batches->front().column_by_name("score");
      ASSERT_NE(score, nullptr);
      if (d == &doubles) {
        auto values = arrow::downcast<arrow::Float64Array>(score);
        ASSERT_NE(values, nullptr) << score->data_type()->to_string();
        EXPECT_EQ(values->value(0), 4321.0 / 4);
      } else {
        auto values = arrow::downcast<arrow::Float32Array>(score);
        ASSERT_NE(values, nullptr) << score->data_type()->to_string();
        EXPECT_EQ(values->value(0), 4321.0f / 4);
      }
    }
  }
}

// A filter calling the current time is planned for each query, at that query's time, on a
// thread that planned it before: `id <= <milliseconds since the start>` folds to a bound
// the btree answers, and the bound of a later query is a later one.
TEST(SmallAnswer, AFilterOnTheCurrentTimeIsPlannedAtEachQuerysTime) {
  LookupTable t;
  const Dataset d = t.fresh();
  const int64_t start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::string filter = "id <= CAST(now() AS BIGINT) / 1000000 - " + std::to_string(start_ms);
  auto first = look_up(d, filter);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_NE(first->plan.find("ScalarIndexQuery"), std::string::npos) << first->plan;
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  auto later = look_up(d, filter);
  ASSERT_TRUE(later) << later.error().to_string();
  EXPECT_GE(later->ids.size(), first->ids.size() + 100) << later->plan;
}

// The string pages of one fragment overwritten (its metadata kept), or its data file gone: a
// lookup that reaches the fragment fails, whether the read or the take meets the damage; one
// of the other fragments still gives its rows. Small files are read whole at the open; large
// ones are opened by the read and found again by the take, which meets the damage there.
TEST(SmallAnswer, ADamagedPageOrAMissingFileIsAnError) {
  for (const auto& [missing, dim] : {std::pair{false, 0}, std::pair{true, 0}, std::pair{false, 1024},
                                     std::pair{true, 1024}}) {
    SCOPED_TRACE(missing ? "a missing data file" : "damaged pages");
    SCOPED_TRACE(dim > 0 ? "large files" : "small files");
    LookupTable t(dim);
    const std::string file = t.data_file(t.fresh(), 1);
    if (missing) {
      ASSERT_TRUE(std::filesystem::remove(file));
    } else {
      // Every page of `name` (the file's second column) overwritten: its offsets point
      // past its bytes. A page of plain numbers damaged this way is other numbers, which no
      // reader can tell from the written ones.
      std::vector<std::pair<uint64_t, uint64_t>> pages;
      {
        const Dataset d = t.fresh();
        auto scheduler =
            io::ScanScheduler::make(d.object_store, io::SchedulerConfig::for_store(*d.object_store).value()).value();
        auto opened = scheduler->open_file(objstore::Path::from(file), 0).value();
        auto metadata = datafile::read_all_metadata(*opened).value();
        ASSERT_EQ(metadata.file_schema->fields.at(1).name, "name");
        for (const auto& page : *metadata.column_infos.at(1)->page_infos) {
          for (const auto& buffer : page.buffer_offsets_and_sizes) pages.push_back(buffer);
        }
      }
      ASSERT_FALSE(pages.empty());
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      for (const auto& [offset, size] : pages) {
        out.seekp(static_cast<std::streamoff>(offset));
        out << std::string(size, '\xff');
      }
    }
    const Dataset d = t.fresh();
    for (const char* filter : {"id = 2345", "name = 'n345'"}) {
      SCOPED_TRACE(filter);
      auto got = look_up(d, filter);
      ASSERT_FALSE(got) << "read as good: " << got->ids.size() << " rows";
      // The error names the file and what is wrong with it.
      const std::string text = got.error().to_string();
      EXPECT_NE(text.find(std::filesystem::path(file).filename().string()), std::string::npos) << text;
      EXPECT_NE(text.find(missing ? "Not found" : "corrupt file"), std::string::npos) << text;
    }
    auto elsewhere = look_up(d, "id IN (17, 4017)");
    ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
    EXPECT_EQ(elsewhere->ids, (std::vector<int64_t>{17, 4017}));
    EXPECT_EQ(elsewhere->names, (std::vector<std::string>{"n17", "n17"}));
  }
}

// A lookup over large files asked again keeps the blocks its rows lie in, and from then on
// is served from them: the same rows in the same order, with no block added; a lookup of some
// held rows and some not gets them all. The held blocks never stand in for a file that is gone: the next lookup
// reaching it fails as on a fresh session, and the other fragments still give their rows.
TEST(SmallAnswer, ALookupAskedAgainIsServedFromHeldBlocks) {
  LookupTable t(1024);
  const Dataset d = t.fresh();
  ASSERT_NE(d.session, nullptr);
  const std::shared_ptr<io::HeldBlocks> blocks = d.session->opened_files->held_blocks();
  ASSERT_NE(blocks, nullptr);
  const std::vector<int64_t> ids{345, 1345, 2345, 3345, 4345, 5345};
  for (int ask = 0; ask < 2; ++ask) {
    auto first = look_up(d, "name = 'n345'");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->ids, ids);
  }
  const size_t held = blocks->block_count();
  EXPECT_GT(held, 0u);
  for (int round = 0; round < 2; ++round) {
    auto again = look_up(d, "name = 'n345'");
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->ids, ids);
    EXPECT_EQ(again->names, std::vector<std::string>(ids.size(), "n345"));
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(again->scores[i], static_cast<double>(ids[i]) / 4) << i;
    EXPECT_EQ(blocks->block_count(), held) << "asked again, every block it reads is held";
  }
  auto mixed = look_up(d, "id IN (5345, 17, 2345)");
  ASSERT_TRUE(mixed) << mixed.error().to_string();
  EXPECT_EQ(mixed->ids, (std::vector<int64_t>{17, 2345, 5345}));
  EXPECT_EQ(mixed->names, (std::vector<std::string>{"n17", "n345", "n345"}));
  EXPECT_EQ(mixed->scores, (std::vector<double>{17.0 / 4, 2345.0 / 4, 5345.0 / 4}));

  const std::string file = t.data_file(d, 1);
  ASSERT_TRUE(std::filesystem::remove(file));
  auto gone = look_up(d, "name = 'n345'");
  ASSERT_FALSE(gone) << "read as good: " << gone->ids.size() << " rows";
  const std::string text = gone.error().to_string();
  EXPECT_NE(text.find(std::filesystem::path(file).filename().string()), std::string::npos) << text;
  EXPECT_NE(text.find("Not found"), std::string::npos) << text;
  auto elsewhere = look_up(d, "id IN (345, 4345)");
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_EQ(elsewhere->ids, (std::vector<int64_t>{345, 4345}));
  EXPECT_EQ(elsewhere->names, (std::vector<std::string>{"n345", "n345"}));
}

}  // namespace
}  // namespace vimra
