/*
 * Picks how a source stream can be read again and hands the streams out one by one through `next`.
 * With no retries the stream itself is given once; a source hinted at exactly one batch is
 * collected into memory; anything else goes through a spill file. `advance_by` and `nth` rest on
 * `next` alone, so they follow the same rules for all three kinds of supply.
 */
#include "vimra/merge_insert/source_replay.h"

#include "platform/rt/os_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/temp_dir.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/spill.h"

namespace vimra {

// A one-shot supply asked to skip 3 gives its stream at i = 0 and none at i = 1, so 3 - 1 = 2 is
// returned. An error from `next` ends the loop and is passed up.
Result<uint64_t> SourceReplay::advance_by(uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    auto skipped = VIMRA_TRY(next());
    if (!skipped) return n - i;
  }
  return 0;
}

Result<std::optional<sql::SendableRecordBatchStream>> SourceReplay::nth(uint64_t n) {
  if (VIMRA_TRY(advance_by(n)) != 0) return std::optional<sql::SendableRecordBatchStream>();
  return next();
}

namespace {

// An endless supply: no upper bound.
constexpr rt::SizeHint kEndless{UINT64_MAX, std::nullopt};

class OneShotReplay final : public SourceReplay {
 public:
  explicit OneShotReplay(sql::SendableRecordBatchStream s) : stream_(std::move(s)) {}
  Result<std::optional<sql::SendableRecordBatchStream>> next() override {
    if (!stream_) return std::optional<sql::SendableRecordBatchStream>();
    // Moving out of the owning pointer leaves it null, which is the used-up mark that `next` and
    // `size_hint` test.
    return std::optional<sql::SendableRecordBatchStream>(std::move(stream_));
  }
  rt::SizeHint size_hint() const override { return stream_ ? rt::SizeHint{1, 1} : rt::SizeHint{0, 0}; }

 private:
  sql::SendableRecordBatchStream stream_;
};

class InMemoryReplay final : public SourceReplay {
 public:
  InMemoryReplay(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  Result<std::optional<sql::SendableRecordBatchStream>> next() override {
    // Batches share their column buffers: a replay copies no data. Each replay knows how
    // many of its batches are left.
    return std::optional<sql::SendableRecordBatchStream>(sql::memory_stream(schema_, batches_));
  }
  rt::SizeHint size_hint() const override { return kEndless; }

 private:
  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
};

class SpillSourceReplay final : public SourceReplay {
 public:
  SpillSourceReplay(TempDir dir, sqlplan::SpillReplay reader, rt::Future<sqlplan::SpillWriter> feeding)
      : dir_(std::move(dir)), reader_(std::move(reader)), feeding_(std::move(feeding)) {}
  Result<std::optional<sql::SendableRecordBatchStream>> next() override {
    return std::optional<sql::SendableRecordBatchStream>(reader_.read());
  }
  rt::SizeHint size_hint() const override { return kEndless; }

 private:
  // The folder goes (with the spill file) when the replay goes; the feeding task is not
  // waited for: it owns its writer and stops with the source.
  TempDir dir_;
  // Declared after the folder and so destroyed before it, as is the feeding future.
  sqlplan::SpillReplay reader_;
  rt::Future<sqlplan::SpillWriter> feeding_;
};

}  // namespace

Result<std::unique_ptr<SourceReplay>> build_source_replay(sql::SendableRecordBatchStream source,
                                                          uint32_t conflict_retries,
                                                          const std::function<void(const std::string&)>& on_spill_dir) {
  if (conflict_retries == 0) return std::make_unique<OneShotReplay>(std::move(source));
  const rt::SizeHint hint = source->size_hint();
  // Both bounds must be 1: a hint of at least 1 with no upper bound goes to the spill, since
  // collecting such a source could take memory without limit.
  if (hint.lower == 1 && hint.upper == 1) {
    arrow::SchemaRef schema = source->schema();
    VIMRA_ASSIGN_OR_RETURN(auto batches, sql::collect(*source));
    return std::make_unique<InMemoryReplay>(std::move(schema), std::move(batches));
  }
  auto made = TempDir::create("vimra-spill-");
  if (!made) {
    return std::unexpected(
        VimraError::invalid_input("Failed to create temp dir: " + rt::os_error_text(made.error().value())));
  }
  TempDir dir = std::move(*made);
  if (on_spill_dir) on_spill_dir(dir.path().string());
  auto [writer, reader] = sqlplan::start_spill(sqlplan::spill_path(dir), source->schema(), sqlplan::kDefaultPoolBytes);
  // The source is moved away here, so its schema has to be read for `start_spill` before this
  // call.
  auto feeding = sqlplan::spill_stream(std::move(writer), std::move(source));
  return std::make_unique<SpillSourceReplay>(std::move(dir), std::move(reader), std::move(feeding));
}

}  // namespace vimra
