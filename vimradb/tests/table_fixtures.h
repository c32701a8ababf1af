/*
 * Builds the input and the tables that the tests run on: a folder per test, record batches with
 * predictable values, and datasets opened as NativeTable. Data goes from rows() either into
 * write_dataset(), which creates a dataset with the engine's own builder, or through reader_of()
 * into a table's add(). open_table() only loads what is already on storage, so write_dataset() or
 * an equivalent write has to come first. The helpers report a failed result through a test
 * expectation and then still call value() on it.
 */
#pragma once
// Small tables of the application's shape on real temporary folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra/write/insert.h"
#include "vimradb/native_table.h"

namespace vimradb::testing_tables {

// A folder of its own per test and process, removed afterwards.
class TempDir {
 public:
  // Must be constructed while a test runs, because the folder name is taken from the current
  // test's suite and name, and GoogleTest has no current test outside one.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("vimradb_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    // Clears what an earlier run with the same process id may have left, so that a Create write
    // finds no dataset there.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

constexpr int32_t kDim = 4;

// vector (4 floats), file_path, text, modified_time: one row per path, vector i, i, i, i.
inline arrow::RecordBatch rows(const std::vector<std::string>& paths, float first = 0) {
  std::vector<float> values;
  std::vector<int64_t> times;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The value repeats kDim times per row: rows({"a", "b"}, 5) gives 5,5,5,5 and then 6,6,6,6.
    // Only the vectors depend on first; modified_time starts again at 0 in every batch, so batches
    // added one after another share time values.
    for (int k = 0; k < kDim; ++k) values.push_back(first + static_cast<float>(i));
    times.push_back(static_cast<int64_t>(i));
  }
  auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), kDim).value();
  auto schema = arrow::schema({arrow::field("vector", vec->data_type(), false), arrow::field("file_path", arrow::utf8(), false),
                               arrow::field("text", arrow::utf8(), false),
                               arrow::field("modified_time", arrow::int64(), false)});
  // The paths fill both file_path and text, so the columns must stay in the order of the schema's
  // four fields.
  return arrow::RecordBatch::try_new(schema, {vec, arrow::StringArray::from_strings(paths),
                                              arrow::StringArray::from_strings(paths),
                                              arrow::Int64Array::from_vector(times)})
      .value();
}

class BatchesReader final : public RecordBatchReader {
 public:
  BatchesReader(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  // schema_ is declared before batches_ and so is initialised first; swapping the two members
  // would read the schema from a batch that has been moved from.
  explicit BatchesReader(arrow::RecordBatch b) : schema_(b.schema()), batches_{std::move(b)} {}
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    // The end of the stream is an empty optional, not an error, and further pulls keep returning
    // it.
    if (i_ == batches_.size()) return std::nullopt;
    return batches_[i_++];
  }
  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
  size_t i_ = 0;
};

inline std::unique_ptr<RecordBatchReader> reader_of(arrow::RecordBatch b) {
  return std::make_unique<BatchesReader>(std::move(b));
}

// A dataset written straight through the engine, version 1.
inline vimra::Dataset write_dataset(const std::string& uri, const arrow::RecordBatch& b) {
  auto schema = vimra::Schema::try_from_arrow(*b.schema()).value();
  std::vector<arrow::RecordBatch> one{b};
  auto stream = rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>(one);
  auto ds = vimra::InsertBuilder(uri).with_params(default_write_params(vimra::WriteMode::Create)).execute(std::move(stream), schema);
  EXPECT_TRUE(ds) << ds.error().to_string();
  return std::move(ds).value();
}

inline vimra::Dataset open_dataset(const std::string& uri) {
  auto ds = vimra::DatasetBuilder::from_uri(uri).load();
  EXPECT_TRUE(ds) << ds.error().to_string();
  return std::move(ds).value();
}

inline std::shared_ptr<NativeTable> open_table(const std::string& uri,
                                               std::optional<ConsistencyInterval> interval = std::nullopt,
                                               rt::Clock& clock = rt::Clock::system()) {
  // The same interval goes to the table and to its consistency wrapper. A test that passes a
  // manual clock must keep it alive as long as the table, since it is handed over by reference.
  return std::make_shared<NativeTable>("documents", uri, interval,
                                       DatasetConsistencyWrapper::create(open_dataset(uri), interval, clock));
}

}  // namespace vimradb::testing_tables
