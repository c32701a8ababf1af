/*
 * Runs one set of expectations against the backend named by the test parameter. SetUp gets the
 * store from make_suite_store, and each test then drives it through the common store interface,
 * using p() for paths and paths_of() to compare listings. Several tests list the whole store or
 * reuse a key such as "x", so they depend on every test starting from an empty store. Where a
 * backend lacks a feature, suite_gap supplies the reason and the checks that need it are skipped.
 * The tests run only in an executable that instantiates StoreTest.
 */
#pragma once
// The behaviour every store client shares, as one suite over a store factory: the plain
// stores run it as unit tests, the cloud clients against their emulators as interop tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/objstore/object_store.h"
#include "platform/objstore/tests/temp_dir.h"

namespace objstore {

// Each test executable that runs the suite defines these two: a fresh, empty store of a
// backend, and what the backend cannot serve (the skipped case's twin on a recording
// server checks our request instead).
ObjectStoreRef make_suite_store(const std::string& backend, testing::TempDir& dir);
// nullopt means the backend serves the feature; a string is the reason printed with the skip.
std::optional<std::string> suite_gap(const std::string& backend, const std::string& feature);

namespace {

// Drains the stream and keeps its order, so a caller that does not care about order sorts the
// result. A failed listing records a test failure and gives an empty vector, which lets the caller
// go on.
std::vector<std::string> paths_of(ListStream s) {
  std::vector<std::string> out;
  auto all = s.collect();
  EXPECT_TRUE(all.has_value()) << all.error().to_string();
  if (!all) return out;
  for (auto& m : *all) out.push_back(m.location.as_str());
  return out;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    store_ = make_suite_store(GetParam(), dir_);
    // A fatal failure in SetUp keeps the test body from running, so the tests use store_ without
    // checking it again.
    ASSERT_TRUE(store_) << "backend " << GetParam() << " did not come up";
  }
  // The text must be in encoded form and acceptable to parse, as the result is unwrapped
  // unchecked.
  Path p(const char* s) { return Path::parse(s).value(); }
  // Skips the rest of a test on a backend that cannot serve the feature.
  bool gap(const std::string& feature) {
    // Kept in a member because SKIP_ON_GAP prints the reason after this call has returned.
    gap_ = suite_gap(GetParam(), feature);
    return gap_.has_value();
  }
  // Declared before store_, so the store is destroyed first and the folder object outlives it.
  testing::TempDir dir_;
  ObjectStoreRef store_;
  std::optional<std::string> gap_;
};

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body.
// Checks made before it still count.
#define SKIP_ON_GAP(feature) \
  if (gap(feature)) GTEST_SKIP() << *gap_

TEST_P(StoreTest, PutGetRangesHeadDelete) {
  ASSERT_TRUE(store_->put(p("a/b/obj"), Bytes::copy_of("hello world")));
  EXPECT_EQ(store_->get(p("a/b/obj"))->bytes()->to_string(), "hello world");
  // The end is exclusive: 6 to 11 covers the five bytes at offsets 6 to 10.
  EXPECT_EQ(store_->get_range(p("a/b/obj"), 6, 11)->to_string(), "world");
  // An end past the object is cut to it.
  EXPECT_EQ(store_->get_range(p("a/b/obj"), 6, 100)->to_string(), "world");
  // Results come back in the order of the request; {2, 3} is the single byte at offset 2 of "hello
  // world", an "l".
  std::pair<uint64_t, uint64_t> ranges[] = {{0, 5}, {6, 11}, {2, 3}};
  auto many = store_->get_ranges(p("a/b/obj"), ranges);
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)[0].to_string(), "hello");
  EXPECT_EQ((*many)[2].to_string(), "l");
  GetOptions suffix;
  suffix.range = GetRange::suffix(3);
  // Tests gap() directly instead of using SKIP_ON_GAP, so the head and delete checks below still
  // run on a backend without suffix ranges.
  if (!gap("suffix_range")) {
    auto tail = store_->get_opts(p("a/b/obj"), suffix);
    ASSERT_TRUE(tail) << tail.error().to_string();
    EXPECT_EQ(tail->bytes()->to_string(), "rld");
  }

  auto meta = store_->head(p("a/b/obj"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->size, 11u);
  EXPECT_EQ(meta->location.as_str(), "a/b/obj");
  EXPECT_TRUE(meta->e_tag.has_value());

  ASSERT_TRUE(store_->delete_object(p("a/b/obj")));
  auto gone = store_->get(p("a/b/obj"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->head(p("a/b/obj")).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->get_range(p("nothing"), 0, 1).error().kind(), ErrorKind::NotFound);
}

TEST_P(StoreTest, RangeStartingPastTheEndFails) {
  ASSERT_TRUE(store_->put(p("x"), Bytes::copy_of("abc")));
  // The object's offsets are 0 to 2, so a start of 3 is already past its last byte. That is an
  // error, while an end that is too large is merely cut.
  auto r = store_->get_range(p("x"), 3, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Generic);
}

TEST_P(StoreTest, GetConditionsUseTheETag) {
  SKIP_ON_GAP("get_if_match");
  auto put = store_->put(p("x"), Bytes::copy_of("abc"));
  ASSERT_TRUE(put && put->e_tag);
  GetOptions match;
  match.if_match = *put->e_tag;
  EXPECT_TRUE(store_->get_opts(p("x"), match));
  match.if_match = "other";
  // The two conditions fail with different kinds: an if_match that does not hold is Precondition,
  // and an if_none_match that meets the current tag is NotModified.
  EXPECT_EQ(store_->get_opts(p("x"), match).error().kind(), ErrorKind::Precondition);
  GetOptions none;
  none.if_none_match = *put->e_tag;
  EXPECT_EQ(store_->get_opts(p("x"), none).error().kind(), ErrorKind::NotModified);
}

TEST_P(StoreTest, ListingPrefixOffsetAndDelimiter) {
  // "d-other" shares the leading text of "d" but not its segment, so it must stay out of every
  // listing under "d".
  for (const char* k : {"d/b", "d/a", "d/sub/c", "d-other", "e/z"}) {
    ASSERT_TRUE(store_->put(p(k), Bytes::copy_of(k)));
  }
  auto all = paths_of(store_->list(std::nullopt));
  // Sorted because the suite leaves the listing order to the backend. "d-other" comes before "d/a"
  // since "-" is a lower byte than "/".
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"d-other", "d/a", "d/b", "d/sub/c", "e/z"}));

  auto under = paths_of(store_->list(p("d")));
  std::sort(under.begin(), under.end());
  EXPECT_EQ(under, (std::vector<std::string>{"d/a", "d/b", "d/sub/c"}));

  // The offset is exclusive: "d/a" itself is left out.
  auto after = paths_of(store_->list_with_offset(p("d"), p("d/a")));
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<std::string>{"d/b", "d/sub/c"}));

  auto lr = store_->list_with_delimiter(p("d"));
  ASSERT_TRUE(lr);
  ASSERT_EQ(lr->common_prefixes.size(), 1u);
  // "d/sub/c" lies a level deeper, so it appears only as its folder, without a trailing slash, and
  // not among the objects.
  EXPECT_EQ(lr->common_prefixes[0].as_str(), "d/sub");
  std::vector<std::string> objs;
  for (auto& m : lr->objects) objs.push_back(m.location.as_str());
  std::sort(objs.begin(), objs.end());
  EXPECT_EQ(objs, (std::vector<std::string>{"d/a", "d/b"}));

  // A prefix with nothing below it gives an empty listing, not an error.
  EXPECT_TRUE(paths_of(store_->list(p("missing"))).empty());
}

