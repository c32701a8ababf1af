// Reads of a held file image whose columns are plain fixed-width values: the batches are views
// of the image, the same rows and batches as the scheduled read gives.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/tests/decode_fixture.h"
#include "vimra-encoding/v2_0/plain_views.h"

namespace vimra::encoding {
namespace {

using testing::RecordingIo;
using testing::WrittenFile;

constexpr int32_t kDim = 8;

// Ids, vectors and times over pages that break at different rows (the batches cut the
// columns' pages at 700, 701 and 1000), plus a column with nulls that no view serves.
WrittenFile plain_file() {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int64(), false),
      arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), kDim), false),
      arrow::field("f", arrow::float64(), true), arrow::field("n", arrow::int32(), true)});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  uint64_t row = 0;
  for (int64_t len : {700, 1, 299, 500}) {
    std::vector<int64_t> ids;
    std::vector<float> v;
    std::vector<double> f;
    std::vector<std::optional<int32_t>> n;
    for (int64_t i = 0; i < len; ++i, ++row) {
      // Spread out, so the writer keeps the ids plain rather than packing their bits.
      ids.push_back(static_cast<int64_t>(row * 0x9E3779B97F4A7C15ull));
      for (int32_t d = 0; d < kDim; ++d) v.push_back(static_cast<float>(row) + static_cast<float>(d) / 16);
      f.push_back(static_cast<double>(row) / 3);
      n.push_back(row % 5 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(row)));
    }
    auto vectors = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), kDim,
                                                      arrow::Float32Array::from_vector(v), std::nullopt);
    EXPECT_TRUE(vectors.has_value());
    batches.push_back({arrow::Int64Array::from_vector(ids), *vectors, arrow::Float64Array::from_vector(f),
                       arrow::Int32Array::from_optional(n)});
  }
  WrittenFile file = testing::write_columns(CoreFieldEncodingStrategy::for_v2_0(), schema, batches, 600);
  for (uint32_t i = 0; i < schema->num_fields(); ++i) file.column_indices.push_back(i);
  return file;
}

struct Projection {
  arrow::SchemaRef schema;
  std::vector<uint32_t> indices;
  std::vector<size_t> fields;  // positions in the file's schema
};

Projection project(const WrittenFile& file, std::vector<size_t> fields) {
  Projection p;
  arrow::Fields f;
  for (size_t i : fields) {
    f.push_back(file.schema->field(i));
    p.indices.push_back(file.column_indices[i]);
  }
  p.schema = std::make_shared<arrow::Schema>(std::move(f));
  p.fields = std::move(fields);
  return p;
}

Result<std::vector<arrow::RecordBatch>> read(const WrittenFile& file, const Projection& p, RowRequest rows,
                                             uint32_t batch_size, EncodingsIoRef io, KeptRootSchedulersRef kept) {
  DecodeSettings settings{std::move(io), batch_size, {false}};
  settings.kept_roots = std::move(kept);
  auto stream = create_decode_stream(file.columns, std::move(rows), p.indices, p.schema, settings);
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto item = VIMRA_TRY(stream->next());
    if (!item.has_value()) return out;
    const uint32_t n = item->num_rows;
    auto batch = VIMRA_TRY(item->task());
    if (batch.num_rows() != n) return std::unexpected(VimraError::internal("a batch's rows differ from its task's"));
    out.push_back(std::move(batch));
  }
}

// The same batches (count, lengths, schema object, values) as the scheduled read of `file`.
void expect_same(const std::vector<arrow::RecordBatch>& got, const std::vector<arrow::RecordBatch>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].num_rows(), want[i].num_rows()) << "batch " << i;
    ASSERT_EQ(got[i].num_columns(), want[i].num_columns());
    EXPECT_TRUE(got[i].schema()->equals(*want[i].schema()));
    for (size_t c = 0; c < got[i].num_columns(); ++c) {
      EXPECT_TRUE(got[i].column(c)->equals(*want[i].column(c))) << "batch " << i << " column " << c;
      EXPECT_EQ(got[i].column(c)->null_count(), 0);
    }
  }
}

