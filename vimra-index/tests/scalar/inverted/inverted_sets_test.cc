// Token sets, document sets and fuzzy expansion.

#include <gtest/gtest.h>

#include <random>

#include "inverted_test_support.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-index/scalar/inverted/fuzzy.h"
#include "vimra-table/frag_reuse_details.h"

namespace vimra::index {
namespace {

using namespace testing;

// A loaded token set of the given (token, id) rows, written as a token file and read back.
Result<TokenSet> loaded(const LocalIndexDir& dir, const std::vector<std::pair<std::string, uint32_t>>& rows,
                        const std::string& name = "t.vimra") {
  std::vector<std::optional<std::string_view>> tokens;
  std::vector<uint32_t> ids;
  // The views in tokens point into the strings of rows, so the loop binds by reference; a copied
  // pair would die at the end of each step and leave its view dangling.
  for (const auto& [t, id] : rows) {
    tokens.emplace_back(t);
    ids.push_back(id);
  }
  // The file name "null" doubles as a switch: it turns the last token into a null, which a plain
  // string row cannot express. It needs at least one row, since back() on an empty vector is
  // undefined.
  if (name == "null") tokens.back() = std::nullopt;
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("_token", arrow::utf8(), true), arrow::field("_token_id", arrow::uint32(), false)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_optional(tokens),
                                                    arrow::UInt32Array::from_vector(ids)}).value();
  auto store = dir.store();
  auto w = store->new_index_file(name, schema).value();
  // Errors from writing and loading go back to the caller as a Result, so the damaged-file cases
  // can inspect the error itself.
  VIMRA_TRY(w->write_record_batch(batch));
  VIMRA_TRY(w->finish());
  VIMRA_ASSIGN_OR_RETURN(auto r, store->open_index_file(name));
  return TokenSet::load(*r);
}

TEST(InvertedTokenSet, BuildingAndLoadedForms) {
  TokenSet s;
  EXPECT_EQ(s.add("apple"), 0u);
  EXPECT_EQ(s.add("pear"), 1u);
  // Adding a known token gives back its first id and changes neither counter: next_id stays 2 and
  // the total length is 5 + 4 = 9, with "apple" counted once.
  EXPECT_EQ(s.add("apple"), 0u);
  EXPECT_EQ(s.next_id(), 2u);
  EXPECT_EQ(s.total_length(), 9u);
  // A mere prefix of a stored token is not a match.
  EXPECT_FALSE(s.get("app"));
  // The empty string is a token like others and takes the next id.
  EXPECT_EQ(s.add(""), 2u);

  TokenSet order;
  // The batch comes out in token order with the ids carried along. Added as b=0, a=1, ab=2, the
  // rows become a, ab, b, which join to "aabb", with ids 1, 2, 0.
  order.add("b"), order.add("a"), order.add("ab");
  auto batch = std::move(order).to_batch().value();
  auto tokens = arrow::downcast<arrow::StringArray>(batch.column(0));
  auto ids = arrow::downcast<arrow::UInt32Array>(batch.column(1));
  EXPECT_EQ(std::string(tokens->value(0)) + std::string(tokens->value(1)) + std::string(tokens->value(2)), "aabb");
  EXPECT_EQ(ids->value(0), 1u);
  EXPECT_EQ(ids->value(1), 2u);
  EXPECT_EQ(ids->value(2), 0u);

  LocalIndexDir dir;
  // Ids may have gaps after loading. next_id follows the largest id, 5 + 1 = 6, not the row count
  // of 2, and the same gap makes has_dense_ids(2) false.
  auto sparse = loaded(dir, {{"x", 0}, {"y", 5}}).value();
  EXPECT_EQ(sparse.next_id(), 6u);
  EXPECT_EQ(sparse.total_length(), 2u);
  EXPECT_EQ(sparse.get("y"), 5u);
  EXPECT_FALSE(sparse.get("z"));
  EXPECT_FALSE(sparse.has_dense_ids(2));
  auto empty = loaded(dir, {}, "e.vimra").value();
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_EQ(std::move(empty).to_batch().value().num_rows(), 0);

  // Many keys: every lookup and the ordered walk agree with the sorted list, across blocks.
  std::vector<std::pair<std::string, uint32_t>> many;
  // Padding to five digits makes text order equal numeric order: k00000, k00007, up to k06993. Ids
  // therefore rise with the keys, and the later walk can be compared with the list directly.
  for (uint32_t i = 0; i < 1000; ++i) many.emplace_back(fmt::format("k{:05}", i * 7), i);
  std::sort(many.begin(), many.end());
  auto big = loaded(dir, many, "m.vimra").value();
  for (const auto& [t, id] : many) ASSERT_EQ(big.get(t), id) << t;
  // 1 is not a multiple of 7, so this key falls between two stored neighbours; "k0" is a prefix
  // shared by all the keys.
  EXPECT_FALSE(big.get("k00001"));
  EXPECT_FALSE(big.get("k0"));
  std::vector<std::pair<std::string, uint32_t>> walked;
  big.iter([&](std::string_view t, uint32_t id) { walked.emplace_back(std::string(t), id); });
  EXPECT_EQ(walked, many);
  EXPECT_TRUE(big.has_dense_ids(1000));
}

