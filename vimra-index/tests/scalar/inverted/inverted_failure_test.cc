// Failures of builds and loads: nothing half-made is left behind, and damage is reported.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

#include "inverted_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;

// A store whose writers fail from the Nth batch written on (counted over all its writers).
class FailingStore final : public IndexStore {
 public:
  FailingStore(IndexStoreRef inner, int fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}
  std::string debug_string() const override { return "FailingStore"; }
  size_t self_size() const override { return sizeof(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override { return inner_->deep_size_of_children(ctx); }
  Result<uint64_t> io_parallelism() const override { return inner_->io_parallelism(); }
  Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name, const arrow::SchemaRef& schema) const override {
    VIMRA_ASSIGN_OR_RETURN(auto w, inner_->new_index_file(name, schema));
    return std::unique_ptr<IndexWriter>(new Writer(std::move(w), this));
  }
  Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const override {
    return inner_->open_index_file(name);
  }
  Status copy_index_file(std::string_view name, const IndexStore& d) const override { return inner_->copy_index_file(name, d); }
  Status rename_index_file(std::string_view a, std::string_view b) const override { return inner_->rename_index_file(a, b); }
  Status delete_index_file(std::string_view name) const override { return inner_->delete_index_file(name); }

 private:
  class Writer final : public IndexWriter {
   public:
    Writer(std::unique_ptr<IndexWriter> inner, const FailingStore* owner) : inner_(std::move(inner)), owner_(owner) {}
    Result<uint64_t> write_record_batch(arrow::RecordBatch batch) override {
      if (++owner_->writes_ >= owner_->fail_at_) return std::unexpected(VimraError::io_from_message("disk full"));
      return inner_->write_record_batch(std::move(batch));
    }
    Status finish() override { return inner_->finish(); }
    Status finish_with_metadata(std::map<std::string, std::string> m) override {
      if (++owner_->writes_ >= owner_->fail_at_) return std::unexpected(VimraError::io_from_message("disk full"));
      return inner_->finish_with_metadata(std::move(m));
    }

   private:
    std::unique_ptr<IndexWriter> inner_;
    const FailingStore* owner_;
  };
  IndexStoreRef inner_;
  int fail_at_;
  mutable std::atomic<int> writes_{0};
};

std::vector<std::optional<std::string>> texts(size_t n) {
  std::vector<std::optional<std::string>> out;
  for (auto& t : doc_corpus(n)) out.emplace_back(std::move(t));
  return out;
}
std::vector<uint64_t> iota(size_t n) {
  std::vector<uint64_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

TEST(InvertedFailure, AFailingWriteLeavesNoMetadataAndNoScratchFolder) {
  const auto docs = texts(300);
  for (int fail_at : {1, 2, 3, 5, 8}) {
    PrivateTmp tmp;
    LocalIndexDir dir;
    FailingStore dest(dir.store(), fail_at);
    FtsBuildLimits limits{2, 1 << 14, 0, 0};  // several partitions and writes
    auto r = build_index_from_stream(doc_stream(docs, iota(docs.size())), dest, InvertedIndexParams(), limits);
    ASSERT_FALSE(r) << fail_at;
    EXPECT_NE(r.error().to_string().find("disk full"), std::string::npos) << r.error().to_string();
    EXPECT_FALSE(std::filesystem::exists(dir.path("index/metadata.vimra"))) << fail_at;
    EXPECT_EQ(tmp.entries(), 0u) << fail_at;
  }
}

TEST(InvertedFailure, WorkersThatAllFailEndTheBuildWithoutWaitingForever) {
  PrivateTmp tmp;
  // Row ids of the wrong type: every worker that takes a batch stops at once.
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("text", arrow::utf8(), true), arrow::field("_rowid", arrow::int64(), true)});
  std::vector<arrow::RecordBatch> batches;
  for (int i = 0; i < 200; ++i) {
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_vector({"a b"}),
                                                           arrow::Int64Array::from_vector({i})}).value());
  }
  LocalIndexDir dir;
  auto r = build_index_from_stream(sql::memory_stream(schema, std::move(batches)), *dir.store(), InvertedIndexParams(),
                                   FtsBuildLimits{4, 1 << 20, 1 << 20, 1 << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a document batch needs a _rowid column of UInt64");
  EXPECT_EQ(tmp.entries(), 0u);
  // Zero workers is a configuration error before anything runs.
  auto zero = build_index_from_stream(doc_stream({"x"}, {1}), *dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{0, 1, 1, 1});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_FALSE(std::filesystem::exists(dir.path("index/metadata.vimra")));
  // The analyzer is built first: with both wrong, its error is the build's.
  InvertedIndexParams unknown;
  unknown.base_tokenizer = "nope";
  auto both = build_index_from_stream(doc_stream({"x"}, {1}), *dir.store(), unknown, FtsBuildLimits{0, 1, 1, 1});
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().to_string().find("unknown base tokenizer nope"), std::string::npos) << both.error().to_string();
}

