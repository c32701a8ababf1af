#include "vimradb/native_table.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/arrow/struct_array.h"
#include "vimra-sqlplan/execute.h"
#include "vimradb/connection.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;
using namespace std::chrono_literals;
using K = VimraDBError::Kind;

uint64_t count(BaseTable& t, std::optional<std::string> filter = std::nullopt) {
  auto n = t.count_rows(std::move(filter));
  EXPECT_TRUE(n) << n.error().to_string();
  return n.value_or(~0ull);
}

TEST(NativeTable, TextFormsAndSchema) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  EXPECT_EQ(t->to_string(), "NativeTable(documents, uri=" + uri + ", read_consistency_interval=None)");
  EXPECT_EQ(t->dataset_uri(), uri);
  auto with = [&](ConsistencyInterval d) {
    return NativeTable("documents", uri, d, t->dataset()).to_string();
  };
  EXPECT_TRUE(with(1500ms).ends_with("read_consistency_interval=1.5s)"));
  EXPECT_TRUE(with(2s).ends_with("read_consistency_interval=2s)"));
  EXPECT_TRUE(with(250ms).ends_with("read_consistency_interval=0.25s)"));
  EXPECT_TRUE(t->debug_string().starts_with("NativeTable { name: \"documents\", uri: \"" + uri +
                                            "\", dataset: DatasetConsistencyWrapper(RwLock { data: Latest { dataset: "))
      << t->debug_string();
  {
    // A lock another thread holds is shown, not waited for.
    std::promise<void> held, done;
    std::thread holder([&] {
      auto guard = t->dataset()->write_lock();
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_NE(t->debug_string().find("RwLock { data: <locked> }"), std::string::npos);
    done.set_value();
    holder.join();
  }
  auto s = t->schema();
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->num_fields(), 4u);
  EXPECT_EQ((*s)->field(0)->name(), "vector");
  EXPECT_EQ((*s)->field(3)->name(), "modified_time");
  auto def = t->table_definition();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->column_definitions.size(), 4u);
}

TEST(NativeTable, EveryAddAndDeleteCommitsOneVersionTheHandleFollows) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b"}));
  auto t = open_table(uri);
  EXPECT_EQ(*t->version(), 1u);
  EXPECT_EQ(*t->add(reader_of(rows({"c", "it's"})), {}), 2u);
  EXPECT_EQ(*t->version(), 2u);
  EXPECT_EQ(count(*t), 4u);
  EXPECT_EQ(count(*t, "file_path = 'it''s'"), 1u);
  // A filter given as an SQL-engine expression is not supported yet.
  auto by_expr = t->count_rows(sql::ExprRef(sql::col("file_path")));
  ASSERT_FALSE(by_expr);
  EXPECT_EQ(by_expr.error().kind(), K::NotSupported);
  EXPECT_EQ(by_expr.error().to_string(),
            "VimraDBError: not supported: count_rows with an expression filter is not yet supported");
  // A delete matching nothing still makes a version.
  EXPECT_EQ(*t->delete_where("file_path = 'nothing'"), 3u);
  EXPECT_EQ(*t->delete_where("file_path = 'it''s'"), 4u);
  EXPECT_EQ(count(*t), 3u);
  EXPECT_EQ(*t->version(), 4u);
  auto versions = t->list_versions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 4u);
  EXPECT_EQ(versions->back().version, 4u);

  // Overwrite replaces every row; parameters the caller gives win over the mode.
  AddRequest over;
  over.mode = AddMode::Overwrite;
  EXPECT_EQ(*t->add(reader_of(rows({"x"})), over), 5u);
  EXPECT_EQ(count(*t), 1u);
  AddRequest append_wins;
  append_wins.mode = AddMode::Overwrite;
  append_wins.write_params = default_write_params(vimra::WriteMode::Append);
  EXPECT_EQ(*t->add(reader_of(rows({"y"})), append_wins), 6u);
  EXPECT_EQ(count(*t), 2u);

  // A failing write leaves the handle where it was.
  auto bad = t->delete_where("no_such_column = 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), K::Vimra);
  EXPECT_EQ(*t->version(), 6u);
}

