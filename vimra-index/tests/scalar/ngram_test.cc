#include <gtest/gtest.h>

#include <roaring/roaring64map.hh>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/scalar/ngram/ngram_builder.h"
#include "vimra-index/scalar/ngram/ngram_index.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;

std::vector<uint32_t> codes_of(std::string_view text) {
  NGramAnalyzer a;
  std::vector<uint32_t> out;
  a.codes(text, out);
  return out;
}
uint32_t code(std::string_view t) { return ngram_token_code(t[0], t[1], t[2]); }

arrow::RecordBatch texts(const std::vector<std::optional<std::string>>& values, std::vector<uint64_t> ids = {}) {
  if (ids.empty()) {
    for (size_t i = 0; i < values.size(); ++i) ids.push_back(i);
  }
  std::vector<std::optional<std::string_view>> views(values.begin(), values.end());
  return value_batch(arrow::StringArray::from_optional(views), ids, "text");
}

IndexBuildSettings settings(std::string partitions, std::string parallelism = "8", std::string per_spill = "1000000000") {
  return IndexBuildSettings::from_texts(
      {.ngram_num_partitions = partitions, .ngram_tokenize_parallelism = parallelism, .ngram_tokens_per_spill = per_spill},
      size_t{8});
}

// Every (code, rows) of a postings file, in file order.
std::vector<std::pair<uint32_t, std::vector<uint64_t>>> postings(const IndexStore& store, const std::string& name) {
  auto file = store.open_index_file(name).value();
  auto all = file->read_range(0, file->num_rows(), std::nullopt).value();
  auto chunk = NGramPostingChunk::try_from_batch(all).value();
  std::vector<std::pair<uint32_t, std::vector<uint64_t>>> out;
  for (size_t i = 0; i < chunk.size(); ++i) out.emplace_back(chunk.tokens[i], chunk.posting_lists[i].to_vector());
  return out;
}

TEST(NGramAnalysis, OneAnalysisForBuildAndSearch) {
  EXPECT_EQ(code("abc"), 15516u);
  EXPECT_EQ(code("000"), 1407u);
  EXPECT_EQ(code("zzz"), 50652u);
  struct Case {
    std::string text;
    std::vector<std::string> trigrams;
  };
  const Case cases[] = {
      {"ABC", {"abc"}},
      {"abc", {"abc"}},
      {"café", {"caf", "afe"}},
      {"CAFÉ", {"caf", "afe"}},
      {"a-bcd", {"bcd"}},
      {"aaaa", {"aaa", "aaa"}},
      {"ab", {}},
      {"é", {}},
      {"a b", {}},
      // ICU's Latin-ASCII folding, pinned: ligatures and letters with strokes fold too;
      // characters without an ASCII form break a run.
      {"Æsir", {"aes", "esi", "sir"}},
      {"Straße", {"str", "tra", "ras", "ass", "sse"}},
      {"Ørsted", {"ors", "rst", "ste", "ted"}},
      {"ab日本cd1", {"cd1"}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want;
    for (const auto& t : c.trigrams) want.push_back(code(t));
    EXPECT_EQ(codes_of(c.text), want) << c.text;
  }
  NGramAnalyzer a;
  EXPECT_EQ(a.normalize("Café ÆØ"), "cafe aeo");
}

// The stored form is the portable 64-bit roaring form: CRoaring's own writer gives the same
// bytes, and its reader reads ours.
TEST(NGramPostingList, PortableFormMatchesCRoaring) {
  RoaringBitmap64 ours;
  ours.add(5);
  ours.add((uint64_t{1} << 32) + 7);
  const std::vector<uint8_t> bytes = encode_posting_list(ours);
  Roaring64Map theirs;
  theirs.add(uint64_t{5});
  theirs.add((uint64_t{1} << 32) + 7);
  std::vector<char> written(theirs.getSizeInBytes());
  ASSERT_EQ(theirs.write(written.data()), written.size());
  EXPECT_EQ(bytes, std::vector<uint8_t>(written.begin(), written.end()));
  EXPECT_EQ(bytes.size(), 8u + 2 * (4 + 18));
  auto back = Roaring64Map::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(back, theirs);
  // A bitmap container (more than 4096 values) round-trips through both too.
  RoaringBitmap64 dense;
  Roaring64Map dense_theirs;
  for (uint64_t i = 0; i < 5000; ++i) {
    dense.add(i * 2);
    dense_theirs.add(i * 2);
  }
  const auto dense_bytes = encode_posting_list(dense);
  std::vector<char> dense_written(dense_theirs.getSizeInBytes());
  dense_theirs.write(dense_written.data());
  EXPECT_EQ(dense_bytes, std::vector<uint8_t>(dense_written.begin(), dense_written.end()));
  EXPECT_EQ(decode_posting_list(dense_bytes).value(), dense);
  EXPECT_EQ(encode_posting_list(RoaringBitmap64()), std::vector<uint8_t>(8, 0));
  // Short or damaged bytes are the decoder's errors; a stored list read back reports them as
  // Internal "Error deserializing ngram list: {}".
  auto short_bytes = decode_posting_list(std::span(bytes).first(7));
  ASSERT_FALSE(short_bytes);
  EXPECT_EQ(short_bytes.error().to_string(), "failed to fill whole buffer");
  auto bad = bytes;
  bad[12] = 0x77;  // the first inner bitmap's cookie
  EXPECT_FALSE(decode_posting_list(bad));
  auto cells = [](std::vector<std::optional<std::string_view>> v) { return arrow::BinaryArray::from_optional(v); };
  const std::string_view seven(reinterpret_cast<const char*>(bytes.data()), 7);
  auto one_cell = arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("posting_list", arrow::binary(), true)}),
      {cells({seven})});
  auto list = NGramPostingList::try_from_batch(one_cell.value(), nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), VimraError::Kind::Internal);
  EXPECT_EQ(list.error().message(), "Error deserializing ngram list: failed to fill whole buffer");
}

