// Reads of a held file image whose columns are plain fixed-width values or plain strings: the
// batches are views of the image, the same rows and batches as the scheduled read gives.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/arrow/binary_array.h"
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

// One batch whose first column's buffer `buffer` lies within the image.
void expect_view_of_image(const Result<std::vector<arrow::RecordBatch>>& read, size_t buffer,
                          const InMemoryEncodingsIo& image) {
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const uint8_t* base = image.data().data();
  const auto* at = (*read)[0].column(0)->data().buffers[buffer].data();
  EXPECT_TRUE(at >= base && at < base + image.data().size());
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
  EXPECT_EQ(tree->plain, tree->views);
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
  expect_view_of_image(read(file, ids_vectors, RowRequest::ranges({{10, 20}}), 16, image, kept), 0, *image);
  EXPECT_EQ(kept->builds(), 2u);
}

// Paths, large texts and a nullable label over pages that break at different rows: strings
// of every length (empty ones too), every seventh label null.
WrittenFile strings_file() {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int64(), false), arrow::field("path", arrow::utf8(), false),
      arrow::field("text", arrow::large_utf8(), false), arrow::field("label", arrow::utf8(), true)});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  uint64_t row = 0;
  for (int64_t len : {700, 1, 299, 500}) {
    std::vector<int64_t> ids;
    std::vector<std::string> paths, texts, labels;
    std::vector<bool> null_label;
    for (int64_t i = 0; i < len; ++i, ++row) {
      ids.push_back(static_cast<int64_t>(row * 0x9E3779B97F4A7C15ull));
      paths.push_back(row % 11 == 0 ? "" : "/home/docs/" + std::to_string(row * 7919) + ".md");
      texts.push_back(std::string(row % 37, static_cast<char>('a' + row % 26)));
      labels.push_back("label " + std::to_string(row));
      null_label.push_back(row % 7 == 0);
    }
    std::vector<std::optional<std::string_view>> l;
    for (size_t i = 0; i < labels.size(); ++i)
      l.push_back(null_label[i] ? std::nullopt : std::optional<std::string_view>(labels[i]));
    batches.push_back({arrow::Int64Array::from_vector(ids), arrow::StringArray::from_strings(paths),
                       arrow::LargeStringArray::from_strings(texts), arrow::StringArray::from_optional(l)});
  }
  WrittenFile file = testing::write_columns(CoreFieldEncodingStrategy::for_v2_0(), schema, batches, 600);
  for (uint32_t i = 0; i < schema->num_fields(); ++i) file.column_indices.push_back(i);
  return file;
}

// The strings string_pieces gives for column `column` of `plan` over `ranges`, rebuilt from
// its ends and views; none when it refuses, which leaves what the caller held as it was.
std::optional<std::vector<std::string>> pieces_of(const v2_0::PlainViewPlan& plan, const objstore::Bytes& image,
                                                  const std::vector<RowRange>& ranges, size_t column) {
  std::vector<uint64_t> ends{7};
  const uint8_t held = 0;
  std::vector<std::span<const uint8_t>> pieces{{&held, 1}};
  if (!plan.string_pieces(image, ranges, column, ends, pieces)) {
    EXPECT_EQ(ends, std::vector<uint64_t>{7});
    EXPECT_EQ(pieces.size(), 1u);
    return std::nullopt;
  }
  std::string bytes;
  for (size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_TRUE(pieces[i].data() >= image.data() && pieces[i].data() + pieces[i].size() <= image.data() + image.size())
        << "a view of the image";
    bytes.append(reinterpret_cast<const char*>(pieces[i].data()), pieces[i].size());
  }
  std::vector<std::string> out;
  uint64_t prev = 0;
  for (size_t i = 1; i < ends.size(); ++i) {
    if (ends[i] < prev || ends[i] > bytes.size()) {
      ADD_FAILURE() << "end " << ends[i] << " after " << prev << " over " << bytes.size() << " bytes";
      return std::nullopt;
    }
    out.push_back(bytes.substr(prev, ends[i] - prev));
    prev = ends[i];
  }
  EXPECT_EQ(prev, bytes.size());
  return out;
}

