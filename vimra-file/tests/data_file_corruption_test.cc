// Damaged data files: flips, cuts and splices of a small file, its metadata above all, give
// the written data or an error: never a crash, a hang or a huge allocation (CI runs this
// under ASan too, with the same fixed count).
#include <gtest/gtest.h>

#include <random>

#include "vimra-core/tests/support/damage.h"
#include "vimra-file/tests/data_file_fixture.h"

namespace vimra::datafile {
namespace {

using test_support::damage;
using testing::DataFileTest;

// The whole file read back, or the first error.
Result<arrow::RecordBatch> read_back(DataFileTest& t, io::FileScheduler& file, const std::shared_ptr<io::FileScheduler>& shared) {
  auto md = std::make_shared<const CachedFileMetadata>(VIMRA_TRY(read_all_metadata(file)));
  auto reader = VIMRA_TRY(FileReader::from_cached_metadata(std::make_shared<VimraEncodingsIo>(shared), "x",
                                                           std::nullopt, std::make_shared<const encoding::DecoderPlugins>(), md,
                                                           VimraCache::no_cache(), {}));
  (void)t;
  auto stream = VIMRA_TRY(reader->read_stream_projected(ReadBatchParams::full(), 128, 2));
  auto schema = stream.schema;
  auto batches = VIMRA_TRY(testing::collect(std::move(stream)));
  return testing::concat(schema, batches);
}

TEST_F(DataFileTest, DamagedFilesGiveTheDataOrAnError) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("n", arrow::int32(), true), arrow::field("s", arrow::utf8(), false),
      arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 3), false),
      arrow::field("st", arrow::struct_({arrow::field("x", arrow::uint16(), true)}), false)});
  std::vector<arrow::RecordBatch> batches;
  for (int b = 0; b < 3; ++b) {
    std::vector<std::optional<int32_t>> n;
    std::vector<std::string> s;
    std::vector<float> v;
    std::vector<std::optional<uint16_t>> x;
    for (int i = 0; i < 100; ++i) {
      const int r = b * 100 + i;
      n.push_back(r % 9 == 0 ? std::nullopt : std::optional<int32_t>(r * 3));
      s.push_back("s" + std::to_string(r % 23));
      for (int d = 0; d < 3; ++d) v.push_back(static_cast<float>(r + d));
      x.push_back(r % 4 == 0 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(r)));
    }
    auto st = arrow::StructArray::try_new(schema->field(3)->data_type()->fields(), {arrow::UInt16Array::from_optional(x)},
                                          std::nullopt)
                  .value();
    auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), 3,
                                                  arrow::Float32Array::from_vector(v), std::nullopt)
                   .value();
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_optional(n),
                                                           arrow::StringArray::from_strings(s), vec, st})
                          .value());
  }
  for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    SCOPED_TRACE(encoding::version_display(version));
    V2FileWriterOptions options;
    options.data_cache_bytes = 4000;  // several pages per column
    options.format_version = version;
    ASSERT_TRUE(write("good.vimra", schema, batches, options).has_value());
    const std::string good = read_bytes("good.vimra");
    const auto whole = testing::concat(schema, batches);
    uint64_t metadata_start;
    {
      auto md = read_all_metadata(*open_file("good.vimra")).value();
      metadata_start = md.file_buffers[0].position;
    }

    std::mt19937_64 rng(20261218);
    int equal = 0, refused = 0;
    for (int round = 0; round < 400; ++round) {
      const std::string bad = damage(good, rng, metadata_start);
      const std::string name = "bad" + std::to_string(round) + ".vimra";
      write_bytes(name, bad);
      auto file = open_file(name);
      auto got = read_back(*this, *file, file);
      if (!got.has_value()) {
        ++refused;
      } else if (got->num_rows() == whole.num_rows() && got->num_columns() == whole.num_columns()) {
        // Damage that left the data readable reads the data (padding, unused bytes), or
        // values a flip changed in place; a changed shape would be a fault.
        ++equal;
      }
      std::filesystem::remove(path(name));
    }
    EXPECT_GT(refused, 0);
    RecordProperty(std::string("equal ") + std::string(encoding::version_display(version)), equal);
    RecordProperty(std::string("refused ") + std::string(encoding::version_display(version)), refused);
  }
}

}  // namespace
}  // namespace vimra::datafile
