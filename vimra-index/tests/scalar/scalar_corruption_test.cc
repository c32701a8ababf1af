// Damaged scalar index files: page lookups, bitmap files and posting files whose contents
// do not hold what the index wrote (mutated row sets and posting lists, columns of other
// types, codes out of order), and files cut short. Each loads and searches as a value or as
// an error, never a crash. The suite's name puts it in the address-sanitizer run.

#include <gtest/gtest.h>

#include <random>

#include "platform/arrow/builder.h"
#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/ngram/ngram_index.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;
using sql::ScalarValue;

// Damages a copy of b with one to three random edits: flip a bit, overwrite a byte, cut the tail,
// or insert a byte. The result can equal the input, since an overwrite may write the byte already
// there and two flips may cancel, so callers count refusals and do not demand one per round.
std::vector<uint8_t> mutate(std::vector<uint8_t> b, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 4) {
      case 0:
        // Empty input is skipped here and in the next two cases, because a remainder by a size of
        // zero is undefined.
        if (!b.empty()) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      case 2:
        // The remainder is below the current size, so this cut removes at least one byte and may
        // leave nothing.
        if (!b.empty()) b.resize(rng() % b.size());
        break;
      // The + 1 allows insertion at the very end and keeps the divisor above zero, so this edit
      // also works on an empty vector.
      default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), static_cast<uint8_t>(rng())); break;
    }
  }
  return b;
}

// Each inner vector becomes one non-null cell, even when it is empty. The length is passed along
// with the pointer, so zero bytes inside encoded data do not end the cell.
arrow::ArrayRef binary_of(const std::vector<std::vector<uint8_t>>& cells) {
  arrow::BinaryBuilder b;
  for (const auto& c : cells) b.append_value({reinterpret_cast<const char*>(c.data()), c.size()});
  return b.finish();
}

// A failed ASSERT in this helper returns from the helper only; the test is marked as failed but
// the caller carries on with whatever the store holds.
void write(const IndexStore& store, const std::string& name, const arrow::RecordBatch& batch) {
  auto w = store.new_index_file(name, batch.schema()).value();
  ASSERT_TRUE(w->write_record_batch(batch));
  ASSERT_TRUE(w->finish());
}

// Everything an opened index offers, run once: nothing may crash, errors are fine.
void exercise(const ScalarIndex& index) {
  NoOpMetricsCollector m;
  // The same queries go to each kind of index, so an index also meets queries meant for another
  // kind. The set includes a null inside is_in and a range open at both ends. Results are
  // discarded because either outcome is acceptable on damaged data.
  for (const auto& q : {SargableQuery::equals(ScalarValue::int64(1)), SargableQuery::is_null(),
                        SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()),
                        SargableQuery::is_in({ScalarValue::int64(2), ScalarValue::int64(std::nullopt)})}) {
    (void)index.search(q, m);
  }
  (void)index.search(TextQuery::string_contains("abcdef"), m);
  (void)index.statistics();
  (void)index.prewarm();
  (void)index.calculate_included_frags();
  (void)index.remap({{1, 2}, {3, std::nullopt}}, *memory_store("remapped"));
}

// Key 1 keeps an intact row set and key 2 gets a damaged one, over 800 rounds. Row sets are
// decoded while loading, so damage shows up as a load error; a damaged set that still decodes has
// to give an index that survives every call in exercise().
TEST(DamagedScalarIndexFiles, BitmapRowSets) {
  RowIdTreeMap rows;
  for (uint32_t i = 0; i < 300; ++i) rows.insert(row_address(i % 3, i * 7));
  // 5000 offsets in one fragment exceed the 4096 entries up to which Roaring uses a sorted array.
  // Together with the sparse rows above, the encoding then holds both container layouts for the
  // mutations to hit.
  for (uint32_t i = 0; i < 5000; ++i) rows.insert(row_address(9, i));  // a bitmap container
  const std::vector<uint8_t> good = rows.encode();
  // The seed is fixed and the engine's sequence is set by the standard, so a failing round can be
  // reproduced.
  std::mt19937 rng(7);
  size_t refused = 0;
  for (int n = 0; n < 800; ++n) {
    auto store = memory_store();
    write(*store, kBitmapLookupFile,
          make_bitmap_lookup_batch(arrow::Int64Array::from_vector({1, 2}), binary_of({good, mutate(good, rng)})).value());
    auto index = BitmapIndex::load(store, two_compactions(), VimraCache::no_cache());
    if (!index) {
      ++refused;
      // A set that does not decode is the decoder's IO error; one the fragment-reuse index
      // cannot carry names the file.
      if (index.error().kind() == VimraError::Kind::IO) continue;
      // Any refusal that is not an IO error must be CorruptFile and mention the lookup file.
      EXPECT_EQ(index.error().kind(), VimraError::Kind::CorruptFile) << index.error().to_string();
      EXPECT_NE(index.error().to_string().find(kBitmapLookupFile), std::string::npos);
      continue;
    }
    exercise(**index);
  }
  // Guards the test itself. If the damage stopped reaching the decoder, every round would load and
  // the loop would still pass; more than 500 of the 800 files must be turned away.
  EXPECT_GT(refused, 500u);
}

