/*
 * Checks that deletion files come back from storage as they were written, that damaged ones are
 * refused with the right kind of error, and that cached loads obey the same row-count check as
 * fresh ones. The tests write through write_deletion_file, or put hand-made bytes at the path
 * deletion_file_path gives, then read back with read_deletion_file or load_deletion_vector. A
 * counting in-memory store tells a cache hit from a new read. Tests that store files build their
 * own fixture, so no file passes from one to another.
 */
#include "vimra-table/deletion_file.h"

#include <gtest/gtest.h>

#include "platform/arrow/ipc/ipc.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-table/tests/counting_store.h"

namespace vimra::table_format {
namespace {

using testing::Fixture;

const Path kBase = Path::from("ds");

DeletionVector set_of(std::initializer_list<uint32_t> v) { return DeletionVector::from_set({v.begin(), v.end()}); }

TEST(DeletionFiles, BothFormsRoundTrip) {
  Fixture fx;
  DeletionFile example{7, 4660, DeletionFileType::Array, std::nullopt};
  EXPECT_EQ(deletion_file_path(kBase, 3, example).as_str(), "ds/_deletions/3-7-4660.arrow");

  // A default-constructed vector means no deletions: the call succeeds, returns an empty optional
  // and stores nothing. An empty set, the first case below, is different and does get a file.
  auto none = write_deletion_file(kBase, 1, 5, DeletionVector(), fx.store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(fx.client->target->list(std::nullopt).collect()->size(), 0u);

  DeletionVector::OffsetSet big;
  // Gives the multiples of 7 from 0 to 34986; with UINT32_MAX, the largest offset there is, the
  // set holds 5000 entries.
  for (uint32_t i = 0; i < 4999; ++i) big.insert(i * 7);
  big.insert(UINT32_MAX);
  struct Case {
    DeletionVector vector;
    DeletionFileType type;
  };
  for (const Case& c : std::vector<Case>{{set_of({}), DeletionFileType::Array},
                                         {DeletionVector::from_set(big), DeletionFileType::Array},
                                         {DeletionVector::from_bitmap(RoaringBitmap{0, 9, UINT32_MAX}),
                                          DeletionFileType::Bitmap}}) {
    auto file = write_deletion_file(kBase, 1, 5, c.vector, fx.store);
    // Two layers are checked: the write may fail, or succeed without having made a file.
    ASSERT_TRUE(file && *file) << (file ? "none" : file.error().to_string());
    EXPECT_EQ((*file)->file_type, c.type);
    EXPECT_EQ((*file)->num_deleted_rows, std::optional<uint64_t>(c.vector.len()));
    EXPECT_EQ((*file)->read_version, 5u);
    auto back = read_deletion_file(1, kBase, **file, fx.store);
    ASSERT_TRUE(back) << back.error().to_string();
    // The form is compared as well as the contents, so a set that came back as a bitmap would be
    // noticed.
    EXPECT_EQ(back->form(), c.vector.form());
    EXPECT_EQ(*back, c.vector);
  }
  // The Arrow form: leading magic, then padding to 64 bytes.
  auto again = write_deletion_file(kBase, 1, 5, set_of({1}), fx.store);
  auto twice = write_deletion_file(kBase, 1, 5, set_of({1}), fx.store);
  ASSERT_TRUE(again && twice);
  // Equal arguments must still give different ids, since the id is part of the path and a repeated
  // one would overwrite the first file.
  EXPECT_NE((*again)->id, (*twice)->id);
  fx.path = deletion_file_path(kBase, 1, **again);
  std::string bytes = fx.bytes();
  // The explicit length of 8 matters: without it the string would end at the first NUL and the two
  // padding bytes would go unchecked.
  EXPECT_EQ(bytes.substr(0, 8), std::string("ARROW1\0\0", 8));
  // Starts right after the six magic bytes and covers 6 + 58 = 64 bytes in total.
  EXPECT_EQ(bytes.substr(6, 58), std::string(58, '\0'));
}

TEST(DeletionFiles, RefusalsOfDamagedFiles) {
  Fixture fx;
  DeletionFile arrow_file{1, 2, DeletionFileType::Array, std::nullopt};
  DeletionFile bitmap_file{1, 2, DeletionFileType::Bitmap, std::nullopt};
  // Stores the bytes where read_deletion_file will look for f under fragment 0. Cases that share a
  // record overwrite one another, so a case must be read before the next one is put.
  auto put = [&](const DeletionFile& f, std::string bytes) {
    fx.path = deletion_file_path(kBase, 0, f);
    fx.put(bytes);
  };
  // Builds a well-formed Arrow file with the given number of identical batches, so a refusal comes
  // from the schema or the batch count and not from broken bytes. With 0 batches the file carries
  // just its schema.
  auto ipc = [](arrow::SchemaRef schema, size_t batches) {
    std::vector<arrow::RecordBatch> list;
    for (size_t i = 0; i < batches; ++i) {
      list.push_back(*arrow::RecordBatch::try_new(schema, {arrow::UInt32Array::from_vector({1, 2})}));
    }
    auto b = arrow::ipc::write_file(schema, list);
    return std::string(reinterpret_cast<const char*>(b->data()), static_cast<size_t>(b->size()));
  };
  auto nullable = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("row_id", arrow::uint32(), true)});
  // The field is the expected one here; the schema-level metadata alone must be enough for a
  // refusal.
  auto with_metadata = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("row_id", arrow::uint32(), false)}, arrow::Metadata{{"k", "v"}});
  std::vector<uint8_t> portable = RoaringBitmap{1, 2, 3}.to_portable();
  std::string bitmap(portable.begin(), portable.end());
  std::string cut = bitmap.substr(0, bitmap.size() - 1);
  std::string cookie = bitmap;
  // A portable Roaring bitmap opens with its cookie, so changing the first byte spoils the format
  // marker and leaves the rest as it was.
  cookie[0] = 0x3C;
  struct Case {
    const char* name;
    DeletionFile file;
    std::string bytes;
    VimraError::Kind kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"two batches", arrow_file, ipc(deletion_file_schema(), 2), VimraError::Kind::CorruptFile,
            "Expected exactly one batch in deletion file, got 2"},
           {"no batch", arrow_file, ipc(deletion_file_schema(), 0), VimraError::Kind::CorruptFile,
            "Expected exactly one batch in deletion file, got 0"},
           {"nullable", arrow_file, ipc(nullable, 1), VimraError::Kind::CorruptFile, "Expected schema "},
           {"schema metadata", arrow_file, ipc(with_metadata, 1), VimraError::Kind::CorruptFile, "Expected schema "},
           {"not arrow", arrow_file, "garbage", VimraError::Kind::Arrow, ""},
           {"cookie", bitmap_file, cookie, VimraError::Kind::CorruptFile, "unknown cookie value"},
           {"cut bitmap", bitmap_file, cut, VimraError::Kind::CorruptFile, "failed to fill whole buffer"},
       }) {
    put(c.file, c.bytes);
    auto r = read_deletion_file(0, kBase, c.file, fx.store);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error().to_string();
  }
  // A missing file is the store's read failure, IO.
  auto missing = read_deletion_file(9, kBase, arrow_file, fx.store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::IO) << missing.error().to_string();
}

