// A damaged btree or bitmap index under writes and reads: index files carry no checksum, so
// seeded byte flips of the index file may decode to other valid keys or row ids. A delete or
// an update whose filter the index answers must never touch a row whose own values do not
// satisfy the filter, and a read through the index gives an error or only rows that satisfy
// it. 3,000 rows in three fragments, an index on `id`, the filter `id > 2500`.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "vimra-core/byte_cursor.h"
#include "vimra-index/common/metrics.h"
#include "vimra-index/scalar/inverted/builder.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/merge_fixtures.h"
#include "vimra/write/delete.h"
#include "vimra/write/update.h"

namespace vimra {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;

constexpr int32_t kRows = 3000;
constexpr const char* kFilter = "id > 2500";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct IndexedTable {
  RowsTable t = RowsTable::local();
  Dataset d;
  fs::path index_file;

  IndexedTable(index::IndexType kind, const char* file_name) {
    d = t.create({{rows(0, 1000)}, {rows(1000, 1000)}, {rows(2000, 1000)}});
    EXPECT_TRUE(create_index(d, {"id"}, kind, std::nullopt, std::make_shared<ScalarIndexParams>(std::nullopt), false));
    for (const auto& e : fs::recursive_directory_iterator(fs::path(t.dir->path()) / "_indices")) {
      if (e.path().filename() == file_name) index_file = e.path();
    }
    EXPECT_FALSE(index_file.empty());
  }

  // Flips `flips` random bytes of the index file's body (its footer left alone, so that it
  // still opens and the damage reaches the values and row ids).
  void damage(std::mt19937& rng, int flips) {
    std::string bytes = read_file(index_file);
    const size_t body = bytes.size() > 200 ? bytes.size() - 200 : bytes.size();
    for (int i = 0; i < flips; ++i) bytes[rng() % body] ^= static_cast<char>(1 + rng() % 255);
    std::ofstream(index_file, std::ios::binary | std::ios::trunc) << bytes;
  }
};

// The ids a read through the index answers, or nullopt on an error (its text in `error`).
std::optional<std::vector<int32_t>> indexed_ids(const Dataset& d, std::string& error) {
  Scanner s(std::make_shared<const Dataset>(d));
  s.filter(kFilter);
  EXPECT_TRUE(s.project({"id"}));
  auto stream = s.into_stream();
  if (!stream) {
    error = stream.error().to_string();
    return std::nullopt;
  }
  std::vector<int32_t> ids;
  for (;;) {
    auto b = (*stream)->next();
    if (!b) {
      error = b.error().to_string();
      return std::nullopt;
    }
    if (!*b) break;
    auto col = arrow::downcast<arrow::Int32Array>((**b).column(0));
    for (int64_t i = 0; i < col->length(); ++i) ids.push_back(col->value(i));
  }
  return ids;
}

struct Tally {
  int errors = 0, right = 0, fewer = 0;
  int told_at_load = 0;  // errors that name the damaged index file, or are a row set's decoder error
};

TEST(DamagedScalarIndex, WritesNeverTouchRowsOutsideTheirFilter) {
  struct Kind {
    const char* name;
    index::IndexType type;
    const char* file;
  };
  for (const Kind& kind : {Kind{"btree", index::IndexType::BTree, "page_data.vimra"},
                           Kind{"bitmap", index::IndexType::Bitmap, "bitmap_page_lookup.vimra"}}) {
    Tally reads, deletes, updates, merges;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
      SCOPED_TRACE(fmt::format("{} seed {}", kind.name, seed));
      IndexedTable table(kind.type, kind.file);
      std::mt19937 rng(seed);
      table.damage(rng, 1 + static_cast<int>(seed % 4));
      Dataset d = DatasetBuilder::from_uri(table.t.dir->path()).load().value();

      // A read: an error, or rows that all satisfy the filter (a damaged index may lose rows).
      std::string error;
      if (auto ids = indexed_ids(d, error); !ids) {
        ++reads.errors;
        reads.told_at_load +=
            error.find(kind.file) != std::string::npos || error.find("VimraError(IO)") != std::string::npos;
      } else {
        for (int32_t id : *ids) EXPECT_GT(id, 2500);
        ++(ids->size() == 499u ? reads.right : reads.fewer);
      }

      // An update of the matched rows' text: no row at or below 2500 changes.
      {
        auto job = UpdateBuilder(std::make_shared<const Dataset>(d));
        ASSERT_TRUE(job.set_condition(kFilter));
        ASSERT_TRUE(job.set("text", "'changed'"));
        auto built = job.build();
        ASSERT_TRUE(built);
        auto done = built->execute();
        if (!done) {
          ++updates.errors;
        } else {
          Dataset after = DatasetBuilder::from_uri(table.t.dir->path()).load().value();
          EXPECT_EQ(after.count_rows(std::string("text = 'changed' AND id <= 2500")).value(), 0u);
          EXPECT_EQ(after.count_rows(std::nullopt).value(), static_cast<uint64_t>(kRows));
          ++(done->rows_updated == 499u ? updates.right : updates.fewer);
          d = std::move(after);
        }
      }

      // A merge-insert of new texts for ids 2501-2999 (matched rows updated, others left
      // out), found through the index on a table damaged the same way: no row at or below
      // 2500 changes, and no row comes twice.
      {
        IndexedTable other(kind.type, kind.file);
        std::mt19937 same(seed);
        other.damage(same, 1 + static_cast<int>(seed % 4));
        auto target = std::make_shared<const Dataset>(DatasetBuilder::from_uri(other.t.dir->path()).load().value());
        MergeInsertParams params;
        params.on = {"id"};
        params.when_matched = MatchedRowAction::update_all();
        params.insert_not_matched = false;
        auto merged = MergeInsertJob(target, params).execute_with_retries(source_of({source_rows(range(2501, 3000))}));
        if (!merged) {
          ++merges.errors;
        } else {
          Rows after = read_all(merged->first);
          EXPECT_EQ(after.size(), static_cast<size_t>(kRows));
          for (const auto& [id, row] : after) {
            if (id <= 2500) {
              EXPECT_NE(row.text.value_or("").rfind("new ", 0), 0u) << id;
            }
          }
          ++(merged->second.num_updated_rows == 499u ? merges.right : merges.fewer);
        }
      }

      // A delete: every row at or below 2500 stays.
      const uint64_t before = d.count_rows(std::nullopt).value();
      if (!delete_rows(d, kFilter)) {
        ++deletes.errors;
      } else {
        Dataset after = DatasetBuilder::from_uri(table.t.dir->path()).load().value();
        auto left = sorted_live_ids(after);
        EXPECT_GE(left.size(), 2501u);
        EXPECT_EQ(std::vector<int32_t>(left.begin(), left.begin() + std::min<size_t>(2501, left.size())),
                  iota_ids(0, 2501));
        ++(before - after.count_rows(std::nullopt).value() == 499u ? deletes.right : deletes.fewer);
      }
    }
    std::printf("%s: reads %d errors / %d right / %d fewer; updates %d / %d / %d; merges %d / %d / %d; deletes %d / %d / %d\n",
                kind.name, reads.errors, reads.right, reads.fewer, updates.errors, updates.right, updates.fewer,
                merges.errors, merges.right, merges.fewer, deletes.errors, deletes.right, deletes.fewer);
    // Most damage to the values is told at load (pages against their lookup for the btree,
    // row sets that do not decode for the bitmap, the decoder's IO error); what stays is
    // damage to row ids, which can only lose rows.
    EXPECT_GE(reads.told_at_load, 12) << kind.name;
  }
}

