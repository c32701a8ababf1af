/*
 * Checks how embedding columns are computed and kept, using small fake functions that turn a text
 * into its length. The registry tests cover lookup by name; the reader tests wrap plain batches
 * and look at the added columns, the definitions stored in the schema metadata and the way errors
 * pass through. The last test joins these parts: a table created from an embedding reader
 * remembers its definitions, and later adds look the function up in the registry given with the
 * request to fill the column.
 */
#include "vimradb/embeddings.h"

#include <gtest/gtest.h>

#include "vimradb/listing.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;

// The length of each text as a float: enough to see which rows a column was computed from.
class LengthEmbedding final : public EmbeddingFunction {
 public:
  // Has to agree with the array embed_source returns, since the reader announces its schema before
  // any batch is computed.
  Result<arrow::DataTypeRef> output_type() const override { return arrow::float32(); }
  Result<arrow::ArrayRef> embed_source(const arrow::ArrayRef& source) const override {
    auto text = arrow::downcast<arrow::StringArray>(source);
    if (!text) return std::unexpected(VimraDBError::invalid_input("not text"));
    std::vector<float> out;
    for (int64_t i = 0; i < text->length(); ++i) out.push_back(static_cast<float>(text->value(i).size()));
    return arrow::Float32Array::from_vector(out);
  }
};

TEST(MemoryRegistry, RegisterGetAndNames) {
  auto registry = std::make_shared<MemoryRegistry>();
  EXPECT_TRUE(registry->function_names().empty());
  EXPECT_EQ(registry->get("f"), nullptr);
  auto first = std::make_shared<LengthEmbedding>();
  auto second = std::make_shared<LengthEmbedding>();
  registry->register_function("f", first);
  registry->register_function("f", second);
  // Registering a name again replaces the earlier function.
  EXPECT_EQ(registry->get("f"), second);
  auto names = registry->function_names();
  EXPECT_EQ(names, std::set<std::string>{"f"});
  // The returned set is a copy: adding to it leaves the registry with its one name.
  names.insert("g");
  EXPECT_EQ(registry->function_names().size(), 1u);
  EXPECT_EQ(registry->debug_string(),
            "MemoryRegistry { functions: RwLock { data: {\"f\": EmbeddingFunction} } }");
}

TEST(EmbeddingReader, SchemaAndBatchesGainTheComputedColumns) {
  auto f = std::make_shared<LengthEmbedding>();
  auto input = rows({"ab", "abcd"});
  // Without a destination name the column is called after its source, text_embedding here; the
  // second pair names its own. The input has four columns, so the computed ones land at positions
  // 4 and 5 in the order of the pairs.
  std::vector<EmbeddingPair> pairs = {{{"text", std::nullopt, "len"}, f}, {{"file_path", "vec", "len"}, f}};
  EmbeddingReader reader(reader_of(input), pairs);
  auto schema = reader.schema();
  ASSERT_EQ(schema->num_fields(), 6u);
  EXPECT_EQ(schema->field(4)->name(), "text_embedding");
  EXPECT_EQ(schema->field(5)->name(), "vec");
  EXPECT_FALSE(schema->field(4)->is_nullable());  // as the source field
  auto defs = column_definitions_from_json(schema->metadata().at(std::string(kColumnDefinitionsKey)));
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 6u);
  EXPECT_TRUE((*defs)[3].is_physical());
  // The definition keeps the missing destination as missing instead of storing the derived name,
  // and the JSON spells it as an explicit null.
  EXPECT_EQ(*(*defs)[4].embedding(), (EmbeddingDefinition{"text", std::nullopt, "len"}));
  EXPECT_NE(schema->metadata().at(std::string(kColumnDefinitionsKey)).find("\"dest_column\":null"), std::string::npos);

  auto batch = reader.next();
  ASSERT_TRUE(batch && *batch);
  ASSERT_EQ((*batch)->num_columns(), 6u);
  auto len = arrow::downcast<arrow::Float32Array>((*batch)->column(4));
  EXPECT_EQ(len->value(1), 4.0f);
  EXPECT_FALSE((*batch)->schema()->field(4)->is_nullable());  // no validity buffer
  // The end of the rows is a successful result holding nothing, unlike a failed one.
  EXPECT_FALSE(*reader.next());

  // With no pairs the schema passes through unchanged.
  EmbeddingReader pass(reader_of(input), {});
  EXPECT_TRUE(pass.schema()->equals(*input.schema()));

  // An unknown source column shows up as soon as the schema is asked for, before a batch is
  // pulled.
  EmbeddingReader missing(reader_of(input), {{{"nope", std::nullopt, "len"}, f}});
  EXPECT_FALSE(missing.try_schema());
}

