/*
 * Pins what callers can observe of the engine's error type: display and debug texts, sources,
 * locations, added context words, and conversions to and from Arrow, SQL and other platform
 * errors. Table rows for the kinds follow the declaration order of the kinds, so a row's index is
 * also its tag. Where a text ends in a location, a single captured source location is passed in,
 * or only the start of the text is compared. The small functions between the tests give the
 * propagation macros real return types, because the error type of the enclosing function decides
 * how an error is converted.
 */
#include "vimra-core/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "vimra-core/arrow_error.h"
#include "vimra-core/join_error.h"
#include "vimra-core/json_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/sql_error.h"

namespace vimra {
namespace {

using K = VimraError::Kind;

struct Row {
  VimraError error;
  K kind;
  std::string display;
};

TEST(VimraError, DisplayTextsOfAllVariantsInOrder) {
  // Passed to each constructor that takes a location, so that the located texts below all end in
  // the same words.
  const auto here = std::source_location::current();
  const std::string at = SourceLocation::from(here).to_string();
  const std::string tracker = "https://github.com/sorvi-explorer/sorvi/issues";
  // The first commit conflict uses the largest 64-bit unsigned version, which would show any
  // narrowing or sign error in the text.
  const Row rows[] = {
      {VimraError::invalid_input("bad k", here), K::InvalidInput, "Invalid user input: bad k, " + at},
      {VimraError::dataset_already_exists("s3://b/t", here), K::DatasetAlreadyExists,
       "Dataset already exists: s3://b/t, " + at},
      {VimraError::schema_mismatch("field x", here), K::SchemaMismatch,
       "Append with different schema: field x, location: " + at},
      {VimraError::dataset_not_found("/d", "gone", here), K::DatasetNotFound,
       "Dataset at path /d was not found: gone, " + at},
      {VimraError::corrupt_file("d/x.data", "short read", here), K::CorruptFile,
       "Encountered corrupt file d/x.data: short read, " + at},
      {VimraError::not_supported("nope", here), K::NotSupported, "Not supported: nope, " + at},
      {VimraError::commit_conflict(18446744073709551615ull, "raced", here), K::CommitConflict,
       "Commit conflict for version 18446744073709551615: raced, " + at},
      {VimraError::retryable_commit_conflict(7, "again", here), K::RetryableCommitConflict,
       "Retryable commit conflict for version 7: again, " + at},
      {VimraError::too_much_write_contention("gave up", here), K::TooMuchWriteContention,
       "Too many concurrent writers. gave up, " + at},
      {VimraError::internal("oops", here), K::Internal,
       "Encountered internal error. Please file a bug report at " + tracker + ". oops, " + at},
      {VimraError::prerequisite_failed("p", here), K::PrerequisiteFailed, "A prerequisite task failed: p, " + at},
      {VimraError::arrow("a", here), K::Arrow, "VimraError(Arrow): a, " + at},
      {VimraError::schema("s", here), K::Schema, "VimraError(Schema): s, " + at},
      {VimraError::not_found("u", here), K::NotFound, "Not found: u, " + at},
      {VimraError::io_from_message("disk", here), K::IO, "VimraError(IO): disk, " + at},
      {VimraError::index("i", here), K::Index, "VimraError(Index): i, " + at},
      {VimraError::index_not_found("idx", here), K::IndexNotFound, "Vimra index not found: idx, " + at},
      {VimraError::invalid_table_location("x"), K::InvalidTableLocation, "Cannot infer storage location from: x"},
      {VimraError::stop(), K::Stop, "Stream early stop"},
      {VimraError::wrapped(box_message("w"), here), K::Wrapped, "Wrapped error: w, " + at},
      {VimraError::cloned("c", here), K::Cloned, "Cloned error: c, " + at},
      {VimraError::execution("e", here), K::Execution, "Query Execution error: e, " + at},
      {VimraError::invalid_ref("r"), K::InvalidRef, "Ref is invalid: r"},
      {VimraError::ref_conflict("r"), K::RefConflict, "Ref conflict error: r"},
      {VimraError::ref_not_found("r"), K::RefNotFound, "Ref not found error: r"},
      {VimraError::cleanup("c"), K::Cleanup, "Cleanup error: c"},
      {VimraError::version_not_found("v"), K::VersionNotFound, "Version not found error: v"},
      {VimraError::version_conflict("m", 2, 1, here), K::VersionConflict, "Version conflict error: m"},
  };
  // Adding a kind fails here until the table gets a row for it.
  ASSERT_EQ(std::size(rows), static_cast<size_t>(VimraError::kNumKinds));
  // VersionConflict is not in this list although its display shows no location: the location is
  // stored all the same.
  const std::set<K> unlocated = {K::InvalidTableLocation, K::Stop,    K::InvalidRef,     K::RefConflict,
                                 K::RefNotFound,          K::Cleanup, K::VersionNotFound};
  // Wrapped is left out on purpose of its design: the error it holds is reached through another
  // accessor, not as a source.
  const std::set<K> with_source = {K::InvalidInput,   K::DatasetNotFound,         K::CorruptFile, K::NotSupported,
                                   K::CommitConflict, K::RetryableCommitConflict, K::IO};
  for (size_t tag = 0; tag < std::size(rows); ++tag) {
    const Row& r = rows[tag];
    SCOPED_TRACE(r.display);
    EXPECT_EQ(static_cast<size_t>(r.kind), tag);
    EXPECT_EQ(r.error.kind(), r.kind);
    EXPECT_EQ(r.error.to_string(), r.display);
    EXPECT_EQ(r.error.location().has_value(), !unlocated.contains(r.kind));
    EXPECT_EQ(r.error.source() != nullptr, with_source.contains(r.kind));
    // Any copy is Cloned, carrying the copied display text.
    VimraError copy = r.error.clone_error(here);
    EXPECT_EQ(copy.kind(), K::Cloned);
    // The copied text already ends in its own location if it has one, so copies of most kinds show
    // two: the original's inside and the copy's at the end.
    EXPECT_EQ(copy.to_string(), "Cloned error: " + r.display + ", " + at);
  }
}

// One error of every variant in declaration order, `p` put before the detail each one's
// display shows (its message, its source's text, uri or identity; not a path).
std::vector<VimraError> each_variant(const std::source_location& here, const std::string& p) {
  // An empty p gives the plain errors, and a prefix gives the texts expected after context is
  // added. Stop has no detail to put it before, so it is the same in both lists.
  return {
      VimraError::invalid_input(p + "bad k", here),
      VimraError::dataset_already_exists(p + "s3://b/t", here),
      VimraError::schema_mismatch(p + "field x", here),
      VimraError::dataset_not_found("/d", p + "gone", here),
      VimraError::corrupt_file("d/x.data", p + "short read", here),
      VimraError::not_supported(p + "nope", here),
      VimraError::commit_conflict(9, p + "raced", here),
      VimraError::retryable_commit_conflict(7, p + "again", here),
      VimraError::too_much_write_contention(p + "gave up", here),
      VimraError::internal(p + "oops", here),
      VimraError::prerequisite_failed(p + "p", here),
      VimraError::arrow(p + "a", here),
      VimraError::schema(p + "s", here),
      VimraError::not_found(p + "u", here),
      VimraError::io_from_message(p + "disk", here),
      VimraError::index(p + "i", here),
      VimraError::index_not_found(p + "idx", here),
      VimraError::invalid_table_location(p + "x"),
      VimraError::stop(),
      VimraError::wrapped(box_message(p + "w"), here),
      VimraError::cloned(p + "c", here),
      VimraError::execution(p + "e", here),
      VimraError::invalid_ref(p + "r"),
      VimraError::ref_conflict(p + "r"),
      VimraError::ref_not_found(p + "r"),
      VimraError::cleanup(p + "c"),
      VimraError::version_not_found(p + "v"),
      VimraError::version_conflict(p + "m", 2, 1, here),
  };
}

TEST(VimraError, WithContextKeepsKindPathSourceAndLocationOfEveryVariant) {
  const auto here = std::source_location::current();
  const std::vector<VimraError> plain = each_variant(here, "");
  // The prefix is written with its colon and blank here because with_context, given only the
  // words, adds them itself.
  const std::vector<VimraError> worded = each_variant(here, "reading part 3: ");
  ASSERT_EQ(plain.size(), static_cast<size_t>(VimraError::kNumKinds));
  // For these kinds message() is the bare uri or identity, so the added words appear in the
  // display and the detail but not in the message.
  const std::set<K> named = {K::DatasetAlreadyExists, K::NotFound, K::IndexNotFound};
  for (size_t i = 0; i < plain.size(); ++i) {
    const VimraError& e = plain[i];
    SCOPED_TRACE(e.debug_string());
    const VimraError c = e.with_context("reading part 3");
    EXPECT_EQ(c.kind(), e.kind());
    EXPECT_EQ(c.to_string(), worded[i].to_string());
    EXPECT_EQ(c.detail(), worded[i].detail());
    // Stop is the one kind that has no detail, so the words are dropped there.
    EXPECT_EQ(c.detail().starts_with("reading part 3: "), e.kind() != K::Stop) << c.detail();
    EXPECT_EQ(c.source(), e.source());  // the same object: the cause chain is kept whole
    EXPECT_EQ(c.wrapped_error(), e.wrapped_error());
    EXPECT_EQ(c.version(), e.version());
    EXPECT_EQ(c.major_version(), e.major_version());
    ASSERT_EQ(c.location().has_value(), e.location().has_value());
    if (e.location()) {
      EXPECT_EQ(c.location()->to_string(), e.location()->to_string());
    }
    // The message of a message variant holds the words; a path, uri or identity stays bare.
    EXPECT_EQ(c.message(), named.contains(e.kind()) ? e.message() : worded[i].message());
    EXPECT_EQ(e.to_string(), plain[i].to_string());  // the original is untouched
  }
}

TEST(VimraError, WithContextNestsLatestFirstAndShowsInEveryForm) {
  const ErrorPtr cause = box_message("short read");
  VimraError e = VimraError::corrupt_file("d/x.data", cause);
  const std::string at = e.location()->to_string();
  VimraError shared = e;  // a copy shares the representation: words go to a copy of their own
  // Moving from e does not make it the sole owner, as shared still points to the same
  // representation; changing that in place would alter shared as well. Each new context goes in
  // front: "page 2" and then "column 1" reads "column 1: page 2: short read".
  VimraError c = std::move(e).with_context("page 2").with_context("column 1");
  EXPECT_EQ(c.to_string(), "Encountered corrupt file d/x.data: column 1: page 2: short read, " + at);
  EXPECT_EQ(shared.to_string(), "Encountered corrupt file d/x.data: short read, " + at);
  EXPECT_EQ(c.message(), "d/x.data");
  EXPECT_EQ(c.source(), cause);
  // The debug form keeps the source and the words in separate fields, where the display joins
  // them.
  EXPECT_NE(c.debug_string().find(R"(source: "short read", context: "column 1: page 2", location: )"),
            std::string::npos)
      << c.debug_string();
  // An IO error's words reach the Arrow error made from it.
  const VimraError io = VimraError::io_from_message("disk").with_context("flushing");
  EXPECT_EQ(io.into_arrow_error().to_string(), arrow::Error::io("flushing: disk").to_string());
  // A stop signal stays one.
  EXPECT_EQ(VimraError::stop().with_context("x").to_string(), "Stream early stop");
}

TEST(VimraError, WithContextOfAResultFormatsItsWordsOnlyOnAnError) {
  // Counts how often the words are built, so the success path can be shown to cost no formatting.
  int formatted = 0;
  auto words = [&] {
    ++formatted;
    return std::string("reading f");
  };
  Result<int> ok = with_context(Result<int>(4), words);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  EXPECT_EQ(formatted, 0);
  // A result without a value takes the same path, and its words are built exactly once.
  Status failed = with_context(Status(std::unexpected(VimraError::index_not_found("idx"))), words);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(failed.error().kind(), K::IndexNotFound);
  EXPECT_TRUE(failed.error().to_string().starts_with("Vimra index not found: reading f: idx, vimra-core/tests/"));
  // Plain text is accepted in place of a callable.
  Result<int> worded = with_context(Result<int>(std::unexpected(VimraError::schema("s"))), "merging");
  EXPECT_EQ(worded.error().message(), "merging: s");
}

TEST(VimraError, LocationIsTheCallersAndRepoRelative) {
  // The line number is taken as one less than that of the next statement, so the two must stay on
  // adjacent lines.
  const VimraError e = VimraError::invalid_input("text");
  const int line = __LINE__ - 1;
  ASSERT_TRUE(e.location());
  EXPECT_STREQ(e.location()->file, "vimra-core/tests/error_test.cc");
  EXPECT_EQ(e.location()->line, static_cast<uint32_t>(line));
  EXPECT_GT(e.location()->column, 0u);
  EXPECT_EQ(SourceLocation({"a", 12, 5}).to_string(), "a:12:5");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with these words.
  EXPECT_EQ(VimraError::invalid_input("text").to_string().rfind("Invalid user input: text, vimra-core/tests/", 0),
            0u);
}

TEST(VimraError, WrappedHasNoSourceAndVersionConflictKeepsItsNumbers) {
  // The held error is not a source, so code that follows sources alone ends here and has to ask
  // for the wrapped error.
  const VimraError w = VimraError::wrapped(box_message("inner"));
  EXPECT_EQ(w.source(), nullptr);
  ASSERT_NE(w.wrapped_error(), nullptr);
  EXPECT_EQ(w.wrapped_error()->to_string(), "inner");
  const VimraError v = VimraError::version_conflict("m", 3, 4);
  EXPECT_EQ(v.major_version(), 3);
  EXPECT_EQ(v.minor_version(), 4);
  EXPECT_TRUE(v.location());
}

TEST(VimraError, DebugForm) {
  const SourceLocation loc{"a.cc", 12, 5};
  EXPECT_EQ(loc.debug_string(), R"(Location { file: "a.cc", line: 12, column: 5 })");
  // A kind without fields prints as its bare name, with no braces.
  EXPECT_EQ(VimraError::stop().debug_string(), "Stop");
  EXPECT_EQ(VimraError::ref_conflict("say \"hi\"").debug_string(), R"(RefConflict { message: "say \"hi\"" })");
  const VimraError e = VimraError::commit_conflict(5, "raced");
  const std::string d = e.debug_string();
  // Only the start is compared, because the line and column that follow change whenever this file
  // is edited.
  EXPECT_EQ(d.rfind(R"(CommitConflict { version: 5, source: "raced", location: Location { file: "vimra-core/tests/error_test.cc", line: )", 0), 0u) << d;
  EXPECT_EQ(VimraError::version_conflict("m", 1, 2).debug_string().rfind(
                R"(VersionConflict { message: "m", major_version: 1, minor_version: 2, location: Location {)", 0),
            0u);
}

// Arrow, schema and execution errors map to the kind of the same name and keep only their text.
// The others keep the SQL error as a typed source: parser, plan and configuration errors count as
// invalid input, a missing implementation as not supported, and the remaining rows as IO.
TEST(VimraError, FromSqlEngineErrorByKind) {
  struct Case {
    sql::SqlError in;
    K kind;
    bool keeps_source;
  };
  const Case cases[] = {
      {sql::SqlError::from_arrow(arrow::Error::cast("c")), K::Arrow, false},
      {sql::SqlError::schema("s"), K::Schema, false},
      {sql::SqlError::execution("x"), K::Execution, false},
      {sql::SqlError::parser("p"), K::InvalidInput, true},
      {sql::SqlError::plan("p"), K::InvalidInput, true},
      {sql::SqlError::configuration("c"), K::InvalidInput, true},
      {sql::SqlError::not_implemented("n"), K::NotSupported, true},
      {sql::SqlError::internal("i"), K::IO, true},
      {sql::SqlError::resources_exhausted("r"), K::IO, true},
      {sql::SqlError(sql::SqlErrorKind::ObjectStore, "o"), K::IO, true},
      {sql::SqlError(sql::SqlErrorKind::ExecutionJoin, "j"), K::IO, true},
      {sql::SqlError::external("e"), K::IO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_string());
    const VimraError e = VimraError::from_sql_engine_error(c.in);
    EXPECT_EQ(e.kind(), c.kind);
    if (c.keeps_source) {
      ASSERT_NE(e.source(), nullptr);
      // The source still has its concrete type, so a caller can get the SQL error back and ask for
      // its kind.
      const sql::SqlError* back = e.source()->as<sql::SqlError>();
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(back->kind(), c.in.kind());
      EXPECT_EQ(e.source()->to_string(), c.in.to_string());
    } else {
      EXPECT_EQ(e.source(), nullptr);
      // The message is the SQL error's whole display text, including its own prefix, not just its
      // inner message.
      EXPECT_EQ(e.message(), c.in.to_string());
    }
  }
}

TEST(VimraError, RoundTripThroughSqlEngineError) {
  const VimraError e = VimraError::index("broken");
  // The index kind does not survive as a kind: it becomes an execution error whose message is the
  // full display text, where the kind is only a word. Converting back therefore cannot give Index
  // again and adds one more prefix.
  const sql::SqlError s = e.into_sql_engine_error();
  EXPECT_EQ(s.kind(), sql::SqlErrorKind::Execution);
  EXPECT_EQ(s.message(), e.to_string());
  EXPECT_EQ(s.to_string(), "Execution error: " + e.to_string());
  // Only the text crosses: back in the engine it is an execution error about the first one,
  // located where it was converted back.
  const auto converted_at = std::source_location::current();
  const VimraError back = VimraError::from_sql_engine_error(s, converted_at);
  EXPECT_EQ(back.kind(), K::Execution);
  EXPECT_EQ(back.message(), "Execution error: " + e.to_string());
  EXPECT_EQ(back.to_string().rfind("Query Execution error: Execution error: VimraError(Index): broken, ", 0), 0u);
  EXPECT_EQ(back.location()->line, converted_at.line());
}

// The search tries the error itself first and then goes down through Wrapped layers, however they
// are nested in the rows below. What it can find depends on whether the real error object was
// kept: an external SQL error holds it, while one made by into_sql_engine_error holds a string.
TEST(VimraError, FindLooksThroughWrapped) {
  const VimraError conflict = VimraError::retryable_commit_conflict(3, "raced");
  const VimraError in_wrapped = VimraError::wrapped(box_error(conflict));
  const VimraError twice = VimraError::wrapped(box_error(in_wrapped));
  const VimraError via_sql = VimraError::wrapped(box_error(conflict.into_sql_engine_error()));
  struct Case {
    const char* name;
    VimraError error;
    bool found;
  };
  const Case cases[] = {
      {"itself", conflict, true},
      {"wrapped", in_wrapped, true},
      {"wrapped twice", twice, true},
      // A SQL error holds only the text of an engine error handed to it.
      {"wrapped SQL error made from it", via_sql, false},
      {"wrapped external SQL error around it", VimraError::wrapped(box_error(sql::SqlError::wrap_external(conflict))),
       true},
      {"wrapped text", VimraError::wrapped(box_message("raced")), false},
      {"wrapped SQL error carrying nothing", VimraError::wrapped(box_error(sql::SqlError::execution("x"))), false},
      // Only Wrapped is looked through: a source is a cause, not the error itself.
      {"source of another kind", VimraError::io(box_error(conflict)), false},
      {"other kind", VimraError::stop(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VimraError* found = c.error.find(K::RetryableCommitConflict);
    ASSERT_EQ(found != nullptr, c.found);
    if (found != nullptr) {
      // The match is the original error with its data, not just its kind, so the version 3 can
      // still be read from it.
      EXPECT_EQ(found->version(), 3u);
      EXPECT_EQ(found->to_string(), conflict.to_string());
    }
  }
  // The outermost match wins: both layers are Wrapped, and the address returned is that of the
  // error asked.
  EXPECT_EQ(twice.find(K::Wrapped), &twice);
}

// Arrow, schema, IO and index errors hand over their bare message, and Stop gives a fixed text.
// NotFound has no such rule and gives its full display, location included. Of these rows only
// Schema keeps a kind of its own; the Arrow variant too comes out as Io.
TEST(VimraError, IntoArrowErrorByVariant) {
  const VimraError nf = VimraError::not_found("u");
  struct Case {
    VimraError in;
    arrow::ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {VimraError::arrow("a"), arrow::ErrorKind::Io, "a"},
      {VimraError::schema("s"), arrow::ErrorKind::Schema, "s"},
      {VimraError::io_from_message("disk"), arrow::ErrorKind::Io, "disk"},
      {VimraError::index("i"), arrow::ErrorKind::Io, "i"},
      {VimraError::stop(), arrow::ErrorKind::Io, "early stop"},
      {nf, arrow::ErrorKind::Io, nf.to_string()},
  };
  for (const Case& c : cases) {
    const arrow::Error a = c.in.into_arrow_error();
    EXPECT_EQ(a.kind(), c.kind) << c.message;
    EXPECT_EQ(a.message(), c.message);
  }
}

TEST(VimraError, PlatformErrorsConvertIn) {
  EXPECT_EQ(VimraError::from_arrow_error(arrow::Error::invalid_argument("len")).message(),
            "Invalid argument error: len");
  // JSON errors are filed under Arrow, and the position survives only as part of the text.
  const VimraError j = VimraError::from_json_error(json::Error("missing field `x`", 1, 7));
  EXPECT_EQ(j.kind(), K::Arrow);
  EXPECT_EQ(j.message(), "missing field `x` at line 1 column 7");

  // Object store errors stay available as a typed source, so a caller can still tell them apart
  // after conversion.
  const VimraError os = VimraError::from_object_store_error(objstore::Error::not_implemented());
  EXPECT_EQ(os.kind(), K::IO);
  ASSERT_NE(os.source()->as<objstore::Error>(), nullptr);
  const VimraError p = VimraError::from_path_error(objstore::PathError("bad segment"));
  EXPECT_EQ(p.kind(), K::IO);
  EXPECT_EQ(p.source()->to_string(), "bad segment");

  const VimraError io = VimraError::from_io_error(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io.source()->to_string(), "No such file or directory (os error 2)");
  // The outer kind is IO for any of these system errors, so code that wants to detect a missing
  // file has to look at the source's kind.
  EXPECT_EQ(io.source()->as<IoError>()->kind(), IoErrorKind::NotFound);

  EXPECT_EQ(VimraError::from_join_error(rt::JoinError::cancelled()).source()->to_string(), "task was cancelled");
  EXPECT_EQ(VimraError::from_decode_error(DecodeError{"bad tag"}).kind(), K::IO);
  // The first number is the space required and the second the space remaining.
  EXPECT_EQ(VimraError::from_encode_error(EncodeError{10, 4}).source()->to_string(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 10, remaining: 4)");
}

// Zero is refused as well, which the propagation test uses to fail at the first step.
Result<int> parse_positive(int v) {
  if (v <= 0) return std::unexpected(VimraError::invalid_input("not positive"));
  return v;
}
// Fails with Arrow's own error type, so a caller returning an engine result forces a conversion.
arrow::Result<int> arrow_step(bool ok) {
  if (!ok) return std::unexpected(arrow::Error::invalid_argument("arrow says no"));
  return 1;
}
// The value can be moved but not copied, so the macros compile with it only if they move the value
// out.
Result<std::unique_ptr<int>> make_box(int v) { return std::make_unique<int>(v); }
Status check_only(int v) {
  // Used as a statement, the macro drops the value and returns early only on an error.
  VIMRA_TRY(parse_positive(v));
  return {};
}

// Each step returns from here at once if it fails, so the later ones do not run. With 4 and true,
// a and the boxed value are 4 and b is 1, which gives 5; with 0 the first step already fails.
Result<int> chain(int v, bool arrow_ok) {
  const int a = VIMRA_TRY(parse_positive(v));
  VIMRA_ASSIGN_OR_RETURN(auto b, arrow_step(arrow_ok));  // converted here
  VIMRA_ASSIGN_OR_RETURN(std::unique_ptr<int> box, make_box(a));
  VIMRA_TRY(check_only(v));
  return *box + b;
}

// A checked lvalue keeps its value.
Result<size_t> check_lvalue() {
  Result<std::string> r = std::string("keep");
  VIMRA_TRY(r);
  // Reading from a named result must copy the string, not move it out. Both r and the copy then
  // have 4 characters, hence the 8 expected; a moved-from r would lose its text.
  const std::string copy = VIMRA_TRY(r);
  return r->size() + copy.size();
}

TEST(VimraError, PropagationMacros) {
  EXPECT_EQ(check_lvalue().value(), 8u);
  EXPECT_EQ(chain(4, true).value(), 5);
  EXPECT_EQ(chain(0, true).error().kind(), K::InvalidInput);
  // The first step passes with 4, so the error comes from the Arrow step and has been converted on
  // the way out.
  const VimraError e = chain(4, false).error();
  EXPECT_EQ(e.kind(), K::Arrow);
  EXPECT_EQ(e.message(), "Invalid argument error: arrow says no");
  // The conversion is located at the macro's use, not inside the error code.
  EXPECT_STREQ(e.location()->file, "vimra-core/tests/error_test.cc");
  EXPECT_FALSE(check_only(-1).has_value());
}

// One macro family serves every layer: the error converts into the error type of the
// function it leaves, whichever that is.
sql::Result<int> sql_step(Result<int> engine, arrow::Result<int> arrow_side) {
  const int a = VIMRA_TRY(engine);      // engine -> SQL, as its text
  const int b = VIMRA_TRY(arrow_side);  // Arrow -> SQL
  return a + b;
}
// An error may cross two conversions here. One from the engine turns into an SQL execution error
// and comes back as Execution, while an Arrow error stays marked as Arrow in the SQL error and
// comes back as Arrow.
Result<int> engine_over_sql(Result<int> engine, arrow::Result<int> arrow_side) {
  return VIMRA_TRY(sql_step(std::move(engine), std::move(arrow_side)));
}

// A value type whose constructor takes anything must not take the error for a value.
struct TakesAnything {
  // The constraint leaves out the type itself, so copies and moves still use the normal
  // constructors. Without it, copying a non-const object would choose this template.
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, TakesAnything>)
  TakesAnything(T&&) {}  // NOLINT: implicit on purpose
};
// An error object could also construct the value type, so the early return has to say explicitly
// that it carries an error; otherwise a failure would look like a success.
Result<TakesAnything> take_anything(Result<int> r) {
  VIMRA_ASSIGN_OR_RETURN(int v, std::move(r));
  return TakesAnything(v);
}

TEST(VimraError, TryConvertsByTheEnclosingReturnType) {
  // If the error had been taken for a value, this result would hold no error at all.
  EXPECT_EQ(take_anything(std::unexpected(VimraError::stop())).error().kind(), K::Stop);

  EXPECT_EQ(engine_over_sql(1, 2).value(), 3);

  const VimraError conflict = VimraError::retryable_commit_conflict(5, "raced");
  const sql::Result<int> mid = sql_step(std::unexpected(conflict), 2);
  ASSERT_FALSE(mid.has_value());
  EXPECT_EQ(mid.error().to_string(), "Execution error: " + conflict.to_string());
  const VimraError back = engine_over_sql(std::unexpected(conflict), 2).error();
  // The retryable conflict is no longer recognisable by kind after the trip through SQL; only its
  // text is left.
  EXPECT_EQ(back.kind(), K::Execution);
  EXPECT_EQ(back.message(), "Execution error: " + conflict.to_string());

  const sql::Result<int> arrow_failed = sql_step(1, std::unexpected(arrow::Error::cast("no")));
  EXPECT_EQ(arrow_failed.error().kind(), sql::SqlErrorKind::Arrow);
  // Each layer puts its own prefix in front: the cast error's text first, then the SQL error's.
  EXPECT_EQ(arrow_failed.error().to_string(), "Arrow error: Cast error: no");
  const VimraError from_arrow = engine_over_sql(1, std::unexpected(arrow::Error::cast("no"))).error();
  EXPECT_EQ(from_arrow.kind(), K::Arrow);
  EXPECT_EQ(from_arrow.message(), "Arrow error: Cast error: no");
}

TEST(VimraError, CopiesShareOneRepresentation) {
  // An error is one pointer wide, so a result type that carries it stays small and copying it does
  // not copy texts or sources.
  static_assert(sizeof(VimraError) == sizeof(void*));
  VimraError a = VimraError::commit_conflict(2, "raced");
  const VimraError b = a;
  EXPECT_EQ(b.source(), a.source());  // the same object, not a copy of it
  VimraError c = std::move(a);
  EXPECT_EQ(c.to_string(), b.to_string());
  // A moved-from error may be assigned to again; this is its only use here after the move.
  a = c;  // a moved-from error takes a new value
  EXPECT_EQ(a.kind(), K::CommitConflict);
  VimraError& same = c;
  // An assignment that let go of its own representation before taking the other's would lose the
  // error here, as both are the same object.
  c = std::move(same);  // a self-move keeps the value
  EXPECT_EQ(c.version(), 2u);
}

TEST(VimraError, ReadableFromManyThreads) {
  const VimraError e = VimraError::corrupt_file("f", "bad");
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([e, &same] {
      if (e.to_string().starts_with("Encountered corrupt file f: bad")) same++;
    });
  // All threads are joined before the counter is read, so the total of 4 is final.
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 4);
}

TEST(VimraCheckDeathTest, AbortsWithLocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave pool threads running
  // The expected text is a regular expression, so the plus sign of the condition is escaped. The
  // message must show the condition as written, then the location, then the caller's words.
  EXPECT_DEATH(VIMRA_CHECK(1 + 1 == 3, "math broke"), "1 \\+ 1 == 3 at vimra-core/tests/error_test.cc:.*math broke");
}

}  // namespace
}  // namespace vimra