// Two handles that each read version 1 delete rows of its one fragment. A delete hands the
// commit no affected rows, so whichever rows the other took, the second delete is a
// retryable conflict; the handle is then at the newest version, so the retry succeeds.
TEST(NativeTable, ConcurrentDeletesOfOneFragmentLeaveTheHandleReadyToRetry) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b", "c", "d", "e"}));
  auto first = open_table(uri);
  auto second = open_table(uri);
  ASSERT_TRUE(first->delete_where("file_path = 'a'"));
  auto other_row = second->delete_where("file_path = 'b'");
  ASSERT_FALSE(other_row);
  ASSERT_NE(other_row.error().vimra_error(), nullptr);
  EXPECT_EQ(other_row.error().vimra_error()->kind(), vimra::VimraError::Kind::RetryableCommitConflict);
  EXPECT_NE(other_row.error().to_string().find(
                "This Delete transaction was preempted by concurrent transaction Delete at version 2. Please retry."),
            std::string::npos)
      << other_row.error().to_string();
  EXPECT_EQ(*second->version(), 2u);
  auto retried = second->delete_where("file_path = 'b'");
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(*retried, 3u);
  EXPECT_EQ(count(*open_table(uri)), 3u);
}

TEST(NativeTable, ReadConsistencyIntervalsOnAnInjectedClock) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  rt::ManualClock clock;
  auto never = open_table(uri);
  auto five = open_table(uri, 5s, clock);
  auto zero = open_table(uri, 0s, clock);
  auto writer = open_table(uri);

  ASSERT_TRUE(writer->add(reader_of(rows({"b"})), {}));
  EXPECT_EQ(count(*zero), 2u);  // every access asks storage
  clock.advance(3s);
  EXPECT_EQ(count(*five), 1u);  // within the interval: the kept dataset
  clock.advance(3s);
  EXPECT_EQ(count(*five), 2u);  // past it: refreshed, and the 5 s start again
  ASSERT_TRUE(writer->add(reader_of(rows({"c"})), {}));
  clock.advance(4s);
  EXPECT_EQ(count(*five), 2u);
  clock.advance(1s);
  EXPECT_EQ(count(*five), 3u);
  EXPECT_EQ(count(*never), 1u);  // no interval: never reloads by itself
  EXPECT_EQ(count(*open_table(uri)), 3u);

  // A stale handle read by two threads at once is refreshed once and both see the newest rows.
  ASSERT_TRUE(writer->add(reader_of(rows({"d"})), {}));
  clock.advance(6s);
  uint64_t seen[2] = {0, 0};
  std::thread a([&] { seen[0] = count(*five); });
  std::thread b([&] { seen[1] = count(*five); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], 4u);
  EXPECT_EQ(seen[1], 4u);

  // checkout_latest refreshes whatever the interval.
  ASSERT_TRUE(writer->add(reader_of(rows({"e"})), {}));
  ASSERT_TRUE(never->checkout_latest());
  EXPECT_EQ(count(*never), 5u);
}

TEST(NativeTable, SetLatestNeverMovesBackAndKeepsAPin) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  ASSERT_TRUE(t->add(reader_of(rows({"b"})), {}));
  ASSERT_TRUE(t->add(reader_of(rows({"c"})), {}));
  auto& w = *t->dataset();
  EXPECT_FALSE(w.set_latest(open_dataset(uri).checkout_version(vimra::Ref::version(2)).value()));
  EXPECT_FALSE(w.set_latest(open_dataset(uri)));  // equal: the held object stays
  EXPECT_EQ(*t->version(), 3u);
  auto other = open_table(uri);
  ASSERT_TRUE(other->add(reader_of(rows({"d"})), {}));
  EXPECT_TRUE(w.set_latest(open_dataset(uri)));
  EXPECT_EQ(*t->version(), 4u);

  // Adds through one handle from several threads: each commits once, the handle ends at the newest.
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] { EXPECT_TRUE(t->add(reader_of(rows({"w" + std::to_string(i)})), {})); });
  }
  for (auto& th : writers) th.join();
  EXPECT_EQ(*t->version(), 8u);
  EXPECT_EQ(count(*t), 8u);

  // A checkout that lands between a write and its set_latest keeps its pin; nothing stops.
  ASSERT_TRUE(t->checkout(2));
  ASSERT_TRUE(other->add(reader_of(rows({"e"})), {}));
  EXPECT_FALSE(w.set_latest(open_dataset(uri)));
  EXPECT_EQ(*t->version(), 2u);
  EXPECT_EQ(count(*t), 2u);
}

