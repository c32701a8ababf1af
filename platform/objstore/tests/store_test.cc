// Behaviour shared by every store client, run against the memory and local-file stores.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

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

// Parts land in place in one staging file; a part whose transfer never ran is left out and
// the rest close up, and a transfer that runs after completion touches nothing published.
TEST(LocalFileSystemTest, MultipartLeavesOutUnfinishedParts) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  auto up = store.put_multipart(Path::from("m"));
  ASSERT_TRUE(up);
  auto a = (*up)->put_part(Bytes::copy_of("aaa"));
  auto b = (*up)->put_part(Bytes::copy_of("bb"));
  auto c = (*up)->put_part(Bytes::copy_of("c"));
  ASSERT_TRUE(c());
  ASSERT_TRUE(a());
  ASSERT_TRUE((*up)->complete());
  EXPECT_EQ(store.get(Path::from("m"))->bytes()->to_string(), "aaac");
  EXPECT_TRUE(b());
  EXPECT_EQ(store.get(Path::from("m"))->bytes()->to_string(), "aaac");
  up->reset();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "no staging file is left";
}

// A scratch store skips every sync of a plain put and a multipart put.
TEST(LocalFileSystemTest, ScratchPutsAreNotSynced) {
  testing::TempDir dir;
  std::vector<std::string> synced;
  detail::set_sync_observer([&](detail::SyncKind, const std::string& path) { synced.push_back(path); });
  LocalFileSystem scratch(dir.path(), Durability::Scratch);
  ASSERT_TRUE(scratch.put(Path::from("f"), Bytes::copy_of("one")));
  auto upload = scratch.put_multipart_opts(Path::from("g"), {});
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->put_part(Bytes::copy_of("two"))());
  ASSERT_TRUE((*upload)->complete());
  const size_t scratch_syncs = synced.size();
  LocalFileSystem(dir.path()).put(Path::from("h"), Bytes::copy_of("three"));
  detail::set_sync_observer(nullptr);
  EXPECT_EQ(scratch_syncs, 0u);
  EXPECT_GE(synced.size(), 2u) << "a synced store syncs the file and its folder";
  EXPECT_EQ(scratch.get(Path::from("f"))->bytes()->to_string(), "one");
  EXPECT_EQ(scratch.get(Path::from("g"))->bytes()->to_string(), "two");
  EXPECT_EQ(paths_of(scratch.list(std::nullopt)), (std::vector<std::string>{"f", "g", "h"}));
  // In place: an overwrite replaces the bytes, a create-only put refuses an existing file and
  // leaves it as it was, and no staging file is left behind.
  ASSERT_TRUE(scratch.put(Path::from("f"), Bytes::copy_of("1")));
  EXPECT_EQ(scratch.get(Path::from("f"))->bytes()->to_string(), "1");
  EXPECT_EQ(scratch.put_opts(Path::from("f"), Bytes::copy_of("new"), {PutMode::create()}).error().kind(),
            ErrorKind::AlreadyExists);
  EXPECT_EQ(scratch.get(Path::from("f"))->bytes()->to_string(), "1");
  ASSERT_TRUE(scratch.put_opts(Path::from("d/e"), Bytes::copy_of("made"), {PutMode::create()}));
  EXPECT_EQ(scratch.head(Path::from("d/e"))->size, 4u);
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 4u);
}

// "a/f" by one put and "a/g" by an upload, neither syncing its folder, and syncing their
// bytes only when `sync_contents` says so.
void write_two_without_folder_sync(LocalFileSystem& store, bool sync_contents) {
  PutOptions put;
  put.sync_folder = false;
  put.sync_contents = sync_contents;
  ASSERT_TRUE(store.put_opts(Path::from("a/f"), Bytes::copy_of("one"), put));
  PutMultipartOptions multipart;
  multipart.sync_folder = false;
  multipart.sync_contents = sync_contents;
  auto upload = store.put_multipart_opts(Path::from("a/g"), multipart);
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->put_part(Bytes::copy_of("two"))());
  ASSERT_TRUE((*upload)->complete());
}

