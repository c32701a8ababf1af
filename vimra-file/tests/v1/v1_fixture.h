// Test support for version-1 files: raw bytes or written files in a temporary folder, read
// back through the real local store behind a reader that counts and records its reads.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vimra-file/tests/data_file_fixture.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"

namespace vimra::datafile::v1::testing {

using datafile::testing::CountingReader;
using datafile::testing::StringWriter;
using datafile::testing::text_of;


// Little-endian bytes of the values.
template <typename T>
std::string le(std::initializer_list<T> values) {
  std::string s;
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof(T));
  return s;
}

class V1Test : public ::testing::Test {
 public:
  void SetUp() override { store_ = io::ObjectStore::local().value(); }

  io::Path path(const std::string& name) const { return io::Path::from(dir_.path() + "/" + name); }

  // A file holding `bytes`, read through a counting reader.
  std::shared_ptr<CountingReader> reader_of(const std::string& name, const std::string& bytes,
                                            uint64_t block_size = 4096,
                                            std::optional<uint64_t> io_parallelism = std::nullopt) {
    std::ofstream(dir_.path() + "/" + name, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return counted(name, block_size, io_parallelism);
  }
  std::shared_ptr<CountingReader> counted(const std::string& name, uint64_t block_size = 4096,
                                          std::optional<uint64_t> io_parallelism = std::nullopt) {
    return std::make_shared<CountingReader>(store_->open(path(name)).value(), block_size, io_parallelism);
  }
  std::string bytes_of(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A version-1 file of `schema`, one write call per entry of `writes`.
  Result<uint64_t> write_file(const std::string& name, const Schema& schema,
                              const std::vector<std::vector<arrow::RecordBatch>>& writes,
                              FileWriterOptions options = {}) {
    auto ow = VIMRA_TRY(store_->create(path(name)));
    FileWriter w(std::move(ow), schema, std::move(options));
    for (const auto& batches : writes) VIMRA_TRY(w.write(batches));
    return w.finish();
  }

  // The file read back over `schema`, its page table bounded as the writer bounds it.
  Result<LegacyFileReader> open(const std::string& name, const Schema& schema, const VimraCache* cache = nullptr,
                                uint64_t block_size = 4096) {
    auto range = page_field_id_range(schema);
    if (!range) return std::unexpected(VimraError::invalid_input("no fields with pages"));
    last_reader_ = counted(name, block_size);
    return LegacyFileReader::open_from_reader(path(name).as_str(), last_reader_, nullptr, schema, 0, range->first,
                                              range->second, cache);
  }

  objstore::testing::TempDir dir_;
  io::ObjectStoreRef store_;
  std::shared_ptr<CountingReader> last_reader_;
};

inline Schema schema_of(const arrow::Fields& fields) { return Schema::try_from_arrow(arrow::Schema(fields)).value(); }

inline arrow::RecordBatch batch_of(const Schema& schema, std::vector<arrow::ArrayRef> columns) {
  return arrow::RecordBatch::try_new(schema.to_arrow(), std::move(columns)).value();
}

}  // namespace vimra::datafile::v1::testing
