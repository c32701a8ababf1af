/*
 * Exercises the database that keeps its tables as "{name}.vimra" entries under one location, on
 * real temporary folders and on an in-memory store. The tests follow a table's life: name rules
 * and listing, connection options, creating and opening in the different modes, precedence of
 * settings, and dropping. Later ones damage a table on disk, with a pipe in place of a manifest, a
 * folder without permissions or overwritten data bytes, and expect errors that tell a broken table
 * from an absent one. The last test walks through a whole session using the public connection
 * interface.
 */
#include "vimradb/listing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "vimra-core/tests/support/child_process.h"
#include "vimradb/mirror.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;
using K = VimraDBError::Kind;
namespace fs = std::filesystem;
using vimra::test_support::exited_cleanly;
using vimra::test_support::read_file;
using vimra::test_support::spawn_self;
using vimra::test_support::wait_child;

// A failed connect is recorded as a test failure and gives null. The error text is read only in
// that case, which is when there is an error to read.
std::shared_ptr<ListingDatabase> connect_db(const std::string& uri, std::map<std::string, std::string> options = {},
                                            std::optional<ConsistencyInterval> interval = std::nullopt) {
  auto db = ListingDatabase::connect({uri, std::move(options), interval, nullptr});
  EXPECT_TRUE(db) << db.error().to_string();
  return db.value_or(nullptr);
}

// Bundles a name, one batch of rows and a mode, without write parameters of its own.
CreateTableRequest create_request(std::string name, arrow::RecordBatch rows_to_write,
                                  CreateTableMode mode = CreateTableMode::create()) {
  return {std::move(name), NewTableData{reader_of(std::move(rows_to_write))}, std::move(mode), std::nullopt};
}

// A failed count turns into the largest 64-bit value, which equals none of the expected counts, so
// the comparison fails instead of hiding the error.
uint64_t rows_in(BaseTable& t) { return t.count_rows(std::nullopt).value_or(~0ull); }

TEST(ListingDatabase, TableNamesAndUris) {
  TempDir dir;
  auto db = connect_db(dir.str());
  struct Case {
    std::string name;
    std::optional<std::string> reason;
  };
  const std::string bad = "Table names can only contain alphanumeric characters, underscores, hyphens, and periods";
  // ".." passes because the suffix turns it into the plain folder name "...vimra", which does not
  // lead upwards. The limits follow from the suffix: 249 bytes plus the 6 of ".vimra" make 255,
  // and 250 would make 256.
  std::vector<Case> cases = {{"", "Table names cannot be empty strings"},
                             {"a b", bad},
                             {"a/b", bad},
                             {"../x", bad},
                             {"é", bad},
                             {"a.B-9_z", std::nullopt},
                             {"..", std::nullopt},
                             // "{name}.vimra" must fit a folder name of 255 bytes.
                             {std::string(249, 'a'), std::nullopt},
                             {std::string(250, 'a'), "Table names can be at most 249 bytes long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = db->table_uri(c.name);
    if (!c.reason) {
      ASSERT_TRUE(u);
      EXPECT_EQ(*u, dir.str() + "/" + c.name + ".vimra");
      continue;
    }
    ASSERT_FALSE(u);
    // The message quotes the name as given and then the reason, so the two kinds of refusal can be
    // told apart by their text.
    EXPECT_EQ(u.error().to_string(), "Invalid table name (\"" + c.name + "\"): " + *c.reason);
  }
  // The longest name makes a real table, and the one after it is refused before any IO.
  auto long_db = connect_db(dir.str() + "/long");
  ASSERT_TRUE(long_db->create_table(create_request(std::string(249, 'a'), rows({"x"}))));
  EXPECT_EQ(*long_db->table_names({}), (std::vector<std::string>{std::string(249, 'a')}));
  auto too_long = long_db->create_table(create_request(std::string(250, 'a'), rows({"x"})));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), K::InvalidTableName);
  // A store that holds longer names (no local folder) applies the name rule alone.
  auto memory_db = connect_db("memory://long-names/db");
  const std::string longer(300, 'b');
  // 300 bytes would be refused in a local folder. Here the name has to work for the whole round:
  // address, create, list, open and drop.
  ASSERT_TRUE(memory_db->table_uri(longer));
  ASSERT_TRUE(memory_db->create_table(create_request(longer, rows({"x"}))));
  EXPECT_EQ(*memory_db->table_names({}), std::vector<std::string>{longer});
  ASSERT_TRUE(memory_db->open_table(OpenTableRequest{longer, std::nullopt, std::nullopt}));
  ASSERT_TRUE(memory_db->drop_table(longer));
  EXPECT_TRUE(memory_db->table_names({})->empty());

  // Works on a copy so that uri and query_string can be set by hand without disturbing db. A
  // trailing slash must not be doubled, and the query goes after the table's path, not after the
  // database's.
  ListingDatabase other = *db;
  other.uri = "C:/data/db/";
  EXPECT_EQ(*other.table_uri("documents"), "C:/data/db/documents.vimra");
  other.uri = "C:/data/db";
  other.query_string = "x=1";
  EXPECT_EQ(*other.table_uri("documents"), "C:/data/db/documents.vimra?x=1");

  // A name that is not UTF-8 names no table either.
  for (std::string entry : {"documents.vimra", ".vimra", "A.VIMRA", "a.b.vimra", "\xff.vimra"}) {
    // Empty folders are enough, since listing goes by the entry's name and does not open the
    // table.
    fs::create_directory(dir.path() / entry);
  }
  std::ofstream(dir.path() / "notes.txt") << "x";
  // What falls out: ".vimra" has nothing before the suffix, "A.VIMRA" has the suffix in the wrong
  // case, and notes.txt has another one. In "a.b.vimra" just the last part is removed.
  EXPECT_EQ(*db->table_names({}), (std::vector<std::string>{"a.b", "documents"}));

  TempDir abc_dir;
  auto abc = connect_db(abc_dir.str());
  // Created out of order, so the sorted answers below do not come from the order of creation.
  for (std::string n : {"c", "a", "b"}) fs::create_directory(abc_dir.path() / (n + ".vimra"));
  using V = std::vector<std::string>;
  // The first field is a position to start after, and it is exclusive: "b" leaves "c". It need not
  // name a table, as "bb" shows, because names are compared as text. The second field is the page
  // size, and 0 gives an empty page.
  EXPECT_EQ(*abc->table_names({"b", std::nullopt}), V{"c"});
  EXPECT_EQ(*abc->table_names({"bb", std::nullopt}), V{"c"});
  EXPECT_EQ(*abc->table_names({std::nullopt, 0}), V{});
  EXPECT_EQ(*abc->table_names({std::nullopt, 2}), (V{"a", "b"}));
}