// A put or an upload told to leave its folder sync out syncs its file alone; sync_folder
// then syncs the folder, and a folder that is not there has nothing to sync.
TEST(LocalFileSystemTest, AFolderSyncLeftOutIsDoneBySyncFolder) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  std::vector<std::pair<detail::SyncKind, std::string>> synced;
  detail::set_sync_observer([&](detail::SyncKind kind, const std::string& path) { synced.emplace_back(kind, path); });
  write_two_without_folder_sync(store, true);
  const auto before = synced;
  ASSERT_TRUE(store.sync_folder(Path::from("a")));
  EXPECT_TRUE(store.sync_folder(Path::from("missing/b")));
  detail::set_sync_observer(nullptr);
  auto syncs_of_folder = [&](const auto& list) {
    return std::count_if(list.begin(), list.end(),
                         [&](auto& s) { return s.first == detail::SyncKind::Folder && s.second.ends_with("/a"); });
  };
  EXPECT_EQ(syncs_of_folder(before), 0);
  EXPECT_EQ(std::count_if(before.begin(), before.end(), [](auto& s) { return s.first == detail::SyncKind::File; }), 2);
  EXPECT_EQ(syncs_of_folder(synced), 1);
  EXPECT_EQ(synced.size(), before.size() + 1);
  EXPECT_EQ(store.get(Path::from("a/g"))->bytes()->to_string(), "two");
}

// A put or an upload told to leave its bytes' sync out syncs nothing of them; sync_contents
// then syncs the published file under its name, a missing object has nothing to sync, and
// a pipe in an object's place is refused.
TEST(LocalFileSystemTest, ABytesSyncLeftOutIsDoneBySyncContents) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  std::vector<std::pair<detail::SyncKind, std::string>> synced;
  detail::set_sync_observer([&](detail::SyncKind kind, const std::string& path) { synced.emplace_back(kind, path); });
  write_two_without_folder_sync(store, false);
  const auto before = synced;
  ASSERT_TRUE(store.sync_contents(Path::from("a/f")));
  ASSERT_TRUE(store.sync_contents(Path::from("a/g")));
  EXPECT_TRUE(store.sync_contents(Path::from("a/missing")));
  EXPECT_TRUE(store.sync_contents(Path::from("missing/b")));
  ASSERT_EQ(::mkfifo((dir.path() + "/a/pipe").c_str(), 0644), 0);
  auto pipe = store.sync_contents(Path::from("a/pipe"));
  detail::set_sync_observer(nullptr);
  // Only the new folder "a" made its parent's entry durable.
  EXPECT_EQ(std::count_if(before.begin(), before.end(), [](auto& s) { return s.first == detail::SyncKind::File; }), 0);
  ASSERT_EQ(synced.size(), before.size() + 2);
  EXPECT_EQ(synced[before.size()], std::make_pair(detail::SyncKind::File, dir.path() + "/a/f"));
  EXPECT_EQ(synced[before.size() + 1], std::make_pair(detail::SyncKind::File, dir.path() + "/a/g"));
  ASSERT_FALSE(pipe);
  EXPECT_NE(pipe.error().to_string().find("is not a regular file"), std::string::npos) << pipe.error().to_string();
  EXPECT_EQ(store.get(Path::from("a/f"))->bytes()->to_string(), "one");
  EXPECT_EQ(store.get(Path::from("a/g"))->bytes()->to_string(), "two");
  // A scratch store syncs nothing.
  LocalFileSystem scratch(dir.path(), Durability::Scratch);
  synced.clear();
  detail::set_sync_observer([&](detail::SyncKind kind, const std::string& path) { synced.emplace_back(kind, path); });
  EXPECT_TRUE(scratch.sync_contents(Path::from("a/f")));
  detail::set_sync_observer(nullptr);
  EXPECT_TRUE(synced.empty());
}