TEST(NGramPostingChunk, MergeStepsAndBatches) {
  auto chunk = [](std::vector<uint32_t> tokens) {
    NGramPostingChunk c;
    for (uint32_t t : tokens) {
      c.tokens.push_back(t);
      RoaringBitmap64 rows;
      rows.add(t * 10);
      c.posting_lists.push_back(std::move(rows));
    }
    return c;
  };
  std::optional<NGramPostingChunk> left = chunk({1, 5}), right = chunk({5, 9});
  auto out = merge_posting_chunks(left, right);
  EXPECT_EQ(out.tokens, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(out.posting_lists[1].to_vector(), (std::vector<uint64_t>{50}));
  EXPECT_FALSE(left);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->tokens, (std::vector<uint32_t>{9}));
  left = chunk({1, 2});
  right = chunk({3, 4});
  EXPECT_EQ(merge_posting_chunks(left, right).tokens, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(left);
  EXPECT_EQ(right->tokens, (std::vector<uint32_t>{3, 4}));

  NGramTokensMap map;
  for (uint32_t t : {3u, 1u, 2u}) map[t].add(t);
  EXPECT_EQ(NGramPostingChunk::from_tokens_map(std::move(map)).tokens, (std::vector<uint32_t>{1, 2, 3}));
  // Batches are cut by the bytes of their lists, codes staying in order.
  auto batches = chunk({1, 2, 3, 4, 5}).into_batches(61).value();
  EXPECT_EQ(batches.size(), 3u);  // 30 bytes a list: two per batch
  auto back = NGramPostingChunk::try_from_batch(batches[2]).value();
  EXPECT_EQ(back.tokens, (std::vector<uint32_t>{5}));

  // Batches that do not convert: a missing column or a null list is Internal "Expected
  // option to have value", a list that does not decode Internal "Error deserializing ...".
  auto tokens = arrow::UInt32Array::from_vector(std::vector<uint32_t>{7});
  auto cells = [](std::optional<std::string_view> v) { return arrow::BinaryArray::from_optional({v}); };
  const std::string seven_bytes(7, '\x01');
  struct Case {
    const char* name;
    arrow::Fields fields;
    std::vector<arrow::ArrayRef> columns;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"no tokens", {arrow::field("posting_list", arrow::binary(), true)}, {cells("x")},
            "Expected option to have value"},
           {"no lists", {arrow::field("tokens", arrow::uint32(), true)}, {tokens}, "Expected option to have value"},
           {"null list", {arrow::field("tokens", arrow::uint32(), true), arrow::field("posting_list", arrow::binary(), true)},
            {tokens, cells(std::nullopt)},
            "Expected option to have value"},
           {"undecodable", ngram_postings_schema()->fields(), {tokens, cells(seven_bytes)},
            "Error deserializing ngram list: "}}) {
    SCOPED_TRACE(c.name);
    auto batch = arrow::RecordBatch::try_new(arrow::schema(c.fields), c.columns).value();
    auto r = NGramPostingChunk::try_from_batch(batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Internal);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().to_string();
  }
}