TEST(ListingDatabase, ConnectingOptionsAndFolders) {
  TempDir dir;
  // A missing folder is made with its parents; an existing file is taken as it is.
  std::string nested = dir.str() + "/x/y/db";
  auto db = connect_db(nested, {{"some_store_key", "v"}, {"new_table_enable_v2_manifest_paths", "false"}});
  EXPECT_TRUE(fs::is_directory(nested));
  // A local path keeps no storage options; a table is still made and read there.
  EXPECT_TRUE(db->storage_options.empty());
  // The uri stays exactly as the caller wrote it.
  EXPECT_EQ(db->uri, nested);
  auto kept = db->create_table({"documents", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(), std::nullopt});
  ASSERT_TRUE(kept) << kept.error().to_string();
  auto reopened = db->open_table({"documents", std::nullopt, std::nullopt});
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_TRUE(ListingDatabase::connect({dir.str() + "/file", {}, std::nullopt, nullptr}));

  // A file stands where the parent folder would have to be, so making the folder fails, and the
  // error names the full path.
  auto under_file = ListingDatabase::connect({dir.str() + "/file/db", {}, std::nullopt, nullptr});
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().kind(), K::CreateDir);
  EXPECT_TRUE(under_file.error().to_string().starts_with("Unable to created vimra dataset at " + dir.str() + "/file/db: "))
      << under_file.error().to_string();

  // A "file:" URL names its folder percent-encoded: the folder made is the one its tables
  // are written to, and no folder is named by the encoded text.
  auto encoded = ListingDatabase::connect({"file://" + dir.str() + "/a%20b/db", {}, std::nullopt, nullptr});
  // "%20" must be decoded once and in the same way for making the folder and for writing tables.
  // If the two differed, tables would land in a folder that was not prepared.
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir.path() / "a b" / "db"));
  EXPECT_FALSE(fs::exists(dir.path() / "a%20b"));
  auto made = (*encoded)->create_table({"documents", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(),
                                        std::nullopt});
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(fs::is_directory(dir.path() / "a b" / "db" / "documents.vimra"));

  // The flag is compared as exact text, so the capital letter in "True" is refused while
  // connecting, before any table exists. This message repeats the received value; the one for the
  // same option on a single table does not.
  auto flag = ListingDatabase::connect({dir.str(), {{"new_table_enable_v2_manifest_paths", "True"}}, std::nullopt, nullptr});
  ASSERT_FALSE(flag);
  EXPECT_EQ(flag.error().to_string(), "Invalid input, enable_v2_manifest_paths must be a boolean, received True");
  // An unknown version is also refused while connecting and not at the first create.
  auto version = ListingDatabase::connect({dir.str(), {{"new_table_data_storage_version", "9.9"}}, std::nullopt, nullptr});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind(), K::Vimra);
  EXPECT_NE(version.error().to_string().find("Unknown Vimra storage version"), std::string::npos);
  auto config = connect_db(dir.str(), {{"new_table_data_storage_version", "2.1"},
                                       {"new_table_enable_v2_manifest_paths", "false"}});
  // Both options have been turned into typed settings here; Some marks a value the connection
  // gave.
  EXPECT_EQ(config->new_table_config.debug_string(),
            "NewTableConfig { data_storage_version: Some(V2_1), enable_v2_manifest_paths: Some(false) }");

  auto remote = connect({"db://my-project", {}, std::nullopt, nullptr});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind(), K::Runtime);
  auto unknown = connect({"foo://bucket/x", {}, std::nullopt, nullptr});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), K::Vimra);
  EXPECT_NE(unknown.error().to_string().find("foo"), std::string::npos);

  auto conn = connect({dir.str(), {}, std::nullopt, nullptr});
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->uri(), dir.str());
}