// The descriptors of this process open on files below `dir`.
size_t open_descriptors_below(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

// A put that leaves its bytes' sync out keeps its file open for the later sync_contents,
// which syncs and closes it: few such files at a time are kept open, and one deleted,
// renamed or put again lets its descriptor go; each is still synced under its own name.
TEST(LocalFileSystemTest, UnsyncedPutsHoldFewDescriptorsAndLetThemGo) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  PutOptions unsynced;
  unsynced.sync_contents = false;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(store.put_opts(Path::from(fmt::format("d/{}", i)), Bytes::copy_of(std::to_string(i)), unsynced));
  }
  const size_t held = open_descriptors_below(dir.path());
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, 32u);
  std::vector<std::pair<detail::SyncKind, std::string>> synced;
  detail::set_sync_observer([&](detail::SyncKind kind, const std::string& path) { synced.emplace_back(kind, path); });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.sync_contents(Path::from(fmt::format("d/{}", i))));
  detail::set_sync_observer(nullptr);
  ASSERT_EQ(synced.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(synced[i], std::make_pair(detail::SyncKind::File, fmt::format("{}/d/{}", dir.path(), i)));
  }
  EXPECT_EQ(open_descriptors_below(dir.path()), 0u);

  ASSERT_TRUE(store.put_opts(Path::from("e/gone"), Bytes::copy_of("x"), unsynced));
  ASSERT_TRUE(store.put_opts(Path::from("e/moved"), Bytes::copy_of("y"), unsynced));
  ASSERT_TRUE(store.put_opts(Path::from("e/again"), Bytes::copy_of("z"), unsynced));
  EXPECT_EQ(open_descriptors_below(dir.path()), 3u);
  ASSERT_TRUE(store.delete_object(Path::from("e/gone")));
  ASSERT_TRUE(store.rename(Path::from("e/moved"), Path::from("e/there")));
  ASSERT_TRUE(store.put(Path::from("e/again"), Bytes::copy_of("synced")));
  EXPECT_EQ(open_descriptors_below(dir.path()), 0u);
  synced.clear();
  detail::set_sync_observer([&](detail::SyncKind kind, const std::string& path) { synced.emplace_back(kind, path); });
  EXPECT_TRUE(store.sync_contents(Path::from("e/gone")));
  EXPECT_TRUE(store.sync_contents(Path::from("e/there")));
  detail::set_sync_observer(nullptr);
  EXPECT_EQ(synced, (std::vector<std::pair<detail::SyncKind, std::string>>{
                        {detail::SyncKind::File, dir.path() + "/e/there"}}));
  EXPECT_EQ(store.get(Path::from("e/again"))->bytes()->to_string(), "synced");
}

// A put told it is read by nobody before it returns writes its name directly: the folder
// made where missing, the bytes synced through that file (its folder only when asked),
// no staging name left beside it; a create-only one refuses an existing name and leaves
// its bytes. A folder sync of a name that is a file is still an error.
TEST(LocalFileSystemTest, InPlacePutsWriteTheirNameAndSyncWhatTheyAreAskedTo) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  std::vector<std::pair<detail::SyncKind, std::string>> synced;
  detail::set_sync_observer([&](detail::SyncKind kind, const std::string& path) { synced.emplace_back(kind, path); });
  PutOptions in_place;
  in_place.in_place = true;
  in_place.sync_folder = false;
  ASSERT_TRUE(store.put_opts(Path::from("new/deep/f"), Bytes::from_string("one"), in_place));
  const auto after_first = synced;
  in_place.sync_folder = true;
  in_place.mode = PutMode::create();
  ASSERT_TRUE(store.put_opts(Path::from("new/deep/g"), Bytes::from_string("two"), in_place));
  auto again = store.put_opts(Path::from("new/deep/g"), Bytes::from_string("three"), in_place);
  auto file_as_folder = store.sync_folder(Path::from("new/deep/g"));
  detail::set_sync_observer(nullptr);

  const std::string deep = dir.path() + "/new/deep";
  // The two new folders made their parents' entries durable; then the file's bytes alone.
  ASSERT_FALSE(after_first.empty());
  EXPECT_EQ(after_first.back(), std::make_pair(detail::SyncKind::File, deep + "/f"));
  EXPECT_EQ(std::count_if(after_first.begin(), after_first.end(),
                          [&](auto& s) { return s == std::make_pair(detail::SyncKind::Folder, deep); }),
            0);
  ASSERT_EQ(synced.size(), after_first.size() + 2);
  EXPECT_EQ(synced[after_first.size()], std::make_pair(detail::SyncKind::File, deep + "/g"));
  EXPECT_EQ(synced[after_first.size() + 1], std::make_pair(detail::SyncKind::Folder, deep));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_FALSE(file_as_folder);
  EXPECT_EQ(store.get(Path::from("new/deep/f"))->bytes()->to_string(), "one");
  EXPECT_EQ(store.get(Path::from("new/deep/g"))->bytes()->to_string(), "two");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(deep)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f", "g"}));
  // A rename into a folder that is not there yet makes it.
  ASSERT_TRUE(store.rename_if_not_exists(Path::from("new/deep/f"), Path::from("other/place/f")));
  EXPECT_EQ(store.get(Path::from("other/place/f"))->bytes()->to_string(), "one");
  auto gone = store.rename_if_not_exists(Path::from("new/deep/f"), Path::from("other/place/h"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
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

// A recursive listing of nested folders gives every file once, with the size, time and
// e-tag ("{inode:x}-{mtime ns:x}-{size:x}") that looking at the file itself gives.
TEST(LocalFileSystemTest, ListingMetadataMatchesTheFiles) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  const std::vector<std::string> keys = {"a", "d/b", "d/e/c", "d/e/f/g", "z"};
  for (const auto& k : keys) ASSERT_TRUE(store.put(Path::from(k), Bytes::copy_of(std::string(k.size() * 7, 'x'))));
  auto listed = store.list(std::nullopt).collect();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const ObjectMeta& m = (*listed)[i];
    EXPECT_EQ(m.location.as_str(), keys[i]);
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/" + keys[i]).c_str(), &st), 0);
    const uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
    EXPECT_EQ(m.size, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(m.e_tag, fmt::format("{:x}-{:x}-{:x}", static_cast<uint64_t>(st.st_ino), mtime, static_cast<uint64_t>(st.st_size)));
    auto head = store.head(Path::from(keys[i]));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->e_tag, m.e_tag);
  }
}