TEST(InvertedFailure, DocumentColumnTypes) {
  LocalIndexDir dir;
  auto run = [&](arrow::ArrayRef column) {
    auto schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("doc", column->data_type(), true), arrow::field("_rowid", arrow::uint64(), true)});
    std::vector<uint64_t> ids(static_cast<size_t>(column->length()));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 10 + i;
    auto batch = arrow::RecordBatch::try_new(schema, {column, arrow::UInt64Array::from_vector(ids)}).value();
    return build_index_from_stream(sql::memory_stream(schema, {batch}), *dir.store(), InvertedIndexParams(),
                                   FtsBuildLimits{2, 1 << 20, 1 << 20, 1 << 20});
  };
  auto ints = run(arrow::Int32Array::from_vector({1}));
  ASSERT_FALSE(ints);
  EXPECT_EQ(ints.error().message(), "expect data type String, LargeString or List of String/LargeString, but got Int32");
  arrow::ListBuilder<arrow::Int64Builder> bad{arrow::Int64Builder()};
  bad.values().append_value(1);
  bad.append(true);
  auto list_of_ints = run(bad.finish());
  ASSERT_FALSE(list_of_ints);
  EXPECT_EQ(list_of_ints.error().message(), "expect data type String or LargeString but got Int64");
  // Lists of texts: ["alpha", "beta"], null, [], ["gamma"] with rows 10..13.
  arrow::ListBuilder<arrow::StringBuilder> lists{arrow::StringBuilder()};
  lists.values().append_value("alpha"), lists.values().append_value("beta"), lists.append(true);
  lists.append(false);
  lists.append(true);
  lists.values().append_value("gamma"), lists.append(true);
  ASSERT_TRUE(run(lists.finish()));
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  Oracle got = decode(*index);
  EXPECT_EQ(got.num_tokens, (std::map<uint64_t, uint32_t>{{10, 1}, {13, 1}}));
  EXPECT_EQ(got.postings.at("alpha").begin()->first, 10u);
  EXPECT_EQ(got.postings.at("beta").begin()->first, 10u);
  EXPECT_EQ(got.postings.at("gamma").begin()->first, 13u);
}

struct Source final : TrainingSource {
  explicit Source(std::optional<std::vector<std::optional<std::string>>> d = std::nullopt) : docs(std::move(d)) {}
  std::optional<std::vector<std::optional<std::string>>> docs;
  Result<sql::SendableRecordBatchStream> scan_unordered_chunks(uint32_t chunk) && override {
    EXPECT_EQ(chunk, 4096u);
    if (!docs) return std::unexpected(VimraError::io_from_message("scan failed"));
    return doc_stream(*docs, iota(docs->size()));
  }
  Result<sql::SendableRecordBatchStream> scan_ordered_chunks(uint32_t) && override {
    return std::unexpected(VimraError::internal("training reads unordered"));
  }
};