TEST(ListingDatabase, KeptQueryPairsAreWrittenFormEncoded) {
  TempDir dir;
  // The pairs are decoded and written again, so the text can change while the meaning stays. "%20"
  // becomes "+", a bare flag gains "=", and "/" is escaped while "*" is not. In the third case the
  // engine pair and the empty pair between "&&" disappear.
  const std::pair<const char*, const char*> cases[] = {
      {"a=%20b", "a=+b"},
      {"flag", "flag="},
      {"x=1&engine=ddb&y=%7E&&z=a+b", "x=1&y=%7E&z=a+b"},
      {"k%3D=v%26w", "k%3D=v%26w"},
      {"p=caf%C3%A9/*", "p=caf%C3%A9%2F*"},
  };
  for (const auto& [query, want] : cases) {
    auto db = connect_db("file://" + dir.str() + "?" + query);
    ASSERT_TRUE(db->query_string) << query;
    EXPECT_EQ(*db->query_string, want) << query;
  }
  // When engine was the sole pair, no query is left, and that is an absent value and not an empty
  // string.
  EXPECT_FALSE(connect_db("file://" + dir.str() + "?engine=ddb")->query_string);
}

TEST(ListingDatabase, TextFormsHideStorageSecrets) {
  TempDir dir;
  auto db = connect_db("file://" + dir.str() + "?region=x&token=T0KEN&engine=ddb",
                       {{"aws_secret_access_key", "S3CRET"}, {"new_table_enable_v2_manifest_paths", "true"}},
                       std::chrono::milliseconds(1500));
  // The engine pair has moved out of the query and into the scheme, as the next check shows. The
  // stored query keeps its real values, because tables are addressed with it; hiding is left to
  // the text forms.
  EXPECT_EQ(db->query_string, "region=x&token=T0KEN");
  EXPECT_TRUE(db->uri.starts_with("file+ddb://")) << db->uri;
  // Options for new tables are taken out of the storage options.
  EXPECT_EQ(db->storage_options.count("new_table_enable_v2_manifest_paths"), 0u);
  EXPECT_EQ(db->to_string(), "ListingDatabase(uri=" + db->uri + ", read_consistency_interval=1.5s)");
  // The debug text keeps the option names and replaces their values, so it still shows what was
  // configured.
  std::string debug = db->debug_string();
  EXPECT_TRUE(debug.starts_with("ListingDatabase { object_store: ")) << debug;
  EXPECT_EQ(debug.find("S3CRET"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("T0KEN"), std::string::npos) << debug;
  EXPECT_NE(debug.find("\"aws_secret_access_key\": <redacted>"), std::string::npos) << debug;
  EXPECT_NE(debug.find("token=<redacted>"), std::string::npos) << debug;
  EXPECT_EQ(connect_db(dir.str())->to_string(), "ListingDatabase(uri=" + dir.str() + ", read_consistency_interval=None)");
}

TEST(ListingDatabase, CreateOpenAndTheirModes) {
  TempDir dir;
  auto db = connect_db(dir.str());
  auto schema = rows({"a"}).schema();
  auto empty = db->create_table({"documents", NewTableData::empty(schema), CreateTableMode::create(), std::nullopt});
  ASSERT_TRUE(empty) << empty.error().to_string();
  // A table made from a schema alone has no rows but is complete: it can be counted and reports
  // its schema.
  EXPECT_EQ(rows_in(**empty), 0u);
  EXPECT_TRUE((*(*empty)->schema())->equals(*schema));
  EXPECT_EQ((*empty)->dataset_uri(), dir.str() + "/documents.vimra");

  auto again = db->create_table(create_request("documents", rows({"x"})));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Table 'documents' already exists");
  // Opened again after the refused create, to show that the row "x" was not written.
  EXPECT_EQ(rows_in(**db->open_table({"documents", std::nullopt, std::nullopt})), 0u);

  bool called = false;
  // In this mode an existing table is opened instead of refused. The callback can adjust the open
  // request and must return it; here it passes the request on and notes that it was called.
  auto existing = db->create_table(create_request("documents", rows({"x"}), CreateTableMode::open_existing([&](OpenTableRequest r) {
                                                    called = true;
                                                    return r;
                                                  })));
  ASSERT_TRUE(existing) << existing.error().to_string();
  EXPECT_TRUE(called);
  // A copy of the schema in which the first field is declared nullable and the rest is taken over.
  // That one difference is enough for open_existing to refuse.
  auto nullable = arrow::schema({arrow::field("vector", schema->field(0)->data_type(), true), schema->field(1),
                                 schema->field(2), schema->field(3)});
  auto differs = db->create_table(
      {"documents", NewTableData::empty(nullable), CreateTableMode::open_existing(), std::nullopt});
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().to_string(), "Schema Error: Provided schema does not match existing table schema");

  // Overwriting puts the new rows in place of the old content, so the count is that of the new
  // batch.
  auto over = db->create_table(create_request("documents", rows({"x", "y"}), CreateTableMode::overwrite()));
  ASSERT_TRUE(over) << over.error().to_string();
  EXPECT_EQ(rows_in(**over), 2u);

  // Two handles: the second sees what was committed before it opened; the first only its own.
  auto first = *db->open_table({"documents", std::nullopt, std::nullopt});
  ASSERT_TRUE((*over)->add(reader_of(rows({"z"})), {}));
  auto second = *db->open_table({"documents", std::nullopt, std::nullopt});
  EXPECT_EQ(rows_in(*first), 2u);
  EXPECT_EQ(rows_in(*second), 3u);

  auto missing = db->open_table({"nothing", std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Table 'nothing' was not found");
  auto blank = db->open_table({"", std::nullopt, std::nullopt});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind(), K::InvalidTableName);
  auto spaced = db->create_table(create_request("a b", rows({"x"})));
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().kind(), K::InvalidTableName);
  // The name is checked before anything is written, so the refused create leaves no folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "a b.vimra"));
}