// A batch whose embedding fails gives an Arrow compute error; the reader can be asked on, and
// the batches after it are computed. The skipping forms pass items, errors included.
TEST(EmbeddingReader, AFailedBatchIsAnItemAndTheReaderGoesOn) {
  // The length of each text, refusing a text that says "bad".
  class Picky final : public EmbeddingFunction {
   public:
    Result<arrow::DataTypeRef> output_type() const override { return arrow::float32(); }
    Result<arrow::ArrayRef> embed_source(const arrow::ArrayRef& source) const override {
      auto text = arrow::downcast<arrow::StringArray>(source);
      std::vector<float> out;
      for (int64_t i = 0; i < text->length(); ++i) {
        // One bad text fails the whole batch, as the function returns a single array for all its
        // rows.
        if (text->value(i) == "bad") return std::unexpected(VimraDBError::runtime("model down"));
        out.push_back(static_cast<float>(text->value(i).size()));
      }
      return arrow::Float32Array::from_vector(out);
    }
  };
  auto f = std::make_shared<Picky>();
  // Reading uses a reader up, so every scenario below gets a new one over the same three batches.
  auto make = [&] {
    std::vector<arrow::RecordBatch> batches{rows({"ab"}), rows({"bad"}), rows({"abc"})};
    // Taken in its own statement before the move: within one call the batches could be moved away
    // before the schema is read.
    auto schema = batches[0].schema();
    return EmbeddingReader(std::make_unique<BatchesReader>(schema, std::move(batches)),
                           {{{"text", std::nullopt, "len"}, f}});
  };
  auto reader = make();
  EXPECT_EQ(reader.size_hint(), (std::pair<size_t, std::optional<size_t>>{0, std::nullopt}));
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  auto failed = reader.next();
  ASSERT_FALSE(failed);
  // The text shows the nesting: the Arrow error wraps the reader's message, which wraps the
  // function's own error.
  EXPECT_EQ(failed.error().to_string(), "Compute error: Error computing embedding: Runtime error: model down");
  auto third = reader.next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(arrow::downcast<arrow::Float32Array>((*third)->column(4))->value(0), 3.0f);
  EXPECT_FALSE(*reader.next());

  auto skipping = make();
  // Skips two items, the computed one and the failed one, and gives the third. Were errors not
  // counted, this would run past the end.
  auto after_two = skipping.nth(2);
  ASSERT_TRUE(after_two && *after_two);
  EXPECT_EQ(arrow::downcast<arrow::Float32Array>((*after_two)->column(4))->value(0), 3.0f);
  auto past = make();
  // Returns the steps it could not take: three items exist, so 5 - 3 = 2 remain.
  EXPECT_EQ(past.advance_by(5), 2u);
}

// A definition whose names are not UTF-8 cannot be stored with the schema: an error, and the
// rows are not read.
TEST(EmbeddingReader, NamesThatAreNotUtf8AreRefused) {
  auto f = std::make_shared<LengthEmbedding>();
  // The byte 0xff cannot occur in UTF-8, so this destination name is invalid.
  EmbeddingReader reader(reader_of(rows({"ab"})), {{{"text", "vec\xff", "len"}, f}});
  auto schema = reader.try_schema();
  ASSERT_FALSE(schema);
  EXPECT_NE(schema.error().to_string().find("column definition names must be UTF-8"), std::string::npos)
      << schema.error().to_string();
}

TEST(NativeTable, AddFillsTheTablesEmbeddingColumns) {
  TempDir dir;
  auto db = ListingDatabase::connect({dir.str(), {}, std::nullopt, nullptr}).value();
  auto f = std::make_shared<LengthEmbedding>();
  // The definitions reach the table through this reader's schema. The column is len while the
  // function is length, and it is the function's name that the registry is asked for.
  auto defined = std::make_unique<EmbeddingReader>(reader_of(rows({"a"})),
                                                   std::vector<EmbeddingPair>{{{"text", "len", "length"}, f}});
  auto t = db->create_table({"documents", NewTableData{std::move(defined)}, CreateTableMode::create(), std::nullopt});
  ASSERT_TRUE(t) << t.error().to_string();
  auto def = (*t)->table_definition();
  ASSERT_TRUE(def) << def.error().to_string();
  ASSERT_EQ(def->column_definitions.size(), 5u);
  ASSERT_NE(def->column_definitions[4].embedding(), nullptr);

  AddRequest unknown;
  unknown.embedding_registry = std::make_shared<MemoryRegistry>();
  auto refused = (*t)->add(reader_of(rows({"bb"})), unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Embedding function 'length' was not found. : Table was defined with an embedding column `length` but no "
            "embedding function was found with that name within the registry.");
  // The refused add committed nothing, so the table is still at its first version.
  EXPECT_EQ(*(*t)->version(), 1u);

  auto registry = std::make_shared<MemoryRegistry>();
  registry->register_function("length", f);
  AddRequest known;
  known.embedding_registry = registry;
  // The incoming rows lack len; the add computes it from text, so "ccc" is stored with 3, and
  // returns the new version.
  EXPECT_EQ(*(*t)->add(reader_of(rows({"ccc"})), known), 2u);
  EXPECT_EQ(*(*t)->count_rows("len = 3"), 1u);

  // Rows that already hold the destination column: the append is refused, not a second
  // column of the same name, and nothing is committed.
  auto plain = rows({"dddd"});
  auto with_len = plain.add_column(plain.num_columns(), arrow::field("len", arrow::float32(), false),
                                   arrow::Float32Array::from_vector({7.0f}));
  ASSERT_TRUE(with_len);
  auto doubled = (*t)->add(reader_of(*with_len), known);
  ASSERT_FALSE(doubled);
  EXPECT_NE(doubled.error().to_string().find("Can not append column len on schema: "), std::string::npos)
      << doubled.error().to_string();
  EXPECT_EQ(*(*t)->version(), 2u);
  // Two rows, from the creation and the one successful add.
  EXPECT_EQ(*(*t)->count_rows(std::nullopt), 2u);
}

}  // namespace
}  // namespace vimradb