TEST(InvertedFailure, TrainingCleansUpAtEveryFailurePoint) {
  LocalIndexDir dir;
  const auto settings = IndexBuildSettings::from_texts({}, 4);
  {
    PrivateTmp tmp;
    auto r = train_inverted_index(Source(), *dir.store(), InvertedIndexParams(), settings);
    EXPECT_NE(r.error().to_string().find("scan failed"), std::string::npos);
    EXPECT_EQ(tmp.entries(), 0u);
  }
  {
    PrivateTmp tmp;
    InvertedIndexParams bad;
    bad.base_tokenizer = "nope";
    auto r = train_inverted_index(Source(texts(5)), *dir.store(), bad, settings);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_EQ(tmp.entries(), 0u);
  }
  {
    PrivateTmp tmp;
    FailingStore dest(dir.store("w"), 1);
    EXPECT_FALSE(train_inverted_index(Source(texts(50)), dest, InvertedIndexParams(), settings));
    EXPECT_EQ(tmp.entries(), 0u);
  }
  // Settings that do not parse, and zero workers, are refused before the source is read.
  for (const char* shards : {"x", "0", "-4"}) {
    PrivateTmp tmp;
    auto r = train_inverted_index(Source(), *dir.store("s"), InvertedIndexParams(),
                                  IndexBuildSettings::from_texts({.fts_num_shards = shards}, 4));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("VIMRA_FTS_NUM_SHARDS"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(tmp.entries(), 0u);
  }
  {
    PrivateTmp tmp;
    ASSERT_TRUE(train_inverted_index(Source(texts(50)), *dir.store("ok"), InvertedIndexParams(), settings));
    EXPECT_EQ(tmp.entries(), 0u);
    EXPECT_TRUE(InvertedIndex::load(dir.store("ok"), nullptr, VimraCache::no_cache()));
  }
}

void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(InvertedFailure, DamagedIndexDirectoriesAreReported) {
  const auto docs = texts(200);
  LocalIndexDir dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream(docs, iota(docs.size())), *dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{2, 1 << 14, 1 << 20, 0}));
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  ASSERT_GE(index->partitions().size(), 2u);
  const uint64_t a = index->partitions()[0]->id, b = index->partitions()[1]->id;

  // The metadata lists partitions in its own order, and the load keeps it.
  auto rewrite_metadata = [&](const std::string& partitions) {
    ASSERT_TRUE(write_inverted_metadata(*dir.store(), {}, InvertedIndexParams()));
    auto w = dir.store()->new_index_file("metadata.vimra", arrow::Schema::empty()).value();
    ASSERT_TRUE(w->finish_with_metadata({{"partitions", partitions}, {"params", InvertedIndexParams().to_json()}}));
  };
  rewrite_metadata(fmt::format("[{},{}]", b, a));
  auto reordered = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  EXPECT_EQ(reordered->partitions()[0]->id, b);
  EXPECT_EQ(reordered->partitions()[1]->id, a);

  rewrite_metadata(fmt::format("[{},{}]", a, a));
  auto twice = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), fmt::format("partition {} is listed twice in the metadata", a));

  rewrite_metadata("[]");
  auto none = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  EXPECT_TRUE(none->partitions().empty());
  EXPECT_EQ(none->statistics().value()["num_docs"], 0);

  {
    auto w = dir.store()->new_index_file("metadata.vimra", arrow::Schema::empty()).value();
    ASSERT_TRUE(w->finish_with_metadata({{"partitions", "[]"}}));
    EXPECT_EQ(InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).error().message(),
              "params not found in metadata");
  }
  // A metadata file that exists but cannot be opened is not reported: the single-partition
  // files are tried, and their error (here, that "tokens.vimra" is missing) is returned.
  const std::string meta = dir.path("index/metadata.vimra");
  write_bytes(meta, "not an index file at all, just some bytes");
  auto damaged = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache());
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().to_string().find("tokens.vimra"), std::string::npos) << damaged.error().to_string();

  // A token id beyond the posting lists.
  rewrite_metadata(fmt::format("[{}]", a));
  {
    auto tokens = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("_token", arrow::utf8(), false), arrow::field("_token_id", arrow::uint32(), false)});
    auto w = dir.store()->new_index_file(partition_file(a, "tokens.vimra"), tokens).value();
    ASSERT_TRUE(w->write_record_batch(arrow::RecordBatch::try_new(tokens, {arrow::StringArray::from_vector({"zz"}),
                                                                           arrow::UInt32Array::from_vector({99999999})}).value()));
    ASSERT_TRUE(w->finish());
  }
  auto beyond = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache());
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(beyond.error().message().find("has token id 99999999"), std::string::npos) << beyond.error().message();

  // Token ids within range but not 0..n-1 (two tokens share id 0): loading is fine, a
  // merge or a remap, which renumber, refuse the partition.
  {
    auto tokens = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("_token", arrow::utf8(), false), arrow::field("_token_id", arrow::uint32(), false)});
    auto w = dir.store()->new_index_file(partition_file(a, "tokens.vimra"), tokens).value();
    ASSERT_TRUE(w->write_record_batch(arrow::RecordBatch::try_new(tokens, {arrow::StringArray::from_vector({"x", "y"}),
                                                                           arrow::UInt32Array::from_vector({0, 0})}).value()));
    ASSERT_TRUE(w->finish());
  }
  rewrite_metadata(fmt::format("[{},{}]", a, b));
  auto shared_ids = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  auto merged = shared_ids->update_with(doc_stream({"more text"}, {99999}), *dir.store("merged"), FtsBuildLimits{1, 1 << 20, 1 << 20, 1 << 30});
  ASSERT_FALSE(merged);
  EXPECT_NE(merged.error().message().find("do not have the ids 0 to"), std::string::npos) << merged.error().message();
  auto remapped = shared_ids->remap_with({}, *dir.store("remapped"), FtsBuildLimits());
  ASSERT_FALSE(remapped);
  EXPECT_EQ(remapped.error().kind(), VimraError::Kind::Index);
  EXPECT_FALSE(std::filesystem::exists(dir.path("merged/metadata.vimra")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("remapped/metadata.vimra")));
}

