// Every stream shape of the engine keeps one of two rules: an error ends the stream (after the
// error each pull gives the end, and nothing behind the stream is read any more), or, for the
// shapes whose consumer may poll on after an error, the items after it follow.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rt/window.h"
#include "platform/sql/exec/stream.h"
#include "vimra-sqlplan/background.h"
#include "vimra-sqlplan/partition_by_column.h"
#include "vimra-sqlplan/strict_batch_size_exec.h"
#include "vimra-sqlplan/tests/run_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::range_batch;

// What the source behind a stream saw: how often it was pulled after it gave its error. A
// source that `goes_on` gives its later items after the error, as a source polled on would.
struct SourceLog {
  std::atomic<bool> failed = false;
  std::atomic<int> pulls_after_error = 0;
  bool goes_on = false;
};

// A batch, a failing item, another batch (int32 columns, each holding v, v): as a plain
// function that would go on after its error ...
std::function<sql::BatchResult()> failing_fn(std::shared_ptr<SourceLog> log, arrow::SchemaRef schema) {
  auto batch = [schema](int32_t v) {
    std::vector<arrow::ArrayRef> columns(schema->num_fields(), arrow::Int32Array::from_vector({v, v}));
    return *arrow::RecordBatch::try_new(schema, std::move(columns));
  };
  return [log, batch, i = 0]() mutable -> sql::BatchResult {
    if (log->failed) ++log->pulls_after_error;
    switch (i++) {
      case 0:
        return batch(1);
      case 1:
        log->failed = true;
        return std::unexpected(sql::SqlError::execution("boom"));
      case 2:
        return batch(2);
      default:
        return std::nullopt;
    }
  };
}

