/*
 * Checks how a batch read from one fragment gets its row id and row address columns and how its
 * deleted rows are dropped or nulled, first batch by batch and then over streams of read tasks.
 * Helpers build the inputs and turn output columns back into plain lists, so expectations are
 * literal numbers. The stream tests feed tasks with chosen outcomes and pauses to the wrapping or
 * merging step and inspect what comes out. A row's position in the fragment follows from the
 * selection and the rows of the batches pulled before it; that position gives the address and,
 * through a sequence, the id.
 */
#include "vimra-table/read_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/arrow/primitive_array.h"

namespace vimra::table_format {
namespace {

using io::ReadBatchParams;
using Ids = std::vector<std::optional<uint64_t>>;
// The fragment sits above the low 32 bits, so addr(1, 0) is 4294967296 and in fragment 0 an
// address equals the bare offset. An offset of 2^32 or more would carry into the fragment part.
constexpr uint64_t addr(uint64_t fragment, uint64_t offset) { return (fragment << 32) + offset; }

// A batch of `n` rows with one data column `name` holding first, first + 1, ...
arrow::RecordBatch data_batch(int64_t n, uint64_t first = 0, const std::string& name = "x") {
  std::vector<uint64_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + static_cast<uint64_t>(i);
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field(name, arrow::uint64(), false)});
  return arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(v))}).value();
}

// Nulls come back as nullopt. An absent column gives an empty list, just like a column without
// rows, so a test that cares whether the column exists must compare names() as well. The cast is
// unchecked: the column has to be uint64.
Ids column(const arrow::RecordBatch& b, std::string_view name) {
  auto c = b.column_by_name(name);
  if (!c) return {};
  const auto& a = static_cast<const arrow::UInt64Array&>(*c);
  Ids out;
  for (int64_t i = 0; i < a.length(); ++i) out.push_back(a.get(i));
  return out;
}

// Schema order is kept, so comparing this list also checks that the special columns come after the
// data columns, id before address.
std::vector<std::string> names(const arrow::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}

std::shared_ptr<const DeletionVector> deleted(std::initializer_list<uint32_t> offsets) {
  return std::make_shared<const DeletionVector>(DeletionVector::from_set(DeletionVector::OffsetSet(offsets)));
}

// With `seq` left null, the expected row ids are the addresses themselves. `null_mode` keeps
// deleted rows in the batch and nulls their special columns instead of dropping them.
RowIdWrapConfig cfg(ReadBatchParams selection, bool id = false, bool address = false,
                    std::shared_ptr<const DeletionVector> dv = nullptr,
                    std::shared_ptr<const RowIdSequence> seq = nullptr, bool null_mode = false) {
  RowIdWrapConfig c;
  c.selection = std::move(selection);
  c.with_row_id = id;
  c.with_row_addr = address;
  c.deletion_vector = std::move(dv);
  c.row_id_sequence = std::move(seq);
  c.make_deletions_null = null_mode;
  return c;
}

// `end` is exclusive, and the id at fragment position p is start + p: ids_from(500, 520) holds 512
// at position 12, while ids_from(0, 2) has nothing for position 2.
std::shared_ptr<const RowIdSequence> ids_from(uint64_t start, uint64_t end) {
  return std::make_shared<const RowIdSequence>(RowIdSequence::from_range(start, end));
}

