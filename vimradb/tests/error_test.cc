/*
 * Pins down the texts, kinds and sources of VimraDBError, and how column definitions are written
 * to and read from JSON. The error tests build values through the factories, then compare the
 * display, the debug form and the source, with and without added context. The column tests go from
 * definitions to compact text and back, then feed malformed and damaged text to the reader. Some
 * go through the schema metadata, where a reader failure surfaces as a Runtime error. Expected
 * texts are compared literally, so rewording a message means changing the tables here.
 */
#include "vimradb/error.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/arrow/datatype.h"
#include "vimradb/mirror.h"
#include "vimradb/table_definition.h"

namespace vimradb {
namespace {

using K = VimraDBError::Kind;

TEST(VimraDBError, DisplayTextsKindsAndDebugForms) {
  struct Case {
    VimraDBError e;
    K kind;
    // The enumerator's value, so inserting or reordering kinds fails here.
    int number;
    std::string text;
    std::string debug;
  };
  // The display writes a name as it is, the debug form escapes it: a"b shows as ("a"b") in the
  // first and as "a\"b" in the second. No row has kind Vimra, which needs an engine error and is
  // covered by the next test.
  std::vector<Case> cases = {
      {VimraDBError::invalid_table_name("a\"b", "bad"), K::InvalidTableName, 0, "Invalid table name (\"a\"b\"): bad",
       "InvalidTableName { name: \"a\\\"b\", reason: \"bad\" }"},
      {VimraDBError::invalid_input("x"), K::InvalidInput, 1, "Invalid input, x", "InvalidInput { message: \"x\" }"},
      {VimraDBError::table_not_found("documents"), K::TableNotFound, 2, "Table 'documents' was not found",
       "TableNotFound { name: \"documents\" }"},
      {VimraDBError::database_not_found("d"), K::DatabaseNotFound, 3, "Database 'd' was not found",
       "DatabaseNotFound { name: \"d\" }"},
      {VimraDBError::database_already_exists("d"), K::DatabaseAlreadyExists, 4, "Database 'd' already exists.",
       "DatabaseAlreadyExists { name: \"d\" }"},
      {VimraDBError::index_not_found("i"), K::IndexNotFound, 5, "Index 'i' was not found",
       "IndexNotFound { name: \"i\" }"},
      {VimraDBError::embedding_function_not_found("f", "why"), K::EmbeddingFunctionNotFound, 6,
       "Embedding function 'f' was not found. : why", "EmbeddingFunctionNotFound { name: \"f\", reason: \"why\" }"},
      {VimraDBError::table_already_exists("t"), K::TableAlreadyExists, 7, "Table 't' already exists",
       "TableAlreadyExists { name: \"t\" }"},
      {VimraDBError::create_dir("/x", vimra::IoError::from_errno(EACCES)), K::CreateDir, 8,
       "Unable to created vimra dataset at /x: Permission denied (os error 13)",
       "CreateDir { path: \"/x\", source: \"Permission denied (os error 13)\" }"},
      {VimraDBError::schema("s"), K::Schema, 9, "Schema Error: s", "Schema { message: \"s\" }"},
      {VimraDBError::runtime(""), K::Runtime, 10, "Runtime error: ", "Runtime { message: \"\" }"},
      {VimraDBError::timeout("t"), K::Timeout, 11, "Timeout error: t", "Timeout { message: \"t\" }"},
      {VimraDBError::object_store(objstore::Error::not_implemented()), K::ObjectStore, 12,
       "object store error: Operation not yet implemented.",
       "ObjectStore { source: \"Operation not yet implemented.\" }"},
      {VimraDBError::arrow(arrow::Error::invalid_argument("a")), K::Arrow, 14, "", ""},
      {VimraDBError::not_supported("Not supported: x"), K::NotSupported, 15,
       "VimraDBError: not supported: Not supported: x", "NotSupported { message: \"Not supported: x\" }"},
      {VimraDBError::other(""), K::Other, 16, "", "Other { message: \"\", source: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.debug_string());
    EXPECT_EQ(c.e.kind(), c.kind);
    EXPECT_EQ(static_cast<int>(c.e.kind()), c.number);
    // The Arrow text is built from the library's own message, so the row leaves text and debug
    // empty. The continue also skips the source check for this kind.
    if (c.kind == K::Arrow) {
      EXPECT_EQ(c.e.to_string(), "Arrow error: " + arrow::Error::invalid_argument("a").to_string());
      continue;
    }
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.debug_string(), c.debug);
    // Of the rows that get this far, just these two wrap a lower error. The Other row is built
    // without one, hence "source: None" in its debug form and a null source().
    bool has_source = c.kind == K::CreateDir || c.kind == K::ObjectStore;
    EXPECT_EQ(c.e.source() != nullptr, has_source);
  }
}

TEST(VimraDBError, SourceChainCarriesTheLowerErrorsWhole) {
  auto engine = vimra::VimraError::dataset_not_found("t.vimra", "gone");
  auto e = VimraDBError::vimra(engine);
  EXPECT_EQ(e.to_string(), "vimra error: " + engine.to_string());
  ASSERT_NE(e.vimra_error(), nullptr);
  EXPECT_EQ(e.vimra_error()->kind(), vimra::VimraError::Kind::DatasetNotFound);
  EXPECT_EQ(e.source()->to_string(), engine.to_string());

  auto inner = vimra::box_message("the cause");
  auto o = VimraDBError::other("patch failed", inner);
  EXPECT_EQ(o.to_string(), "patch failed");
  // Compares the handles, not the texts: source() must give back the very error that was passed
  // in.
  EXPECT_EQ(o.source(), inner);
  EXPECT_EQ(o.debug_string(), "Other { message: \"patch failed\", source: Some(\"the cause\") }");
  EXPECT_EQ(VimraDBError::table_not_found("x").source(), nullptr);

  // An engine error met by a function of this layer becomes Vimra through the one TRY macro.
  auto f = []() -> Result<int> {
    // The macro returns from the lambda on an error, so "return 1" is not reached. The declared
    // return type matters: it makes the engine error convert into this layer's error on the way
    // out.
    VIMRA_TRY(vimra::Result<int>(std::unexpected(vimra::VimraError::internal("boom"))));
    return 1;
  };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Vimra);