// Seeded damage to the bytes of partition files: loading and decoding give errors, never
// a crash (the ASan step runs this loop).
TEST(InvertedFailure, DamagedPartitionFilesNeverCrash) {
  const auto docs = texts(60);
  LocalIndexDir dir;
  InvertedIndexParams params;
  params.with_position = true;
  ASSERT_TRUE(build_index_from_stream(doc_stream(docs, iota(docs.size())), *dir.store(), params,
                                      FtsBuildLimits{1, 1 << 20, 1 << 20, 1 << 20}));
  auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  const uint64_t id = index->partitions()[0]->id;
  std::mt19937 rng(11);
  for (std::string base : {"invert.vimra", "tokens.vimra", "docs.vimra"}) {
    const std::string path = dir.path("index/" + partition_file(id, base));
    const std::string original = read_bytes(path);
    for (int round = 0; round < 60; ++round) {
      std::string bytes = original;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      write_bytes(path, bytes);
      auto loaded = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache());
      if (loaded) {
        for (const auto& p : (*loaded)->partitions()) (void)InvertedPartition(*p).into_partition_builder();
      }
    }
    write_bytes(path, original);
  }
}

}  // namespace
}  // namespace vimra::index

namespace vimra::index {
namespace {

// Damaged posting blocks that still decode: each breaks what every list this engine writes
// keeps (documents ascending within a block and below the next block's first, below the
// partition's count, counted at least once, block widths that fit the block), and a search
// and the decoding that an update or an optimize runs refuse it as CorruptFile naming the
// partition's posting-list file, instead of returning other rows. The blocks are patched in
// place in the file: the block values are stored as written.
TEST(InvertedFailure, DamagedPostingBlocksAreCorruptFilesNamingTheirFile) {
  std::vector<std::optional<std::string>> docs;
  for (int i = 0; i < 300; ++i) docs.emplace_back(i % 2 == 0 ? "common even" : "common odd");
  LocalIndexDir dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream(docs, iota(docs.size())), *dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{1, 1 << 30, 1 << 20, 1 << 30}));
  auto sound = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  const InvertedPartition& part = *sound->partitions()[0];
  NoOpMetricsCollector m;
  // 300 entries: two full blocks and a last one of 44.
  const PostingList list = part.inverted_list->posting_list(*part.tokens.get("common"), false, m).value();
  const auto& blocks = *list.compressed()->blocks;
  ASSERT_EQ(blocks.length(), 3);
  const std::string file = dir.path("index/" + partition_file(part.id, "invert.vimra"));
  const std::string path = "index/" + partition_file(part.id, "invert.vimra");  // as the store names it
  const std::string pristine = read_bytes(file);
  auto at = [&](int64_t block) {
    const size_t p = pristine.find(blocks.value(block));
    EXPECT_NE(p, std::string::npos);
    EXPECT_EQ(pristine.find(blocks.value(block), p + 1), std::string::npos);
    return p;
  };
  auto put_u32 = [](std::string& bytes, size_t p, uint32_t v) { std::memcpy(bytes.data() + p, &v, 4); };
  const size_t full = at(0), second = at(1), tail = at(2);
  const size_t tail_doc = tail + 4, tail_freq = tail + 4 + 4 * 44;  // its 44 documents, then their counts
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {"documents out of order", [&](std::string& b) { put_u32(b, tail_doc + 8, 256); },
            "has document 256 after 257"},
           {"a block starting before the one before it ends", [&](std::string& b) { put_u32(b, second + 4, 100); },
            "not below the next block's first 100"},
           {"a document the partition lacks", [&](std::string& b) { put_u32(b, tail_doc + 4 * 43, 5000); },
            "has document 5000 in a partition of 300 documents"},
           {"a document counted 0 times", [&](std::string& b) { put_u32(b, tail_freq + 4, 0); },
            "counts a document 0 times"},
           // Width 2 for the documents: the frequencies' width is then read from a packed byte.
           {"a width past the block", [&](std::string& b) { ++b[full + 8]; }, "a packing width of 255"},
       }) {
    SCOPED_TRACE(c.name);
    std::string bytes = pristine;
    c.damage(bytes);
    write_bytes(file, bytes);
    auto index = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
    auto found = index->bm25_search(std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"common"}),
                                    std::make_shared<FtsSearchParams>(), Operator::Or, nullptr,
                                    std::make_shared<NoOpMetricsCollector>());
    ASSERT_FALSE(found) << found->row_ids.size() << " rows";
    EXPECT_EQ(found.error().kind(), VimraError::Kind::CorruptFile);
    const std::string text = found.error().to_string();
    EXPECT_EQ(text.find("Encountered corrupt file " + path + ": "), 0u) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    if (std::string_view(c.name) != "a block starting before the one before it ends") {
      // Decoded whole, as an update or an optimize reads it (the walk of every entry sees
      // each document after the one before it, whatever the block headers say).
      auto built = InvertedPartition(*index->partitions()[0]).into_partition_builder();
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind(), VimraError::Kind::CorruptFile) << built.error().to_string();
      EXPECT_EQ(built.error().to_string().find("Encountered corrupt file " + path + ": "), 0u) << built.error().to_string();
    }
  }
  write_bytes(file, pristine);
}