TEST(NativeTable, CheckoutRestoreAndTheRefusalsWhilePinned) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  for (std::string p : {"b", "c", "d", "e"}) ASSERT_TRUE(t->add(reader_of(rows({p})), {}));
  EXPECT_EQ(*t->version(), 5u);

  auto r = t->restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid input, you must run checkout before running restore");

  // Two Tables over one handle share the checkout.
  Table first(t, std::make_shared<MemoryRegistry>());
  Table second(t, std::make_shared<MemoryRegistry>());
  ASSERT_TRUE(first.base()->checkout(2));
  EXPECT_EQ(*second.base()->version(), 2u);
  EXPECT_EQ(count(*t), 2u);
  ASSERT_TRUE(t->checkout(2));  // already there: nothing opened

  const std::string refusal = "Invalid input, table cannot be modified when a specific version is checked out";
  auto add = t->add(reader_of(rows({"z"})), {});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().to_string(), refusal);
  auto del = t->delete_where("true");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().to_string(), refusal);
  auto drop = t->drop_columns({"text"});
  ASSERT_FALSE(drop);
  EXPECT_EQ(drop.error().to_string(), refusal);
  EXPECT_EQ(open_dataset(uri).version(), 5u);

  auto missing = t->checkout(99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), K::Vimra);
  EXPECT_EQ(*t->version(), 2u);

  ASSERT_TRUE(t->restore());
  EXPECT_EQ(*t->version(), 6u);
  EXPECT_EQ(count(*t), 2u);
  EXPECT_EQ(*t->add(reader_of(rows({"f"})), {}), 7u);

  // A tag leads to its version; an unknown tag is the engine's error and changes nothing.
  ASSERT_TRUE(open_dataset(uri).tags.create("first", 1));
  ASSERT_TRUE(t->checkout_tag("first"));
  EXPECT_EQ(*t->version(), 1u);
  auto no_tag = t->checkout_tag("nope");
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().kind(), K::Vimra);
  EXPECT_EQ(*t->version(), 1u);
  ASSERT_TRUE(t->checkout_latest());

  // Checking out the current version still pins the handle.
  ASSERT_TRUE(t->checkout(7));
  EXPECT_FALSE(t->add(reader_of(rows({"g"})), {}));
  ASSERT_TRUE(t->checkout_latest());
  EXPECT_EQ(*t->add(reader_of(rows({"g"})), {}), 8u);
}

TEST(NativeTable, DropColumns) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  auto misspelt = t->drop_columns({"text", "txet"});
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error().kind(), K::Vimra);
  EXPECT_NE(misspelt.error().to_string().find("Column txet does not exist in the dataset"), std::string::npos);
  auto all = t->drop_columns({"vector", "file_path", "text", "modified_time"});
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().to_string().find("Cannot drop all columns from a dataset"), std::string::npos);
  EXPECT_EQ(*t->version(), 1u);

  EXPECT_EQ(*t->drop_columns({"text"}), 2u);
  auto s = t->schema();
  ASSERT_TRUE(s);
  std::vector<std::string> names;
  for (const auto& f : (*s)->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"vector", "file_path", "modified_time"}));
  EXPECT_EQ(count(*t), 1u);

  // Inside a struct: one child goes, the struct stays; its last child takes the struct with it.
  std::string suri = dir.str() + "/nested.vimra";
  arrow::Fields children = {arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32())};
  auto st = arrow::StructArray::try_new(children, {arrow::Int32Array::from_vector({1}), arrow::Int32Array::from_vector({2})}, std::nullopt)
                .value();
  auto nested_batch = arrow::RecordBatch::try_new(
                          arrow::schema({arrow::field("id", arrow::int32()), arrow::field("s", st->data_type())}),
                          {arrow::Int32Array::from_vector({7}), st})
                          .value();
  write_dataset(suri, nested_batch);
  auto nested = open_table(suri);
  ASSERT_TRUE(nested->drop_columns({"s.x"}));
  auto ns = *nested->schema();
  ASSERT_EQ(ns->num_fields(), 2u);
  EXPECT_EQ(ns->field(1)->data_type()->fields().size(), 1u);
  ASSERT_TRUE(nested->drop_columns({"s.y"}));
  EXPECT_EQ((*nested->schema())->num_fields(), 1u);

  auto idx = t->drop_index("nope");
  ASSERT_FALSE(idx);
  EXPECT_EQ(idx.error().kind(), K::Vimra);
  EXPECT_NE(idx.error().to_string().find("name=nope"), std::string::npos);
}

