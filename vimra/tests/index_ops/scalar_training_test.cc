/*
 * Trains scalar indexes over one four-row table and checks what comes out: refused requests, every
 * kind's details record and answers, the files written without data, and an index the scanner
 * uses. The first three tests call train_scalar_index_into with a store made for one folder, then
 * read that folder back through the same store. The last test follows the longer path: train by
 * uuid, put the returned details into the index metadata, commit, open, scan. That order matters,
 * because the commit needs the details and the scanner looks at the committed version.
 */
#include "vimra/index_ops/scalar_training.h"

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/sql/exec/plan.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra/transaction/transaction.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::ScalarIndexType;

using NoMetrics = index::NoOpMetricsCollector;

// One fragment of (i Int64, s Utf8, tags List<Utf8>, st Struct<a Int32>, items List<Struct>).
class ScalarTraining : public ::testing::Test {
 protected:
  // Row by row, i is 10, null, 30, 10; s is apple, banana, null, grape; st.a is 1, 2, null, 4. The
  // row counts expected by the tests below follow from these values and from the tags, so a
  // changed row means recounting them.
  void SetUp() override {
    auto item = arrow::struct_({arrow::field("x", arrow::int32(), true)});
    auto st = arrow::struct_({arrow::field("a", arrow::int32(), true)});
    auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
        arrow::field("i", arrow::int64(), true), arrow::field("s", arrow::utf8(), true),
        arrow::field("tags", arrow::list(arrow::utf8()), true), arrow::field("st", st, true),
        arrow::field("items", arrow::list(item), true)});
    arrow::ListBuilder<arrow::StringBuilder> tags{arrow::StringBuilder()};
    for (const auto& row : std::vector<std::vector<std::string>>{{"red", "big"}, {"big"}, {}, {"red"}}) {
      // The strings go into the child builder first, and append(true) then closes them into one
      // list. The third row adds no string but is still closed as valid, so it is an empty list
      // and not a null.
      for (const auto& t : row) tags.values().append_value(t);
      tags.append(true);
    }
    auto a = arrow::Int32Array::from_optional({1, 2, std::nullopt, 4});
    auto st_array = arrow::StructArray::try_new(st->fields(), {a}, std::nullopt).value();
    auto x = arrow::Int32Array::from_vector({7, 8, 9, 10});
    auto item_array = arrow::StructArray::try_new(item->fields(), {x}, std::nullopt).value();
    // Five offsets delimit four lists, so each row holds exactly one struct: row 0 spans items 0
    // to 1, row 3 spans 3 to 4.
    auto items = arrow::ListArray::try_new(arrow::field("item", item, true),
                                           arrow::Buffer::from_vector(std::vector<int32_t>{0, 1, 2, 3, 4}), item_array,
                                           std::nullopt)
                     .value();
    auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_optional({10, std::nullopt, 30, 10}),
                                                      arrow::StringArray::from_optional({"apple", "banana", std::nullopt, "grape"}),
                                                      tags.finish(), st_array, items})
                     .value();
    t.schema = Schema::try_from_arrow(*schema).value();
    dataset = std::make_shared<const Dataset>(t.create({{batch}}));
  }

  // Each name becomes a folder of its own under _indices in the table's object store, so indexes
  // trained in one test do not share files.
  std::shared_ptr<index::VimraIndexStore> store(const std::string& name) {
    return std::make_shared<index::VimraIndexStore>(t.table.store, objstore::Path::from("_indices/" + name),
                                                    VimraCache::no_cache());
  }

  // Declared before dataset, so it is destroyed after it.
  RowsTable t = RowsTable::memory();
  std::shared_ptr<const Dataset> dataset;
};

// A refusal has to come back as InvalidInput and leave the index folder empty, which holds only if
// the column is checked before the first write. Both st cases use the folder refused-st; the
// second can still expect it empty because the first wrote nothing.
TEST_F(ScalarTraining, ColumnChecksComeBeforeAnyFile) {
  struct Case {
    const char* column;
    std::optional<ScalarIndexType> kind;
    std::string error;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "No column with name missing"},
      {"s", ScalarIndexType::LabelList,
       "LabelList index can only be created on List or LargeList type columns. Column 's' has type Utf8"},
      {"tags", ScalarIndexType::BTree, "A scalar index can only be created on a non-nested field."},
      {"st", ScalarIndexType::Bitmap, "A scalar index can only be created on a non-nested field."},
      {"st", ScalarIndexType::NGram, "A scalar index can only be created on a non-nested field."},
      {"i", ScalarIndexType::NGram, "NGram index can only be created on Utf8/LargeUtf8 type columns"},
      // Items without an order cannot key the bitmap of a label list.
      {"items", ScalarIndexType::LabelList, "have no order"},
  };
  for (const Case& c : cases) {
    auto s = store(std::string("refused-") + c.column);
    auto r = train_scalar_index_into(*dataset, c.column, ScalarIndexParams{c.kind}, true, *s);
    ASSERT_FALSE(r) << c.column;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
    // Matches a part of the text, so a case may give just the telling words, such as "have no
    // order".
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(t.table.store->read_dir(objstore::Path::from(std::string("_indices/refused-") + c.column)).value().empty());
  }
}