// Each open lists the versions afresh: a connection that opened a table before sees what
// another connection committed since, also a table dropped and made again under its name.
TEST(ListingDatabase, AnOpenSeesWhatAnotherConnectionCommitted) {
  TempDir dir;
  auto reader = connect_db(dir.str());
  auto writer = connect_db(dir.str());
  auto made = writer->create_table(create_request("documents", rows({"a", "b"})));
  ASSERT_TRUE(made) << made.error().to_string();
  // Makes a new handle at each call, since an existing handle would stay at the version it was
  // opened at.
  auto open = [&] { return *reader->open_table({"documents", std::nullopt, std::nullopt}); };
  EXPECT_EQ(rows_in(*open()), 2u);
  // Opened twice before the commit, so that whatever the reader keeps between opens is in place
  // when the table changes.
  EXPECT_EQ(rows_in(*open()), 2u);
  ASSERT_TRUE((*made)->add(reader_of(rows({"c"})), {}));
  EXPECT_EQ(rows_in(*open()), 3u);
  ASSERT_TRUE(writer->drop_table("documents"));
  ASSERT_TRUE(writer->create_table(create_request("documents", rows({"x", "y", "z", "w", "v"}))));
  auto again = open();
  EXPECT_EQ(rows_in(*again), 5u);
  // The new table counts from version 1 again, a number the reader has already seen with 2 rows.
  // Five rows at version 1 show that nothing from the dropped table is reused.
  EXPECT_EQ(again->version().value_or(0), 1u);
}