// Each refusal names the file and says what is wrong with it, the reader's refusal of the
// keys' type kept whole as the source.
TEST(DamagedScalarIndexFiles, BitmapFilesOfAnotherShape) {
  // Three wrong shapes: row sets stored as Int64, keys of a list type, and a batch with no row set
  // column at all. The list key is one empty list, from offsets {0, 0}, beside a valid empty row
  // set, so the type of the key is the only thing left to refuse.
  const struct {
    arrow::RecordBatch batch;
    const char* why;
  } shapes[] = {
      {make_bitmap_lookup_batch(arrow::Int64Array::from_vector({1}), arrow::Int64Array::from_vector({1})).value(),
       "holds keys and their Binary row sets"},
      {make_bitmap_lookup_batch(arrow::ListArray::try_new(arrow::field("item", arrow::int32(), true),
                                                          arrow::Buffer::from_vector(std::vector<int32_t>{0, 0}),
                                                          arrow::Int32Array::from_vector({}), std::nullopt)
                                    .value(),
                                binary_of({RowIdTreeMap().encode()}))
           .value(),
       "have no order"},
      {arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("keys", arrow::int64())}),
                                   {arrow::Int64Array::from_vector({1})})
           .value(),
       "holds keys and their Binary row sets"},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.why);
    auto store = memory_store();
    write(*store, kBitmapLookupFile, s.batch);
    auto index = BitmapIndex::load(store, nullptr, VimraCache::no_cache());
    ASSERT_FALSE(index) << s.batch.schema()->debug_string();
    EXPECT_EQ(index.error().kind(), VimraError::Kind::CorruptFile);
    // The file name has to be in the error's own message, whereas the reason is looked for in the
    // full text, which also covers the source it wraps.
    EXPECT_NE(index.error().message().find(kBitmapLookupFile), std::string::npos) << index.error();
    EXPECT_NE(index.error().to_string().find(s.why), std::string::npos) << index.error();
  }
}