// A damaged token file is CorruptFile naming it: a token id of 4294967295 (the id after it
// would wrap to 0) when the index opens, and two keys that are not UTF-8 and read as one
// text (here the first and the last token id, decoded side by side) when it is merged.
TEST(InvertedFailure, DamagedTokenFilesAreCorruptFilesNamingTheirFile) {
  const auto docs = texts(200);
  LocalIndexDir dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream(docs, iota(docs.size())), *dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{2, 1 << 14, 1 << 20, 0}));
  auto sound = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  ASSERT_GE(sound->partitions().size(), 2u);
  const InvertedPartition& part = *sound->partitions()[0];
  const uint32_t last = static_cast<uint32_t>(part.tokens.len()) - 1;
  ASSERT_GT(last, 200u);
  std::vector<std::pair<std::string, uint32_t>> pristine;
  part.tokens.iter([&](std::string_view text, uint32_t id) { pristine.emplace_back(std::string(text), id); });
  const std::string name = partition_file(part.id, "tokens.vimra");
  auto rewrite = [&](std::vector<std::pair<std::string, uint32_t>> rows) {
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> texts;
    std::vector<uint32_t> ids;
    for (auto& [t, id] : rows) texts.push_back(t), ids.push_back(id);
    auto schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("_token", arrow::utf8(), false), arrow::field("_token_id", arrow::uint32(), false)});
    auto w = dir.store()->new_index_file(name, schema).value();
    auto batch = arrow::RecordBatch::try_new(
        schema, {arrow::StringArray::from_strings(texts), arrow::UInt32Array::from_vector(ids)});
    ASSERT_TRUE(w->write_record_batch(batch.value()));
    ASSERT_TRUE(w->finish());
  };
  auto expect_corrupt_token_file = [&](const Result<void>& r, const std::string& words) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile) << r.error().to_string();
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.find("Encountered corrupt file index/" + name + ": "), 0u) << text;
    EXPECT_NE(text.find(words), std::string::npos) << text;
  };

  auto wrapped = pristine;
  for (auto& [t, id] : wrapped) {
    if (id == last) id = UINT32_MAX;
  }
  rewrite(wrapped);
  auto opened = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache());
  expect_corrupt_token_file(opened ? Result<void>() : std::unexpected(opened.error()), "token id 4294967295");

  auto colliding = pristine;
  for (auto& [t, id] : colliding) {
    if (id == 0) t = "\xfe";
    if (id == last) t = "\xff";
  }
  rewrite(colliding);
  // Keys that are not UTF-8 are refused as the file is read, before an update could write
  // them again as one text.
  auto damaged = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache());
  expect_corrupt_token_file(damaged ? Result<void>() : std::unexpected(damaged.error()),
                            "token b\"\\xfe\" is not valid UTF-8");
  rewrite(pristine);
  ASSERT_TRUE(InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()));
}