// A filtered listing gives what the whole listing gives with the filter applied, in the
// same order and with the same metadata, through the local walk and the default road
// alike: links to files and folders count by what they point to, and a folder that is not
// entered gives nothing.
TEST(LocalFileSystemTest, AFilteredListingKeepsWhatTheFilterKeeps) {
  testing::TempDir dir;
  LocalFileSystem store(dir.path());
  for (const std::string k : {"a.keep", "b.drop", "d/c.keep", "d/e/f.keep", "d/e/g.drop", "skip/h.keep", "z.keep"}) {
    ASSERT_TRUE(store.put(Path::from(k), Bytes::copy_of(k)));
  }
  std::filesystem::create_symlink(dir.path() + "/a.keep", dir.path() + "/link.keep");
  std::filesystem::create_directory_symlink(dir.path() + "/d/e", dir.path() + "/d/linked");
  ListFilter filter;
  filter.keep_object = [](const Path& p) { return p.as_str().ends_with(".keep"); };
  filter.enter_folder = [](const Path& p) { return !p.as_str().starts_with("skip"); };
  auto all = store.list(std::nullopt).collect();
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<ObjectMeta> expected;
  for (const auto& m : *all) {
    if (filter.keep_object(m.location) && !m.location.as_str().starts_with("skip/")) expected.push_back(m);
  }
  auto names = [](const std::vector<ObjectMeta>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.location.as_str() + " " + std::to_string(m.size) + " " + m.e_tag.value_or("-"));
    return out;
  };
  ASSERT_EQ(names(expected).size(), 6u) << ::testing::PrintToString(names(*all));
  auto local = store.list_filtered(std::nullopt, filter).collect();
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(names(*local), names(expected));
  // The default road keeps objects by keep_object alone; the folder it was told it may skip
  // holds nothing else.
  ListFilter objects_only{filter.keep_object, {}};
  auto by_default = store.ObjectStore::list_filtered(std::nullopt, objects_only).collect();
  ASSERT_TRUE(by_default) << by_default.error().to_string();
  auto without_skip = *by_default;
  std::erase_if(without_skip, [](const ObjectMeta& m) { return m.location.as_str().starts_with("skip/"); });
  EXPECT_EQ(names(without_skip), names(expected));
  EXPECT_EQ(by_default->size(), expected.size() + 1);
  auto under = store.list_filtered(Path::from("d"), filter).collect();
  ASSERT_TRUE(under);
  EXPECT_EQ(under->size(), 3u) << ::testing::PrintToString(names(*under));
}

}  // namespace
}  // namespace objstore