TEST(ListingDatabase, NewTableSettingsAndTheirPrecedence) {
  TempDir dir;
  // Builds write parameters that carry settings as storage options, the way a caller sets them for
  // a single table.
  auto with_options = [](std::map<std::string, std::string> o) {
    vimra::WriteParams p = default_write_params(vimra::WriteMode::Create);
    p.store_params = vimra::io::ObjectStoreParams{};
    p.store_params->storage_options = vimra::io::StorageOptions(o.begin(), o.end());
    return p;
  };
  // Reads the format version from the loaded manifest. The cast is unchecked, so it holds only for
  // tables that are NativeTable objects.
  auto format_of = [](BaseTable& t) {
    return static_cast<NativeTable&>(t).dataset()->read_lock()->manifest->data_storage_format.version;
  };
  auto db = connect_db(dir.str());
  // Both rounds can use the name "t", because the refusal comes before a table is made.
  for (std::string bad : {"TRUE", "1"}) {
    auto r = db->create_table({"t", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(),
                               with_options({{"new_table_enable_v2_manifest_paths", bad}})});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid input, enable_v2_manifest_paths must be a boolean");
  }
  auto v21 = db->create_table({"t21", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(),
                               with_options({{"new_table_data_storage_version", "2.1"}})});
  ASSERT_TRUE(v21) << v21.error().to_string();
  // The database sets no version here, so the table's own option decides. Compare the last case of
  // this test.
  EXPECT_EQ(format_of(**v21), "2.1");
  // The caller's own version without the option is dropped: format 2.0.
  auto own = with_options({});
  own.data_storage_version = vimra::VimraFileVersion::V2_1;
  auto dropped = db->create_table({"own", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(), own});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(format_of(**dropped), "2.0");
  // Manifest naming: the table's "true" names version 1 by the second scheme unless the
  // database says false.
  auto v2 = db->create_table({"v2", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(),
                              with_options({{"new_table_enable_v2_manifest_paths", "true"}})});
  ASSERT_TRUE(v2) << v2.error().to_string();
  EXPECT_FALSE(fs::exists(dir.path() / "v2.vimra" / "_versions" / "1.manifest"));
  auto db_false = connect_db(dir.str(), {{"new_table_enable_v2_manifest_paths", "false"}});
  auto v1 = db_false->create_table({"v1", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(),
                                    with_options({{"new_table_enable_v2_manifest_paths", "true"}})});
  ASSERT_TRUE(v1) << v1.error().to_string();
  // The table asks for "true" and the database says "false". The database wins, and version 1 gets
  // the plain name.
  EXPECT_TRUE(fs::exists(dir.path() / "v1.vimra" / "_versions" / "1.manifest"));

  auto db20 = connect_db(dir.str(), {{"new_table_data_storage_version", "2.0"}});
  auto wins = db20->create_table({"t20", NewTableData{reader_of(rows({"a"}))}, CreateTableMode::create(),
                                  with_options({{"new_table_data_storage_version", "2.1"}})});
  ASSERT_TRUE(wins);
  // The same precedence for the format: 2.0 from the database beats 2.1 from the table.
  EXPECT_EQ(format_of(**wins), "2.0");
}

TEST(ListingDatabase, OpenReadParameters) {
  TempDir dir;
  auto plain = connect_db(dir.str());
  // Cache entries are converted to bytes at 20 MiB each: 10 * 20,971,520 = 209,715,200.
  EXPECT_EQ(plain->open_read_params({"t", 10, std::nullopt}).index_cache_size_bytes, 209'715'200u);
  // Tables opened from one database share its session.
  EXPECT_EQ(plain->open_read_params({"t", 10, std::nullopt}).session, plain->session);
  auto with_storage = connect_db("file://" + dir.str(), {{"k", "db"}, {"j", "db"}});
  auto p = with_storage->open_read_params({"t", 10, std::nullopt});
  EXPECT_EQ(p.index_cache_size_bytes, vimra::kDefaultIndexCacheBytes);
  vimra::ReadParams given;
  given.store_options = vimra::io::ObjectStoreParams{};
  given.store_options->storage_options = vimra::io::StorageOptions{{"k", "table"}};
  auto merged = with_storage->open_read_params({"t", std::nullopt, given});
  // The two option sets are merged key by key: the table's value wins for "k", and "j", which the
  // table does not mention, is filled in from the database.
  EXPECT_EQ(merged.store_options->storage_options->at("k"), "table");
  EXPECT_EQ(merged.store_options->storage_options->at("j"), "db");
}