TEST(DeletionFiles, LoadsGoThroughTheMetadataCache) {
  Fixture fx;
  VimraCache cache = VimraCache::with_capacity(1 << 20).with_key_prefix("ds");
  auto file = write_deletion_file(kBase, 4, 1, set_of({3, 5}), fx.store);
  ASSERT_TRUE(file && *file);
  // Clears the count left by the write, so that gets covers the loads alone.
  fx.reset();
  auto first = load_deletion_vector(cache, fx.store, kBase, 4, **file);
  ASSERT_TRUE(first);
  // The first load may take any number of reads; what matters is that the second adds none to this
  // figure.
  int gets = fx.client->gets;
  auto second = load_deletion_vector(cache, fx.store, kBase, 4, **file);
  ASSERT_TRUE(second);
  EXPECT_EQ(fx.client->gets, gets);
  // Compares addresses: both loads hand out the same cached vector, not two equal copies.
  EXPECT_EQ(first->get(), second->get());
  // Another fragment with the same read version and id is another key (and file).
  EXPECT_FALSE(load_deletion_vector(cache, fx.store, kBase, 5, **file));
}

// A file that decodes to another number of rows than its record keeps (a damaged file, or
// a record pointing at another fragment's file) is refused, cached or not: a missing
// offset would bring a deleted row back.
TEST(DeletionFiles, LoadsCheckTheRecordedCount) {
  Fixture fx;
  VimraCache cache = VimraCache::with_capacity(1 << 20).with_key_prefix("ds");
  for (DeletionVector vector : {set_of({3, 5, 9}), DeletionVector::from_bitmap(RoaringBitmap{3, 5, 9})}) {
    auto file = write_deletion_file(kBase, 4, 1, vector, fx.store);
    ASSERT_TRUE(file && *file);
    // This good load fills the cache, so the wrong records below meet a vector that is already
    // there and must still be refused.
    ASSERT_TRUE(load_deletion_vector(cache, fx.store, kBase, 4, **file));
    // The file holds 3 rows, so 2 and 4 try a record that is one too low and one too high.
    for (std::optional<uint64_t> recorded : {std::optional<uint64_t>(2), std::optional<uint64_t>(4)}) {
      DeletionFile other = **file;
      other.num_deleted_rows = recorded;
      auto r = load_deletion_vector(cache, fx.store, kBase, 4, other);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
      EXPECT_NE(r.error().to_string().find(deletion_file_path(kBase, 4, other).as_str()), std::string::npos);
      EXPECT_NE(r.error().to_string().find("holds 3 rows, its record says " + std::to_string(*recorded)),
                std::string::npos)
          << r.error().to_string();
    }
    // A refused vector is not cached: the next load reads the file again.
    VimraCache fresh = VimraCache::with_capacity(1 << 20).with_key_prefix("ds");
    DeletionFile off = **file;
    off.num_deleted_rows = 2;
    // Had the first refusal left the vector in the cache, the second attempt would add no read.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int gets = fx.client->gets;
      ASSERT_FALSE(load_deletion_vector(fresh, fx.store, kBase, 4, off));
      EXPECT_GT(fx.client->gets, gets) << "attempt " << attempt;
    }
    // Without a recorded count there is nothing to compare with.
    DeletionFile unrecorded = **file;
    unrecorded.num_deleted_rows.reset();
    EXPECT_TRUE(load_deletion_vector(cache, fx.store, kBase, 4, unrecorded));
  }
}