TEST(InvertedTokenSet, DamagedTokenFiles) {
  LocalIndexDir dir;
  struct Case {
    std::vector<std::pair<std::string, uint32_t>> rows;
    std::string name;
    std::string message;
  };
  // Rows have to reach the loader strictly ascending, and a repeated token is told apart from a
  // misplaced one. The name field is also the file name, which keeps the cases separate and lets
  // the third one trigger the null switch in loaded.
  const Case cases[] = {
      {{{"b", 0}, {"a", 1}}, "1",
       "failed to insert token a: Error inserting out-of-order key: 'a'. (Previous key was 'b'.) Keys must be "
       "inserted in lexicographic order."},
      {{{"a", 0}, {"a", 1}}, "2", "failed to insert token a: Error inserting duplicate key: 'a'."},
      {{{"a", 0}, {"b", 1}}, "null", "found null token in token set"},
  };
  for (const Case& c : cases) {
    auto r = loaded(dir, c.rows, c.name);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(InvertedDocSet, AppendLookupRemapAndLoad) {
  DocSet d;
  // Row ids may be appended in any order, and a document of zero tokens still counts in the
  // divisor: 3 + 0 + 5 = 8 tokens over 3 documents.
  d.append(10, 3), d.append(4, 0), d.append(7, 5);
  EXPECT_EQ(d.total_tokens(), 8u);
  EXPECT_FLOAT_EQ(d.average_length(), 8.0f / 3.0f);
  // The lookups by row id are made on a set appended in ascending row id order. An absent row, or
  // an empty set, yields 0 rather than an error.
  DocSet sorted;
  sorted.append(2, 1), sorted.append(5, 4), sorted.append(9, 6);
  EXPECT_EQ(sorted.num_tokens_by_row_id(5), 4u);
  EXPECT_EQ(sorted.num_tokens_by_row_id(6), 0u);
  EXPECT_EQ(DocSet().num_tokens_by_row_id(1), 0u);

  DocSet ten;
  for (uint64_t i = 0; i < 10; ++i) ten.append(100 + i, static_cast<uint32_t>(i));
  // A null target removes the row, a value renames it, and rows not in the map stay as they are.
  // remap returns the removed positions as they were before the removal: row 103 stood at position
  // 3.
  RowIdMap m{{103, std::nullopt}, {105, 205}};
  EXPECT_EQ(ten.remap(m), std::vector<uint32_t>{3});
  EXPECT_EQ(ten.len(), 9u);
  // Later documents close the gap, so 104 moves from position 4 to 3 and the renamed 105 from 5 to
  // 4. The removed document takes its 3 tokens out of the sum of 0 to 9, which is 45.
  EXPECT_EQ(ten.row_ids()[3], 104u);
  EXPECT_EQ(ten.row_ids()[4], 205u);
  EXPECT_EQ(ten.total_tokens(), 45u - 3);

  // Loading, with a fragment-reuse index that moves row 3 and drops row 5.
  LocalIndexDir dir;
  DocSet stored;
  stored.append(7, 10), stored.append(3, 20), stored.append(5, 30);
  auto store = dir.store();
  auto w = store->new_index_file("docs.vimra", stored.to_batch().value().schema()).value();
  ASSERT_TRUE(w->write_record_batch(stored.to_batch().value()));
  ASSERT_TRUE(w->finish());
  auto reader = store->open_index_file("docs.vimra").value();
  // With true as the second argument the documents are sorted by row id and each count travels
  // with its row: 7, 3, 5 with 10, 20, 30 becomes 3, 5, 7 with 20, 30, 10. The null reuse index
  // leaves the ids themselves unchanged.
  auto legacy = DocSet::load(*reader, true, nullptr).value();
  EXPECT_EQ(legacy.row_ids(), (std::vector<uint64_t>{3, 5, 7}));
  EXPECT_EQ(legacy.num_tokens(), (std::vector<uint32_t>{20, 30, 10}));
  EXPECT_EQ(legacy.total_tokens(), 60u);
}

TEST(InvertedDocSet, FragmentReuseKeepsDocumentNumbersInPartitions) {
  // Fragment 3 held offsets 0..9 with 2 and 5 deleted; fragment 8 took the eight others.
  RoaringBitmap64 changed;
  // A surviving row's new offset is its rank among the survivors. Old offset 1 is second and
  // becomes 1 in fragment 8; old offset 3 is third, because 2 is gone, and becomes 2.
  for (uint32_t o : {0, 1, 3, 4, 6, 7, 8, 9}) changed.add(row_address(3, o));
  auto bytes = changed.to_portable();
  FragReuseGroup group{std::string(bytes.begin(), bytes.end()), {{3, 10, 2}}, {{8, 8, 0}}};
  auto reuse = std::make_shared<const FragReuseIndex>(
      FragReuseIndex::create(Uuid{1, 2, 3}, FragReuseIndexDetails{{FragReuseVersion{1, {group}}}}).value());
  LocalIndexDir dir;
  DocSet stored;
  // One document for each situation: moved, deleted, moved past a deletion, and in fragment 9,
  // which the reuse group does not mention.
  stored.append(row_address(3, 1), 4), stored.append(row_address(3, 2), 5), stored.append(row_address(3, 3), 6),
      stored.append(row_address(9, 0), 7);
  auto store = dir.store();
  auto w = store->new_index_file("docs.vimra", stored.to_batch().value().schema()).value();
  ASSERT_TRUE(w->write_record_batch(stored.to_batch().value()));
  ASSERT_TRUE(w->finish());
  auto reader = store->open_index_file("docs.vimra").value();
  // A partition keeps every document in its place: the removed one is marked, not dropped,
  // so the documents after it keep the numbers the posting lists use.
  auto part = DocSet::load(*reader, false, reuse).value();
  EXPECT_EQ(part.row_ids(), (std::vector<uint64_t>{row_address(8, 1), kRemovedRowId, row_address(8, 2), row_address(9, 0)}));
  EXPECT_EQ(part.num_tokens(), (std::vector<uint32_t>{4, 5, 6, 7}));
  // The marked document keeps its token count in this mode, so the total is 4 + 5 + 6 + 7 = 22.
  // The load with true below drops it, leaving 22 - 5 = 17.
  EXPECT_EQ(part.total_tokens(), 22u);
  auto legacy = DocSet::load(*reader, true, reuse).value();
  EXPECT_EQ(legacy.row_ids(), (std::vector<uint64_t>{row_address(8, 1), row_address(8, 2), row_address(9, 0)}));
  EXPECT_EQ(legacy.total_tokens(), 17u);
}

TEST(InvertedListReader, OlderFormMetadataIsChecked) {
  LocalIndexDir dir;
  // Each file has the same four rows, so only the metadata decides whether the reader accepts it.
  // The result is returned unopened because the cases below expect errors.
  auto write = [&](const std::string& name, arrow::Metadata metadata) {
    auto schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field("_rowid", arrow::uint64(), false), arrow::field("_frequency", arrow::float32(), false)},
        std::move(metadata));
    auto w = dir.store()->new_index_file(name, schema).value();
    EXPECT_TRUE(w->write_record_batch(arrow::RecordBatch::try_new(
        schema, {arrow::UInt64Array::from_vector({1, 2, 3, 4}), arrow::Float32Array::from_vector({1, 1, 2, 1})}).value()));
    EXPECT_TRUE(w->finish());
    return InvertedListReader::try_new(dir.store()->open_index_file(name).value(), VimraCache::no_cache());
  };
  // An offset is the first row of its list, and the next offset ends it. [0,1,1] over 4 rows gives
  // the row ranges 0 to 1, 1 to 1 and 1 to 4, thus lengths 1, 0 and 3.
  auto good = write("a.vimra", {{"offsets", "[0,1,1]"}}).value();
  EXPECT_EQ(good->len(), 3u);
  EXPECT_EQ(good->posting_len(1), 0u);  // equal offsets: an empty list
  EXPECT_EQ(good->posting_len(2), 3u);  // the last list runs to the end of the file
  EXPECT_FALSE(good->max_scores());
  struct Case {
    arrow::Metadata metadata;
    std::string message;
  };
  // Offsets must be present, parse as JSON, never fall, and stay within the 4 rows; maximum scores
  // may be left out, but if given there must be one for each list.
  const Case cases[] = {
      {{}, "offsets not found in metadata"},
      {{{"offsets", "[0,3,2]"}}, "damaged posting-list file: offset 2 after 3 in a file of 4 rows"},
      {{{"offsets", "[0,9]"}}, "damaged posting-list file: offset 9 after 0 in a file of 4 rows"},
      {{{"offsets", "[0,1]"}, {"max_scores", "[1.5]"}}, "damaged posting-list file: 1 maximum scores for 2 lists"},
      {{{"offsets", "[0,"}}, "EOF while parsing"},
  };
  int i = 0;
  for (const Case& c : cases) {
    auto r = write("b" + std::to_string(i++) + ".vimra", c.metadata);
    ASSERT_FALSE(r) << c.message;
    // A substring is compared, so text around the message, such as a parser's position, does not
    // matter.
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(InvertedFuzzy, ExpansionCases) {
  LocalIndexDir dir;
  // The rows are in byte order, as the loader demands; the accented word follows "dog" because it
  // starts with t.
  auto set = loaded(dir, {{"bat", 0}, {"cart", 1}, {"cat", 2}, {"cats", 3}, {"cut", 4}, {"dog", 5}, {"t\xc3\xa9st", 6}}).value();
  using V = std::vector<std::string>;
  struct Case {
    V query;
    uint32_t fuzziness;
    uint64_t max;
    uint32_t prefix;
    V want;
  };
  // The limit holds for each query token, which is why cat and dog with a limit of 2 give three
  // words. Matches are taken in token order, not by closeness: with that limit bat and cart push
  // out cat itself. A limit of 0 still lets one match through.
  const Case cases[] = {
      {{"cat"}, 1, 50, 0, {"bat", "cart", "cat", "cats", "cut"}},
      {{"cat"}, 1, 50, 1, {"cart", "cat", "cats", "cut"}},
      {{"cat"}, 1, 2, 0, {"bat", "cart"}},
      {{"cat", "dog"}, 1, 2, 0, {"bat", "cart", "dog"}},
      {{"cat"}, 1, 0, 0, {"bat"}},
      {{"act"}, 1, 50, 0, {}},               // an exchange costs 2
      {{"act"}, 2, 50, 0, {"bat", "cart", "cat", "cut"}},  // cats is 3 away
      {{"test"}, 1, 50, 0, {"t\xc3\xa9st"}},  // one character, two bytes
      {{"cat"}, 1, 50, 9, {"cat", "cats"}},  // the whole token as the prefix
      // A prefix ending inside the two-byte character is cut back before it.
      {{"t\xc3\xa9sx"}, 1, 50, 2, {"t\xc3\xa9st"}},
      {{}, 1, 50, 0, {}},
  };
  for (const Case& c : cases) {
    auto got = expand_tokens_fuzzy(set, c.query, c.fuzziness, c.max, c.prefix);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want) << (c.query.empty() ? "" : c.query[0]) << " " << c.prefix;
  }
  TokenSet building;
  building.add("cat");
  // An empty query succeeds even on a set still being built; the loaded form is demanded only once
  // there is a token to expand.
  EXPECT_TRUE(expand_tokens_fuzzy(building, {}, 1, 50, 0).value().empty());
  EXPECT_EQ(expand_tokens_fuzzy(building, {"cat"}, 1, 50, 0).error().message(), "tokens is not fst, which is not expected");
  std::string long_query;
  // 7 and 26 share no factor, so the letters run through the whole alphabet before repeating.
  for (int i = 0; i < 100; ++i) long_query += static_cast<char>('a' + (i * 7) % 26);
  // The set here is still the one being built, yet the size error is reported, so the automaton is
  // constructed before the form of the set is checked.
  auto big = expand_tokens_fuzzy(building, {long_query}, 4, 50, 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(big.error().message(),
            "failed to construct the fuzzy query: Levenshtein automaton exceeds size limit of 10000 states");
  EXPECT_EQ(automatic_fuzziness("ab"), 0u);
  EXPECT_EQ(automatic_fuzziness("abcde"), 1u);
  // Length is measured in bytes: these three letters get 2, more than the five of "abcde".
  EXPECT_EQ(automatic_fuzziness("\xce\xb1\xce\xb2\xce\xb3"), 2u);  // three characters, six bytes
}

// The automaton against a direct edit distance over random words of a small alphabet.
uint32_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  // A single row serves as the whole table: after step i, row[j] is the distance between the first
  // i characters of a and the first j of b. For act and cat it goes 0 1 2 3, then 1 1 1 2, then 2
  // 1 2 2, then 3 2 2 2, so the distance is 2.
  std::vector<uint32_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    uint32_t diag = row[0];
    row[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value must be saved before it is overwritten, since it is the diagonal neighbour
      // for the next column.
      const uint32_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diag = up;
    }
  }
  return row[b.size()];
}