TEST(ListingDatabase, DropsAndTheRefusedRename) {
  TempDir dir;
  // The database sits one level down, so that "../x" would point at a folder inside the temporary
  // directory.
  auto db = connect_db(dir.str() + "/db");
  // Dropping everything from an empty database is a success, unlike dropping one table by name.
  EXPECT_TRUE(db->drop_all_tables());
  auto missing = db->drop_table("nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Table 'nothing' was not found");

  // A name is checked before it becomes a path: "../x" never reaches the folder beside the database.
  fs::create_directory(dir.path() / "x.vimra");
  // The folder bears the very name that "../x" plus the suffix would reach, and the file in it
  // shows whether a drop got there.
  std::ofstream(dir.path() / "x.vimra" / "keep") << "x";
  auto outside = db->drop_table("../x");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), K::InvalidTableName);
  EXPECT_TRUE(fs::exists(dir.path() / "x.vimra" / "keep"));

  for (std::string n : {"a", "b"}) ASSERT_TRUE(db->create_table(create_request(n, rows({"r"}))));
  ASSERT_TRUE(db->drop_table("a"));
  EXPECT_EQ(*db->table_names({}), std::vector<std::string>{"b"});
  ASSERT_TRUE(db->drop_all_tables());
  EXPECT_TRUE(db->table_names({})->empty());

  // On a store that is no folder the table's objects are listed and deleted; a missing table
  // leaves nothing to delete.
  auto mem = connect_db("memory://db");
  ASSERT_TRUE(mem->create_table(create_request("m", rows({"r"}))));
  EXPECT_EQ(*mem->table_names({}), std::vector<std::string>{"m"});
  ASSERT_TRUE(mem->drop_table("m"));
  EXPECT_TRUE(mem->table_names({})->empty());
  // A local folder reports an absent table as not found, while this store reports success for the
  // same call.
  EXPECT_TRUE(mem->drop_table("never"));

  // "b" was dropped above, yet the error speaks of support and not of a table that was not found,
  // so the refusal does not depend on the table.
  auto rename = db->rename_table("b", "c");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().to_string(), "VimraDBError: not supported: rename_table is not supported in VimraDB OSS");
}

// A damaged data file surfaces as an error item of the query's stream, never a stop.
// Only a table that is not there is "not found": a manifest that is no regular file (here a
// named pipe, which a blocking open would wait on for good) or a version folder that
// cannot be read is an error of its own, and creating the table then writes nothing.
TEST(ListingDatabase, AManifestThatIsNoRegularFileIsAnError) {
  TempDir dir;
  {
    auto db = connect_db(dir.str());
    ASSERT_TRUE(db->create_table(create_request("piped", rows({"a", "b"}))));
    // Relies on the default naming, where the first version is "1.manifest".
    const fs::path manifest = dir.path() / "piped.vimra" / "_versions" / "1.manifest";
    ASSERT_TRUE(fs::remove(manifest));
    ASSERT_EQ(::mkfifo(manifest.c_str(), 0644), 0);
    // The limit checked below covers both the open and the create.
    const auto start = std::chrono::steady_clock::now();
    auto opened = db->open_table({"piped", std::nullopt, std::nullopt});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), K::Vimra);
    EXPECT_NE(opened.error().to_string().find(manifest.string() + " is not a regular file"), std::string::npos)
        << opened.error().to_string();
    auto created = db->create_table(create_request("piped", rows({"x"})));
    EXPECT_FALSE(created);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The single entry is the pipe itself, so the create added no manifest beside it. The next
    // check shows that it did not replace the pipe either.
    EXPECT_EQ(std::distance(fs::directory_iterator(manifest.parent_path()), {}), 1);
    EXPECT_TRUE(fs::is_fifo(manifest));
  }
}