// Pairs sound page data with lookup tables that contradict it or have the wrong types. Each case
// may load or be refused, but a refusal has to be CorruptFile, and an index that loads is run
// through exercise().
TEST(DamagedScalarIndexFiles, BtreeLookupsAndPages) {
  // The batch size travels as text in the schema metadata, so a case that passes {} writes a
  // lookup without one.
  auto lookup_schema = [](arrow::DataTypeRef min, arrow::DataTypeRef max, arrow::DataTypeRef n, arrow::Metadata md) {
    return std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("min", min), arrow::field("max", max), arrow::field("null_count", n),
                      arrow::field("page_idx", arrow::uint32())},
        std::move(md));
  };
  auto u32 = [](std::vector<uint32_t> v) { return arrow::UInt32Array::from_vector(std::move(v)); };
  struct Case {
    const char* what;
    arrow::RecordBatch lookup;
  };
  std::vector<Case> cases;
  // Makes a lookup with the right column types and one row per entry in pages, each with a null
  // count of 1. The ranges descend: three pages get 30..35, 20..25 and 10..15, so a reader that
  // relies on sorted minimums meets them the wrong way round.
  auto good = [&](std::string batch_size, std::vector<uint32_t> pages) {
    const size_t n = pages.size();
    std::vector<int64_t> mins(n), maxs(n);
    for (size_t i = 0; i < n; ++i) {
      mins[i] = static_cast<int64_t>(10 * (n - i));  // out of order on purpose
      maxs[i] = static_cast<int64_t>(10 * (n - i) + 5);
    }
    return arrow::RecordBatch::try_new(lookup_schema(arrow::int64(), arrow::int64(), arrow::uint32(), {{"batch_size", batch_size}}),
                                       {arrow::Int64Array::from_vector(mins), arrow::Int64Array::from_vector(maxs),
                                        u32(std::vector<uint32_t>(n, 1)), u32(pages)})
        .value();
  };
  // The page file has five rows, so with four rows to a page an index of 7 points past its end.
  // 4000000000 times 4 is 16000000000, which no longer fits in 32 bits, and page 0 is listed
  // twice.
  cases.push_back({"pages out of order, past the file, repeated", good("4", {7, 0, 0, 4000000000u})});
  // This is the largest unsigned 64-bit value, so arithmetic on page positions is pushed to its
  // limit while the file holds only five rows.
  cases.push_back({"a batch size past the rows", good("18446744073709551615", {0, 1})});
  cases.push_back({"a batch size of one", good("1", {0, 1, 2})});
  cases.push_back({"null counts of another type",
                   arrow::RecordBatch::try_new(lookup_schema(arrow::int64(), arrow::int64(), arrow::int32(), {}),
                                               {arrow::Int64Array::from_vector({1}), arrow::Int64Array::from_vector({2}),
                                                arrow::Int32Array::from_vector({0}), u32({0})})
                       .value()});
  cases.push_back({"keys without an order",
                   arrow::RecordBatch::try_new(
                       lookup_schema(arrow::list(arrow::field("item", arrow::int32(), true)),
                                     arrow::list(arrow::field("item", arrow::int32(), true)), arrow::uint32(), {}),
                       {arrow::new_null_array(arrow::list(arrow::field("item", arrow::int32(), true)), 1),
                        arrow::new_null_array(arrow::list(arrow::field("item", arrow::int32(), true)), 1), u32({0}),
                        u32({0})})
                       .value()});
  // Each column has an order of its own, but a minimum of Int64 and a maximum of Utf8 cannot be
  // compared with each other.
  cases.push_back({"min and max of two types",
                   arrow::RecordBatch::try_new(lookup_schema(arrow::int64(), arrow::utf8(), arrow::uint32(), {}),
                                               {arrow::Int64Array::from_vector({1}), arrow::StringArray::from_vector({"x"}),
                                                u32({0}), u32({0})})
                       .value()});
  for (const auto& c : cases) {
    auto store = memory_store();
    // Pages of (value, row id) rows, and of rows whose ids are not UInt64.
    write(*store, kBTreePageDataFile, value_batch(arrow::Int64Array::from_vector({1, 2, 3, 4, 5}), {1, 2, 3, 4, 5}));
    write(*store, kBTreePageLookupFile, c.lookup);
    auto index = BTreeIndex::load(store, nullptr, VimraCache::with_capacity(1 << 20));
    if (!index) {
      EXPECT_EQ(index.error().kind(), VimraError::Kind::CorruptFile) << c.what;
      // The case is picked out by its label, so this text and the one given to push_back must
      // change together or the checks below are silently skipped. The string_view makes it a
      // comparison of characters; == on two const char* would compare addresses.
      if (std::string_view(c.what) == "keys without an order") {
        // The lookup's refusal, with its reason, is the source.
        ASSERT_NE(index.error().source(), nullptr);
        // The outer error is CorruptFile while the wrapped one stays InvalidInput, so the original
        // kind can still be read from the source.
        const VimraError* refusal = index.error().source()->as<VimraError>();
        ASSERT_NE(refusal, nullptr) << index.error();
        EXPECT_EQ(refusal->kind(), VimraError::Kind::InvalidInput);
        EXPECT_NE(refusal->to_string().find("Invalid user input: not a btree page lookup: Values of type"),
                  std::string::npos)
            << *refusal;
      }
      continue;
    }
    exercise(**index);
    // The same lookup is tried again over pages whose row ids are Int64 and which hold two rows in
    // place of five. No error kind is required here; load and search only have to return.
    auto odd = memory_store("odd");
    write(*odd, kBTreePageDataFile,
          arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(
                                          arrow::Fields{arrow::field("values", arrow::int64()), arrow::field("row_ids", arrow::int64())}),
                                      {arrow::Int64Array::from_vector({1, 2}), arrow::Int64Array::from_vector({1, 2})})
              .value());
    write(*odd, kBTreePageLookupFile, c.lookup);
    if (auto other = BTreeIndex::load(odd, nullptr, VimraCache::no_cache())) exercise(**other);
  }
}