TEST(InvertedFuzzy, AutomatonAgreesWithEditDistance) {
  // The fixed seed gives the same words on every run, so a failing pair can be reproduced.
  std::mt19937 rng(5);
  // These letters take one, two or three bytes in UTF-8, which exposes an automaton that counts
  // bytes instead of characters. With only five of them, near matches are frequent.
  const char32_t letters[] = {U'a', U'b', U'c', U'\u00e9', U'\u4e2d'};
  auto word = [&](size_t max_len) {
    // The length runs from 0 to max_len inclusive, so empty queries and empty words occur too.
    std::vector<char32_t> w(rng() % (max_len + 1));
    for (auto& c : w) c = letters[rng() % 5];
    return w;
  };
  auto text = [](const std::vector<char32_t>& w) {
    std::string s;
    for (char32_t c : w) utf8::append(s, c);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    auto q = word(6);
    const uint32_t d = rng() % 3;
    auto a = LevenshteinAutomaton::build(text(q), d).value();
    for (int k = 0; k < 40; ++k) {
      auto w = word(8);
      // Candidates may have up to 8 characters against 6 in the query, so both answers occur, some
      // by length alone.
      ASSERT_EQ(a.matches(text(w)), edit_distance(q, w) <= d) << text(q) << " ~ " << text(w) << " d=" << d;
    }
  }
}

}  // namespace
}  // namespace vimra::index