// A version folder without permissions, as a user the permissions hold for: root reads
// through them, so a child process gives them up first (forked before this process has
// started any engine thread).
// What goes wrong when a table's versions folder cannot be read: an open must fail with the
// reason, a create must not write over the table, and once readable it opens unchanged.
std::string unreadable_versions_scenario(const fs::path& mine) {
  // Problems are gathered as text and not as test assertions, because this may run in a child
  // process whose findings travel back through a file. An empty string means that nothing went
  // wrong.
  auto db = ListingDatabase::connect({mine.string(), {}, std::nullopt, nullptr});
  if (!db) return "connect: " + db.error().to_string();
  if (!(*db)->create_table(create_request("t", rows({"a", "b", "c"})))) return "the first create failed";
  const fs::path versions = mine / "t.vimra" / "_versions";
  // Mode 0 takes away both listing and entering the folder. From here until the mode is restored
  // there is no return, so the temporary folder can be cleaned up afterwards.
  if (::chmod(versions.c_str(), 0) != 0) return "chmod failed";
  std::string problems;
  auto opened = (*db)->open_table({"t", std::nullopt, std::nullopt});
  // Two things are wanted of the error: it must not be the kind for an absent table, and it must
  // carry the system's reason.
  if (opened) {
    problems += "an unreadable table opened; ";
  } else if (opened.error().kind() == K::TableNotFound ||
             opened.error().to_string().find("Permission denied") == std::string::npos) {
    problems += "open said: " + opened.error().to_string() + "; ";
  }
  auto created = (*db)->create_table(
      {"t", NewTableData::empty(rows({"x"}).schema()), CreateTableMode::create(), std::nullopt});
  if (created) problems += "create wrote over the table; ";
  (void)::chmod(versions.c_str(), 0755);
  auto again = (*db)->open_table({"t", std::nullopt, std::nullopt});
  if (!again) return problems + "reopen: " + again.error().to_string();
  // Three rows at version 1 is the state right after the first create, so neither the failed open
  // nor the refused create left a trace.
  if (rows_in(**again) != 3 || (*again)->version().value_or(0) != 1) problems += "the rows or version changed; ";
  return problems;
}