// The table runs one batch at a time. Where a case has both deletions and special columns, the
// surviving ids and addresses must be those of the original positions, not renumbered after the
// drop.
TEST(FinishFragmentBatch, SpecialColumnsAndDeletions) {
  // The gaps matter: counting on from the first offset would give 5, 6, 7 and fail the case that
  // uses these.
  io::RowOffsets indices = arrow::UInt32Array::from_vector({5, 9, 12});
  struct Case {
    const char* what;
    RowIdWrapConfig config;
    int64_t rows;
    // Rows of the selection that earlier batches took, not a position in the fragment.
    uint32_t offset;
    uint32_t fragment;
    std::vector<std::string> columns;
    // The input column holds 0, 1, 2, ..., so the expected `x` names the input rows that survive.
    Ids x, row_id, row_addr;
  };
  // Worked example, "both, from a sequence": the selection starts at 10 and the batch at offset 2,
  // so its three rows are fragment positions 12, 13 and 14. In fragment 2 these are addr(2, 12) to
  // addr(2, 14), and the sequence starting at 500 gives 512 to 514. For the list of ranges, [2, 4)
  // and [8, 9) run together into positions 2, 3, 8.
  const Case cases[] = {
      {"as read", {}, 3, 0, 1, {"x"}, {0, 1, 2}, {}, {}},
      {"row id is the address", cfg(ReadBatchParams::full(), true), 2, 0, 1, {"x", "_rowid"}, {0, 1}, {addr(1, 0), addr(1, 1)}, {}},
      {"both, from a sequence", cfg(ReadBatchParams::range(10, 20), true, true, nullptr, ids_from(500, 520)), 3, 2, 2,
       {"x", "_rowid", "_rowaddr"}, {0, 1, 2}, {512, 513, 514}, {addr(2, 12), addr(2, 13), addr(2, 14)}},
      {"second batch of a range", cfg(ReadBatchParams::range(100, 200), false, true), 2, 50, 3, {"x", "_rowaddr"}, {0, 1},
       {}, {addr(3, 150), addr(3, 151)}},
      {"take by offsets", cfg(ReadBatchParams::indices(indices), true, true, nullptr, ids_from(1000, 1020)), 3, 0, 0,
       {"x", "_rowid", "_rowaddr"}, {0, 1, 2}, {1005, 1009, 1012}, {5, 9, 12}},
      {"list of ranges", cfg(ReadBatchParams::ranges({{2, 4}, {8, 9}}), false, true), 3, 0, 7, {"x", "_rowaddr"},
       {0, 1, 2}, {}, {addr(7, 2), addr(7, 3), addr(7, 8)}},
      {"deleted rows go", cfg(ReadBatchParams::range(0, 6), false, true, deleted({1, 4})), 6, 0, 1, {"x", "_rowaddr"},
       {0, 2, 3, 5}, {}, {addr(1, 0), addr(1, 2), addr(1, 3), addr(1, 5)}},
      {"deleted rows go without special columns", cfg(ReadBatchParams::range(0, 4), false, false, deleted({0})), 4, 0, 1,
       {"x"}, {1, 2, 3}, {}, {}},
      {"everything deleted", cfg(ReadBatchParams::range(0, 2), true, false, deleted({0, 1})), 2, 0, 1, {"x", "_rowid"}, {},
       {}, {}},
      {"no rows", cfg(ReadBatchParams::range(0, 0), true, true), 0, 0, 1, {"x", "_rowid", "_rowaddr"}, {}, {}, {}},
      {"empty deletion vector", cfg(ReadBatchParams::full(), false, false, std::make_shared<const DeletionVector>()), 2, 0,
       1, {"x"}, {0, 1}, {}, {}},
      {"null mode", cfg(ReadBatchParams::range(0, 4), true, true, deleted({1, 3}), ids_from(40, 44), true), 4, 0, 2,
       {"x", "_rowid", "_rowaddr"}, {0, 1, 2, 3}, {40, std::nullopt, 42, std::nullopt},
       {addr(2, 0), std::nullopt, addr(2, 2), std::nullopt}},
      {"null mode without special columns", cfg(ReadBatchParams::range(0, 3), false, false, deleted({1}), nullptr, true),
       3, 0, 2, {"x"}, {0, 1, 2}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = finish_fragment_batch(data_batch(c.rows), c.offset, c.fragment, c.config);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(names(*out), c.columns);
    EXPECT_EQ(column(*out, "x"), c.x);
    // Values are compared just where the column was asked for; that it is absent otherwise is
    // settled by the names above.
    if (c.config.with_row_id) {
      EXPECT_EQ(column(*out, "_rowid"), c.x.empty() ? Ids{} : c.row_id);
    }
    if (c.config.with_row_addr) {
      EXPECT_EQ(column(*out, "_rowaddr"), c.row_addr);
    }
  }
}

// The deletion at 9 lies inside the selection but outside this batch, which covers positions 0 to
// 2. Null mode then has nothing to null here.
TEST(FinishFragmentBatch, NullModeLeavesABatchWithoutDeletionsUntouched) {
  RowIdWrapConfig config = cfg(ReadBatchParams::range(0, 10), true, false, deleted({9}), nullptr, true);
  auto in = data_batch(3);
  auto out = finish_fragment_batch(in, 0, 0, config).value();
  // Pointer equality, not value equality: the data column must be passed through without being
  // rebuilt.
  EXPECT_EQ(out.column(0).get(), in.column(0).get());
  EXPECT_EQ(out.column(1)->null_count(), 0);
}

TEST(FinishFragmentBatch, Errors) {
  // A batch that already carries the column asked for.
  auto with_id = data_batch(2, 0, "_rowid");
  // Appending a second `_rowid` has to fail rather than replace the one already there.
  auto r = finish_fragment_batch(with_id, 0, 0, cfg(ReadBatchParams::full(), true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Arrow);
  EXPECT_NE(r.error().to_string().find("Can not append column _rowid on schema: "), std::string::npos) << r.error();

  // A batch longer than its selection is an error, not a stop.
  auto longer = finish_fragment_batch(data_batch(5), 0, 0, cfg(ReadBatchParams::range(0, 3), false, true));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(longer.error().to_string().find("Cannot slice from 0 with length 5 given a selection of size 3"),
            std::string::npos)
      << longer.error();

  // A sequence ending before the batch does: the Arrow layer refuses the short column.
  auto short_ids = finish_fragment_batch(data_batch(3), 0, 0,
                                         cfg(ReadBatchParams::range(0, 3), true, false, nullptr, ids_from(0, 2)));
  // Three rows need ids, but the sequence has them for positions 0 and 1 alone.
  ASSERT_FALSE(short_ids);
  EXPECT_EQ(short_ids.error().kind(), VimraError::Kind::Arrow);

  // The same when the positions the sequence misses are deleted rows that would be dropped.
  for (bool with_addr : {false, true}) {
    SCOPED_TRACE(with_addr);
    // Deleting row 2 would leave two rows, which two ids fit exactly. The length must therefore be
    // checked before rows are dropped, or the short sequence would pass unnoticed.
    auto hidden = finish_fragment_batch(
        data_batch(3), 0, 0, cfg(ReadBatchParams::range(0, 3), true, with_addr, deleted({2}), ids_from(0, 2)));
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind(), VimraError::Kind::Arrow);
  }
  // Also for a batch of no data columns, whose rows the short ids would count.
  arrow::RecordBatchOptions no_columns;
  // With no column to take a length from, the row count has to be given explicitly.
  no_columns.row_count = 3;
  auto empty = arrow::RecordBatch::try_new_with_options(std::make_shared<const arrow::Schema>(arrow::Fields{}), {},
                                                        no_columns)
                   .value();
  auto bare = finish_fragment_batch(empty, 0, 0,
                                    cfg(ReadBatchParams::range(0, 3), true, false, deleted({2}), ids_from(0, 2)));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), VimraError::Kind::Arrow);
}