  // A mirror folder that cannot be canonicalized: the store error keeps the OS error whole.
  const std::string missing = "/nonexistent-vimra-mirror/x";
  auto mirror = mirroring_wrapper_for_dir(missing);
  ASSERT_FALSE(mirror);
  EXPECT_EQ(mirror.error().kind(), K::ObjectStore);
  // as<> gives the concrete store error behind the general source. The null check comes first
  // because the lines below dereference it.
  const auto* store = mirror.error().source()->as<objstore::Error>();
  ASSERT_NE(store, nullptr);
  // The expected message comes from the standard library rather than a literal, so the wording of
  // the platform does not matter.
  const auto no_file = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(store->source_text(), "Unable to canonicalize path " + missing + ": " + no_file.message());
  ASSERT_NE(store->source_as<std::error_code>(), nullptr);
  // Equality of std::error_code covers the category as well as the value, so a copy rebuilt from
  // the number alone under another category would fail.
  EXPECT_EQ(*store->source_as<std::error_code>(), no_file);
}

TEST(VimraDBError, WithContextKeepsKindNamesAndSource) {
  const auto engine = vimra::VimraError::corrupt_file("t/0.data", "short read");
  struct Case {
    VimraDBError e;
    std::string text;  // the display after with_context("opening t")
  };
  // Where the context lands depends on the kind. A kind with a prefix and a free message takes it
  // between the two, as in "Runtime error: opening t: r". TableNotFound and IndexNotFound have a
  // fixed sentence, so it goes in front of the whole text. CreateDir takes it after the path,
  // before the OS error.
  const std::vector<Case> cases = {
      {VimraDBError::invalid_table_name("a", "bad"), "Invalid table name (\"a\"): opening t: bad"},
      {VimraDBError::invalid_input("x"), "Invalid input, opening t: x"},
      {VimraDBError::table_not_found("documents"), "opening t: Table 'documents' was not found"},
      {VimraDBError::index_not_found("i"), "opening t: Index 'i' was not found"},
      {VimraDBError::embedding_function_not_found("f", "why"), "Embedding function 'f' was not found. : opening t: why"},
      {VimraDBError::create_dir("/x", vimra::IoError::from_errno(EACCES)),
       "Unable to created vimra dataset at /x: opening t: Permission denied (os error 13)"},
      {VimraDBError::runtime("r"), "Runtime error: opening t: r"},
      {VimraDBError::object_store(objstore::Error::not_implemented()),
       "object store error: opening t: Operation not yet implemented."},
      {VimraDBError::vimra(engine), "vimra error: opening t: " + engine.to_string()},
      {VimraDBError::other("patch failed", vimra::box_message("cause")), "opening t: patch failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.debug_string());
    // with_context gives a new error and leaves the const original alone, so the two can be
    // compared below.
    const VimraDBError w = c.e.with_context("opening t");
    EXPECT_EQ(w.kind(), c.e.kind());
    EXPECT_EQ(w.to_string(), c.text);
    EXPECT_EQ(w.source(), c.e.source());
    // For these two kinds text() must stay as it was: the context shows in the display but is not
    // folded into that value.
    if (c.e.kind() == K::TableNotFound || c.e.kind() == K::CreateDir) {
      EXPECT_EQ(w.text(), c.e.text());
    }
  }
  // The engine error inside stays whole, kind and location too.
  const VimraDBError w = VimraDBError::vimra(engine).with_context("opening t").with_context("listing");
  ASSERT_NE(w.vimra_error(), nullptr);
  EXPECT_EQ(w.vimra_error()->kind(), vimra::VimraError::Kind::CorruptFile);
  // The location still names the line where engine was built; wrapping the error anew on the way
  // would lose it.
  EXPECT_EQ(w.vimra_error()->location()->line, engine.location()->line);
  // Contexts stack with the latest outermost: "opening t" was added first, "listing" second, and
  // the text reads "listing: opening t: ...".
  EXPECT_EQ(w.to_string(), "vimra error: listing: opening t: " + engine.to_string());
  EXPECT_NE(w.debug_string().find("context: \"listing: opening t\""), std::string::npos) << w.debug_string();
  // The free function does the same for the error held in a Result.
  const Result<int> r = with_context(Result<int>(std::unexpected(VimraDBError::timeout("t"))), "querying");
  EXPECT_EQ(r.error().to_string(), "Timeout error: querying: t");
}

TEST(ColumnDefinitions, CompactJsonBothWays) {
  EXPECT_EQ(column_definitions_to_json({}).value(), "[]");
  std::vector<ColumnDefinition> defs = {
      ColumnDefinition::physical(),
      ColumnDefinition::embedding({"text", std::nullopt, "fn"}),
      ColumnDefinition::embedding({"t\"x", "vec", "f"}),
  };
  std::string text = column_definitions_to_json(defs).value();
  // Physical is a bare string, Embedding an object with a single key. A missing destination column
  // is written as null, not left out, and the quote in t"x is escaped.
  EXPECT_EQ(text,
            "[{\"kind\":\"Physical\"},"
            "{\"kind\":{\"Embedding\":{\"source_column\":\"text\",\"dest_column\":null,\"embedding_name\":\"fn\"}}},"
            "{\"kind\":{\"Embedding\":{\"source_column\":\"t\\\"x\",\"dest_column\":\"vec\",\"embedding_name\":\"f\"}}}]");
  auto back = column_definitions_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, defs);

  // JSON text holds UTF-8 only: a name of other bytes is refused, not written (the JSON
  // writer would stop the process).
  for (const EmbeddingDefinition& bad : {EmbeddingDefinition{"te\xffxt", std::nullopt, "fn"},
                                         EmbeddingDefinition{"text", "v\xc3", "fn"},
                                         EmbeddingDefinition{"text", std::nullopt, "f\x80n"}}) {
    // The three bad names differ in kind: 0xff occurs nowhere in UTF-8, 0xc3 starts a sequence
    // that the string's end cuts off, and 0x80 is a continuation byte with no start. The valid
    // Physical entry in front does not save the list.
    auto refused = column_definitions_to_json({ColumnDefinition::physical(), ColumnDefinition::embedding(bad)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VimraDBError::Kind::InvalidInput);
    EXPECT_TRUE(refused.error().to_string().starts_with("Invalid input, column definition names must be UTF-8, got "))
        << refused.error().to_string();
  }

  // The other accepted spellings.
  auto other = column_definitions_from_json(
      "[{\"kind\":{\"Physical\":null}, \"extra\": [1, {}]},"
      " {\"kind\":{\"Embedding\":[\"a\", null, \"f\"]}},"
      " {\"kind\":{\"Embedding\":{\"embedding_name\":\"f\",\"source_column\":\"a\",\"x\":3}}}]\n");
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_EQ(other->size(), 3u);
  EXPECT_TRUE((*other)[0].is_physical());
  // The array form is positional: source column, destination column, embedding name.
  EXPECT_EQ(*(*other)[1].embedding(), (EmbeddingDefinition{"a", std::nullopt, "f"}));
  // The object form takes its keys in any order, skips the unknown "x" and reads an absent
  // dest_column as none.
  EXPECT_EQ(*(*other)[2].embedding(), (EmbeddingDefinition{"a", std::nullopt, "f"}));
}

TEST(ColumnDefinitions, MalformedEntriesFailWithTheReadersText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Column numbers count from 1: the closing bracket of the first text is character 21, so the
  // stray x is at column 22. The other rows look for a fragment of the message only.
  std::vector<Case> cases = {
      {"[{\"kind\":\"Physical\"}]x", "trailing characters at line 1 column 22"},
      {"[{\"kind\":\"Embedding\"}]", "expected struct variant"},
      {"[{\"kind\":\"Logical\"}]", "unknown variant `Logical`"},
      {"[{}]", "missing field `kind`"},
      {"[{\"kind\":\"Physical\",\"kind\":\"Physical\"}]", "duplicate field `kind`"},
      {"[{\"kind\":{\"Embedding\":{\"source_column\":\"a\"}}}]", "missing field `embedding_name`"},
      {"[{\"kind\":{\"Embedding\":{\"source_column\":1,\"embedding_name\":\"f\"}}}]", "invalid type: integer `1`"},
      {"{\"kind\":\"Physical\"}", "invalid type: map"},
      {"[{\"kind\":{\"Physical\":1}}]", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text travels as schema metadata, so this checks the reader's message together with the
    // prefix table_definition_of puts before it.
    auto schema = arrow::schema({arrow::field("a", arrow::int32())}, {{std::string(kColumnDefinitionsKey), c.text}});
    auto r = table_definition_of(schema);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Runtime);
    EXPECT_TRUE(r.error().to_string().starts_with("Runtime error: Failed to deserialize column definitions: "))
        << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  // Absent: every field plain; an empty list stays empty whatever the schema holds.
  auto plain = table_definition_of(arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())}));
  ASSERT_TRUE(plain);
  // Two fields and no metadata key give two definitions, one per field.
  EXPECT_EQ(plain->column_definitions.size(), 2u);
  auto empty =
      table_definition_of(arrow::schema({arrow::field("a", arrow::int32())}, {{std::string(kColumnDefinitionsKey), "[]"}}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->column_definitions.empty());
}

// Metadata is read from the dataset's files: no byte string may crash the reader.
TEST(ColumnDefinitions, DamagedMetadataNeverStopsTheReader) {
  const std::string good = column_definitions_to_json(
      {ColumnDefinition::physical(), ColumnDefinition::embedding({"text", "v", "fn"})}).value();
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 rng(29);
  for (int i = 0; i < 2000; ++i) {
    std::string t = good;
    // One to four edits, each overwriting a byte, erasing up to eight or inserting up to three
    // copies of a JSON character.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      size_t pos = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[pos] = static_cast<char>(rng() % 256); break;
        case 1: t.erase(pos, 1 + rng() % 8); break;
        default: t.insert(pos, 1 + rng() % 3, "[{\"}:,n"[rng() % 7]); break;
      }
      // An empty string would make the next rng() % t.size() divide by zero.
      if (t.empty()) t = "[";
    }
    auto r = column_definitions_from_json(t);
    // Damaged text may still parse, for instance when a letter inside a name changes, so success
    // and failure are both accepted. The bound only catches a reader that makes up entries.
    if (r) {
      EXPECT_LE(r->size(), 8u);
    }
  }
  // A reader that recursed once per bracket without a limit could run out of stack here; it has to
  // return an error instead.
  auto deep = std::string(100000, '[');
  EXPECT_FALSE(column_definitions_from_json(deep));
}

}  // namespace
}  // namespace vimradb