// Column `c`'s strings over `batches`; none when a row is null.
std::optional<std::vector<std::string>> strings_of(const std::vector<arrow::RecordBatch>& batches, size_t c) {
  std::vector<std::string> out;
  for (const auto& b : batches) {
    const auto& column = b.column(c);
    for (int64_t i = 0; i < column->length(); ++i) {
      if (column->is_null(i)) return std::nullopt;
      if (auto small = arrow::downcast<arrow::StringArray>(column)) {
        out.emplace_back(small->value(i));
      } else {
        out.emplace_back(arrow::downcast<arrow::LargeStringArray>(column)->value(i));
      }
    }
  }
  return out;
}

// The same batches, values and nulls as the scheduled read, through plans that hold string
// columns: a nullable column's rows are views while they hold no null, and its nulls are the
// scheduled read's.
TEST(PlainViewsTest, StringColumnsGiveTheScheduledReadsBatches) {
  auto file = strings_file();
  auto image = file.image.io();
  for (const auto& c : file.columns) ASSERT_GT(c->page_infos->size(), 1u) << "the fixture should cut several pages";
  auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
  const Projection strings = project(file, {1, 0, 2});
  const Projection labels = project(file, {3, 1});
  for (const auto* p : {&strings, &labels}) {
    auto tree = kept->get_or_build_tree(p->schema, p->indices, file.columns, {false});
    ASSERT_TRUE(tree.has_value());
    ASSERT_NE(tree->views, nullptr) << "plain end positions and bytes make a plain column";
    // Takes and a run's copies of fixed-width values are offered no plan with strings.
    EXPECT_EQ(tree->plain, nullptr);
    std::vector<std::span<const uint8_t>> pieces;
    EXPECT_FALSE(tree->views->column_pieces(image->data(), {{0, 1}}, 0, pieces));
  }
  const std::vector<std::vector<RowRange>> cases = {
      {{0, 1500}}, {{3, 10}, {650, 1010}, {1499, 1500}}, {{699, 700}, {700, 701}, {1000, 1001}},
      {{1, 7}, {8, 14}}, {{11, 12}}, {{600, 601}}};
  for (const auto& ranges : cases) {
    for (uint32_t batch_size : {1u, 7u, 1024u}) {
      SCOPED_TRACE("from " + std::to_string(ranges.front().start) + ", batch " + std::to_string(batch_size));
      for (const auto* p : {&strings, &labels}) {
        auto views = read(file, *p, RowRequest::ranges(ranges), batch_size, image, kept);
        ASSERT_TRUE(views.has_value()) << views.error();
        auto scheduled = read(file, *p, RowRequest::ranges(ranges), batch_size, std::make_shared<RecordingIo>(image), kept);
        ASSERT_TRUE(scheduled.has_value()) << scheduled.error();
        // A run's copy of a column's strings: refused where a row is null, or the row before a
        // range (a label's, every seventh), whose end position starts the range; else the rows.
        auto tree = kept->get_or_build_tree(p->schema, p->indices, file.columns, {false});
        ASSERT_TRUE(tree.has_value());
        const bool null_before = std::any_of(ranges.begin(), ranges.end(), [](const RowRange& r) {
          return r.start > 0 && (r.start - 1) % 7 == 0;
        });
        for (size_t c = 0; c < p->fields.size(); ++c) {
          if (!p->schema->field(c)->data_type()->is_binary_like()) continue;
          const bool label = p->fields[c] == 3;
          EXPECT_EQ(pieces_of(*tree->views, image->data(), ranges, c),
                    label && null_before ? std::nullopt : strings_of(*scheduled, c))
              << "column " << c;
        }
        ASSERT_EQ(views->size(), scheduled->size());
        for (size_t i = 0; i < views->size(); ++i) {
          ASSERT_EQ((*views)[i].num_rows(), (*scheduled)[i].num_rows()) << "batch " << i;
          for (size_t c = 0; c < p->fields.size(); ++c) {
            EXPECT_TRUE((*views)[i].column(c)->equals(*(*scheduled)[i].column(c))) << "batch " << i << " column " << c;
            EXPECT_EQ((*views)[i].column(c)->null_count(), (*scheduled)[i].column(c)->null_count());
          }
        }
      }
    }
  }
  // A batch within one page holds the image's own bytes.
  expect_view_of_image(read(file, strings, RowRequest::ranges({{10, 20}}), 16, image, kept), 1, *image);
}

