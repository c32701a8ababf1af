/*
 * Runs VimraScanExec, and in one test FilteredReadExec too, over small tables and compares rows,
 * order, metrics and errors with what the table is known to hold. Most tests build a two-fragment
 * table through ScanFixture, make a node from it, and collect its single partition with run. Ids
 * equal their row's position in the table, so an expected range can be read straight off the
 * numbers. The buffer test differs: it compares process-wide pool counts before and after each
 * scan, so leftover work has to be drained before a baseline is taken. The last test covers the
 * plan's text forms and the parsing of settings.
 */
#include "vimra/exec/scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/sql/exec/context.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-io/reader.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

struct ScanFixture {
  RowsTable t = RowsTable::memory();
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const Schema> projection;

  // Fragment 0 holds ids 0..99, fragment 1 ids 100..199; rows 0 and 1 of fragment 0 deleted
  // when asked.
  explicit ScanFixture(bool delete_two = false) {
    // Each inner list becomes a fragment. The fragments hold 100 rows each, so the id divided by
    // 100 is the fragment and the remainder is the offset.
    Dataset d = t.create({{rows(0, 100)}, {rows(100, 100)}});
    if (delete_two) {
      auto changed = FileFragment(d.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{0, 1}));
      EXPECT_TRUE(changed && changed->has_value());
      // The deletion becomes part of the table through this commit. The dataset is then opened
      // again, because the handle from before the commit still describes the table without it.
      t.table.commit(op::Update{{}, {(*changed)->metadata()}, {}, {}, std::nullopt});
      d = t.open();
    }
    dataset = std::make_shared<const Dataset>(std::move(d));
    projection = std::make_shared<const Schema>(dataset->manifest->schema.project({"id"}).value());
  }
  std::shared_ptr<const std::vector<Fragment>> fragments() const {
    return std::make_shared<const std::vector<Fragment>>(dataset->manifest->fragments->to_vector());
  }
  std::shared_ptr<const VimraScanExec> node(std::optional<RowRange> range, VimraScanConfig config = {},
                                            std::shared_ptr<const std::vector<Fragment>> frags = nullptr) const {
    // A null `frags` means the dataset's own list. An empty list is not null, so it is passed on
    // and gives a scan over nothing.
    auto n = VimraScanExec::try_new(dataset, frags ? frags : fragments(), range, projection, config, ScanSettings{});
    EXPECT_TRUE(n) << n.error().to_string();
    return n.value_or(nullptr);
  }
};

sql::Result<std::vector<arrow::RecordBatch>> run(const sql::ExecutionPlanRef& plan) {
  // A failure to start returns here as the same kind of result as a failure while collecting, so
  // callers check one value for both.
  auto stream = VIMRA_TRY(plan->execute(0, sql::SessionContext().task_ctx()));
  return sql::collect(*stream);
}

// Ids are appended in the order the batches arrive, so comparing the result checks the order of
// rows as well as their presence.
std::vector<int32_t> ids_of(const std::vector<arrow::RecordBatch>& batches) {
  ReadBack r;
  for (const auto& b : batches) add_batch(r, b);
  return r.ids;
}

