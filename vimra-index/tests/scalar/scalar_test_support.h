#pragma once
// Shared pieces of the scalar index tests: index stores in memory and on disk, a store that
// counts the reads made through it, training sources over batches, and row-set helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/sql/exec/ops_sort.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/scalar/training_source.h"
#include "vimra-sqlplan/background.h"

namespace vimra::index::testing {

// A store in a new in-memory object store.
inline std::shared_ptr<VimraIndexStore> memory_store(std::string dir = "idx") {
  return std::make_shared<VimraIndexStore>(io::ObjectStore::memory().value(), objstore::Path::from(dir),
                                           VimraCache::no_cache());
}

// A store that hands every call to `inner`; tests override the calls they watch.
class ForwardingStore : public IndexStore {
 public:
  explicit ForwardingStore(IndexStoreRef inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  size_t self_size() const override { return sizeof(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override { return inner_->deep_size_of_children(ctx); }
  Result<uint64_t> io_parallelism() const override { return inner_->io_parallelism(); }
  Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name,
                                                      const arrow::SchemaRef& schema) const override {
    return inner_->new_index_file(name, schema);
  }
  Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const override {
    return inner_->open_index_file(name);
  }
  Status copy_index_file(std::string_view name, const IndexStore& destination) const override {
    return inner_->copy_index_file(name, destination);
  }
  Status rename_index_file(std::string_view name, std::string_view new_name) const override {
    return inner_->rename_index_file(name, new_name);
  }
  Status delete_index_file(std::string_view name) const override { return inner_->delete_index_file(name); }

 protected:
  IndexStoreRef inner_;
};

// Counts the opens and reads made through it; every call goes to `inner`.
class CountingStore final : public ForwardingStore {
 public:
  explicit CountingStore(IndexStoreRef inner) : ForwardingStore(std::move(inner)) {}
  size_t opens() const { return opens_; }
  size_t reads() const { return *reads_; }

  Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name,
                                                      const arrow::SchemaRef& schema) const override {
    VIMRA_ASSIGN_OR_RETURN(auto w, inner_->new_index_file(name, schema));
    return std::make_unique<Writer>(std::move(w), written_);
  }
  // The rows of every batch written through the store, in order.
  std::vector<int64_t> written_batches() const {
    std::lock_guard lock(written_->mu);
    return written_->rows;
  }
  Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const override {
    ++opens_;
    VIMRA_ASSIGN_OR_RETURN(auto r, inner_->open_index_file(name));
    return std::make_shared<Reader>(std::move(r), reads_);
  }

 private:
  struct Written {
    std::mutex mu;
    std::vector<int64_t> rows;
  };
  struct Writer final : IndexWriter {
    Writer(std::unique_ptr<IndexWriter> w, std::shared_ptr<Written> written) : inner(std::move(w)), written(std::move(written)) {}
    Result<uint64_t> write_record_batch(arrow::RecordBatch batch) override {
      {
        std::lock_guard lock(written->mu);
        written->rows.push_back(batch.num_rows());
      }
      return inner->write_record_batch(std::move(batch));
    }
    Status finish() override { return inner->finish(); }
    Status finish_with_metadata(std::map<std::string, std::string> metadata) override {
      return inner->finish_with_metadata(std::move(metadata));
    }
    std::unique_ptr<IndexWriter> inner;
    std::shared_ptr<Written> written;
  };
  struct Reader final : IndexReader {
    Reader(std::shared_ptr<IndexReader> r, std::shared_ptr<std::atomic<size_t>> reads)
        : inner(std::move(r)), reads(std::move(reads)) {}
    Result<arrow::RecordBatch> read_record_batch(uint64_t batch, uint64_t batch_size) const override {
      ++*reads;
      return inner->read_record_batch(batch, batch_size);
    }
    Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                          const std::optional<std::vector<std::string>>& columns) const override {
      ++*reads;
      return inner->read_range(start, end, columns);
    }
    Result<uint32_t> num_batches(uint64_t batch_size) const override { return inner->num_batches(batch_size); }
    uint64_t num_rows() const override { return inner->num_rows(); }
    const Schema& schema() const override { return inner->schema(); }
    std::shared_ptr<IndexReader> inner;
    std::shared_ptr<std::atomic<size_t>> reads;
  };
  mutable std::atomic<size_t> opens_{0};
  std::shared_ptr<std::atomic<size_t>> reads_ = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<Written> written_ = std::make_shared<Written>();
};

// (value, `_rowid`) batches of `values` with row ids `ids`.
inline arrow::RecordBatch value_batch(const arrow::ArrayRef& values, const std::vector<uint64_t>& ids,
                                      std::string name = "value") {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field(std::move(name), values->data_type(), true), arrow::field("_rowid", arrow::uint64(), false)});
  return arrow::RecordBatch::try_new(schema, {values, arrow::UInt64Array::from_vector(ids)}).value();
}

// A training source over one batch: ordered scans sort it (nulls first), both cut it into
// chunks.
class BatchSource final : public TrainingSource {
 public:
  explicit BatchSource(arrow::RecordBatch batch) : batch_(std::move(batch)) {}
  Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t chunk_size) && override {
    sql::LexOrdering by_value = {sql::PhysicalSortExpr{
        std::make_shared<const sql::PhysicalColumn>(batch_.schema()->field(0)->name(), 0), sql::SortOptions{false, true}}};
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch sorted, sql::sort_batch(batch_, by_value));
    return sqlplan::concat_row_chunks(sql::memory_stream(batch_.schema(), {sorted}), chunk_size);
  }
  Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t chunk_size) && override {
    return sqlplan::concat_row_chunks(sql::memory_stream(batch_.schema(), {batch_}), chunk_size);
  }

 private:
  arrow::RecordBatch batch_;
};

// Version 1 rewrites fragment 0 (offset 1 deleted) into fragment 1; version 2 rewrites
// fragment 1 (offset 0 deleted) into fragment 2. So 0|0 moves to 1|0 and is then dropped,
// 0|1 is dropped, 0|2 ends at 2|0, and fragment 5 was never rewritten.
inline std::shared_ptr<const FragReuseIndex> two_compactions() {
  auto changed = [](std::initializer_list<uint64_t> addresses) {
    RoaringBitmap64 set;
    for (uint64_t a : addresses) set.add(a);
    auto bytes = set.to_portable();
    return std::string(bytes.begin(), bytes.end());
  };
  FragReuseIndexDetails details{{
      FragReuseVersion{1, {FragReuseGroup{changed({row_address(0, 0), row_address(0, 2)}), {{0, 3, 1}}, {{1, 2, 0}}}}},
      FragReuseVersion{2, {FragReuseGroup{changed({row_address(1, 1)}), {{1, 2, 1}}, {{2, 1, 0}}}}},
  }};
  return std::make_shared<const FragReuseIndex>(FragReuseIndex::create({9}, details).value());
}

inline std::set<uint64_t> ids_of(const RowIdTreeMap& rows) {
  auto all = RowIdTreeMap(rows).into_addresses();
  return {all.begin(), all.end()};
}

// Every batch of a stream, concatenated in order, of its column `c` as UInt64 values.
inline std::vector<uint64_t> u64_values(const arrow::Array& a) {
  const auto& u = arrow::as<arrow::UInt64Array>(a);
  return {u.values().begin(), u.values().end()};
}

}  // namespace vimra::index::testing
