// A writer-like driver over every kind of field the format 2.1 strategy handles: encoders
// made once per file, batches fed with empty level builders, then flush and finish.
#include <gtest/gtest.h>

#include <functional>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/structural/field_encoders.h"

namespace vimra::encoding {
namespace {

namespace pb21 = ::vimra::encodings21;

// A mini-block page with a dictionary gets its own label, since both share one layout message.
// What is neither mini-block nor full-zip is reported as one of the two null kinds, told apart
// only by whether the page carries buffers.
std::string page_kind(const EncodedPage& p) {
  const auto& l = p.description.structural();
  if (l.has_mini_block_layout()) return l.mini_block_layout().has_dictionary() ? "dictionary" : "miniblock";
  if (l.has_full_zip_layout()) return "fullzip";
  return p.data.empty() ? "simple-null" : "complex-null";
}

TEST(StructuralWriterDriver, EveryFieldKindBecomesItsPages) {
  const int64_t rows = 300;
  std::vector<int32_t> ints(rows), offsets{0};
  std::vector<std::string> texts(rows), blobs(rows);
  std::vector<float> vec(rows * 16);
  for (int64_t i = 0; i < rows; ++i) {
    ints[i] = static_cast<int32_t>(i);
    // Every text is at least 301 bytes long, and the row number at the end keeps all of them
    // distinct. The table below expects such wide values in a full-zip page.
    texts[i] = std::string(300, static_cast<char>('a' + i % 26)) + std::to_string(i);
    blobs[i] = std::string(static_cast<size_t>(i % 5), 'b');
    // Lengths cycle through 0, 1 and 2, so every three rows add 3 values and the last offset is
    // 300. Empty lists are part of the input.
    offsets.push_back(offsets.back() + static_cast<int32_t>(i % 3));
  }
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<float>(i);
  // The views borrow the bytes of texts and blobs, so both vectors must stay unchanged while the
  // views are read.
  std::vector<std::string_view> text_views(texts.begin(), texts.end()), blob_views(blobs.begin(), blobs.end());
  auto int_array = arrow::Int32Array::from_vector(std::vector<int32_t>(ints));
  auto list_values = arrow::Int32Array::from_vector(std::vector<int32_t>(static_cast<size_t>(offsets.back()), 5));
  auto list = *arrow::ListArray::try_new(arrow::field("item", arrow::int32()), arrow::Buffer::from_vector(std::vector<int32_t>(offsets)),
                                         list_values, std::nullopt);
  auto packed = *arrow::StructArray::try_new({arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32())},
                                             {int_array, int_array}, std::nullopt);
  auto nested = *arrow::StructArray::try_new({arrow::field("n", arrow::int32()), arrow::field("l", list->data_type())},
                                             {int_array, list}, std::nullopt);