// Tasks that give the test's outcomes, each after a pause of its own, so they finish in an
// order the test chooses.
struct MadeTasks {
  // Kept in the order of the add() calls, which is the order the stream hands them out.
  std::vector<encoding::ReadBatchTask> tasks;
  // `rows` is the count the task announces, separate from what `make` returns, so a failing task
  // still announces rows. The pause runs inside the task, before its outcome is produced.
  void add(uint32_t rows, std::function<Result<arrow::RecordBatch>()> make, int pause_ms = 0) {
    tasks.push_back(encoding::ReadBatchTask{[make = std::move(make), pause_ms]() {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                                              return make();
                                            },
                                            rows});
  }
  // The batch is captured by value, so the task does not depend on the caller's object living on.
  void add(uint32_t rows, arrow::RecordBatch batch, int pause_ms = 0) {
    add(rows, [batch]() -> Result<arrow::RecordBatch> { return batch; }, pause_ms);
  }
  // Moves the tasks out, so call it once, after the last add().
  encoding::ReadTaskStream stream() {
    return rt::stream_from_vector<encoding::ReadBatchTask, VimraError>(std::move(tasks));
  }
};

TEST(WrapStream, OffsetsFollowPullOrderWhateverFinishesFirst) {
  // The last finishes first.
  MadeTasks made;
  made.add(50, data_batch(50, 0), 40);
  made.add(50, data_batch(50, 0), 20);
  made.add(10, data_batch(10, 0));
  // The announced counts 50, 50 and 10 put the batches at offsets 0, 50 and 100 of the selection,
  // which is fragment positions 100, 150 and 200. Together they fill the 110 rows of [100, 210)
  // exactly.
  auto stream = wrap_stream_with_row_ids(made.stream(), 3, cfg(ReadBatchParams::range(100, 210), true, true));
  // The futures are gathered before any of them is waited on, so the order of completion is free
  // to differ from the order of pulling.
  std::vector<BatchFuture> futures;
  while (true) {
    // An empty optional marks the end of the stream; an error of the stream itself would make
    // value() fail.
    auto f = stream->next().value();
    if (!f) break;
    futures.push_back(std::move(*f));
  }
  ASSERT_EQ(futures.size(), 3u);
  std::vector<uint64_t> firsts, lasts;
  for (auto& f : futures) {
    auto b = f.get().value().value();
    auto a = column(b, "_rowaddr");
    firsts.push_back(*a.front());
    lasts.push_back(*a.back());
  }
  EXPECT_EQ(firsts, (std::vector<uint64_t>{addr(3, 100), addr(3, 150), addr(3, 200)}));
  EXPECT_EQ(lasts, (std::vector<uint64_t>{addr(3, 149), addr(3, 199), addr(3, 209)}));
}