TEST(PlainViewsTest, ViewsGiveTheScheduledReadsBatches) {
  auto file = plain_file();
  auto image = file.image.io();
  for (const auto& c : file.columns) ASSERT_GT(c->page_infos->size(), 1u) << "the fixture should cut several pages";
  auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
  const Projection ids_vectors = project(file, {0, 1, 2});
  auto tree = kept->get_or_build_tree(ids_vectors.schema, ids_vectors.indices, file.columns, {false});
  ASSERT_TRUE(tree.has_value());
  ASSERT_NE(tree->plain, nullptr) << "ids, vectors and doubles are plain";
  auto with_nulls = kept->get_or_build_tree(project(file, {0, 3}).schema, {0, 3}, file.columns, {false});
  ASSERT_TRUE(with_nulls.has_value());
  EXPECT_EQ(with_nulls->plain, nullptr) << "a column with nulls takes the scheduled read";

  struct Case {
    const char* name;
    std::vector<RowRange> ranges;
    std::vector<uint64_t> indices;
  };
  const std::vector<Case> cases = {
      {"all", {{0, 1500}}, {}},
      {"across page ends", {{3, 10}, {650, 1010}, {1499, 1500}}, {}},
      {"one row at a page end", {{699, 700}, {700, 701}, {1000, 1001}}, {}},
      {"indices", {}, {0, 2, 3, 699, 700, 701, 1200, 1499}},
      {"indices with a repeat", {}, {4, 701, 701, 1499}},
  };
  for (const auto& c : cases) {
    for (uint32_t batch_size : {1u, 7u, 1024u}) {
      SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(batch_size));
      auto request = [&] { return c.indices.empty() ? RowRequest::ranges(c.ranges) : RowRequest::indices(c.indices); };
      auto views = read(file, ids_vectors, request(), batch_size, image, kept);
      ASSERT_TRUE(views.has_value()) << views.error();
      // Through an io that is not a held image: the scheduled read, tree for tree.
      auto scheduled = read(file, ids_vectors, request(), batch_size, std::make_shared<RecordingIo>(image), kept);
      ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
      expect_same(*views, *scheduled);
    }
  }
  // A batch within one page is the image's own bytes, not a copy.
  auto one = read(file, ids_vectors, RowRequest::ranges({{10, 20}}), 16, image, kept);
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_EQ(one->size(), 1u);
  const uint8_t* base = image->data().data();
  const auto* ids = (*one)[0].column(0)->data().buffers[0].data();
  EXPECT_TRUE(ids >= base && ids < base + image->data().size());
  EXPECT_EQ(kept->builds(), 2u);
}

TEST(PlainViewsTest, AnImageCutShortIsAnErrorNotARead) {
  auto file = plain_file();
  const auto& whole = file.image.bytes;
  const Projection p = project(file, {0, 1});
  // One byte short of the projection's last page, then less.
  uint64_t end = 0;
  for (uint32_t c : p.indices)
    for (const auto& page : *file.columns[c]->page_infos)
      for (auto [at, size] : page.buffer_offsets_and_sizes) end = std::max(end, at + size);
  ASSERT_LE(end, whole.size());
  for (size_t keep : {static_cast<size_t>(end - 1), whole.size() / 2, size_t{64}}) {
    SCOPED_TRACE(keep);
    auto cut = std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(whole.data(), keep), testing::image_file());
    auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
    auto r = read(file, p, RowRequest::ranges({{0, 1500}}), 100, cut, kept);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile) << r.error();
  }
}

TEST(PlainViewsTest, TwoProjectionsShareTheKeptPlansAcrossThreads) {
  auto file = plain_file();
  auto image = file.image.io();
  auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
  const std::vector<Projection> projections = {project(file, {1, 0}), project(file, {0})};
  // Built once each before the threads, which then only share them (two first reads at once
  // may both build; one tree is kept).
  for (const auto& p : projections) ASSERT_TRUE(read(file, p, RowRequest::ranges({{0, 1}}), 1, image, kept).has_value());
  std::vector<std::future<std::string>> runs;
  for (uint64_t t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      for (uint64_t i = 0; i < 50; ++i) {
        const Projection& p = projections[(t + i) % 2];
        const uint64_t start = (t * 331 + i * 97) % 1400;
        const std::vector<RowRange> ranges = {{start, start + 1 + (t + i) % 90}};
        auto r = read(file, p, RowRequest::ranges(ranges), static_cast<uint32_t>(5 + t), image, kept);
        if (!r.has_value()) return r.error().to_string();
        uint64_t row = start;
        for (const auto& b : *r) {
          for (size_t c = 0; c < p.fields.size(); ++c) {
            auto want = file.expected[p.fields[c]]->slice(static_cast<int64_t>(row), b.num_rows());
            if (!b.column(static_cast<int>(c))->equals(*want)) return "rows from " + std::to_string(row) + " differ";
          }
          row += static_cast<uint64_t>(b.num_rows());
        }
        if (row != ranges[0].end) return "rows missing";
      }
      return {};
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), "");
  EXPECT_EQ(kept->builds(), 2u);
}

}  // namespace
}  // namespace vimra::encoding