// Posting lists are read when a query needs them, so the damage appears at search time and not at
// load, unlike the bitmap row sets. The first list is intact and the second is damaged in each of
// the 600 rounds.
TEST(DamagedScalarIndexFiles, PostingLists) {
  RoaringBitmap64 rows;
  // Spreads 2000 rows over four fragments, 500 in each, with gaps between the offsets.
  for (uint64_t i = 0; i < 2000; ++i) rows.add(row_address(static_cast<uint32_t>(i % 4), static_cast<uint32_t>(i * 3)));
  const std::vector<uint8_t> good = encode_posting_list(rows);
  // These are the two three-letter runs of "abcd", so the search below needs both lists and cannot
  // answer without touching the damaged one.
  const uint32_t abc = ngram_token_code('a', 'b', 'c'), bcd = ngram_token_code('b', 'c', 'd');
  std::mt19937 rng(11);
  size_t refused = 0;
  for (int n = 0; n < 600; ++n) {
    auto store = memory_store();
    write(*store, kNGramPostingsFile,
          arrow::RecordBatch::try_new(ngram_postings_schema(), {arrow::UInt32Array::from_vector({abc, bcd}),
                                                                binary_of({good, mutate(good, rng)})})
              .value());
    auto index = NGramIndex::load(store, two_compactions(), VimraCache::with_capacity(1 << 20));
    ASSERT_TRUE(index);  // only the codes are read at load
    NoOpMetricsCollector m;
    auto found = (*index)->search(TextQuery::string_contains("abcd"), m);
    if (!found) {
      ++refused;
      // A list that cannot be read or decoded is IO carrying the failure's text.
      EXPECT_EQ(found.error().kind(), VimraError::Kind::IO) << found.error().to_string();
      EXPECT_NE(found.error().to_string().find("Error deserializing ngram list: "), std::string::npos);
    }
    // Runs even after a failed search, so an index that has already returned an error is used
    // again.
    exercise(**index);
    // An update merges the damaged postings: an error, or a file of ascending codes.
    if (n % 25 != 0) continue;
    // Reached in rounds 0, 25, 50 and so on, 24 times out of 600, which keeps the costlier update
    // from running every round.
    auto dest = memory_store("dest");
    // "abcz" splits into abc, which the file already has, and bcz, which it does not, so the merge
    // meets both a shared code and a new one.
    auto fresh = value_batch(arrow::StringArray::from_vector({"abcz"}), {77}, "text");
    (void)(*index)->update_with(sql::memory_stream(fresh.schema(), {fresh}), *dest,
                                IndexBuildSettings::from_texts({.ngram_num_partitions = "2"}, size_t{2}));
  }
  // As with the bitmaps, this proves that the mutations do reach the decoder: more than half of
  // the searches have to fail.
  EXPECT_GT(refused, 300u);
}

// Three faults that surface at three stages: the type of the codes at load, an undecodable cell at
// remap, and the order of the codes at update.
TEST(DamagedScalarIndexFiles, PostingFilesOfAnotherShape) {
  auto store_with = [](arrow::RecordBatch batch) {
    auto store = memory_store();
    write(*store, kNGramPostingsFile, batch);
    return store;
  };
  // A valid encoding of no rows, so that the files using it can be refused only for their codes
  // and not for their cells.
  const auto empty = encode_posting_list(RoaringBitmap64());
  // Codes of another type: refused at load.
  auto signed_codes = store_with(arrow::RecordBatch::try_new(
                                     std::make_shared<const arrow::Schema>(arrow::Fields{
                                         arrow::field("tokens", arrow::int32()), arrow::field("posting_list", arrow::binary())}),
                                     {arrow::Int32Array::from_vector({1}), binary_of({empty})})
                                     .value());
  auto refused = NGramIndex::load(signed_codes, nullptr, VimraCache::no_cache());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::CorruptFile);
  // A cell that does not decode: the remap fails with IO carrying the decoder's error.
  auto cut = store_with(arrow::RecordBatch::try_new(ngram_postings_schema(),
                                                    {arrow::UInt32Array::from_vector({1}), binary_of({{1, 2, 3}})})
                            .value());
  // The load must succeed, as it does not look at the three-byte cell. The remap has nothing to
  // change, given an empty mapping, yet it still decodes the list and fails there.
  auto remapped = NGramIndex::load(cut, nullptr, VimraCache::no_cache()).value()->remap({}, *memory_store("out"));
  ASSERT_FALSE(remapped);
  EXPECT_EQ(remapped.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(remapped.error().to_string().find("failed to fill whole buffer"), std::string::npos) << remapped.error().to_string();
  // Codes out of order: the merge of an update refuses them rather than writing a file
  // whose codes repeat.
  const uint32_t a = ngram_token_code('x', 'y', 'z'), b = ngram_token_code('a', 'b', 'c');
  auto unordered = store_with(
      arrow::RecordBatch::try_new(ngram_postings_schema(), {arrow::UInt32Array::from_vector({a, b}), binary_of({empty, empty})}).value());
  // Loading accepts the unordered codes, and exercise() then shows that such an index can still be
  // called before the update is tried.
  auto index = NGramIndex::load(unordered, nullptr, VimraCache::no_cache()).value();
  exercise(*index);
  auto dest = memory_store("dest");
  // The new text contains both abc and xyz, the two codes stored in the wrong order, so the merge
  // has to combine new rows with each of them.
  auto fresh = value_batch(arrow::StringArray::from_vector({"abcxyz"}), {5}, "text");
  auto r = index->update_with(sql::memory_stream(fresh.schema(), {fresh}), *dest,
                              IndexBuildSettings::from_texts({.ngram_num_partitions = "2"}, size_t{2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
}

}  // namespace
}  // namespace vimra::index