// Two damaged lists of one input, far apart among its tokens, which an update decodes side
// by side: the error names the input's posting-list file and is the lower token's every
// time, as when the lists are read one after another.
TEST(InvertedFailure, AnUpdateReportsTheLowestDamagedListOfAnInput) {
  std::vector<std::optional<std::string>> docs;
  for (int i = 0; i < 20000; ++i) docs.emplace_back(fmt::format("common w{}", i % 100));
  LocalIndexDir dir;
  ASSERT_TRUE(build_index_from_stream(doc_stream(docs, iota(docs.size())), *dir.store(), InvertedIndexParams(),
                                      FtsBuildLimits{1, 1 << 30, 1 << 20, 1 << 30}));
  auto sound = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  const InvertedPartition& part = *sound->partitions()[0];
  const std::string file = dir.path("index/" + partition_file(part.id, "invert.vimra"));
  const std::string pristine = read_bytes(file);
  NoOpMetricsCollector m;
  // Each w list holds 200 documents, a full block and a tail of 72: the tail's last one is
  // replaced by one the partition lacks, 50000 in the lower token's list and 60000 in the
  // higher one's.
  // The 101 lists are decoded in two halves side by side: the lower list lies at the end of
  // the first, the higher at the start of the second, so a merge that kept the first error
  // to arrive would mostly report the higher.
  ASSERT_EQ(part.tokens.len(), 101u);
  std::string bytes = pristine;
  const uint32_t low = 48, high = 50;
  for (const auto& [id, doc] : {std::pair<uint32_t, uint32_t>{low, 50000}, {high, 60000}}) {
    const PostingList list = part.inverted_list->posting_list(id, false, m).value();
    const auto& blocks = *list.compressed()->blocks;
    ASSERT_EQ(blocks.length(), 2);
    const size_t at = pristine.find(blocks.value(1));
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(pristine.find(blocks.value(1), at + 1), std::string::npos);
    std::memcpy(bytes.data() + at + 4 + 4 * 71, &doc, 4);
  }
  write_bytes(file, bytes);
  auto damaged = InvertedIndex::load(dir.store(), nullptr, VimraCache::no_cache()).value();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto updated = damaged->update_with(doc_stream({"more common text"}, {99999}), *dir.store(fmt::format("u{}", round)),
                                        FtsBuildLimits{1, 1 << 30, 1 << 20, 1 << 30});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().kind(), VimraError::Kind::CorruptFile) << updated.error().to_string();
    const std::string text = updated.error().to_string();
    EXPECT_EQ(text.find("Encountered corrupt file index/" + partition_file(part.id, "invert.vimra") + ": "), 0u) << text;
    EXPECT_NE(text.find("document 50000"), std::string::npos) << text;
  }
  write_bytes(file, pristine);
}

}  // namespace
}  // namespace vimra::index