  struct Column {
    arrow::FieldRef field;
    arrow::ArrayRef array;
    std::vector<std::string> kinds;  // the pages of its columns, in column order
    // Buffer count of each page, in step with kinds: entry j of both describes the same page. The
    // two pages with list offsets above their values expect 3 buffers, the other pages with values
    // 2.
    std::vector<size_t> buffers;
  };
  const std::vector<Column> columns{
      {arrow::field("i", arrow::int32()), int_array, {"miniblock"}, {2}},
      {arrow::field("t", arrow::utf8()), arrow::StringArray::from_vector(text_views), {"fullzip"}, {2}},
      {arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 16)),
       *arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::vector<float>(vec)), 16), {"miniblock"}, {2}},
      {arrow::field("p", packed->data_type(), true, {{"packed", "true"}}), packed, {"miniblock"}, {2}},
      {arrow::field("s", nested->data_type()), nested, {"miniblock", "miniblock"}, {2, 3}},
      {arrow::field("l", list->data_type()), list, {"miniblock"}, {3}},
      {arrow::field("b", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}}),
       arrow::LargeBinaryArray::from_vector(blob_views), {"miniblock"}, {2}},
      {arrow::field("z", arrow::null()), arrow::NullArray::make(rows), {"simple-null"}, {0}},
      {arrow::field("e", arrow::struct_({})),
       *arrow::StructArray::try_new_with_length(arrow::Fields{}, {}, std::nullopt, rows), {}, {}},
  };

  auto strategy = std::make_shared<StructuralEncodingStrategy>(std::make_shared<DefaultCompressionStrategy>());
  ColumnIndexSequence seq;
  EncodingOptions opts;
  std::vector<std::unique_ptr<FieldEncoder>> encoders;
  int32_t next_id = 0;
  for (const auto& c : columns) {
    auto field = *Field::try_from_arrow(*c.field);
    // The lambda calls itself through this std::function, so it captures number by reference.
    // next_id is not reset between fields, which keeps ids distinct over the whole schema.
    std::function<void(Field&)> number = [&](Field& f) {
      f.id = next_id++;
      for (auto& ch : f.children) number(ch);
    };
    number(field);
    auto enc = strategy->create_field_encoder(*strategy, field, seq, opts);
    ASSERT_TRUE(enc.has_value()) << c.field->name() << ": " << enc.error().to_string();
    encoders.push_back(std::move(*enc));
  }
  OutOfLineBuffers external(4096, 64);
  std::vector<EncodeTask> tasks;
  for (size_t k = 0; k < columns.size(); ++k) {
    // Two batches per column, as a writer would hand them in.
    for (int64_t start : {int64_t{0}, rows / 2}) {
      // The builder is empty because a top-level field has no parent to add levels. The row number
      // is that of the batch within the whole column: 0, then 150.
      auto t = encoders[k]->maybe_encode(columns[k].array->slice(start, rows / 2), external, RepDefBuilder{},
                                         static_cast<uint64_t>(start), rows / 2);
      ASSERT_TRUE(t.has_value()) << t.error().to_string();
      for (auto& x : *t) tasks.push_back(std::move(x));
    }
  }
  std::map<uint32_t, std::vector<EncodedPage>> pages;
  // Flushing comes after the last batch, since what an encoder still holds becomes a page here.
  // The one-page checks below need both batches to be joined.
  for (auto& e : encoders) {
    auto t = e->flush(external);
    ASSERT_TRUE(t.has_value());
    for (auto& x : *t) tasks.push_back(std::move(x));
  }
  for (auto& t : tasks) {
    auto p = t.get();
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    pages[p->column_idx].push_back(std::move(*p));
  }
  // col counts on over all fields while j restarts: s takes columns 4 and 5, l takes 6, and e,
  // with no kinds, takes none.
  uint32_t col = 0;
  for (size_t k = 0; k < columns.size(); ++k) {
    for (size_t j = 0; j < columns[k].kinds.size(); ++j, ++col) {
      // operator[] makes an empty entry for a column without pages, so a missing page fails here
      // as size 0 before element 0 is read.
      ASSERT_EQ(pages[col].size(), 1u) << columns[k].field->name();
      const auto& p = pages[col][0];
      EXPECT_EQ(page_kind(p), columns[k].kinds[j]) << columns[k].field->name();
      EXPECT_EQ(p.data.size(), columns[k].buffers[j]) << columns[k].field->name();
      EXPECT_EQ(p.num_rows, static_cast<uint64_t>(rows)) << columns[k].field->name();
      EXPECT_EQ(p.row_number, 0u);
    }
    auto finished = encoders[k]->finish(external).get();
    ASSERT_TRUE(finished.has_value() && finished->has_value());
    EXPECT_EQ((*finished)->size(), columns[k].kinds.size());
  }
  // Every index handed out was matched with a page: 9 columns for the 9 fields, as s has two and e
  // none.
  EXPECT_EQ(seq.current_index, col);
  // The blob values went out of line: 4 of every 5 rows are non-empty.
  EXPECT_EQ(external.buffers.size(), static_cast<size_t>(rows / 5 * 4));
}

}  // namespace
}  // namespace vimra::encoding