// Root reads every folder whatever its mode, so as root the scenario runs as nobody in a
// process of its own: started afresh (not forked), since this one may already run the
// engine's threads, which a fork would not carry over. It skips when not started so.
TEST(ListingDatabaseChild, UnreadableVersionsAsNobody) {
  // The parent test passes both paths in the environment. In an ordinary run they are unset and
  // the test skips.
  const char* folder = std::getenv("LISTING_UNREADABLE_DIR");
  const char* outcome = std::getenv("LISTING_UNREADABLE_OUTCOME");
  if (folder == nullptr || outcome == nullptr) GTEST_SKIP() << "runs only as the child of UnreadableVersions";
  // The group goes first, because a process that has given up its user id may no longer change
  // groups. Setting the real, effective and saved ids together leaves no way back to root.
  const std::string problems = (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
                                   ? unreadable_versions_scenario(folder)
                                   : std::string("could not give up root");
  // Opening the file empties it, so writing an empty string replaces the parent's text with
  // nothing.
  std::ofstream(outcome) << problems;
}

TEST(ListingDatabase, UnreadableVersionsAreErrorsNotMissingTables) {
  TempDir dir;
  const fs::path mine = dir.path() / "user";
  fs::create_directories(mine);
  // Permissions already hold for an ordinary user, so the scenario can run in this process.
  if (::geteuid() != 0) {
    EXPECT_EQ(unreadable_versions_scenario(mine), "");
    return;
  }
  // The child creates its table in this folder after giving up root, so the folder must belong to
  // the user it becomes.
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  const fs::path outcome = dir.path() / "outcome.txt";
  // Written beforehand so that silence does not pass for success: if the child skips or dies
  // early, this text is still there and the comparison with "" fails.
  std::ofstream(outcome) << "the child wrote nothing";
  ASSERT_EQ(::chown(outcome.c_str(), 65534, 65534), 0);
  // The name must match the suite and test above, or the child would run something else.
  const int status = wait_child(spawn_self("ListingDatabaseChild.UnreadableVersionsAsNobody",
                                           {"LISTING_UNREADABLE_DIR=" + mine.string(),
                                            "LISTING_UNREADABLE_OUTCOME=" + outcome.string()}));
  EXPECT_TRUE(exited_cleanly(status));
  EXPECT_EQ(read_file(outcome.string()), "");
}

TEST(ListingDatabase, ADamagedDataFileGivesAnErrorItem) {
  TempDir dir;
  auto db = connect_db(dir.str());
  ASSERT_TRUE(db->create_table(create_request("documents", rows({"a", "b", "c"}))));
  for (const auto& e : fs::directory_iterator(dir.path() / "documents.vimra" / "data")) {
    auto size = fs::file_size(e.path());
    // Opened for reading and writing together, since opening for writing alone would empty the
    // file.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte in seven and leaves the last 8 alone: with 30 bytes, offsets 0, 7, 14
    // and 21 are hit. The sum is on the left because size - 8 would wrap around for a shorter
    // file.
    for (uint64_t off = 0; off + 8 < size; off += 7) {
      f.seekp(static_cast<std::streamoff>(off));
      f.put(static_cast<char>(0xA5));
    }
  }
  auto t = db->open_table({"documents", std::nullopt, std::nullopt});
  // The damage may be noticed when opening, when starting the query or while reading. Each is
  // accepted as long as the error has the expected kind.
  if (!t) {
    EXPECT_EQ(t.error().kind(), K::Vimra);
    return;
  }
  auto s = (*t)->query(PlanRequest{TableQueryRequest{}}, {});
  if (!s) {
    EXPECT_EQ(s.error().kind(), K::Vimra);
    return;
  }
  bool failed = false;
  // The bound keeps the test from looping on a stream that neither fails nor ends.
  for (int i = 0; i < 100; ++i) {
    auto b = (*s)->next();
    if (!b) {
      EXPECT_EQ(b.error().kind(), K::Vimra);
      failed = true;
      break;
    }
    // A normal end leaves failed unset, so the check after the loop rejects a query that read the
    // damaged file without complaint.
    if (!*b) break;
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vimradb

namespace vimradb {
namespace {

using namespace testing_tables;

// The application's road: connect the folder, ask for the table at every start, open it per
// question and per file, delete a file's rows and add them again.
TEST(Connection, TheApplicationsRoadOnAFolder) {
  TempDir dir;
  // Two levels of folders do not exist yet and are made by connecting.
  std::string folder = dir.str() + "/com.example/db";
  auto conn = connect({folder, {}, std::nullopt, nullptr});
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto schema = rows({"a"}).schema();
  ASSERT_TRUE(conn->create_empty_table("documents", schema).execute());
  auto again = conn->create_empty_table("documents", schema).execute();
  ASSERT_FALSE(again);
  // Asking for the table at every start therefore gives a distinct error kind, which a caller can
  // take as "already there".
  EXPECT_EQ(again.error().kind(), VimraDBError::Kind::TableAlreadyExists);

  auto table = conn->open_table("documents").index_cache_entries(4).execute();
  ASSERT_TRUE(table) << table.error().to_string();
  // delete_ and add return the table's new version. Creating made version 1, and this delete finds
  // no rows but still commits version 2; the add, delete and add below make 3, 4 and 5. The
  // doubled quote in the filter stands for one quote in the name.
  EXPECT_EQ(*table->delete_("file_path = 'it''s.md'"), 2u);
  EXPECT_EQ(*table->add(reader_of(rows({"it's.md", "b.md"}))), 3u);
  EXPECT_EQ(*table->delete_("file_path = 'it''s.md'"), 4u);
  EXPECT_EQ(*table->add(reader_of(rows({"it's.md"}, 5))), 5u);

  auto fresh = conn->open_table("documents").execute();
  ASSERT_TRUE(fresh);
  // With a limit of 1 the answer shows which row is nearest to the vector. It has to be the file
  // that was deleted and added again, read through a handle opened after the changes.
  auto q = fresh->query().limit(1).nearest_to({5, 5, 5, 5});
  auto s = q.execute_with_options(QueryExecutionOptions{});
  ASSERT_TRUE(s) << s.error().to_string();
  auto b = (*s)->next();
  // Two checks in one: the pull did not fail, and it gave a batch and not the end of the stream.
  ASSERT_TRUE(b && *b);
  ASSERT_EQ((*b)->num_rows(), 1);
  // The column is looked up by name, so the check does not depend on where the query places it.
  EXPECT_EQ(arrow::downcast<arrow::StringArray>((*b)->column(*(*b)->schema()->index_of("file_path")))->value(0), "it's.md");
}

}  // namespace
}  // namespace vimradb