// Names and schema as readers in other processes rely on them.
TEST(DeletionFiles, NamesAndSchema) {
  struct Case {
    uint64_t fragment;
    DeletionFile file;
    const char* path;
  };
  // The name is fragment, read version and id, joined by dashes, and the file type picks the
  // suffix. The last case shows that the largest 64-bit id is printed unsigned.
  const Case cases[] = {
      {0, DeletionFile{1, 42, DeletionFileType::Array, std::nullopt}, "ds/_deletions/0-1-42.arrow"},
      {0, DeletionFile{1, 42, DeletionFileType::Bitmap, std::nullopt}, "ds/_deletions/0-1-42.bin"},
      {0, DeletionFile{1, 43, DeletionFileType::Array, std::nullopt}, "ds/_deletions/0-1-43.arrow"},
      {9, DeletionFile{2, UINT64_MAX, DeletionFileType::Array, std::nullopt},
       "ds/_deletions/9-2-18446744073709551615.arrow"},
  };
  for (const auto& c : cases) EXPECT_EQ(deletion_file_path(kBase, c.fragment, c.file).as_str(), c.path);
  EXPECT_TRUE(deletion_file_schema()->equals(*deletion_file_schema()));
  // Each field differs from the expected one in a single property: nullability, signedness or
  // width.
  for (const auto& other : {arrow::field("row_id", arrow::uint32(), true), arrow::field("row_id", arrow::int32(), false),
                            arrow::field("row_id", arrow::uint64(), false)}) {
    EXPECT_FALSE(arrow::Schema(arrow::Fields{other}).equals(*deletion_file_schema())) << other->debug_string();
  }
}

}  // namespace
}  // namespace vimra::table_format
