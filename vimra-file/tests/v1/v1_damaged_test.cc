// Damaged version-1 files: every check of the open and of the page reads gives an error,
// and random damage to a file's tail never crashes, hangs or sizes a read by a damaged
// number.

#include <gtest/gtest.h>

#include <random>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "vimra-file/tests/v1/v1_fixture.h"
#include "vimra-io/frames.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::datafile::v1 {
namespace {

using io::ReadBatchParams;
using testing::batch_of;
using testing::schema_of;

// Writes one small good file in SetUp() and keeps its bytes, Metadata and page table, so that a
// test can damage a chosen number in a copy and hand the copy to read_all(). with_metadata() swaps
// the whole Metadata record, patched() overwrites bytes in place without moving anything, and
// cell() finds a page table entry.
class V1Damaged : public testing::V1Test {
 public:
  void SetUp() override {
    V1Test::SetUp();
    auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
    schema_ = schema_of({arrow::field("i", arrow::int32(), false), arrow::field("s", arrow::utf8(), true),
                         arrow::field("l", arrow::list(arrow::int64()), false), arrow::field("d", dict_type, false)});
    auto values = arrow::StringArray::from_vector({"x", "y", "z"});
    // The writer refuses at finish() a dictionary field without values, so they are set before the
    // schema is handed to it.
    schema_.fields[3].set_dictionary_values(values);
    auto list = arrow::ListArray::try_new(arrow::field("item", arrow::int64()),
                                          arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 3, 3}),
                                          arrow::Int64Array::from_vector({1, 2, 3}), std::nullopt)
                    .value();
    auto batch = batch_of(schema_, {arrow::Int32Array::from_vector({1, 2, 3}), arrow::StringArray::from_optional({"ab", std::nullopt, "c"}),
                                    list, arrow::DictionaryArray::try_new(arrow::Int32Array::from_vector({2, 0, 1}), values).value()});
    FileWriter w(store_->create(path("good")).value(), schema_);
    ASSERT_TRUE(w.write(std::vector{batch}));
    ASSERT_TRUE(w.write(std::vector{batch}));
    ASSERT_TRUE(w.finish());
    schema_ = w.schema();
    good_ = bytes_of("good");
    metadata_ = w.metadata();
    table_ = w.page_table();
  }

  // The file with another Metadata record in place of its own.
  std::string with_metadata(const vimra::file::Metadata& m) const {
    // Everything before the old record is kept byte for byte, so page and page table positions
    // stay true. The new record follows as a 4-byte length and its body, then a 16-byte footer:
    // the record's position in 8 bytes, then 8 bytes of version pair and magic.
    uint64_t at = io::read_metadata_offset({reinterpret_cast<const uint8_t*>(good_.data()), good_.size()}).value();
    std::string body = m.SerializeAsString();
    auto n = static_cast<uint32_t>(body.size());
    std::string f = good_.substr(0, at) + std::string(reinterpret_cast<const char*>(&n), 4) + body;
    // The explicit length 8 is needed: the literal starts with a zero byte, and without a length
    // the string would come out empty.
    return f + testing::le<uint64_t>({at}) + std::string("\x00\x00\x02\x00VIMR", 8);
  }
  std::string patched(uint64_t at, const std::string& bytes) const {
    std::string f = good_;
    f.replace(at, bytes.size(), bytes);
    return f;
  }
  // The table is laid out field by field with 16 bytes for each batch: an 8-byte position, then an
  // 8-byte length. With two batches to a field, field 1 batch 1 lies 16 * (1 * 2 + 1) = 48 bytes
  // into the table.
  uint64_t cell(int32_t field, int32_t batch) const {
    return metadata_.page_table_position + 16 * (static_cast<uint64_t>(field) * 2 + static_cast<uint64_t>(batch));
  }

  // Opens the bytes and reads everything: the first error, or nothing.
  std::optional<VimraError> read_all(const std::string& name, const std::string& bytes) {
    reader_of(name, bytes);
    auto reader = open(name, schema_);
    if (!reader) return reader.error();
    for (uint32_t b = 0; b < reader->num_batches(); ++b) {
      auto got = reader->read_batch(static_cast<int32_t>(b), ReadBatchParams::full(), schema_);
      if (!got) return got.error();
      // A damaged batch length that gives a short or long batch without failing is turned into an
      // error here, rather than passing as a good read.
      if (static_cast<uint64_t>(got->num_rows()) != reader->metadata()->rows_in_batch(b)) {
        return VimraError::internal("a batch of another length than its Metadata says");
      }
      // Rows 0 and 2 go through the row-list path of the decoders; both exist because each batch
      // of the good file has three rows.
      auto some = reader->read_batch(static_cast<int32_t>(b), ReadBatchParams::indices(arrow::UInt32Array::from_vector({0, 2})), schema_);
      if (!some) return some.error();
    }
    // Row 5 is the last of the six, in batch 1, and row 1 is in batch 0, so the take crosses
    // batches and gets its rows out of order.
    std::vector<uint32_t> rows = {5, 1};
    if (auto t = reader->take(rows, schema_); !t) return t.error();
    if (auto s = reader->read_page_stats(std::vector<int32_t>{0, 1}); !s) return s.error();
    return std::nullopt;
  }

  Schema schema_;
  std::string good_;
  Metadata metadata_;
  PageTable table_;
};