// Every kind trains over the dataset's rows, answers with its kind's details record, and
// opens with its kind's loader; a full-text index takes the default full-text parameters.
TEST_F(ScalarTraining, EveryKindTrainsAndOpens) {
  struct Case {
    const char* column;
    std::optional<ScalarIndexType> kind;
    const char* type_url;
    std::unique_ptr<index::AnyQuery> query;
    // Rows the query must find, or the document count where query is null.
    size_t rows;
  };
  std::vector<Case> cases;
  // With no kind given, training falls back to a BTree. The value 10 stands in the first and last
  // rows, hence 2.
  cases.push_back({"i", std::nullopt, "/vimra.table.BTreeIndexDetails",
                   std::make_unique<index::SargableQuery>(index::SargableQuery::equals(sql::ScalarValue::int64(10))), 2});
  // A dotted path reaches the struct's child; only its third value is null.
  cases.push_back({"st.a", ScalarIndexType::BTree, "/vimra.table.BTreeIndexDetails",
                   std::make_unique<index::SargableQuery>(index::SargableQuery::is_null()), 1});
  cases.push_back({"s", ScalarIndexType::Bitmap, "/vimra.table.BitmapIndexDetails",
                   std::make_unique<index::SargableQuery>(index::SargableQuery::equals(sql::ScalarValue::utf8("grape"))), 1});
  // "red" is in the first and fourth lists. The empty list matches no label.
  cases.push_back({"tags", ScalarIndexType::LabelList, "/vimra.table.LabelListIndexDetails",
                   std::make_unique<index::LabelListQuery>(index::LabelListQuery::has_any_label({sql::ScalarValue::utf8("red")})),
                   2});
  // "ana" occurs twice in banana, but the result counts rows, so 1.
  cases.push_back({"s", ScalarIndexType::NGram, "/vimra.table.NGramIndexDetails",
                   std::make_unique<index::TextQuery>(index::TextQuery::string_contains("ana")), 1});
  // A full-text index answers through its own search path, not as a scalar search: its
  // documents are counted instead.
  cases.push_back({"s", ScalarIndexType::Inverted, "/vimra.table.InvertedIndexDetails", nullptr, 3});
  for (const Case& c : cases) {
    // Adding 13 skips the prefix "/vimra.table.", giving names such as "s-BitmapIndexDetails". The
    // column alone would not do, since s is trained three times.
    auto s = store(std::string(c.column) + "-" + (c.type_url + 13));
    auto details = train_scalar_index_into(*dataset, c.column, ScalarIndexParams{c.kind}, true, *s);
    ASSERT_TRUE(details) << c.column << ": " << details.error().to_string();
    EXPECT_EQ(details->type_url, c.type_url);
    EXPECT_EQ(details->value, "");
    // The loader gets the kind decoded from the details, not c.kind, so the record itself must
    // identify the index. The first case has no kind to pass anyway.
    auto kind = index::decode_index_details(*details).value();
    ASSERT_TRUE(kind.has_value());
    auto opened = index::load_scalar_index(*kind, s, nullptr, VimraCache::with_capacity(1 << 20));
    ASSERT_TRUE(opened) << opened.error().to_string();
    if (c.query == nullptr) {
      // Three documents for four rows: the null in s is not counted. The continue below also keeps
      // the null query from being dereferenced.
      EXPECT_EQ((*opened)->statistics().value().at("num_docs"), c.rows) << c.column;
      continue;
    }
    NoMetrics m;
    auto found = (*opened)->search(*c.query, m);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->rows.len().value(), c.rows) << c.column;
  }
}