// A full-text search whose filter a scalar index answers whole takes the index's rows as the
// rows it may return; with the index damaged, each row the search returns is still checked
// against its own values. Every text holds "chunk", so the search finds the filter's 499 rows.
// One table per kind, its index file damaged afresh for each seed and opened anew.
TEST(DamagedScalarIndex, AFullTextSearchFilteredThroughTheIndexReturnsNoRowOutsideTheFilter) {
  struct Kind {
    const char* name;
    index::IndexType type;
    const char* file;
  };
  for (const Kind& kind : {Kind{"btree", index::IndexType::BTree, "page_data.vimra"},
                           Kind{"bitmap", index::IndexType::Bitmap, "bitmap_page_lookup.vimra"}}) {
    IndexedTable table(kind.type, kind.file);
    ASSERT_TRUE(create_index(table.d, {"text"}, index::IndexType::Inverted, std::nullopt,
                             std::make_shared<index::InvertedIndexParams>(), false));
    const std::string pristine = read_file(table.index_file);
    Tally searches;
    int outside = 0;
    for (uint32_t seed = 1; seed <= 120; ++seed) {
      SCOPED_TRACE(fmt::format("{} seed {}", kind.name, seed));
      std::ofstream(table.index_file, std::ios::binary | std::ios::trunc) << pristine;
      std::mt19937 rng(seed);
      table.damage(rng, 1 + static_cast<int>(seed % 4));
      auto d = std::make_shared<const Dataset>(DatasetBuilder::from_uri(table.t.dir->path()).load().value());

      Scanner s(d);
      ASSERT_TRUE(s.project({"id"}));
      index::MatchQuery chunk;
      chunk.column = "text";
      chunk.terms = "chunk";
      ASSERT_TRUE(s.full_text_search(index::FullTextSearchQuery{index::FtsQuery{std::move(chunk)}, 1000, std::nullopt}));
      s.filter(kFilter).prefilter(true);
      if (seed == 1) {
        const std::string plan = sql::displayable(*s.build_plan().value());
        ASSERT_NE(plan.find("ScalarIndexQuery"), std::string::npos) << plan;
      }
      auto stream = s.into_stream();
      auto batches = stream ? sql::collect(**stream) : std::unexpected(sql::SqlError::execution(stream.error().to_string()));
      if (!batches) {
        ++searches.errors;
        continue;
      }
      size_t found = 0;
      for (const auto& b : *batches) {
        const auto& ids = arrow::as<arrow::Int32Array>(*b.column_by_name("id"));
        for (int64_t i = 0; i < ids.length(); ++i, ++found) outside += ids.value(i) <= 2500;
      }
      ++(found == 499u ? searches.right : searches.fewer);
    }
    std::printf("%s: full-text searches %d errors / %d right / %d fewer\n", kind.name, searches.errors,
                searches.right, searches.fewer);
    EXPECT_EQ(outside, 0) << kind.name << ": rows outside the filter";
  }
}