// Runs the query to its end, expecting no row.
void read_expecting_no_row(NativeTable& t, const TableQueryRequest& q) {
  auto s = t.query(PlanRequest{q}, {});
  ASSERT_TRUE(s) << s.error().to_string();
  for (;;) {
    auto b = (*s)->next();
    ASSERT_TRUE(b) << b.error().to_string();
    if (!*b) break;
    EXPECT_EQ((*b)->num_rows(), 0);
  }
}

// A delete after a query that found no row by the same filter skips its scan; it must still
// commit a version, and it must scan whenever the query's empty answer says nothing about
// the rows the delete sees. Every delete here is by "file_path = 'c'".
TEST(NativeTable, ADeleteAfterAnEmptyQueryByItsFilterStillDeletesWhatItMatches) {
  struct Case {
    const char* name;
    bool c_before;  // a row of "c" is there when the query runs
    std::optional<uint64_t> limit, offset;
    const char* query_filter;
    bool add_between;  // rows of "c" and "d" are added after the query
  };
  const Case cases[] = {
      {"nothing matched, nothing changed", false, 1, std::nullopt, "file_path = 'c'", false},
      {"a matching row added since the query", false, 1, std::nullopt, "file_path = 'c'", true},
      {"an offset past the matching rows", true, std::nullopt, 5, "file_path = 'c'", false},
      {"a limit of zero", true, 0, std::nullopt, "file_path = 'c'", false},
      {"another filter found nothing", true, 1, std::nullopt, "file_path = 'z'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string uri = dir.str() + "/documents.vimra";
    write_dataset(uri, rows({"a", "b"}));
    auto t = open_table(uri);
    if (c.c_before) {
      ASSERT_TRUE(t->add(reader_of(rows({"c"})), {}));
    }
    uint64_t version = *t->version();
    TableQueryRequest q;
    q.limit = c.limit;
    q.offset = c.offset;
    q.filter = RequestFilter{std::string(c.query_filter)};
    read_expecting_no_row(*t, q);
    if (c.add_between) {
      ASSERT_TRUE(t->add(reader_of(rows({"c", "d"})), {}));
      ++version;
    }
    auto v = t->delete_where("file_path = 'c'");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(*v, version + 1);
    EXPECT_EQ(count(*t, "file_path = 'c'"), 0u);
    EXPECT_EQ(count(*t), c.add_between ? 3u : 2u);
  }
}

// A filter that reads the clock matches other rows of the same manifest later: its empty
// answer says nothing about a later delete's, which must scan.
TEST(NativeTable, ADeleteByAFilterThatReadsTheClockScansAfterAnEmptyQuery) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a"}));
  auto t = open_table(uri);
  // "c" is stamped a second ahead of the clock.
  auto stamped = rows({"c"});
  const int64_t ahead = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            (std::chrono::system_clock::now() + 1s).time_since_epoch())
                            .count();
  auto batch = arrow::RecordBatch::try_new(stamped.schema(),
                                           {stamped.column(0), stamped.column(1), stamped.column(2),
                                            arrow::Int64Array::from_vector(std::vector<int64_t>{ahead})})
                   .value();
  ASSERT_TRUE(t->add(reader_of(std::move(batch)), {}));
  const std::string filter = "file_path = 'c' AND modified_time < CAST(now() AS BIGINT)";
  TableQueryRequest q;
  q.filter = RequestFilter{filter};
  read_expecting_no_row(*t, q);
  if (HasFailure()) return;  // the clock passed the stamp before the query ran
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(t->delete_where(filter));
  EXPECT_EQ(count(*t, "file_path = 'c'"), 0u);
  EXPECT_EQ(count(*t), 1u);
}

}  // namespace
}  // namespace vimradb