TEST_F(V1Damaged, EachCheckRefusesItsDamage) {
  // The undamaged file must read without error first; otherwise the errors below would prove
  // nothing about the damage.
  ASSERT_FALSE(read_all("good", good_));
  auto proto = metadata_.to_proto();
  auto offsets = [&](std::vector<int32_t> v) {
    auto m = proto;
    *m.mutable_batch_offsets() = {v.begin(), v.end()};
    return with_metadata(m);
  };
  auto table_at = [&](uint64_t position) {
    auto m = proto;
    m.set_page_table_position(position);
    return with_metadata(m);
  };
  // The last 16 bytes begin with the Metadata position, so this makes it point 100 bytes past the
  // end.
  std::string footer_far = patched(good_.size() - 16, testing::le<uint64_t>({good_.size() + 100}));
  std::string long_frame = good_;
  {
    uint64_t at = io::read_metadata_offset({reinterpret_cast<const uint8_t*>(good_.data()), good_.size()}).value();
    long_frame = patched(at, testing::le<uint32_t>({1000}));
  }
  // Pages: Int32 (field 0), the Utf8 positions (field 1), the list offsets (field 2), keys (field 4).
  const PageTableEntry& ints = *table_.get(0, 0);
  const PageTableEntry& text = *table_.get(1, 0);
  const PageTableEntry& list = *table_.get(2, 0);
  const PageTableEntry& keys = *table_.get(4, 0);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<VimraError::Kind> kind;  // none: any error
  };
  // The good offsets are 0, 3, 6. A page table 40 bytes before the end cannot fit, as five fields
  // by two batches take 160 bytes. The plain page is cut short by starting 6 bytes before the end
  // when its three Int32 values need 12. Binary positions are file positions, so a second one of 0
  // falls below the first, and key 7 exceeds the three dictionary values.
  std::vector<Case> cases = {
      {"shorter than a footer", good_.substr(0, 10), VimraError::Kind::IO},
      {"no magic", good_.substr(0, good_.size() - 4) + "XXXX", VimraError::Kind::CorruptFile},
      {"metadata past the end", footer_far, VimraError::Kind::IO},
      {"metadata in the footer", patched(good_.size() - 16, testing::le<uint64_t>({good_.size() - 8})),
       VimraError::Kind::CorruptFile},
      {"metadata frame into the footer", long_frame, std::nullopt},
      {"offsets not from 0", offsets({1, 3, 6}), VimraError::Kind::CorruptFile},
      {"offsets that decrease", offsets({0, 5, 3}), VimraError::Kind::CorruptFile},
      {"page table into the footer", table_at(good_.size() - 40), VimraError::Kind::CorruptFile},
      {"page past the end", patched(cell(0, 0), testing::le<int64_t>({int64_t(good_.size()) + 1})), VimraError::Kind::CorruptFile},
      {"negative length", patched(cell(0, 0) + 8, testing::le<int64_t>({-1})), VimraError::Kind::CorruptFile},
      {"plain page cut short", patched(cell(0, 0), testing::le<int64_t>({int64_t(good_.size()) - 6})), VimraError::Kind::CorruptFile},
      {"binary positions decrease", patched(text.position + 8, testing::le<int64_t>({0})), VimraError::Kind::CorruptFile},
      {"binary positions past the file", patched(text.position + 8, testing::le<int64_t>({int64_t{1} << 50})),
       VimraError::Kind::CorruptFile},
      {"list offsets decrease", patched(list.position + 4, testing::le<int32_t>({-3})), VimraError::Kind::CorruptFile},
      {"a key past the dictionary", patched(keys.position, testing::le<int32_t>({7})), VimraError::Kind::Arrow},
  };
  (void)ints;
  for (const auto& c : cases) {
    auto error = read_all(c.name, c.bytes);
    ASSERT_TRUE(error) << c.name;
    if (c.kind) {
      EXPECT_EQ(error->kind(), *c.kind) << c.name << ": " << error->to_string();
    }
  }
  // The version pair is not looked at: the file of another pair reads as the same rows.
  EXPECT_FALSE(read_all("a 2.x version pair", patched(good_.size() - 6, std::string("\x03\x00", 2))));
  // A position past the end is refused as the frame reader refuses it.
  EXPECT_EQ(testing::text_of(*read_all("metadata past the end", footer_far)), "file size is too small");
  // Statistics that list no field ids end the open with an error.
  auto m = proto;
  // Just the id list goes; the rest of the statistics record stays, so the open has to notice that
  // the statistics name no fields.
  m.mutable_statistics()->clear_fields();
  auto listed_none = read_all("no stats ids", with_metadata(m));
  ASSERT_TRUE(listed_none);
  EXPECT_EQ(listed_none->kind(), VimraError::Kind::CorruptFile);
}

TEST_F(V1Damaged, RandomDamageToTheTail) {
  // A fixed seed with plain remainders gives the same damage on each run, so a failing round can
  // be repeated.
  std::mt19937 rng(4901);
  // Damage starts at the page table, so the bytes before it stay whole and the numbers that locate
  // and size reads are the ones hit.
  uint64_t from = metadata_.page_table_position;
  int errors = 0;
  for (int round = 0; round < 400; ++round) {
    std::string f = good_;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      uint64_t at = from + rng() % (f.size() - from);
      // One hit in three writes 0xff, which in the top byte of a number makes it negative or huge;
      // the others flip one bit. Two flips can cancel and 0xff can fall on 0xff, so a round may
      // leave the file as it was.
      f[at] = static_cast<char>(rng() % 3 == 0 ? 0xff : static_cast<int>(f[at]) ^ (1 << (rng() % 8)));
    }
    // About one round in ten also loses 1 to 24 bytes from its end, enough to remove the 16-byte
    // footer and some of the bytes before it.
    if (rng() % 10 == 0) f.resize(f.size() - 1 - rng() % 24);
    errors += read_all("m" + std::to_string(round), f) ? 1 : 0;
  }
  // Getting through the rounds without a crash or a hang is the main check. A damaged byte may not
  // matter to the rows read, so no more than some errors are required.
  EXPECT_GT(errors, 0);
}

}  // namespace
}  // namespace vimra::datafile::v1