// The interleaving of two streams of chunks: a code waiting in one stream lands between the
// chunks of the other; the written file ascends, each code once.
TEST(NGramPostingStreams, MergeInterleavesChunks) {
  auto chunk = [](std::vector<uint32_t> tokens, uint64_t row) {
    NGramPostingChunk c;
    for (uint32_t t : tokens) {
      c.tokens.push_back(t);
      RoaringBitmap64 rows;
      rows.add(row);
      c.posting_lists.push_back(std::move(rows));
    }
    return c;
  };
  std::vector<NGramPostingChunk> first, second;
  first.push_back(chunk({1, 5, 9}, 1));
  first.push_back(chunk({12}, 1));
  second.push_back(chunk({2, 3, 4, 10, 11}, 2));
  second.push_back(chunk({12}, 2));
  auto store = std::make_shared<CountingStore>(memory_store());
  auto writer = store->new_index_file("merged.vimra", ngram_postings_schema()).value();
  ASSERT_TRUE(merge_posting_streams(rt::stream_from_vector<NGramPostingChunk, VimraError>(std::move(first)),
                                    rt::stream_from_vector<NGramPostingChunk, VimraError>(std::move(second)),
                                    std::move(writer)));
  EXPECT_EQ(store->written_batches(), (std::vector<int64_t>{6, 2, 1}));
  auto got = postings(*store, "merged.vimra");
  std::vector<uint32_t> tokens;
  for (const auto& [t, rows] : got) tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<uint32_t>{1, 2, 3, 4, 5, 9, 10, 11, 12}));
  EXPECT_EQ(got.back().second, (std::vector<uint64_t>{1, 2}));
  // A file of 130 rows is read as 64, 64 and 2.
  NGramPostingChunk big;
  for (uint32_t t = 0; t < 130; ++t) {
    big.tokens.push_back(t);
    big.posting_lists.emplace_back();
  }
  auto w = store->new_index_file("big.vimra", ngram_postings_schema()).value();
  auto big_batches = std::move(big).into_batches().value();
  for (auto& b : big_batches) ASSERT_TRUE(w->write_record_batch(std::move(b)));
  ASSERT_TRUE(w->finish());
  auto stream = open_posting_stream(store, "big.vimra").value();
  std::vector<size_t> sizes;
  while (auto c = stream->next().value()) sizes.push_back(c->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{64, 64, 2}));
}

TEST(NGramBuilder, TokenisingIntoPartitions) {
  NGramAnalyzer a;
  auto batch = texts({std::nullopt, "ab", "abcd", "aaaa"}, {42, 1, 2, 3});
  auto one = tokenize_into_partitions(batch, a, 1).value();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (PartitionList{{0, 42}, {code("abc"), 2}, {code("bcd"), 2}, {code("aaa"), 3}, {code("aaa"), 3}}));
  // With P = 3 the width is 468: 000 to list 0, a00 to list 2, zzz to list 0.
  auto three = tokenize_into_partitions(texts({"000", "a00", "zzz"}), a, 3).value();
  EXPECT_EQ(three[0], (PartitionList{{1407, 0}, {50652, 2}}));
  EXPECT_EQ(three[2], (PartitionList{{15097, 1}}));
  // With P = 128, abc goes to list 15.
  auto many = tokenize_into_partitions(texts({"abc"}), a, 128).value();
  EXPECT_EQ(many[15], (PartitionList{{15516, 0}}));
  EXPECT_FALSE(tokenize_into_partitions(batch, a, 0));
  EXPECT_FALSE(tokenize_into_partitions(batch, a, 1407));
}