TEST(VimraScanExecRun, RangesAcrossFragments) {
  struct Case {
    const char* what;
    bool delete_two;
    std::optional<RowRange> range;
    std::vector<int32_t> ids;
  };
  // Ranges are half open, cut at the table's end, and count live rows. With ids 0 and 1 deleted,
  // fragment 0 has 98 live rows, so live position 97 is id 99 and positions 98 and 99 are ids 100
  // and 101. That is why 97..100 crosses into fragment 1.
  const Case cases[] = {
      {"whole", false, std::nullopt, iota_ids(0, 200)},
      {"across the boundary", false, RowRange{50, 150}, iota_ids(50, 150)},
      {"second fragment only", false, RowRange{150, 250}, iota_ids(150, 200)},
      {"empty range", false, RowRange{0, 0}, {}},
      {"start at the end", false, RowRange{200, 210}, {}},
      {"counted over live rows", true, RowRange{0, 3}, {2, 3, 4}},
      {"live rows across the boundary", true, RowRange{97, 100}, {99, 100, 101}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanFixture f(c.delete_two);
    VimraScanConfig config;
    // A fragment's 100 rows do not divide evenly by 30, so short batches occur and the check below
    // is an upper bound.
    config.batch_size = 30;
    config.fragment_readahead = 0;  // raised to 1
    auto out = run(f.node(c.range, config));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(ids_of(*out), c.ids);
    for (const auto& b : *out) EXPECT_LE(b.num_rows(), 30);
  }
}

TEST(VimraScanExecRun, RowColumnsMetricsAndStatistics) {
  ScanFixture f(/*delete_two=*/true);
  VimraScanConfig config;
  config.with_row_id = true;
  config.with_row_address = true;
  // Live positions 97 and 98 are ids 99 and 100, the last row of fragment 0 and the first of
  // fragment 1. The second address is therefore 1 << 32: fragment 1 in the high half, offset 0 in
  // the low half.
  auto n = f.node(RowRange{97, 99}, config);
  std::vector<std::string> names;
  for (const auto& fld : n->schema()->fields()) names.push_back(fld->name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "_rowid", "_rowaddr"}));
  auto out = run(n);
  ASSERT_TRUE(out) << out.error().to_string();
  ReadBack r;
  for (const auto& b : *out) add_batch(r, b);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{99, 100}));
  EXPECT_EQ(r.row_addrs, (std::vector<std::optional<uint64_t>>{99, uint64_t{1} << 32}));
  // Metrics belong to the node that ran. The later scan uses a node of its own, so this one's
  // count stays at its two rows.
  auto m = n->metrics().value();
  EXPECT_EQ(m.output_rows(), std::optional<uint64_t>(2));
  EXPECT_GT(m.sum(sql::MetricKind::Count, "bytes_read").value_or(0), 0u);

  // Deleted rows kept as rows with null row columns.
  config.with_make_deletions_null = true;
  auto with_nulls = run(f.node(std::nullopt, config));
  ASSERT_TRUE(with_nulls) << with_nulls.error().to_string();
  ReadBack rn;
  for (const auto& b : *with_nulls) add_batch(rn, b);
  // Deleted rows now hold their places, giving 200 rows instead of 198. Index 1 is a deleted row
  // without an id, and index 2 is the first live one.
  ASSERT_EQ(rn.ids.size(), 200u);
  EXPECT_EQ(rn.row_ids[1], std::nullopt);
  EXPECT_EQ(rn.row_ids[2], std::optional<uint64_t>(2));

  // 200 rows less the 2 the deletion file records.
  EXPECT_EQ(n->statistics()->num_rows.get(), std::optional<size_t>(198));
  // For an empty list the row count is a known zero, unlike the unknown count that a fragment
  // without its deletion count gives.
  auto empty = f.node(std::nullopt, {}, std::make_shared<const std::vector<Fragment>>());
  EXPECT_EQ(empty->statistics()->num_rows.get(), std::optional<size_t>(0));
  EXPECT_TRUE(run(empty)->empty());
  // The scan has one partition, so 0 is the sole valid index and 1 is already past the end.
  EXPECT_TRUE(n->partition_statistics(0));
  EXPECT_EQ(n->partition_statistics(1).error().to_string().find("Invalid partition index: 1, the partition count is 1") !=
                std::string::npos,
            true);
}

TEST(VimraScanExecRun, UncountableFragmentsMislabelledFilesAndBadOptions) {
  ScanFixture f(/*delete_two=*/true);
  // A deletion file without its count: a range cannot be planned from the record.
  auto frags = f.dataset->manifest->fragments->to_vector();
  // Only this copy of the record loses the count. The deletion file itself is untouched, so a scan
  // without a range can still apply it and return 100 - 2 + 100 = 198 rows.
  frags[0].deletion_file->num_deleted_rows = std::nullopt;
  auto shared = std::make_shared<const std::vector<Fragment>>(frags);
  auto uncounted = run(f.node(RowRange{0, 10}, {}, shared));
  ASSERT_FALSE(uncounted);
  EXPECT_NE(uncounted.error().to_string().find("Encountered fragment without row count metadata in v2 file"),
            std::string::npos);
  // Without the deletion count the number of live rows is reported as absent, not estimated.
  EXPECT_FALSE(f.node(std::nullopt, {}, shared)->statistics()->num_rows.get().has_value());
  // Without a range the same fragments read whole.
  auto whole = run(f.node(std::nullopt, {}, shared));
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(ids_of(*whole).size(), 198u);

  // Only the recorded version changes here; the bytes of the data file stay as written. The
  // record, not the file, therefore decides which reader is used.
  auto legacy = frags;
  legacy[0].files[0].file_major_version = 0;
  legacy[0].files[0].file_minor_version = 2;
  auto legacy_run = run(f.node(std::nullopt, {}, std::make_shared<const std::vector<Fragment>>(legacy)));
  // A 2.0 file recorded as version 1 is read as one: its footer names no metadata inside it.
  ASSERT_FALSE(legacy_run);
  EXPECT_NE(legacy_run.error().to_string().find("file size is too small"), std::string::npos)
      << legacy_run.error().to_string();

  VimraScanConfig zero;
  zero.batch_size = 0;
  EXPECT_FALSE(VimraScanExec::try_new(f.dataset, f.fragments(), std::nullopt, f.projection, zero, {}));
  // The projection already contains the row id field and the config asks for it again. Making the
  // node fails, so the clash never reaches execution.
  VimraScanConfig twice;
  twice.with_row_id = true;
  auto with_row_id = std::make_shared<const Schema>(*f.projection);
  auto bad = std::const_pointer_cast<Schema>(with_row_id);
  ASSERT_TRUE(bad->append_arrow_fields({row_id_field()}));
  EXPECT_FALSE(VimraScanExec::try_new(f.dataset, f.fragments(), std::nullopt, with_row_id, twice, {}));
}

