/*
 * Runs the index store against real files in temporary folders, covering writing, reading,
 * copying, renaming and deleting. Most tests build a store with store_at and index_store, fill it
 * through write_file and read it back with a reader from open_index_file. Since column a holds
 * each row's own number, a wrong range or batch shows up in the values. Files of the older
 * version-1 format are written separately and opened through the same call, and their reader
 * follows different rules for batch sizes, empty ranges and error kinds.
 */
#include "vimra-index/common/vimra_index_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/local.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-table/self_describing.h"

namespace vimra::index {
namespace {

using objstore::testing::TempDir;

// A store whose client reads and writes under its own root folder, as two buckets of one
// cloud store would: the same scheme, different storage.
io::ObjectStoreRef store_at(const std::string& root) {
  std::filesystem::create_directories(root);
  return io::build_store({.inner = std::make_shared<objstore::LocalFileSystem>(root),
                          .scheme = "file-object-store",
                          .block_size = 4096,
                          .io_parallelism = 8})
      .value();
}

// Each call makes a new cache, so two stores from here share no cached entries even when they sit
// on one object store.
std::shared_ptr<VimraIndexStore> index_store(const io::ObjectStoreRef& store, std::string dir = "_indices/ix") {
  return std::make_shared<VimraIndexStore>(store, objstore::Path::from(dir), VimraCache::with_capacity(1 << 20));
}

// The metadata given here travels with the schema into the file and comes back from the reader's
// schema.
arrow::SchemaRef value_schema(arrow::Metadata metadata = {}) {
  return std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int64(), true), arrow::field("b", arrow::utf8(), true)},
      std::move(metadata));
}

// The second argument is a count: rows(3, 4) gives a = 3, 4, 5, 6 and b = v3 to v6.
arrow::RecordBatch rows(int64_t start, int64_t n) {
  std::vector<int64_t> a;
  std::vector<std::string> b;
  for (int64_t i = start; i < start + n; ++i) {
    a.push_back(i);
    b.push_back("v" + std::to_string(i));
  }
  return arrow::RecordBatch::try_new(value_schema(), {arrow::Int64Array::from_vector(a),
                                                      arrow::StringArray::from_strings(b)})
      .value();
}

// Writes n rows in batches of at most 1000, so 4097 rows go out as four full batches and one of
// 97, and n = 0 writes no batch at all. The ASSERT macros need a void function and leave only this
// helper on failure, so the calling test goes on.
void write_file(const IndexStore& store, const std::string& name, int64_t n, arrow::Metadata metadata = {},
                std::map<std::string, std::string> at_finish = {}) {
  auto writer = store.new_index_file(name, value_schema(std::move(metadata))).value();
  uint64_t last = 0;
  for (int64_t start = 0; start < n; start += 1000) {
    // The returned position may repeat but must not go down.
    auto position = writer->write_record_batch(rows(start, std::min<int64_t>(1000, n - start)));
    ASSERT_TRUE(position) << position.error().to_string();
    EXPECT_GE(*position, last);
    last = *position;
  }
  auto done = at_finish.empty() ? writer->finish() : writer->finish_with_metadata(std::move(at_finish));
  ASSERT_TRUE(done) << done.error().to_string();
}

// Gives an empty vector both for a batch of no rows and when the cast yields null, so a test
// expecting no values should check the column names too.
std::vector<int64_t> column_a(const arrow::RecordBatch& batch) {
  auto a = arrow::downcast<arrow::Int64Array>(batch.column_by_name("a"));
  std::vector<int64_t> out;
  for (int64_t i = 0; a && i < a->length(); ++i) out.push_back(a->value(i));
  return out;
}

// The end is exclusive, unlike the count taken by rows: iota(3, 9) is 3 to 8.
std::vector<int64_t> iota(int64_t start, int64_t end) {
  std::vector<int64_t> out;
  for (int64_t i = start; i < end; ++i) out.push_back(i);
  return out;
}