TEST(NGramBuilder, InputSchemaChecks) {
  auto f = [](std::string n, arrow::DataTypeRef t) { return arrow::field(std::move(n), std::move(t)); };
  struct Case {
    arrow::Fields fields;
    const char* error;
  };
  const Case cases[] = {
      {{f("t", arrow::utf8()), f("i", arrow::uint64()), f("x", arrow::int32())}, "Ngram index schema must have exactly two fields"},
      {{f("i", arrow::uint64()), f("t", arrow::utf8())}, "First field in ngram index schema must be of type Utf8/LargeUtf8"},
      {{f("t", arrow::binary()), f("i", arrow::uint64())}, "First field in ngram index schema must be of type Utf8/LargeUtf8"},
      {{f("t", arrow::large_utf8()), f("i", arrow::int64())}, "Second field in ngram index schema must be of type UInt64"},
      {{f("t", arrow::large_utf8()), f("i", arrow::uint64())}, ""},
  };
  for (const Case& c : cases) {
    auto r = validate_ngram_input_schema(c.fields);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos);
    }
  }
}

TEST(NGramBuilder, WorkersSpillAndMergeTheirFiles) {
  auto builder = NGramIndexBuilder::try_new(0).value();
  auto w = builder.worker(3);
  // With tokens_per_spill 0 every list spills; an empty list writes nothing.
  ASSERT_TRUE(w.add_partition_list({}));
  EXPECT_FALSE(w.has_spilled());
  PartitionList first;
  for (uint32_t c = 1; c <= 100; ++c) first.emplace_back(c, c);
  ASSERT_TRUE(w.add_partition_list(first));
  ASSERT_TRUE(w.add_partition_list({{2, 500}, {7, 700}, {7, 700}}));
  EXPECT_TRUE(w.has_spilled());
  EXPECT_EQ(w.pending_tokens(), 0u);
  auto got = postings(*w.spill_store(), "spill-3.vimra");
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got[1].second, (std::vector<uint64_t>{2, 500}));
  EXPECT_EQ(got[6].second, (std::vector<uint64_t>{7, 700}));
  EXPECT_FALSE(w.spill_store()->open_index_file("spill-3.vimra.tmp"));
  // A flush with nothing pending writes nothing and keeps the answer.
  EXPECT_TRUE(w.spill().value());
  EXPECT_FALSE(builder.worker(4).spill().value());
  // The threshold is met, not passed, once the pairs of a list reach it.
  auto three = NGramIndexBuilder::try_new(3).value().worker(5);
  ASSERT_TRUE(three.add_partition_list({{1, 1}, {2, 2}}));
  EXPECT_FALSE(three.has_spilled());
  EXPECT_EQ(three.pending_tokens(), 2u);
  ASSERT_TRUE(three.add_partition_list({{1, 3}}));
  EXPECT_TRUE(three.has_spilled());
  EXPECT_EQ(three.pending_tokens(), 0u);
}

TEST(NGramBuilder, FiveSpillFilesMergeIntoNine) {
  auto builder = NGramIndexBuilder::try_new(1).value();
  for (uint64_t id = 1; id <= 5; ++id) {
    auto w = builder.worker(id);
    ASSERT_TRUE(w.add_partition_list({{static_cast<uint32_t>(10 * id), id}, {1000, id}}));
    ASSERT_TRUE(w.spill());
  }
  auto store = builder.spill_store();
  EXPECT_EQ(merge_spill_files(store, {1, 2, 3, 4, 5}).value(), 9u);
  for (uint64_t id = 1; id <= 8; ++id) EXPECT_FALSE(store->open_index_file(spill_file_name(id))) << id;
  auto got = postings(*store, spill_file_name(9));
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back(), (std::pair<uint32_t, std::vector<uint64_t>>{1000, {1, 2, 3, 4, 5}}));
  EXPECT_FALSE(merge_spill_files(store, {}));
}

// A spill store whose `on_create` runs before each new file: it may wait, fail or throw
// (a task that dies).
class HookedStore final : public ForwardingStore {
 public:
  HookedStore(IndexStoreRef inner, std::function<Status(std::string_view)> on_create)
      : ForwardingStore(std::move(inner)), on_create_(std::move(on_create)) {}
  Result<std::unique_ptr<IndexWriter>> new_index_file(std::string_view name, const arrow::SchemaRef& schema) const override {
    VIMRA_TRY(on_create_(name));
    return inner_->new_index_file(name, schema);
  }

