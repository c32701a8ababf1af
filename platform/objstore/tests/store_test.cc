// Behaviour shared by every store client, run against the memory and local-file stores.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/objstore/local.h"
#include "platform/objstore/memory.h"
#include "platform/objstore/tests/store_suite.h"
#include "platform/objstore/tests/temp_dir.h"

namespace objstore {

ObjectStoreRef make_suite_store(const std::string& backend, testing::TempDir& dir) {
  if (backend == "memory") return InMemory::make();
  return std::make_shared<LocalFileSystem>(dir.path());
}

std::optional<std::string> suite_gap(const std::string&, const std::string&) { return std::nullopt; }

namespace {

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("memory", "local"),
                         [](const auto& info) { return info.param; });

TEST(InMemoryTest, ListsLexicallyAndTagsEveryPut) {
  auto store = InMemory::make();
  for (const char* k : {"b", "a/2", "a/10", "a-x", "c"}) ASSERT_TRUE(store->put(Path::from(k), Bytes::copy_of(k)));
  EXPECT_EQ(paths_of(store->list(std::nullopt)), (std::vector<std::string>{"a-x", "a/10", "a/2", "b", "c"}));
  auto t1 = store->put(Path::from("b"), Bytes::copy_of("new"));
  auto t2 = store->put(Path::from("b"), Bytes::copy_of("new"));
  EXPECT_NE(t1->e_tag, t2->e_tag);
}

TEST(InMemoryTest, UpdatePutNeedsTheCurrentETag) {
  auto store = InMemory::make();
  Path k = Path::from("obj");
  auto missing = store->put_opts(k, Bytes::copy_of("x"), {PutMode::update_of({"0", {}})});
  EXPECT_EQ(missing.error().kind(), ErrorKind::Precondition);
  auto v1 = store->put(k, Bytes::copy_of("v1"));
  auto stale = store->put_opts(k, Bytes::copy_of("v2"), {PutMode::update_of({"nope", {}})});
  EXPECT_EQ(stale.error().kind(), ErrorKind::Precondition);
  auto ok = store->put_opts(k, Bytes::copy_of("v2"), {PutMode::update_of({v1->e_tag, {}})});
  ASSERT_TRUE(ok);
  EXPECT_EQ(store->get(k)->bytes()->to_string(), "v2");
}

TEST(LocalFileSystemTest, PutReplacesAtomicallyAndHidesStagingFiles) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  ASSERT_TRUE(store.put(Path::from("f"), Bytes::copy_of("old")));
  // A staging file left by a crashed writer is never listed nor mistaken for the object.
  std::filesystem::create_directories(dir.path());
  { FILE* f = fopen((dir.path() + "/f#0123456789abcdef.tmp").c_str(), "w"); fputs("partial", f); fclose(f); }
  ASSERT_TRUE(store.put(Path::from("f"), Bytes::copy_of("new")));
  EXPECT_EQ(store.get(Path::from("f"))->bytes()->to_string(), "new");
  EXPECT_EQ(paths_of(store.list(std::nullopt)), std::vector<std::string>{"f"});
  // A put into a new folder creates it; an update put is not offered locally.
  ASSERT_TRUE(store.put(Path::from("x/y/z"), Bytes::copy_of("deep")));
  EXPECT_EQ(store.put_opts(Path::from("f"), Bytes::copy_of("u"), {PutMode::update_of({})}).error().kind(),
            ErrorKind::NotImplemented);
  // A name that would escape the root is refused before touching the disk.
  auto bad = store.put(Path::parse("%2E%2E/escape").value(), Bytes::copy_of("x"));
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidPath);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "escape"));
}

// A named pipe in an object's place is neither waited on nor read: reads and copies of it
// fail at once, naming the file.
TEST(LocalFileSystemTest, ANamedPipeIsNoObject) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  ASSERT_TRUE(store.put(Path::from("keep"), Bytes::copy_of("k")));
  const std::string fifo = dir.path() + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto got = store.get(Path::from("pipe"));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find(fifo + " is not a regular file"), std::string::npos) << got.error().to_string();
  auto copied = store.copy(Path::from("pipe"), Path::from("copy"));
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().to_string().find("is not a regular file"), std::string::npos) << copied.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/copy"));
}

}  // namespace
}  // namespace objstore