// ... as a SQL stream ...
class GoingOnSource final : public sql::RecordBatchStream {
 public:
  GoingOnSource(arrow::SchemaRef schema, std::function<sql::BatchResult()> f) : schema_(std::move(schema)), f_(std::move(f)) {
    set_after_error(rt::AfterError::GoOn);
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  sql::BatchResult pull() override { return f_(); }
  arrow::SchemaRef schema_;
  std::function<sql::BatchResult()> f_;
};
sql::SendableRecordBatchStream failing_sql_source(std::shared_ptr<SourceLog> log, arrow::SchemaRef schema) {
  if (log->goes_on) return std::make_unique<GoingOnSource>(schema, failing_fn(log, schema));
  return sql::stream_from_fn(schema, failing_fn(log, schema));
}

// ... and as a reader handing rows to the engine.
class FailingReader final : public RecordBatchReader {
 public:
  explicit FailingReader(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {
    set_after_error(log_->goes_on ? rt::AfterError::GoOn : rt::AfterError::End);
  }
  arrow::SchemaRef schema() const override { return testing::int_schema(); }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (log_->failed) ++log_->pulls_after_error;
    switch (i_++) {
      case 0:
        return range_batch(0, 2);
      case 1:
        log_->failed = true;
        return std::unexpected(arrow::Error::io("boom"));
      case 2:
        return range_batch(2, 2);
      default:
        return std::nullopt;
    }
  }
  std::shared_ptr<SourceLog> log_;
  int i_ = 0;
};

enum class Pulled { Item, Error, End };

std::string text_of(const std::string& e) { return e; }
template <typename E>
std::string text_of(const E& e) {
  return e.to_string();
}

// A stream of any shape seen through its `next`: what each pull gave, and the error's text.
template <typename S>
std::function<std::pair<Pulled, std::string>()> pulls(S stream) {
  auto held = std::make_shared<S>(std::move(stream));
  return [held]() -> std::pair<Pulled, std::string> {
    auto item = (*held)->next();
    if (!item.has_value()) return {Pulled::Error, text_of(item.error())};
    return {item->has_value() ? Pulled::Item : Pulled::End, ""};
  };
}

using Puller = std::function<std::pair<Pulled, std::string>()>;

TEST(StreamContract, EveryShapeEndsAtItsFirstErrorOrGoesOnWhereSaid) {
  struct Case {
    const char* name;
    std::function<Puller(std::shared_ptr<SourceLog>)> make;
    bool goes_on = false;  // over a source that goes on, the items after the error follow
  };
  auto schema = testing::int_schema();
  auto kv_schema = arrow::schema({arrow::field("k", arrow::int32()), arrow::field("v", arrow::int32())});
  using W = rt::Work<int, std::string>;
  // Work items 0, 1, 2, ...: item 1 fails. The window's source counts as the source here.
  auto work = [](std::shared_ptr<SourceLog> log) {
    return rt::stream_from_fn<W, std::string>([log, i = 0]() mutable -> std::expected<std::optional<W>, std::string> {
      if (log->failed) ++log->pulls_after_error;
      int k = i++;
      if (k == 3) return std::optional<W>();
      return std::optional<W>(W([k, log]() -> std::expected<int, std::string> {
        if (k != 1) return k;
        log->failed = true;
        return std::unexpected(std::string("boom"));
      }));
    });
  };
  auto join_text = [](rt::JoinError e) { return e.to_string(); };

  std::vector<Case> cases = {
      {"rt stream_from_fn",
       [&](auto log) {
         return pulls(rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(failing_fn(log, schema)));
       }},
      {"sql stream_from_fn", [&](auto log) { return pulls(failing_sql_source(log, schema)); }},
      {"sql stream_adapter",
       [&](auto log) {
         auto inner = rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
             [s = std::shared_ptr<sql::RecordBatchStream>(failing_sql_source(log, schema))] { return s->next(); });
         return pulls(sql::stream_adapter(schema, std::move(inner)));
       }},
      {"record batch reader", [&](auto log) { return pulls(std::make_unique<FailingReader>(log)); }},
      {"background iterator",
       [&](auto log) { return pulls(std::make_unique<BackgroundIterator>(std::make_unique<FailingReader>(log))); },
       true},
      {"stream_from_reader", [&](auto log) { return pulls(stream_from_reader(std::make_unique<FailingReader>(log))); },
       true},
      {"cut_at_row_multiples", [&](auto log) { return pulls(cut_at_row_multiples(failing_sql_source(log, schema), 3)); },
       true},
      {"group_into_row_chunks",
       [&](auto log) { return pulls(group_into_row_chunks(failing_sql_source(log, schema), 1)); }, true},
      {"concat_row_chunks", [&](auto log) { return pulls(concat_row_chunks(failing_sql_source(log, schema), 1)); },
       true},
      {"strict_batch_size_stream",
       [&](auto log) { return pulls(strict_batch_size_stream(failing_sql_source(log, schema), 3)); }, true},
      {"column runs",
       [&](auto log) {
         return pulls(std::make_unique<ColumnRunStream>(failing_sql_source(log, kv_schema), "k"));
       }},
      {"ordered window",
       [&](auto log) { return pulls(rt::ordered_window<int, std::string>(work(log), 1, join_text)); }},
      {"unordered window",
       [&](auto log) { return pulls(rt::unordered_window<int, std::string>(work(log), 1, join_text)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<SourceLog>();
    log->goes_on = c.goes_on;
    auto pull = c.make(log);
    std::vector<Pulled> seen;
    std::string error;
    for (int i = 0; i < 8; ++i) {
      auto [what, text] = pull();
      seen.push_back(what);
      if (what == Pulled::Error) error = text;
    }
    auto first_error = std::find(seen.begin(), seen.end(), Pulled::Error);
    ASSERT_NE(first_error, seen.end()) << "the error never came out";
    EXPECT_NE(error.find("boom"), std::string::npos) << error;
    if (c.goes_on) {
      // The item after the error follows, then the end, for good.
      ASSERT_LT(first_error + 1, seen.end());
      EXPECT_EQ(*(first_error + 1), Pulled::Item);
      EXPECT_GT(log->pulls_after_error, 0);
      EXPECT_EQ(seen.back(), Pulled::End);
    } else {
      // Everything after the error is the end.
      EXPECT_EQ(std::count(first_error + 1, seen.end(), Pulled::End), seen.end() - first_error - 1);
      EXPECT_EQ(log->pulls_after_error, 0);
    }
  }
}

}  // namespace
}  // namespace vimra::sqlplan