 private:
  std::function<Status(std::string_view)> on_create_;
};

// A builder whose workers 1 to 4 have spilled; their first pass merges (4, 3) into 5 and
// (2, 1) into 6.
NGramIndexBuilder four_spills() {
  auto builder = NGramIndexBuilder::try_new(1).value();
  for (uint64_t id = 1; id <= 4; ++id) {
    auto w = builder.worker(id);
    EXPECT_TRUE(w.add_partition_list({{static_cast<uint32_t>(id), id}}));
    EXPECT_TRUE(w.spill());
  }
  return builder;
}

// Errors of a pass are judged once all its tasks have ended, the first in start order
// winning; a task that dies fails the merge at once, and the task still running keeps the
// spill folder until it ends.
TEST(NGramBuilder, APassFailsOnItsFirstErrorOrAtOnceOnADeadTask) {
  {
    auto builder = four_spills();
    auto store = std::make_shared<HookedStore>(builder.spill_store(), [](std::string_view name) -> Status {
      if (name == spill_file_name(6)) return std::unexpected(VimraError::io_from_message("second task"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::unexpected(VimraError::io_from_message("first task"));
    });
    auto r = merge_spill_files(store, {1, 2, 3, 4});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("first task"), std::string::npos) << r.error();
  }
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto passed = std::make_shared<std::atomic<bool>>(false);
  std::string folder;
  {
    auto builder = four_spills();
    folder = builder.spill_dir();
    // The second task dies once the first is running, which then waits for the gate.
    auto running = std::make_shared<std::promise<void>>();
    std::shared_future<void> started = running->get_future().share();
    auto hook = [gate, started, running, passed](std::string_view name) -> Status {
      if (name == spill_file_name(6)) {
        (void)started.wait_for(std::chrono::seconds(20));
        throw std::runtime_error("the task died");
      }
      running->set_value();
      (void)gate.wait_for(std::chrono::seconds(20));
      *passed = true;
      return {};
    };
    auto store = std::make_shared<HookedStore>(builder.spill_store(), hook);
    auto r = merge_spill_files(store, {1, 2, 3, 4});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO) << r.error();
    EXPECT_FALSE(*passed) << "the merge waited for the task still running";
  }
  EXPECT_TRUE(std::filesystem::exists(folder));
  open.set_value();
  for (int i = 0; i < 2000 && std::filesystem::exists(folder); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(*passed);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// One sample of texts for the trainings below.
std::vector<std::optional<std::string>> sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"alpha", "beta", "Gamma", "delta", "café", "naïve", "x9", "zz", "ab", "0007"};
  std::vector<std::optional<std::string>> out;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 17 == 0) {
      out.push_back(std::nullopt);
      continue;
    }
    std::string t;
    for (int w = 0, k = 1 + static_cast<int>(rng() % 5); w < k; ++w) t += words[rng() % words.size()] + (rng() % 2 ? " " : "-");
    out.push_back(t);
  }
  return out;
}