// Damaged end positions (one below the row before it, one past the page's bytes, one that
// reads as a null in a column without nulls) give the scheduled read's own outcome, error
// text for error text, never a view over the wrong bytes.
TEST(PlainViewsTest, DamagedStringEndsGiveTheScheduledReadsOutcome) {
  auto file = strings_file();
  const Projection p = project(file, {1});
  const auto& page = file.columns[p.indices[0]]->page_infos->front();
  ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 2u) << "a binary page: end positions, then bytes";
  const auto [ends_at, ends_size] = page.buffer_offsets_and_sizes[0];
  const uint64_t num_bytes = page.buffer_offsets_and_sizes[1].second;
  ASSERT_EQ(ends_size, page.num_rows * 8);
  auto end_of = [&](uint64_t k) {
    uint64_t v = 0;
    std::memcpy(&v, file.image.bytes.data() + ends_at + k * 8, 8);
    return v;
  };
  ASSERT_EQ(end_of(1), std::string_view("/home/docs/7919.md").size()) << "row 0 is empty";
  struct Case {
    const char* name;
    uint64_t row;
    uint64_t value;
  };
  const std::vector<Case> cases = {{"decreasing", 5, end_of(3)}, {"past the bytes", 5, num_bytes + 1},
                                   {"a null's lift", 5, end_of(5) + num_bytes + 1}, {"last row", page.num_rows - 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = file.image.bytes;
    std::memcpy(bytes.data() + ends_at + c.row * 8, &c.value, 8);
    auto damaged = std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(bytes.data(), bytes.size()),
                                                         testing::image_file());
    for (const std::vector<RowRange>& ranges : {std::vector<RowRange>{{0, 1500}}, std::vector<RowRange>{{4, 8}}}) {
      auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
      auto views = read(file, p, RowRequest::ranges(ranges), 64, damaged, kept);
      auto scheduled = read(file, p, RowRequest::ranges(ranges), 64, std::make_shared<RecordingIo>(damaged), kept);
      auto tree = kept->get_or_build_tree(p.schema, p.indices, file.columns, {false});
      ASSERT_TRUE(tree.has_value());
      EXPECT_EQ(pieces_of(*tree->views, damaged->data(), ranges, 0),
                scheduled ? strings_of(*scheduled, 0) : std::nullopt);
      ASSERT_EQ(views.has_value(), scheduled.has_value());
      if (!views) {
        EXPECT_EQ(views.error().to_string(), scheduled.error().to_string());
        continue;
      }
      ASSERT_EQ(views->size(), scheduled->size());
      for (size_t i = 0; i < views->size(); ++i) EXPECT_TRUE((*views)[i].column(0)->equals(*(*scheduled)[i].column(0)));
    }
  }
}

// An image cut short of a string page's bytes gives no views of them.
TEST(PlainViewsTest, AStringImageCutShortGivesNoPieces) {
  auto file = strings_file();
  const Projection p = project(file, {1});
  auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
  auto tree = kept->get_or_build_tree(p.schema, p.indices, file.columns, {false});
  ASSERT_TRUE(tree.has_value());
  const auto& last = file.columns[p.indices[0]]->page_infos->back();
  const auto [at, size] = last.buffer_offsets_and_sizes.back();
  ASSERT_GT(size, 0u);
  for (size_t keep : {static_cast<size_t>(at + size - 1), static_cast<size_t>(at)}) {
    SCOPED_TRACE(keep);
    const auto cut = objstore::Bytes::copy_of(file.image.bytes.data(), keep);
    EXPECT_FALSE(pieces_of(*tree->views, cut, {{0, 1}}, 0).has_value());
    EXPECT_FALSE(pieces_of(*tree->views, cut, {{1499, 1500}}, 0).has_value());
  }
  EXPECT_TRUE(pieces_of(*tree->views, objstore::Bytes::copy_of(file.image.bytes.data(), file.image.bytes.size()),
                        {{1499, 1500}}, 0)
                  .has_value());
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