// A posting list damaged so that it still decodes and keeps its order: one document number
// of the last block of "xxx" (the rows whose id % 7 is 3) moved up by one, to a row that
// holds "xxxx" instead. Nothing in the index tells it from a sound list; each search checks
// the rows it returns on their own texts, so the row is not returned, under Or, And and a
// fuzzy match alike, and the other rows are.
TEST(DamagedFullTextIndex, ASearchReturnsNoRowThatLacksItsTerms) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 1000)}, {rows(1000, 1000)}, {rows(2000, 1000)}});
  ASSERT_TRUE(create_index(d, {"text"}, index::IndexType::Inverted, std::nullopt,
                           std::make_shared<index::InvertedIndexParams>(), false));
  d = DatasetBuilder::from_uri(t.dir->path()).load().value();
  index::NoOpMetricsCollector metrics;
  auto opened = d.load_index("text", "text_idx", metrics).value();
  const auto* inverted = dynamic_cast<const index::InvertedIndex*>(opened.get());
  ASSERT_NE(inverted, nullptr);
  // The partition holding "xxx" and its list's last block, found in the partition's file.
  bool damaged = false;
  for (const auto& part : inverted->partitions()) {
    auto token = part->tokens.get("xxx");
    if (!token || damaged) continue;
    const auto list = part->inverted_list->posting_list(*token, false, metrics).value();
    const auto& blocks = *list.compressed()->blocks;
    const uint32_t m = list.compressed()->length % 128;
    ASSERT_GT(m, 2u);
    const std::string block(blocks.value(blocks.length() - 1));
    fs::path file;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(t.dir->path()) / "_indices")) {
      if (e.path().filename() == index::partition_file(part->id, "invert.vimra")) file = e.path();
    }
    std::string bytes = read_file(file);
    const size_t at = bytes.find(block);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find(block, at + 1), std::string::npos);
    const ByteCursor in_block(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), block.size()),
                              FileOrigin(file.string()));
    auto doc_read = in_block.read_at<uint32_t>(4 + 4 * (m / 2));
    auto next_read = in_block.read_at<uint32_t>(4 + 4 * (m / 2 + 1));
    ASSERT_TRUE(doc_read && next_read);
    uint32_t doc = *doc_read;
    const uint32_t next = *next_read;
    ASSERT_LT(doc + 1, next);
    ++doc;
    std::memcpy(bytes.data() + at + 4 + 4 * (m / 2), &doc, 4);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    damaged = true;
  }
  ASSERT_TRUE(damaged);
  auto fresh = std::make_shared<const Dataset>(DatasetBuilder::from_uri(t.dir->path()).load().value());
  // How a query reads the searched rows: the search checks them on a read of its own when the
  // query does not read the text, and on the text the query reads otherwise, before whatever
  // drops or cuts rows (a filter, an ordering, a limit the search's own does not match), so
  // that a page holds as many rows as the rows holding the terms can fill.
  struct Read {
    const char* name;
    std::vector<std::string> columns;
    std::optional<int64_t> limit, offset;
    bool by_id_descending = false;
    const char* filter = nullptr;
  };
  auto search = [&](const index::MatchQuery& q, const Read& r) -> std::vector<int32_t> {
    Scanner s(fresh);
    EXPECT_TRUE(s.project(r.columns));
    if (r.limit || r.offset) {
      EXPECT_TRUE(s.limit(r.limit, r.offset));
    }
    if (r.by_id_descending) {
      EXPECT_TRUE(s.order_by(std::vector<SortKey>{{"id", false, false}}));
    }
    if (r.filter) s.filter(r.filter);
    EXPECT_TRUE(s.full_text_search(index::FullTextSearchQuery{index::FtsQuery{q}, 3000, std::nullopt}));
    auto stream = s.into_stream();
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return {};
    auto batches = sql::collect(**stream);
    EXPECT_TRUE(batches) << batches.error().to_string();
    std::vector<int32_t> ids;
    for (const auto& b : batches.value_or(std::vector<arrow::RecordBatch>{})) {
      const auto& column = arrow::as<arrow::Int32Array>(*b.column_by_name("id"));
      for (int64_t i = 0; i < column.length(); ++i) ids.push_back(column.value(i));
    }
    return ids;
  };
  struct Case {
    const char* terms;
    index::Operator op;
    uint32_t fuzziness;
    std::function<bool(int32_t)> holds;
  };
  for (const Case& c : std::vector<Case>{
           {"xxx", index::Operator::Or, 0, [](int32_t id) { return id % 7 == 3; }},
           {"chunk xxx", index::Operator::And, 0, [](int32_t id) { return id % 7 == 3; }},
           {"xxy", index::Operator::Or, 1, [](int32_t id) { return id % 7 == 2 || id % 7 == 3; }},
       }) {
    SCOPED_TRACE(c.terms);
    index::MatchQuery q;
    q.column = "text";
    q.terms = c.terms;
    q.op = c.op;
    q.fuzziness = c.fuzziness;
    const std::vector<int32_t> found = search(q, Read{"ids only", {"id"}, std::nullopt, std::nullopt});
    int32_t expected = 0;
    for (int32_t id = 0; id < kRows; ++id) expected += c.holds(id);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [&](int32_t id) { return !c.holds(id); }), 0);
    // Only the row whose number was moved away is missing.
    EXPECT_EQ(static_cast<int32_t>(found.size()), expected - 1);
    std::vector<int32_t> descending = found;
    std::sort(descending.rbegin(), descending.rend());
    const std::vector<int32_t> ordered_page(descending.begin() + 10, descending.begin() + 110);
    struct Shape {
      Read read;
      std::vector<int32_t> ids;
    };
    for (const Shape& shape : std::vector<Shape>{
             {{"with the text", {"id", "text"}, std::nullopt, std::nullopt}, found},
             {{"filtered after the search", {"id", "text"}, std::nullopt, std::nullopt, false, "id >= 0"}, found},
             // A page of every row holding the terms: the search's own limit is larger.
             {{"a page of the search", {"id", "text"}, static_cast<int64_t>(found.size()), std::nullopt}, found},
             {{"ordered, past an offset", {"id", "text"}, 100, 10, true}, ordered_page},
             {{"ordered, without the text", {"id"}, 100, 10, true}, ordered_page},
         }) {
      SCOPED_TRACE(shape.read.name);
      EXPECT_EQ(search(q, shape.read), shape.ids);
    }
  }
}

}  // namespace
}  // namespace vimra