sql::SendableRecordBatchStream batches_of(const std::vector<std::optional<std::string>>& values, size_t per_batch) {
  std::vector<arrow::RecordBatch> out;
  for (size_t s = 0; s < values.size(); s += per_batch) {
    std::vector<std::optional<std::string>> part(values.begin() + static_cast<std::ptrdiff_t>(s),
                                                 values.begin() + static_cast<std::ptrdiff_t>(std::min(values.size(), s + per_batch)));
    std::vector<uint64_t> ids(part.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = s + i;
    out.push_back(texts(part, ids));
  }
  return sql::memory_stream(texts({}).schema(), std::move(out));
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// However the work is spread (one partition or sixteen, tokenising one batch at a time or
// eight, spilling every pair or never: one spill file left to write out, or many), the index
// is the same file, byte for byte.
TEST(NGramBuilder, TheSameFileWhateverTheParallelism) {
  const auto values = sample(3000, 5);
  objstore::testing::TempDir dir;
  auto local = io::ObjectStore::local().value();
  std::vector<std::string> files;
  struct Spread {
    const char* partitions;
    const char* parallelism;
    const char* per_spill;
  };
  for (auto [partitions, parallelism, per_spill] :
       {Spread{"16", "1", "1000000000"}, Spread{"16", "8", "1000000000"}, Spread{"16", "8", "1"},
        Spread{"1", "1", "1000000000"}}) {
    const std::string sub = std::string("ix-") + partitions + "-" + parallelism + "-" + per_spill;
    auto store = std::make_shared<VimraIndexStore>(local, objstore::Path::from(dir.path() + "/" + sub), VimraCache::no_cache());
    ASSERT_TRUE(train_ngram_index(batches_of(values, 100), *store, settings(partitions, parallelism, per_spill)));
    files.push_back(file_bytes(std::filesystem::path(dir.path()) / sub / kNGramPostingsFile));
  }
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
  EXPECT_EQ(files[0], files[2]);
  EXPECT_EQ(files[0], files[3]);
}

TEST(NGramBuilder, SettingsAreCheckedBeforeAnyWork) {
  auto builder = NGramIndexBuilder::try_new(10).value();
  for (const auto& s : {settings("0"), settings("1407"), settings("4", "0")}) {
    auto r = builder.train(batches_of(sample(10, 1), 5), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  }
}

// The spill folder is private and goes with the builder and its workers, after a failed
// training too.
TEST(NGramBuilder, SpillFolderGoesWithTheBuilder) {
  std::string folder;
  {
    auto builder = NGramIndexBuilder::try_new(1).value();
    folder = builder.spill_dir();
    EXPECT_EQ(std::filesystem::path(folder).filename().string().rfind(".tmp", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // An input that fails midway, after the workers have spilled.
    int pulls = 0;
    auto first = texts({"abcdef", "ghijkl"});
    auto failing = sql::stream_from_fn(first.schema(), [&, first]() -> sql::BatchResult {
      if (pulls++ < 3) return std::optional<arrow::RecordBatch>(first);
      return std::unexpected(sql::SqlError::execution("the input broke"));
    });
    auto r = builder.train(std::move(failing), settings("4"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("the input broke"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(folder));
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

// A worker whose spill cannot be written stops taking lists: the driver must neither wait on
// it for good nor report success, however much input is still to come.
TEST(NGramBuilder, AWorkerThatCannotSpillFailsTheTraining) {
  auto builder = NGramIndexBuilder::try_new(1).value();
  const std::filesystem::path folder = builder.spill_dir();
  int pulls = 0;
  auto batch = texts({"abcdef", "ghijkl", "mnopqr"});
  auto input = sql::stream_from_fn(batch.schema(), [&, batch]() -> sql::BatchResult {
    if (pulls == 2) {
      // The folder becomes a plain file: no spill can be created in it from here on. Workers
      // may be writing spills into it at this moment, and a write makes a missing folder
      // again, so the file is moved into its place and the removal tried until that holds.
      const std::filesystem::path plain = folder.string() + ".plain";
      std::ofstream(plain) << "not a folder";
      for (std::error_code busy;;) {
        std::filesystem::remove_all(folder, busy);
        std::filesystem::rename(plain, folder, busy);
        if (!busy) break;
      }
    }
    if (pulls++ >= 200) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(batch);
  });
  auto r = builder.train(std::move(input), settings("2", "1"));
  ASSERT_FALSE(r) << "a training whose spills failed reported success";
  // The spill that cannot be written is IO; on a busy machine a worker may first read back a
  // spill it wrote while the folder was being swapped out, and that read finds it gone.
  EXPECT_TRUE(r.error().kind() == VimraError::Kind::IO || r.error().kind() == VimraError::Kind::NotFound)
      << r.error().to_string();
  EXPECT_LT(pulls, 200) << "the input was read to its end after a worker had failed";
}

// A worker that throws (an allocation failing in a posting list) dies: the training fails
// with IO and the process runs on, and a dead worker outranks another worker's error.
TEST(NGramBuilder, AWorkerThatDiesFailsTheTrainingWithIO) {
  struct Case {
    const char* name;
    bool first_fails;  // worker 1's spill returns an error while worker 2's throws
  };
  for (const Case& c : {Case{"one worker dies", false}, Case{"another worker fails too", true}}) {
    auto scratch = NGramIndexBuilder::try_new(1).value();
    auto store = std::make_shared<HookedStore>(scratch.spill_store(), [&c](std::string_view name) -> Status {
      if (name == spill_file_name(2)) throw std::runtime_error("the worker died");
      if (c.first_fails && name == spill_file_name(1)) return std::unexpected(VimraError::io_from_message("no room"));
      return {};
    });
    auto builder = NGramIndexBuilder::over_store(store, 1);
    // Both partitions of two get pairs from the first batch.
    auto r = builder.train(batches_of(sample(200, 3), 200), settings("2"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO) << c.name;
    EXPECT_NE(r.error().to_string().find("the worker died"), std::string::npos) << c.name << ": " << r.error();
  }
}

// A worker held up holds up the routing: past what its mailbox holds, no more than
// `parallelism` batches are read, the one waiting to be routed among them.
TEST(NGramBuilder, AHeldUpWorkerBoundsTheBatchesRead) {
  for (int parallelism : {1, 3}) {
    auto scratch = NGramIndexBuilder::try_new(1).value();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    auto entered = std::make_shared<std::promise<void>>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    auto store = std::make_shared<HookedStore>(scratch.spill_store(), [gate, entered, first](std::string_view) -> Status {
      if (first->exchange(false)) {
        entered->set_value();
        (void)gate.wait_for(std::chrono::seconds(20));
      }
      return {};
    });
    auto builder = NGramIndexBuilder::over_store(store, 1);
    std::atomic<int> pulls = 0;
    auto batch = texts({"abcdef", "ghijkl"});
    auto input = sql::stream_from_fn(batch.schema(), [&pulls, batch]() -> sql::BatchResult {
      if (pulls++ >= 50) return std::optional<arrow::RecordBatch>();
      return std::optional<arrow::RecordBatch>(batch);
    });
    auto training = std::async(std::launch::async, [&] {
      return builder.train(std::move(input), settings("1", std::to_string(parallelism)));
    });
    (void)entered->get_future().wait_for(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The worker's own list, the two its mailbox holds, and `parallelism` more.
    EXPECT_LE(pulls.load(), 3 + parallelism) << "parallelism " << parallelism;
    open.set_value();
    auto r = training.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<uint64_t>{1});
  }
}

std::shared_ptr<const NGramIndex> build(const std::shared_ptr<IndexStore>& store,
                                        const std::vector<std::optional<std::string>>& values,
                                        VimraCache cache = VimraCache::with_capacity(64 << 20)) {
  EXPECT_TRUE(train_ngram_index(batches_of(values, 64), *store, settings("8")));
  auto index = NGramIndex::load(store, nullptr, cache);
  EXPECT_TRUE(index) << index.error().to_string();
  return *index;
}

TEST(NGramIndex, SearchAnswers) {
  const std::vector<std::optional<std::string>> values = {"The quick brown fox", "quick", std::nullopt, "Café au lait",
                                                          "brown sugar", "aaaa"};
  auto store = memory_store();
  auto index = build(store, values);
  struct Case {
    std::string text;
    ResultKind kind;
    std::set<uint64_t> rows;
  };
  const Case cases[] = {
      {"ab", ResultKind::AtLeast, {}},
      {"é", ResultKind::AtLeast, {}},
      {"a b", ResultKind::AtLeast, {}},
      {"QUICK", ResultKind::AtMost, {0, 1}},
      {"brown", ResultKind::AtMost, {0, 4}},
      {"cafe", ResultKind::AtMost, {3}},
      {"café", ResultKind::AtMost, {3}},
      {"xyz", ResultKind::Exact, {}},
      {"xyzquick", ResultKind::Exact, {}},
      {"aaaa", ResultKind::AtMost, {5}},
      {"quick sugar", ResultKind::AtMost, {}},
  };
  for (const Case& c : cases) {
    CountingMetrics m;
    auto r = index->search(TextQuery::string_contains(c.text), m);
    ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    EXPECT_EQ(ids_of(r->rows), c.rows) << c.text;
  }
  CountingMetrics m;
  EXPECT_FALSE(index->search(SargableQuery::is_null(), m));
  EXPECT_EQ(index->statistics().value().dump(), R"({"num_ngrams":)" + std::to_string(index->tokens().size()) + "}");
  EXPECT_EQ(index->calculate_included_frags().value().to_vector(), (std::vector<uint32_t>{0}));
  // An empty index: a trigram is in no row.
  auto empty = build(memory_store("empty"), {});
  EXPECT_EQ(empty->search(TextQuery::string_contains("abc"), m).value().kind, ResultKind::Exact);
  EXPECT_EQ(empty->statistics().value().dump(), R"({"num_ngrams":0})");
}

TEST(NGramIndex, ListsComeThroughTheCacheOnce) {
  auto inner = memory_store();
  build(inner, {"abcdef", "bcdefg"});
  auto counting = std::make_shared<CountingStore>(inner);
  auto index = NGramIndex::load(counting, nullptr, VimraCache::with_capacity(1 << 20)).value();
  EXPECT_EQ(counting->opens(), 2u);  // the token map's reader, then the lists' own
  const size_t after_load = counting->reads();
  CountingMetrics m1, m2;
  std::thread other([&] { ASSERT_TRUE(index->search(TextQuery::string_contains("bcdef"), m2)); });
  ASSERT_TRUE(index->search(TextQuery::string_contains("bcdef"), m1));
  other.join();
  EXPECT_EQ(counting->reads() - after_load, 3u);  // bcd, cde, def once each
  EXPECT_EQ(m1.parts + m2.parts, 3u);
  EXPECT_EQ(m1.comparisons, 3u);
}

TEST(NGramIndex, UpdateMergesAndRemapRewritesTheLists) {
  auto store = memory_store();
  auto index = build(store, {"abcd", "wxyz"});  // rows 0, 1
  auto dest = memory_store("dest");
  auto fresh = texts({"abcz", std::nullopt}, {10, 11});
  ASSERT_TRUE(index->update_with(sql::memory_stream(fresh.schema(), {fresh}), *dest, settings("4")));
  auto updated = NGramIndex::load(dest, nullptr, VimraCache::no_cache()).value();
  CountingMetrics m;
  EXPECT_EQ(ids_of(updated->search(TextQuery::string_contains("abc"), m).value().rows), (std::set<uint64_t>{0, 10}));
  EXPECT_EQ(ids_of(updated->search(TextQuery::string_contains("xyz"), m).value().rows), (std::set<uint64_t>{1}));
  // With no new rows the file is the old one.
  auto same = memory_store("same");
  ASSERT_TRUE(index->update_with(sql::memory_stream(fresh.schema(), {}), *same, settings("4")));
  EXPECT_EQ(postings(*same, kNGramPostingsFile), postings(*store, kNGramPostingsFile));

  // Remap keeps every row of the file; {5, 6, 7} with 5 -> 100 and 6 gone is {7, 100}.
  auto remap_store = memory_store("r");
  build(remap_store, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "abc", "abc", "abc"});
  auto r = NGramIndex::load(remap_store, nullptr, VimraCache::no_cache()).value();
  auto moved = memory_store("moved");
  ASSERT_TRUE(r->remap({{5, 100}, {6, std::nullopt}}, *moved));
  auto before = postings(*remap_store, kNGramPostingsFile), after = postings(*moved, kNGramPostingsFile);
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first);
    if (after[i].first == code("abc")) {
      EXPECT_EQ(after[i].second, (std::vector<uint64_t>{7, 100}));
    }
  }
}

TEST(NGramIndex, ListsReadThroughTheFragmentReuseIndex) {
  auto store = memory_store();
  const std::vector<uint64_t> ids = {row_address(5, 3), row_address(0, 2), row_address(0, 0), row_address(0, 1)};
  auto batch = texts({"abc", "abc", "abc", "xyz"}, ids);
  ASSERT_TRUE(train_ngram_index(sql::memory_stream(batch.schema(), {batch}), *store, settings("2")));
  auto index = NGramIndex::load(store, two_compactions(), VimraCache::no_cache()).value();
  CountingMetrics m;
  EXPECT_EQ(ids_of(index->search(TextQuery::string_contains("abc"), m).value().rows),
            (std::set<uint64_t>{row_address(5, 3), row_address(2, 0)}));
  EXPECT_TRUE(ids_of(index->search(TextQuery::string_contains("xyz"), m).value().rows).empty());
}

}  // namespace
}  // namespace vimra::index