// Binary mode keeps line endings as stored, which a byte comparison needs. A file that can't be
// opened gives an empty string.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VimraIndexStore, WrittenFilesReadBackWithTheirMetadata) {
  TempDir dir;
  auto store = index_store(store_at(dir.path()));
  // The schema and the finish call both set batch_size, to 10 and 4096, while kept is set in the
  // schema alone. That shows one key being replaced without losing the other.
  write_file(*store, "page_lookup.vimra", 25, {{"batch_size", "10"}, {"kept", "yes"}}, {{"batch_size", "4096"}});
  auto reader = store->open_index_file("page_lookup.vimra");
  ASSERT_TRUE(reader) << reader.error().to_string();
  const IndexReader& r = **reader;
  EXPECT_EQ(r.num_rows(), 25u);
  // A key given again at finish is stored once, with the new value.
  EXPECT_EQ(r.schema().metadata, (arrow::Metadata{{"batch_size", "4096"}, {"kept", "yes"}}));
  EXPECT_EQ(column_a(r.read_range(0, 25, std::nullopt).value()), iota(0, 25));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/_indices/ix/page_lookup.vimra"));

  // A file with no batch is a file of no rows with the writer's schema.
  write_file(*store, "empty.vimra", 0);
  auto empty = store->open_index_file("empty.vimra").value();
  EXPECT_EQ(empty->num_rows(), 0u);
  EXPECT_EQ(empty->schema().fields.size(), 2u);
}