// A fragment that cannot be opened is one error in its place: a consumer that polls on gets
// the other fragments' rows, on both roads. Version-1 fragments are read without a
// scheduler (no I/O counts), in order or as their batches complete, cut to the range.
TEST(VimraScanExecRun, AFragmentThatFailsIsOneItemAndTheScanGoesOn) {
  struct Case {
    const char* what;
    bool legacy;
    bool ordered;
    std::optional<RowRange> range;
    std::vector<std::string> seen;  // "rows A..B", or "!" for the error
  };
  // For the range case, 90..110 takes the last 10 rows of fragment 0 and the first 10 of fragment
  // 1, which come as two separate batches.
  const Case cases[] = {
      {"2.x", false, true, std::nullopt, {"rows 0..100", "!", "rows 100..200"}},
      {"version 1, in order", true, true, std::nullopt, {"rows 0..100", "!", "rows 100..200"}},
      {"version 1, as completed", true, false, std::nullopt, {"rows 0..100", "!", "rows 100..200"}},
      {"version 1, a range", true, true, RowRange{90, 110}, {"rows 90..100", "rows 100..110"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RowsTable t = RowsTable::memory();
    WriteParams params;
    if (c.legacy) params.data_storage_version = encoding::VimraFileVersion::Legacy;
    std::vector<Fragment> frags = t.write({rows(0, 100)}, params);
    std::vector<Fragment> second = t.write({rows(100, 100)}, params);
    frags[0].id = 0;
    second[0].id = 1;
    // The copy keeps the good fragment's record apart from its id and path, so the failure comes
    // from the absent file and not from a malformed record.
    Fragment missing = second[0];
    missing.id = 2;
    missing.files[0].path = "missing.vimra";
    // The damaged fragment sits between the two: a range over live rows never reaches it.
    std::vector<Fragment> listed{frags[0], missing, second[0]};
    if (c.range) listed = {frags[0], second[0]};
    // Just the two readable fragments are committed. The damaged one reaches the scan through the
    // list passed to try_new, which need not match the manifest.
    t.table.commit(op::Overwrite{{frags[0], second[0]}, t.schema, std::nullopt});
    auto dataset = std::make_shared<const Dataset>(t.open());
    VimraScanConfig config;
    // This is larger than a fragment, so a fragment yields one batch and each entry in `seen`
    // stands for one whole fragment or its cut part.
    config.batch_size = 1000;
    config.ordered_output = c.ordered;
    auto node = VimraScanExec::try_new(dataset, std::make_shared<const std::vector<Fragment>>(listed), c.range,
                                       std::make_shared<const Schema>(dataset->manifest->schema.project({"id"}).value()),
                                       config, ScanSettings{})
                    .value();
    auto stream = node->execute(0, sql::SessionContext().task_ctx()).value();
    std::vector<std::string> seen;
    // An error is recorded and polling goes on; the end item is what leaves the loop. The text is
    // built from the first and last id, which relies on a batch's ids being consecutive.
    for (;;) {
      auto item = stream->next();
      if (!item) {
        seen.push_back("!");
        continue;
      }
      if (!*item) break;
      auto ids = ids_of({**item});
      seen.push_back(fmt::format("rows {}..{}", ids.front(), ids.back() + 1));
    }
    if (!c.ordered) {
      // Fragments finish in any order; the error comes when its open does.
      std::sort(seen.begin(), seen.end());
      std::vector<std::string> want = c.seen;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(seen, want);
    } else {
      EXPECT_EQ(seen, c.seen);
    }
    auto m = node->metrics().value();
    if (c.legacy) {
      EXPECT_EQ(m.sum(sql::MetricKind::Count, "iops").value_or(0), 0u);
    } else {
      EXPECT_GT(m.sum(sql::MetricKind::Count, "iops").value_or(0), 0u);
    }
  }
}

// Blocks of the process's read-buffer pools held by someone now.
uint64_t read_buffers_out() {
  uint64_t out = 0;
  for (auto* pool : {&io::read_buffer_pool(), &io::small_read_buffer_pool()}) {
    const auto st = pool->stats();
    // With 10 allocated, 2 released, 1 trimmed and 3 free, 4 blocks are out. The pools are shared
    // by the whole process, so callers compare with an earlier reading and not with zero.
    out += st.allocated - st.released - st.trimmed - st.free_blocks;
  }
  return out;
}

// Both read nodes give every pooled read buffer back, whether the scan is read to its end,
// dropped after its first batch, or fails on a data file cut short under it.
TEST(ReadNodesRun, EveryPooledReadBufferGoesBackWhenAScanEndsIsDroppedOrFails) {
  // The table lies on disk because the last part of the test shortens one of its data files.
  RowsTable t = RowsTable::local();
  // Pages of a few hundred KiB: reads from both pools.
  auto made = t.create({{rows(0, 40000)}, {rows(40000, 40000)}, {rows(80000, 40000)}});
  auto dataset = std::make_shared<const Dataset>(std::move(made));
  auto projection = std::make_shared<const Schema>(dataset->manifest->schema);
  using MakeNode = std::function<sql::ExecutionPlanRef()>;
  // Factories, not nodes: each call of `make` builds a fresh node, so no scan reuses the state of
  // one that was drained, dropped or failed. They capture locals by reference and must not outlive
  // this test.
  const std::pair<const char*, MakeNode> nodes[] = {
      {"VimraScanExec",
       [&]() -> sql::ExecutionPlanRef {
         VimraScanConfig config;
         config.batch_size = 1000;
         auto n = VimraScanExec::try_new(dataset, dataset->manifest->fragments, std::nullopt, projection, config,
                                         ScanSettings{});
         EXPECT_TRUE(n) << n.error().to_string();
         return n.value_or(nullptr);
       }},
      {"FilteredReadExec",
       [&]() -> sql::ExecutionPlanRef {
         auto options = FilteredReadOptions::basic_full_read(dataset);
         options.batch_size = 1000;
         options.projection = Projection::full(dataset_schema_source(dataset));
         auto n = FilteredReadExec::try_new(dataset, options, nullptr);
         EXPECT_TRUE(n) << n.error().to_string();
         return n.value_or(nullptr);
       }},
  };
  // A reading task may let go of its buffer shortly after the stream is gone, so the count is
  // polled for 5000 rounds of at least 1 ms before it is judged.
  auto all_back = [](uint64_t before) {
    for (int i = 0; i < 5000 && read_buffers_out() != before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return read_buffers_out() == before;
  };
  for (const auto& [name, make] : nodes) {
    SCOPED_TRACE(name);
    // A first scan fills the caches of file metadata, which may keep what they read.
    auto warm = run(make());
    ASSERT_TRUE(warm) << warm.error().to_string();
    // A task of the warm scan may still be dropping its last buffer when the scan returns.
    ASSERT_TRUE(drain_engine_work(rt::now() + std::chrono::seconds(30)));
    // Taken after the warm scan has settled, so blocks the caches keep are part of the baseline
    // and do not look like leaks.
    const uint64_t before = read_buffers_out();
    {
      // The collected batches may still hold buffers, so this block ends and destroys them before
      // the count is compared.
      auto out = run(make());
      ASSERT_TRUE(out) << out.error().to_string();
      EXPECT_EQ(ids_of(*out).size(), 120000u);
    }
    EXPECT_TRUE(all_back(before)) << "read to the end";
    {
      auto stream = make()->execute(0, sql::SessionContext().task_ctx());
      ASSERT_TRUE(stream);
      auto first = (*stream)->next();
      ASSERT_TRUE(first && first->has_value());
      // Checked while the stream and its first batch are alive. Without a visible rise, the return
      // to the baseline below would prove nothing.
      EXPECT_GT(read_buffers_out(), before) << "the scan reads into pooled buffers";
    }
    EXPECT_TRUE(all_back(before)) << "dropped after its first batch";
  }
  // The last fragment's data file loses its second half (its pages) under both nodes.
  const auto& last = dataset->manifest->fragments->back();
  const std::string path = t.dir->path() + "/data/" + last.files.front().path;
  // This has to follow the loop above, whose scans need the file whole. The dataset was opened
  // earlier and still lists the fragment as before, so the shortage shows up when the scan runs.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  for (const auto& [name, make] : nodes) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(drain_engine_work(rt::now() + std::chrono::seconds(30)));
    // A new baseline for each node, since the scans before it may have changed what the caches
    // hold.
    const uint64_t before = read_buffers_out();
    EXPECT_FALSE(run(make())) << "a read past the file's end fails the scan";
    EXPECT_TRUE(all_back(before)) << "failed";
  }
}

TEST(VimraScanExecPlan, DisplayChildrenAndSettings) {
  ScanFixture f;
  VimraScanConfig config;
  config.ordered_output = true;
  // node() reads the fixture's projection when called, so it has to be replaced before the first
  // node is made.
  f.projection = std::make_shared<const Schema>(f.dataset->manifest->schema.project({"id", "text"}).value());
  auto n = f.node(std::nullopt, config);
  EXPECT_EQ(n->display(sql::DisplayFormatType::Default),
            "VimraScan: uri=ds/data, projection=[id, text], row_id=false, row_addr=false, ordered=true, range=None");
  EXPECT_EQ(f.node(RowRange{10, 20}, config)->display(sql::DisplayFormatType::TreeRender),
            "VimraScan\nuri=ds/data\nprojection=[id, text]\nrow_id=false\nrow_addr=false\nordered=true\nrange=Some(10..20)");
  // Each part in its own debug form: the dataset, every fragment record, the metrics of the
  // executions so far.
  ASSERT_TRUE(run(n));
  const std::string debug = n->debug_string();
  // rfind with position 0 can match only at the very start, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(debug.rfind(fmt::format("VimraScanExec {{ dataset: Dataset {{ uri: \"{}\", version: {} }}, fragments: [{}, {}], ",
                                    f.dataset->uri, f.dataset->version(), f.fragments()->at(0).debug_string(),
                                    f.fragments()->at(1).debug_string()),
                        0),
            0u)
      << debug;
  EXPECT_NE(debug.find(", properties: RoundRobinBatch(1), config: VimraScanConfig {"), std::string::npos) << debug;
  EXPECT_NE(debug.find("}, metrics: ["), std::string::npos) << debug;
  EXPECT_NE(debug.find("bytes_read="), std::string::npos) << debug;
  EXPECT_NE(debug.find("output_rows=200"), std::string::npos) << debug;
  // A scan is a leaf: given no children it returns itself, the same pointer, and given one it
  // refuses.
  EXPECT_EQ(n->with_new_children({}).value().get(), n.get());
  EXPECT_EQ(n->with_new_children({n}).error().to_string().find("VimraScanExec cannot be assigned children") !=
                std::string::npos,
            true);

  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> value;  // none with ok: unset
    bool ok;
  };
  // Plain decimal digits with an optional plus sign are accepted, and zero is a valid value. The
  // twenty nines are refused because they exceed the largest 64-bit number, 18446744073709551615.
  const Case cases[] = {{std::nullopt, std::nullopt, true}, {"+512", 512, true}, {"0", 0, true},
                        {"", std::nullopt, false},          {"-1", std::nullopt, false},
                        {"12a", std::nullopt, false},        {"99999999999999999999", std::nullopt, false}};
  for (const auto& c : cases) {
    ScanSettings s;
    // Both settings get the same text, so one table covers both parsers. They differ when unset:
    // the batch size stays empty, while the buffer size falls back to 2147483648, which is 2 GiB.
    s.default_batch_size = c.text;
    s.default_io_buffer_size = c.text;
    auto b = s.batch_size();
    ASSERT_EQ(b.has_value(), c.ok) << c.text.value_or("unset");
    if (c.ok) {
      EXPECT_EQ(*b, c.value);
    } else {
      EXPECT_NE(b.error().to_string().find("configuration error: VIMRA_DEFAULT_BATCH_SIZE"), std::string::npos);
    }
    auto io = s.io_buffer_size();
    ASSERT_EQ(io.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*io, c.value.value_or(uint64_t{2147483648}));
    }
  }
  ScanSettings big;
  // This is 2^32, one more than an unsigned 32-bit integer can hold, so it is an error instead of
  // wrapping to 0. Left unset, the value is 10.
  big.xtr_overfetch = "4294967296";
  EXPECT_FALSE(big.overfetch());
  EXPECT_EQ(ScanSettings{}.overfetch().value(), 10u);
}

}  // namespace
}  // namespace vimra