TEST_P(StoreTest, DeleteStreamPassesErrorsThrough) {
  ASSERT_TRUE(store_->put(p("k/1"), Bytes::copy_of("1")));
  ASSERT_TRUE(store_->put(p("k/2"), Bytes::copy_of("2")));
  // The error sits between two good paths to show that it does not stop the deletion of "k/2"
  // after it.
  std::vector<Result<Path>> input = {p("k/1"), std::unexpected(Error::generic("N/A", "boom")), p("k/2")};
  auto out = store_->delete_stream(Stream<Path>::from_vector(std::move(input)));
  EXPECT_EQ(out.next()->value().as_str(), "k/1");
  EXPECT_FALSE(out.next().has_value());
  EXPECT_EQ(out.next()->value().as_str(), "k/2");
  EXPECT_FALSE(out.next()->has_value());
  EXPECT_TRUE(paths_of(store_->list(p("k"))).empty());
}

TEST_P(StoreTest, CopyRenameAndTheirCreateOnlyForms) {
  SKIP_ON_GAP("copy");
  ASSERT_TRUE(store_->put(p("src"), Bytes::copy_of("one")));
  ASSERT_TRUE(store_->put(p("taken"), Bytes::copy_of("two")));

  ASSERT_TRUE(store_->copy(p("src"), p("dir/copy")));
  EXPECT_EQ(store_->get(p("dir/copy"))->bytes()->to_string(), "one");

  // Checked only here, so a backend that copies but has no create-only form still runs the plain
  // copy above.
  SKIP_ON_GAP("copy_if_not_exists");
  EXPECT_EQ(store_->copy_if_not_exists(p("src"), p("taken")).error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(store_->rename_if_not_exists(p("src"), p("taken")).error().kind(), ErrorKind::AlreadyExists);
  // Both refusals must leave the target's bytes and the source as they were; the next rename still
  // needs "src".
  EXPECT_EQ(store_->get(p("taken"))->bytes()->to_string(), "two");
  EXPECT_TRUE(store_->head(p("src")));

  ASSERT_TRUE(store_->rename_if_not_exists(p("src"), p("dir/moved")));
  EXPECT_EQ(store_->head(p("src")).error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(store_->get(p("dir/moved"))->bytes()->to_string(), "one");

  // A plain rename replaces its target: "taken" held "two" until now.
  ASSERT_TRUE(store_->rename(p("dir/moved"), p("taken")));
  EXPECT_EQ(store_->get(p("taken"))->bytes()->to_string(), "one");
  EXPECT_EQ(store_->rename(p("nope"), p("x")).error().kind(), ErrorKind::NotFound);
}

TEST_P(StoreTest, CreateOnlyPut) {
  SKIP_ON_GAP("create_put");
  auto first = store_->put_opts(p("v/1.manifest"), Bytes::copy_of("first"), {PutMode::create()});
  ASSERT_TRUE(first);
  auto second = store_->put_opts(p("v/1.manifest"), Bytes::copy_of("second"), {PutMode::create()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(store_->get(p("v/1.manifest"))->bytes()->to_string(), "first");
  // Nothing but the object is left behind.
  EXPECT_EQ(paths_of(store_->list(std::nullopt)), std::vector<std::string>{"v/1.manifest"});
}

TEST_P(StoreTest, MultipartAssemblesPartsInCallOrder) {
  auto up = store_->put_multipart(p("big/obj"));
  ASSERT_TRUE(up);
  // put_part only fixes the part's place and returns a callable; calling that does the transfer.
  // The parts are made as a, b, c and run as c, a, b, yet the object must read "aaabbc".
  auto a = (*up)->put_part(Bytes::copy_of("aaa"));
  auto b = (*up)->put_part(Bytes::copy_of("bb"));
  auto c = (*up)->put_part(Bytes::copy_of("c"));
  // Transfers finish in any order; assembly keeps the put_part order.
  ASSERT_TRUE(c());
  ASSERT_TRUE(a());
  ASSERT_TRUE(b());
  // Not visible before completion.
  EXPECT_EQ(store_->head(p("big/obj")).error().kind(), ErrorKind::NotFound);
  auto done = (*up)->complete();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(store_->get(p("big/obj"))->bytes()->to_string(), "aaabbc");
  EXPECT_EQ(paths_of(store_->list(std::nullopt)), std::vector<std::string>{"big/obj"});

  SKIP_ON_GAP("multipart_abort");
  auto aborted = store_->put_multipart(p("big/other"));
  ASSERT_TRUE(aborted);
  // The part is transferred before the abort, so the listing shows that uploaded bytes do not
  // surface as an object.
  ASSERT_TRUE((*aborted)->put_part(Bytes::copy_of("x"))());
  ASSERT_TRUE((*aborted)->abort());
  EXPECT_EQ(paths_of(store_->list(std::nullopt)), std::vector<std::string>{"big/obj"});
}

}  // namespace
}  // namespace objstore