TEST(VimraIndexStore, RangesBatchesAndProjections) {
  TempDir dir;
  auto store = index_store(store_at(dir.path()));
  write_file(*store, "f.vimra", 25);
  // No list means every column, which differs from a list that names some.
  auto reader = store->open_index_file("f.vimra").value();
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    uint64_t start, end;
    Names columns;
    std::vector<int64_t> a;            // rows of column a, when it is read
    std::vector<std::string> fields;   // the batch's columns
  };
  // Ranges leave out their end, so 3 to 9 reads rows 3 to 8. An empty or reversed range ignores
  // the projection: asking for b alone at 5 to 5 still gives a and b. The version-1 reader tested
  // below does project its empty batches.
  const Case cases[] = {
      {"all rows", 0, 25, std::nullopt, iota(0, 25), {"a", "b"}},
      {"a middle range", 3, 9, std::nullopt, iota(3, 9), {"a", "b"}},
      {"an empty range has every column", 5, 5, Names({"b"}), {}, {"a", "b"}},
      {"a reversed range is empty", 7, 3, std::nullopt, {}, {"a", "b"}},
      {"columns in the order named", 0, 2, Names({"b", "a"}), {0, 1}, {"b", "a"}},
      {"a column named twice comes once", 0, 2, Names({"a", "a"}), {0, 1}, {"a"}},
      {"a row id the file lacks is skipped", 0, 1, Names({"_rowid", "a"}), {0}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto batch = reader->read_range(c.start, c.end, c.columns);
    ASSERT_TRUE(batch) << batch.error().to_string();
    EXPECT_EQ(column_a(*batch), c.a);
    std::vector<std::string> names;
    for (const auto& f : batch->schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, c.fields);
  }
  // One row too many is refused, not cut to the 25 rows there are. Only read_record_batch shortens
  // its result at the end of the file.
  auto past = reader->read_range(0, 26, std::nullopt);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(past.error().to_string().find("cannot read Range(0..26) from file with 25 rows"), std::string::npos)
      << past.error().to_string();
  // Unlike _rowid, which is dropped quietly, another unknown name is an error.
  auto unknown = reader->read_range(0, 1, Names({"c"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), VimraError::Kind::Schema);
  EXPECT_EQ(unknown.error().message(), "Column c does not exist");

  // Batch 2 of size 10 starts at row 20 and stops at the file's end, row 25. Batch 3 would start
  // at row 30 and comes back empty.
  EXPECT_EQ(column_a(reader->read_record_batch(2, 10).value()), iota(20, 25));
  EXPECT_EQ(reader->read_record_batch(3, 10).value().num_rows(), 0);
  // The product of these two wraps round to 1 in 64 bits, so a plain multiplication would start
  // reading at row 1. The result has to be empty instead.
  EXPECT_EQ(reader->read_record_batch(UINT64_MAX, UINT64_MAX).value().num_rows(), 0);
  // The count rounds up, so 25 rows make three batches of 10 and exactly one of 25. A size of 0
  // has no answer and is refused.
  EXPECT_EQ(reader->num_batches(10).value(), 3u);
  EXPECT_EQ(reader->num_batches(25).value(), 1u);
  EXPECT_EQ(reader->num_batches(0).error().kind(), VimraError::Kind::InvalidInput);
}

TEST(VimraIndexStore, FileNamesAreOneEncodedSegment) {
  // Encoding goes byte by byte, so the two UTF-8 bytes of the accented letter become two escapes.
  // A slash is escaped so that a name can't add a path segment, and the percent sign so that a
  // plain name can't pass for an encoded one. Dots are escaped only where they are the whole name;
  // in ..%2Fescape they no longer mean the parent folder.
  const struct {
    const char* name;
    const char* segment;
  } cases[] = {
      {"page_lookup.vimra", "page_lookup.vimra"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"../escape", "..%2Fescape"},
      {"a b", "a b"},
      {"~tilde", "%7Etilde"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {"50%\"#*<>?[\\]^`{|}", "50%25%22%23%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
      {"tab\there", "tab%09here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index_file_segment(c.name).as_str(), c.segment);
  }
  // A name that would climb out of the directory names no file at all: the write is refused
  // and nothing lands outside.
  TempDir dir;
  auto store = index_store(store_at(dir.path()));
  // Creating the writer and adding rows both succeed for this name; the refusal comes at finish,
  // so callers must check that result.
  auto writer = store->new_index_file("../escape", value_schema()).value();
  ASSERT_TRUE(writer->write_record_batch(rows(0, 3)));
  auto finished = writer->finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().kind(), VimraError::Kind::IO);
  // This is where ../escape would lead from _indices/ix.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/_indices/escape"));
  // On local disk the file has its plain name, although index_file_segment gives %7Etilde.
  write_file(*store, "~tilde", 3);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/_indices/ix/~tilde"));
  EXPECT_EQ(store->open_index_file("~tilde").value()->num_rows(), 3u);
}

TEST(VimraIndexStore, CopiesAcrossTwoRootsLandInTheDestination) {
  TempDir dir;
  auto source = index_store(store_at(dir.path() + "/one"));
  // This store holds the very object store of the source and differs only in folder, whereas
  // other_root has a client of its own. Those are the two paths copy_index_file can take.
  auto same_root = index_store(source->object_store(), "_indices/other");
  auto other_root = index_store(store_at(dir.path() + "/two"));
  // The sizes cover a file without batches and two whose fifth and last batch has 96 and 97 rows.
  for (int64_t n : {0, 4096, 4097}) {
    SCOPED_TRACE(n);
    const std::string name = "rows" + std::to_string(n) + ".vimra";
    write_file(*source, name, n, {{"batch_size", "7"}});
    const std::string src = dir.path() + "/one/_indices/ix/" + name;

    // Same storage: the bytes, unchanged.
    ASSERT_TRUE(source->copy_index_file(name, *same_root));
    EXPECT_EQ(file_bytes(dir.path() + "/one/_indices/other/" + name), file_bytes(src));

    // Another root of the same scheme: the rows, read and written again, in the other root
    // and nowhere in the source's.
    auto copied = source->copy_index_file(name, *other_root);
    ASSERT_TRUE(copied) << copied.error().to_string();
    auto reader = other_root->open_index_file(name).value();
    EXPECT_EQ(reader->num_rows(), static_cast<uint64_t>(n));
    // Rewriting rows through a new writer keeps this entry only if the source's schema metadata is
    // passed along.
    EXPECT_EQ(reader->schema().metadata.at("batch_size"), "7");
    // An empty file has no last row to compare. For 4097 rows this reads row 4096 and expects that
    // same number in column a.
    if (n > 0) {
      EXPECT_EQ(column_a(reader->read_range(n - 1, n, std::nullopt).value()), std::vector<int64_t>{n - 1});
    }
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/two/_indices/ix/" + name));
  }
  // The source's own folder holds only what it wrote.
  size_t files = 0;
  // One file for each of the three sizes; a copy that landed in the source's folder under another
  // name would raise the count.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path() + "/one/_indices/ix")) ++files;
  EXPECT_EQ(files, 3u);

  auto missing = source->copy_index_file("missing.vimra", *same_root);
  ASSERT_FALSE(missing);
  // A missing file is NotFound when copied or renamed, but IO when opened or deleted, so callers
  // can't test for one kind everywhere.
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::NotFound);
}

TEST(VimraIndexStore, RenameReplacesAndDeleteRemoves) {
  TempDir dir;
  auto store = index_store(store_at(dir.path()));
  write_file(*store, "old.vimra", 5);
  write_file(*store, "new.vimra", 9);
  // The target already exists with 9 rows. Reading 5 afterwards shows that the old file took its
  // place.
  ASSERT_TRUE(store->rename_index_file("old.vimra", "new.vimra"));
  EXPECT_EQ(store->open_index_file("new.vimra").value()->num_rows(), 5u);
  auto gone = store->open_index_file("old.vimra");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), VimraError::Kind::IO);
  EXPECT_EQ(store->rename_index_file("old.vimra", "x.vimra").error().kind(), VimraError::Kind::NotFound);

  ASSERT_TRUE(store->delete_index_file("new.vimra"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/_indices/ix/new.vimra"));
  EXPECT_EQ(store->delete_index_file("new.vimra").error().kind(), VimraError::Kind::IO);
}

// A footer with a version pair: column-metadata starts, counts, major, minor, magic.
std::string footer(uint16_t major, uint16_t minor) {
  std::string out(40, '\0');
  out[32] = static_cast<char>(major);
  out[34] = static_cast<char>(minor);
  out.replace(36, 4, "VIMR");
  return out;
}

TEST(VimraIndexStore, VersionOneFilesGoToTheirReaderAndNothingElseIsRetried) {
  TempDir dir;
  const std::string folder = dir.path() + "/_indices/ix/";
  std::filesystem::create_directories(folder);
  auto store = index_store(store_at(dir.path()));
  // All three cases fail with IO, so the text is what tells them apart. The first file is well
  // formed up to its version, and the complaint about size comes from the version-1 reader, which
  // proves it was handed over. The second is one byte short of a 40-byte footer.
  const struct {
    const char* what;
    std::string bytes;
    VimraError::Kind kind;
    const char* text;
  } cases[] = {
      {"a version-1 footer reaches the version-1 reader", std::string(100, 'x') + footer(0, 2),
       VimraError::Kind::IO, "file size is too small"},
      {"39 bytes are too few for any footer", std::string(39, 'x'), VimraError::Kind::IO,
       "does not have sufficient data"},
      {"a wrong magic", std::string(100, 'x'), VimraError::Kind::IO, "does not appear to be a Vimra file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the file is opened. Truncating removes the previous case's content.
    std::ofstream(folder + "f.idx", std::ios::binary | std::ios::trunc) << c.bytes;
    auto reader = store->open_index_file("f.idx");
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind(), c.kind) << reader.error().to_string();
    EXPECT_NE(reader.error().to_string().find(c.text), std::string::npos) << reader.error().to_string();
  }
}

// A version-1 index file opens over the schema it keeps, its stored batches as they are.
TEST(VimraIndexStore, VersionOneFilesReadByStoredBatchAndRange) {
  TempDir dir;
  auto object_store = store_at(dir.path());
  auto store = index_store(object_store);
  auto schema = Schema::try_from_arrow(*value_schema({{"kind", "legacy"}})).value();
  // The file is written past the store's own writer, but at the path the store gives, so that
  // open_index_file finds it.
  auto writer = table_format::v1_file_writer(*object_store, store->file_path("old.idx"), schema).value();
  // Two writes leave two stored batches, rows 0 to 2 and rows 3 to 6.
  ASSERT_TRUE(writer.write(std::vector{rows(0, 3)}));
  ASSERT_TRUE(writer.write(std::vector{rows(3, 4)}));
  ASSERT_TRUE(writer.finish());
  auto reader = store->open_index_file("old.idx");
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ((*reader)->num_rows(), 7u);
  // The batch size is ignored here, because the stored batches decide the count. Even 0 is
  // accepted, which the newer format refuses.
  EXPECT_EQ((*reader)->num_batches(1000).value(), 2u);
  EXPECT_EQ((*reader)->num_batches(0).value(), 2u);
  EXPECT_EQ((*reader)->schema().metadata.at("kind"), "legacy");
  EXPECT_TRUE((*reader)->read_record_batch(1, 1000).value().column(0)->equals(*rows(3, 4).column(0)));
  // Rows 2 to 4 cross the border between the stored batches at row 3, so the reader has to join
  // pieces of both. The row id is dropped from the projection as in the newer format.
  auto range = (*reader)->read_range(2, 5, std::vector<std::string>{"b", "_rowid"}).value();
  ASSERT_EQ(range.num_columns(), 1u);
  EXPECT_TRUE(range.column(0)->equals(*rows(2, 3).column(1)));

  // Empty ranges are empty whatever their bounds, with the projected columns only.
  using Names = std::optional<std::vector<std::string>>;
  // 12 lies beyond the 7 rows and still passes, since an empty range is answered before its bounds
  // matter. Naming b twice gives one column.
  for (auto [start, end] : {std::pair<uint64_t, uint64_t>{4, 4}, {9, 3}, {12, 12}}) {
    auto empty = (*reader)->read_range(start, end, Names({"b", "b"}));
    ASSERT_TRUE(empty) << empty.error().to_string();
    EXPECT_EQ(empty->num_rows(), 0);
    EXPECT_EQ(empty->num_columns(), 1u);
  }
  // What the file does not hold is an error, never an empty batch read as a page of no rows.
  const struct {
    const char* what;
    std::function<Result<arrow::RecordBatch>()> read;
    VimraError::Kind kind;
    std::string text;
  } refused[] = {
      {"a range past the rows", [&] { return (*reader)->read_range(2, 8, std::nullopt); }, VimraError::Kind::IO,
       "Range 2..8 is out of bounds 7"},
      {"a batch the file lacks", [&] { return (*reader)->read_record_batch(2, 1000); }, VimraError::Kind::IO,
       "No page info found for field: a, field_id=0 batch=2"},
      {"a batch number past 32 bits is not batch 0",
       [&] { return (*reader)->read_record_batch(uint64_t{1} << 32, 1000); }, VimraError::Kind::IO,
       "batch 4294967296 is beyond the 2 batches of the file"},
      {"a projection that keeps nothing", [&] { return (*reader)->read_range(0, 2, Names({"_rowid"})); },
       VimraError::Kind::InvalidInput, "no fields requested"},
      {"an unknown column", [&] { return (*reader)->read_range(0, 2, Names({"c"})); }, VimraError::Kind::Schema,
       "Column c does not exist"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = c.read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

TEST(VimraIndexStore, ScratchStoreLivesInItsOwnTemporaryFolder) {
  // Declared outside the block so that the path is still known once the scratch store is gone.
  std::string folder;
  {
    auto scratch = scratch_index_store();
    ASSERT_TRUE(scratch) << scratch.error().to_string();
    // The store's path comes without a leading slash, which the file system calls need for an
    // absolute path.
    folder = "/" + (*scratch)->index_dir().as_str();
    // Searching backwards from position 0 matches only a prefix. With the length of 10, the name
    // is .tmp and six more characters.
    EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind(".tmp", 0), 0u);
    EXPECT_EQ(std::filesystem::path(folder).filename().string().size(), 10u);
    write_file(**scratch, "part.vimra", 3);
    EXPECT_TRUE(std::filesystem::exists(folder + "/part.vimra"));
    EXPECT_EQ((*scratch)->open_index_file("part.vimra").value()->num_rows(), 3u);
  }
  // The folder and the file in it go away with the last handle to the store, so nothing may be
  // kept there beyond its life.
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(VimraIndexStore, SharedPartsAreMeasuredOnce) {
  TempDir dir;
  auto object_store = store_at(dir.path());
  auto cache = VimraCache::with_capacity(1 << 20);
  VimraIndexStore a(object_store, objstore::Path::from("_indices/a"), cache);
  // Both stores use the same object store, and this cache is a prefixed handle made from the first
  // one.
  VimraIndexStore b(object_store, objstore::Path::from("_indices/b"), cache.with_key_prefix("b"));
  // One context goes through both calls and remembers what was counted. The order matters: a is
  // charged for the shared parts, and b then adds 0.
  DeepSizeContext ctx;
  const size_t first = a.deep_size_of_children(ctx);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(b.deep_size_of_children(ctx), 0u);
  EXPECT_NE(a.debug_string().find("VimraIndexStore { object_store: ObjectStore { inner: LocalFileSystem"),
            std::string::npos)
      << a.debug_string();
  EXPECT_NE(a.debug_string().find("index_dir: \"_indices/a\""), std::string::npos);
  // The scheduler shows the store it reads, whether or not a file was opened yet.
  const std::string before = a.debug_string();
  EXPECT_NE(before.find(", scheduler: ScanScheduler { object_store: ObjectStore { inner: LocalFileSystem"),
            std::string::npos)
      << before;
  write_file(a, "f.vimra", 1);
  ASSERT_TRUE(a.open_index_file("f.vimra"));
  EXPECT_EQ(a.debug_string(), before);
}

}  // namespace
}  // namespace vimra::index