namespace vimradb {
namespace {

using namespace testing_tables;

// The rows a query's stream gives, -1 when the query fails.
int64_t rows_of(Result<ResultBatchStreamRef> s) {
  EXPECT_TRUE(s) << s.error().to_string();
  if (!s) return int64_t{-1};
  int64_t n = 0;
  for (;;) {
    auto b = (*s)->next();
    EXPECT_TRUE(b) << b.error().to_string();
    if (!b || !*b) return n;
    n += (*b)->num_rows();
  }
}

// The table's query operations plan over the dataset the handle holds: pinned, they read the pin.
TEST(NativeTable, QueriesReadTheHeldVersion) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b"}));
  auto t = open_table(uri);
  ASSERT_TRUE(t->add(reader_of(rows({"c"}, 10)), {}));
  auto total = [&](const PlanRequest& r) { return rows_of(t->query(r, {})); };
  TableQueryRequest plain;
  plain.filter = RequestFilter{std::string("file_path != 'a'")};
  EXPECT_EQ(total(PlanRequest{plain}), 2);
  TableVectorQueryRequest near;
  near.base.limit = 1;
  near.query_vectors.push_back(arrow::Float32Array::from_vector({10, 10, 10, 10}));
  auto s = t->query(PlanRequest{near}, {});
  ASSERT_TRUE(s) << s.error().to_string();
  auto b = (*s)->next();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->num_rows(), 1);
  EXPECT_EQ(arrow::downcast<arrow::StringArray>((*b)->column(*(*b)->schema()->index_of("file_path")))->value(0), "c");
  ASSERT_TRUE(t->checkout(1));
  EXPECT_EQ(total(PlanRequest{TableQueryRequest{}}), 2);
  auto text = t->explain_plan(PlanRequest{TableQueryRequest{}}, false);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_FALSE(text->empty());
}

// Queries plan over one shared copy of the held dataset until the handle changes it: a
// write, a refresh past the consistency interval and a checkout each give the next query a
// copy of the new version, while a plan made before the change still reads its own.
TEST(NativeTable, QueriesShareACopyOfTheHeldDatasetUntilItChanges) {
  using namespace std::chrono_literals;
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows({"a", "b"}));
  rt::ManualClock clock;
  auto t = open_table(uri, 5s, clock);
  auto shared = [&] {
    auto guard = t->dataset()->get();
    EXPECT_TRUE(guard) << guard.error().to_string();
    return guard ? guard->shared() : nullptr;
  };
  const PlanRequest all{TableQueryRequest{}};
  const auto first = shared();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(shared(), first);
  EXPECT_EQ(rows_of(t->query(all, {})), 2);
  EXPECT_EQ(shared(), first);

  auto before_add = t->create_plan(all, {});
  ASSERT_TRUE(before_add) << before_add.error().to_string();
  ASSERT_TRUE(t->add(reader_of(rows({"c"})), {}));
  const auto added = shared();
  ASSERT_NE(added, first);
  EXPECT_EQ(added->version(), 2u);
  EXPECT_EQ(first->version(), 1u);
  EXPECT_EQ(rows_of(t->query(all, {})), 3);
  auto old_rows = vimra::sqlplan::execute_plan(*before_add, {});
  ASSERT_TRUE(old_rows) << old_rows.error().to_string();
  auto old_batches = sql::collect(**old_rows);
  ASSERT_TRUE(old_batches) << old_batches.error().to_string();
  int64_t old_count = 0;
  for (const auto& b : *old_batches) old_count += b.num_rows();
  EXPECT_EQ(old_count, 2);

  // Another handle's write reaches this one once the interval has passed.
  auto writer = open_table(uri);
  ASSERT_TRUE(writer->add(reader_of(rows({"d", "e"})), {}));
  EXPECT_EQ(rows_of(t->query(all, {})), 3);
  EXPECT_EQ(shared(), added);
  clock.advance(6s);
  EXPECT_EQ(rows_of(t->query(all, {})), 5);
  EXPECT_EQ(shared()->version(), 3u);

  ASSERT_TRUE(t->checkout(1));
  EXPECT_EQ(shared()->version(), 1u);
  EXPECT_EQ(rows_of(t->query(all, {})), 2);
  ASSERT_TRUE(t->checkout_latest());
  EXPECT_EQ(shared()->version(), 3u);
  EXPECT_EQ(rows_of(t->query(all, {})), 5);
}

}  // namespace
}  // namespace vimradb