// One task returns an error and another throws. Both must surface when their own future is read,
// leaving the stream and the third batch usable.
TEST(WrapStream, FailuresStayWithTheirBatch) {
  MadeTasks made;
  made.add(2, []() -> Result<arrow::RecordBatch> { return std::unexpected(VimraError::io_from_message("read failed")); });
  made.add(2, []() -> Result<arrow::RecordBatch> { throw std::runtime_error("decoder crashed"); });
  made.add(2, data_batch(2));
  auto stream = wrap_stream_with_row_ids(made.stream(), 0, cfg(ReadBatchParams::range(0, 6), true));
  auto f0 = *stream->next().value();
  auto f1 = *stream->next().value();
  auto f2 = *stream->next().value();
  auto r0 = f0.get().value();
  ASSERT_FALSE(r0);
  EXPECT_NE(r0.error().to_string().find("read failed"), std::string::npos);
  // A task that died is an error of its batch, not a stop.
  auto r1 = f1.get().value();
  ASSERT_FALSE(r1);
  EXPECT_NE(r1.error().to_string().find("decoder crashed"), std::string::npos) << r1.error();
  // The two failed batches still use up their two announced rows each, so this one starts at
  // position 4. In fragment 0 its ids are the plain offsets 4 and 5.
  EXPECT_EQ(column(f2.get().value().value(), "_rowid"), (Ids{4, 5}));
}

// Tasks are paired by their place in each input stream, and a pair becomes one batch with the
// columns of both.
TEST(MergeStreams, ColumnsOfEveryFileInFileOrder) {
  MadeTasks a, b;
  a.add(3, data_batch(3, 0, "x"));
  a.add(2, data_batch(2, 3, "x"));
  b.add(3, data_batch(3, 10, "y"));
  b.add(2, data_batch(3, 13, "y"));  // one row too many
  b.add(9, data_batch(9, 16, "y"));  // the first file ends first: the merged stream ends with it
  std::vector<encoding::ReadTaskStream> inputs;
  inputs.push_back(a.stream());
  inputs.push_back(b.stream());
  auto merged = merge_read_task_streams(std::move(inputs));
  auto wrapped = wrap_stream_with_row_ids(std::move(merged), 1, cfg(ReadBatchParams::full(), false, true));
  auto f0 = *wrapped->next().value();
  // Pulling the mismatched pair succeeds; its error comes out when the future is read.
  auto f1 = *wrapped->next().value();
  EXPECT_FALSE(wrapped->next().value());
  auto first = f0.get().value().value();
  EXPECT_EQ(names(first), (std::vector<std::string>{"x", "y", "_rowaddr"}));
  EXPECT_EQ(column(first, "y"), (Ids{10, 11, 12}));
  // The address column is added after merging, so it appears once and counts the rows of the
  // merged batch.
  EXPECT_EQ(column(first, "_rowaddr"), (Ids{addr(1, 0), addr(1, 1), addr(1, 2)}));
  auto second = f1.get().value();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), VimraError::Kind::Arrow);
  EXPECT_NE(second.error().to_string().find("Attempt to merge two RecordBatch with different sizes: 2 != 3"),
            std::string::npos)
      << second.error();

  // The first failure in file order is the merged task's, whichever file fails.
  MadeTasks c, d;
  c.add(1, []() -> Result<arrow::RecordBatch> { return std::unexpected(VimraError::io_from_message("first file")); });
  d.add(1, []() -> Result<arrow::RecordBatch> { return std::unexpected(VimraError::io_from_message("second file")); });
  std::vector<encoding::ReadTaskStream> failing;
  failing.push_back(c.stream());
  failing.push_back(d.stream());
  auto both = merge_read_task_streams(std::move(failing));
  auto task = both->next().value();
  ASSERT_TRUE(task);
  // The merged task is run directly here, without the wrapping step, to see its own outcome.
  auto outcome = task->task();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().to_string().find("first file"), std::string::npos) << outcome.error();
}

}  // namespace
}  // namespace vimra::table_format