// Without the data every kind still writes its files, empty.
TEST_F(ScalarTraining, WithoutDataTheFilesAreEmpty) {
  for (auto kind : {ScalarIndexType::BTree, ScalarIndexType::Bitmap, ScalarIndexType::NGram, ScalarIndexType::LabelList,
                    ScalarIndexType::Inverted}) {
    auto s = store(std::string("empty-") + std::string(index::to_string(kind)));
    // A label list is refused on a Utf8 column, so it alone takes tags.
    const char* column = kind == ScalarIndexType::LabelList ? "tags" : "s";
    ASSERT_TRUE(train_scalar_index_into(*dataset, column, ScalarIndexParams{kind}, false, *s)) << index::to_string(kind);
    auto opened = index::load_scalar_index(kind, s, nullptr, VimraCache::no_cache());
    ASSERT_TRUE(opened) << index::to_string(kind) << ": " << opened.error().to_string();
    // A full-text index does not list its fragments; it counts its documents.
    if (kind == ScalarIndexType::Inverted) {
      EXPECT_EQ((*opened)->statistics().value().at("num_docs"), 0u);
      continue;
    }
    auto fragments = (*opened)->calculate_included_frags();
    ASSERT_TRUE(fragments) << index::to_string(kind) << ": " << fragments.error().to_string();
    EXPECT_EQ(fragments->cardinality(), 0u) << index::to_string(kind);
  }
  // The default parameters give a BTree again, this time on i. Its lookup file must exist with no
  // rows and still carry the batch size in its schema metadata.
  auto s = store("empty-btree-lookup");
  ASSERT_TRUE(train_scalar_index_into(*dataset, "i", ScalarIndexParams{}, false, *s));
  auto lookup = s->open_index_file("page_lookup.vimra").value();
  EXPECT_EQ(lookup->num_rows(), 0u);
  EXPECT_EQ(lookup->schema().metadata.at("batch_size"), "4096");
}

// Trained into its uuid's folder and committed, an n-gram index answers the scanner's
// substring filters, rechecked to the rows a scan without it gives.
TEST_F(ScalarTraining, TrainedByUuidTheIndexAnswersTheScanner) {
  // A copy, because apply_commit changes the handle it is called on and the fixture's dataset is
  // const.
  Dataset d = *dataset;
  table_format::IndexMetadata m;
  // Chosen before training: the same uuid names the folder written, the metadata entry and the
  // index opened later.
  m.uuid = random_uuid_v4_bytes();
  m.name = "s_idx";
  m.fields = {d.manifest->schema.field("s")->id};
  m.dataset_version = d.version();
  // The bitmap is optional and must be given a value before fragments are added. It lists every
  // fragment, as training read them all.
  m.fragment_bitmap = RoaringBitmap();
  for (const auto& f : *d.manifest->fragments) m.fragment_bitmap->add(static_cast<uint32_t>(f.id));
  auto details = train_scalar_index(d, "s", m.uuid, ScalarIndexParams{ScalarIndexType::NGram}, true);
  ASSERT_TRUE(details) << details.error().to_string();
  m.index_details = *details;
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{m}, {}})));
  NoMetrics metrics;
  auto opened = open_scalar_index(d, "s", uuid_to_string(m.uuid), metrics);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->index_type(), index::IndexType::NGram);

  // Runs one filter over the committed dataset and returns the matching strings sorted, so the
  // comparison does not depend on scan order. The plan text is produced only on request.
  auto texts = [&](const std::string& filter, bool use_index, std::string* plan) {
    Scanner scan(std::make_shared<const Dataset>(d));
    scan.filter(filter);
    scan.use_scalar_index(use_index);
    EXPECT_TRUE(scan.project({"s"}));
    if (plan) *plan = sql::displayable(*scan.build_plan().value());
    std::vector<std::string> out;
    auto stream = scan.into_stream().value();
    const std::vector<arrow::RecordBatch> batches = sql::collect(*stream).value();
    for (const auto& b : batches) {
      auto col = arrow::downcast<arrow::StringArray>(b.column_by_name("s"));
      // Needs no null check: contains on a null s is not true, so the filter drops that row.
      for (int64_t i = 0; i < col->length(); ++i) out.emplace_back(col->value(i));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct {
    const char* filter;
    std::vector<std::string> rows;
  } cases[] = {
      {"contains(s, 'ana')", {"banana"}},
      {"contains(s, 'APE')", {}},  // the recheck is case-sensitive; the index is not
      {"contains(s, 'ape')", {"grape"}},
      {"contains(s, 'xyz')", {}},
      {"contains(s, 'pl')", {"apple"}},  // too short for a trigram: every row is rechecked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string plan;
    EXPECT_EQ(texts(c.filter, true, &plan), c.rows);
    // The index must show up in the plan for every filter, even the two-letter one; equal rows
    // alone would not prove it was used. The scan without it then has to give the same rows.
    EXPECT_NE(plan.find("ScalarIndexQuery"), std::string::npos) << plan;
    EXPECT_EQ(texts(c.filter, false, nullptr), c.rows);
  }
}

}  // namespace
}  // namespace vimra
