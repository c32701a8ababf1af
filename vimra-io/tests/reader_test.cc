#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "platform/objstore/local.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-io/object_store.h"
#include "vimra-io/object_writer.h"
#include "vimra-io/open_file_cache.h"
#include "vimra-io/reader.h"
#include "vimra-core/tests/support/child_process.h"
#include "vimra-io/tests/flaky_store.h"

namespace vimra::io {
namespace {

using objstore::testing::TempDir;

// The object path of a local file.
Path local_path(const std::string& file) { return Path::from(file); }

std::string write_file(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string file = dir.path() + "/" + name;
  std::ofstream(file, std::ios::binary) << body;
  return file;
}

TEST(LocalObjectReaderTest, RangesSizesAndWholeReads) {
  TempDir dir;
  auto file = write_file(dir, "f", "0123456789");
  auto reader = LocalObjectReader::open(local_path(file), 4096);
  ASSERT_TRUE(reader);
  auto& r = **reader;
  EXPECT_EQ(r.size().value(), 10u);
  EXPECT_EQ(r.get_range(2, 5)->to_string(), "234");
  // An empty range reads nothing, even past the end.
  EXPECT_TRUE(r.get_range(50, 50)->empty());
  auto past = r.get_range(8, 14);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "Generic LocalFileSystem error: failed to fill whole buffer. Expected 6 bytes, got 2");
  EXPECT_EQ(r.get_range(12, 14).error().to_string(),
            "Generic LocalFileSystem error: failed to fill whole buffer. Expected 2 bytes, got 0");
  EXPECT_EQ(r.get_all()->to_string(), "0123456789");
  EXPECT_EQ(r.get_all()->to_string(), "0123456789");
  EXPECT_EQ(r.io_parallelism(), 8u);

  // A known size is believed without looking at the file.
  auto known = LocalObjectReader::open(local_path(file), 4096, 99);
  EXPECT_EQ((*known)->size().value(), 99u);

  auto empty = LocalObjectReader::open(local_path(write_file(dir, "e", "")), 4096);
  EXPECT_TRUE((*empty)->get_all()->empty());
  // A whole read of a file larger than any one read call, and of one that grew after opening.
  std::string big(300'000, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  const std::string big_file = write_file(dir, "big", big);
  auto large = LocalObjectReader::open(local_path(big_file), 4096);
  EXPECT_EQ((*large)->get_all()->to_string(), big);
  std::ofstream(big_file, std::ios::binary | std::ios::app) << "tail";
  EXPECT_EQ((*large)->get_all()->to_string(), big + "tail");

  auto missing = LocalObjectReader::open(local_path(dir.path() + "/nope"), 4096);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::NotFound);
  EXPECT_NE(missing.error().to_string().find("nope"), std::string::npos);
}

// Range reads of a megabyte or more land in pooled blocks: a read whose bytes (or any
// slice of them) are still held keeps its block, and a dropped one serves the next read.
// The bytes of `file` read through a local reader, or the error's text.
std::string read_through_reader(const std::string& file) {
  auto reader = LocalObjectReader::open(local_path(file), 4096);
  if (!reader) return "error: " + reader.error().to_string();
  auto size = (*reader)->size();
  if (!size) return "error: " + size.error().to_string();
  auto bytes = (*reader)->get_range(0, *size);
  if (!bytes) return "error: " + bytes.error().to_string();
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Run in a process of its own by LocalObjectReaderTest.ReadsLeaveTheAccessTimeAndOthersFilesOpen:
// reads the file as a user who does not own it.
TEST(LocalObjectReaderChild, ReadAsAnotherUser) {
  const char* file = std::getenv("READER_CHILD_FILE");
  const char* out = std::getenv("READER_CHILD_OUT");
  if (file == nullptr || out == nullptr) GTEST_SKIP() << "run by LocalObjectReaderTest.ReadsLeaveTheAccessTimeAndOthersFilesOpen";
  ASSERT_EQ(::setgid(65534), 0);
  ASSERT_EQ(::setuid(65534), 0);
  const std::string got = read_through_reader(file);
  std::ofstream(out) << got;
}

// A read of a file one owns leaves its access time as it was (a table's files are read
// without updating it); a file of another owner, which may not be opened so, is read all the
// same.
TEST(LocalObjectReaderTest, ReadsLeaveTheAccessTimeAndOthersFilesOpen) {
  TempDir dir;
  auto file = write_file(dir, "f", "0123456789");
  // An access time long before the change: a plain read would move it to now.
  const struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(read_through_reader(file), "0123456789");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);

  if (::geteuid() != 0) GTEST_SKIP() << "another user's read needs a process that can become one";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string out = dir.path() + "/out";
  {
    std::ofstream touch(out);
  }
  ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
  const int status = test_support::wait_child(test_support::spawn_self(
      "LocalObjectReaderChild.ReadAsAnotherUser", {"READER_CHILD_FILE=" + file, "READER_CHILD_OUT=" + out}));
  EXPECT_TRUE(test_support::exited_cleanly(status));
  EXPECT_EQ(test_support::read_file(out), "0123456789");
}

TEST(LocalObjectReaderTest, LargeRangesReuseReleasedBuffers) {
  TempDir dir;
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  auto reader = LocalObjectReader::open(local_path(write_file(dir, "big", body)), 4096);
  ASSERT_TRUE(reader);
  auto& r = **reader;
  constexpr uint64_t kLen = 3 << 19;  // 1.5 MiB: the 2 MiB class
  auto first = r.get_range(0, kLen);
  ASSERT_TRUE(first);
  const uint8_t* first_block = first->block()->data();
  Bytes kept = first->slice(100, 200);
  *first = Bytes();
  auto second = r.get_range(kLen, 2 * kLen);
  ASSERT_TRUE(second);
  EXPECT_NE(second->block()->data(), first_block) << "a live slice's block was handed out again";
  EXPECT_EQ(kept.view(), std::string_view(body).substr(100, 100));
  EXPECT_EQ(second->view(), std::string_view(body).substr(kLen, kLen));

  kept = Bytes();
  *second = Bytes();
  // A read that fails gives its buffer back as well; the next one reads into a reused block.
  EXPECT_FALSE(r.get_range(body.size() - kLen / 2, body.size() + kLen / 2));
  const uint64_t reused_before = read_buffer_pool().stats().reused;
  auto third = r.get_range(kLen / 2, kLen / 2 + kLen);
  ASSERT_TRUE(third);
  EXPECT_GT(read_buffer_pool().stats().reused, reused_before);
  EXPECT_EQ(third->view(), std::string_view(body).substr(kLen / 2, kLen));
}

TEST(CloudObjectReaderTest, RequestAndBodyRetries) {
  auto flaky = std::make_shared<testing::FlakyStore>();
  Path p = Path::from("obj");
  ASSERT_TRUE(flaky->target->put(p, Bytes::copy_of("hello")));

  // A known size makes no request.
  CloudObjectReader known(flaky, p, 64, 5, 3);
  EXPECT_EQ(known.size().value(), 5u);
  EXPECT_EQ(flaky->heads.load(), 0);

  // Three failed heads then success; four failures return the fourth error.
  CloudObjectReader r(flaky, p, 64, std::nullopt, 3);
  flaky->fail_requests = 3;
  EXPECT_EQ(r.size().value(), 5u);
  EXPECT_EQ(flaky->heads.load(), 4);
  CloudObjectReader r2(flaky, p, 64, std::nullopt, 3);
  flaky->heads = 0;
  flaky->fail_requests = 4;
  auto err = r2.size();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "Generic Flaky error: head failed 4");

  // download_retry_count 0: a body failure is final, request failures still retried.
  CloudObjectReader no_body_retry(flaky, p, 64, std::nullopt, 0);
  flaky->gets = 0;
  flaky->fail_requests = 3;
  flaky->fail_bodies = 1;
  EXPECT_FALSE(no_body_retry.get_range(0, 2));
  EXPECT_EQ(flaky->gets.load(), 4);

  // download_retry_count 2, every body failing: three gets, the third body error.
  CloudObjectReader two(flaky, p, 64, std::nullopt, 2);
  flaky->gets = 0;
  flaky->fail_bodies = 100;
  auto body = two.get_range(0, 2);
  ASSERT_FALSE(body);
  EXPECT_EQ(flaky->gets.load(), 3);
  EXPECT_EQ(body.error().to_string(), "Generic Flaky error: body failed 3");
  flaky->fail_bodies = 0;
  EXPECT_EQ(two.get_range(1, 4)->to_string(), "ell");

  ASSERT_TRUE(flaky->target->put(Path::from("empty"), Bytes()));
  CloudObjectReader empty(flaky, Path::from("empty"), 64, std::nullopt, 3);
  EXPECT_TRUE(empty.get_all()->empty());
}

TEST(SmallReaderTest, OneSharedLoadServesEveryRead) {
  auto flaky = std::make_shared<testing::FlakyStore>();
  Path p = Path::from("small");
  ASSERT_TRUE(flaky->target->put(p, Bytes::copy_of("abcdef")));
  SmallReader r(flaky, p, 3, 6);
  EXPECT_EQ(r.size().value(), 6u);
  EXPECT_EQ(r.deep_size_of_children(), 0u);
  EXPECT_EQ(flaky->gets.load(), 0);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += r.get_range(1, 3).value_or(Bytes()).to_string() == "bc"; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(flaky->gets.load(), 1);
  EXPECT_EQ(r.get_range(0, 6)->to_string(), "abcdef");
  EXPECT_EQ(r.get_range(6, 6).error().to_string(), "Generic memory error: Invalid range 6..6 for object of size 6 bytes");
  EXPECT_EQ(r.deep_size_of_children(), 6u);
  EXPECT_EQ(flaky->gets.load(), 1);
  EXPECT_NE(r.debug_string().find("Finished(6 bytes)"), std::string::npos);

  // A failed load is kept: later reads fail at once, without a new request.
  SmallReader failing(flaky, Path::from("missing"), 0, 3);
  flaky->gets = 0;
  auto first = failing.get_all();
  ASSERT_FALSE(first);
  int after_first = flaky->gets.load();
  auto second = failing.get_all();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().store(), "N/A");
  ASSERT_NE(second.error().source_as<VimraError>(), nullptr);
  EXPECT_EQ(second.error().source_as<VimraError>()->kind(), VimraError::Kind::Cloned);
  EXPECT_EQ(flaky->gets.load(), after_first);
}

// A load that throws leaves no waiter hanging: the next read runs the load itself.
TEST(SmallReaderTest, ALoadThatThrowsIsTakenOverByTheNextRead) {
  auto flaky = std::make_shared<testing::FlakyStore>();
  Path p = Path::from("small");
  ASSERT_TRUE(flaky->target->put(p, Bytes::copy_of("abcdef")));
  auto r = std::make_shared<SmallReader>(flaky, p, 0, 6);
  flaky->throw_gets = 1;
  EXPECT_THROW((void)r->get_all(), std::bad_alloc);
  // Run where a hang cannot take the test binary with it.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto got = outcome->get_future();
  std::thread([r, outcome] { outcome->set_value(r->get_range(1, 3).value_or(Bytes()).to_string()); }).detach();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the second read never returned";
  EXPECT_EQ(got.get(), "bc");
  EXPECT_EQ(flaky->gets.load(), 2);
}

TEST(ObjectStoreHandleTest, OpenReaderPicksTheReader) {
  TempDir dir;
  auto file = write_file(dir, "obj", std::string(4097, 'x'));
  auto local = ObjectStore::local().value();
  EXPECT_EQ(local->block_size, 4096u);
  EXPECT_EQ(local->io_parallelism, 8u);
  auto debug_of = [&](const ObjectStore& s, uint64_t size) { return s.open_reader(Path::from(file), size).value()->debug_string(); };
  EXPECT_TRUE(debug_of(*local, 4096).starts_with("SmallReader"));
  EXPECT_TRUE(debug_of(*local, 4097).starts_with("LocalObjectReader"));
  auto fos = ObjectStore::make(std::make_shared<objstore::LocalFileSystem>(), *Url::parse("file-object-store:///"),
                               4096, nullptr, false, false, 3)
                 .value();
  EXPECT_TRUE(debug_of(*fos, 4097).starts_with("CloudObjectReader"));
  EXPECT_TRUE(fos->open(Path::from(file)).value()->debug_string().starts_with("CloudObjectReader"));
  EXPECT_EQ(fos->read_whole_object(Path::from(file))->size(), 4097u);

  auto mem = ObjectStore::make(objstore::InMemory::make(), *Url::parse("memory:///"), std::nullopt, nullptr, false, true, 3);
  EXPECT_EQ((*mem)->block_size, 65536u);
  auto plain_file = ObjectStore::make(objstore::InMemory::make(), *Url::parse("file:///"), std::nullopt, nullptr, false, false, 3);
  EXPECT_EQ((*plain_file)->block_size, 4096u);

  // A missing object's size is IO, not NotFound.
  auto size = local->size(Path::from(dir.path() + "/missing"));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind(), VimraError::Kind::IO);
}

TEST(ObjectStoreHandleTest, IoParallelismFromTheSettings) {
  auto local = ObjectStore::local().value();
  auto threads = [](std::optional<std::string> v) { return IoSettings{.io_threads_text = std::move(v)}; };
  EXPECT_EQ(get_io_parallelism(*local, threads(std::nullopt)).value(), 8u);
  EXPECT_EQ(get_io_parallelism(*local, threads("+16")).value(), 16u);
  EXPECT_FALSE(get_io_parallelism(*local, threads("16 ")));
  EXPECT_FALSE(get_io_parallelism(*local, threads("-1")));
  // The largest single read comes from the settings the store is built with.
  EXPECT_EQ(ObjectStore::memory(IoSettings{.max_iop_size_text = "4096"}).value()->max_iop_size, 4096u);
  EXPECT_FALSE(ObjectStore::local(IoSettings{.max_iop_size_text = "0"}));
}

TEST(ObjectStoreHandleTest, ListingResumesAfterTransientErrors) {
  auto mem = objstore::InMemory::make();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(mem->put(Path::from("d/" + std::to_string(i)), Bytes::copy_of("x")));
  struct Failing final : objstore::ObjectStore {
    std::shared_ptr<objstore::InMemory> t;
    int failures_left;
    int every;
    objstore::ErrorKind kind;
    std::string display() const override { return "Failing"; }
    objstore::Result<objstore::PutResult> put_opts(const Path& l, Bytes b, const objstore::PutOptions& o) override { return t->put_opts(l, b, o); }
    objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(const Path& l, const objstore::PutMultipartOptions& o) override { return t->put_multipart_opts(l, o); }
    objstore::Result<objstore::GetResult> get_opts(const Path& l, const objstore::GetOptions& o) override { return t->get_opts(l, o); }
    objstore::Result<void> delete_object(const Path& l) override { return t->delete_object(l); }
    objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<Path>& p) override { return t->list_with_delimiter(p); }
    objstore::Result<void> copy(const Path& f, const Path& to) override { return t->copy(f, to); }
    objstore::Result<void> copy_if_not_exists(const Path& f, const Path& to) override { return t->copy_if_not_exists(f, to); }
    // Yields `every` items of each underlying listing, then fails (while failures last).
    objstore::ListStream wrap(objstore::ListStream inner) {
      auto s = std::make_shared<objstore::ListStream>(std::move(inner));
      auto n = std::make_shared<int>(0);
      return objstore::ListStream([this, s, n]() -> objstore::Result<std::optional<objstore::ObjectMeta>> {
        if (*n == every && failures_left > 0) {
          --failures_left;
          return std::unexpected(objstore::Error(kind, "list broke"));
        }
        ++*n;
        return s->next();
      });
    }
    objstore::ListStream list(const std::optional<Path>& p) override { return wrap(t->list(p)); }
    objstore::ListStream list_with_offset(const std::optional<Path>& p, const Path& o) override {
      return wrap(t->list_with_offset(p, o));
    }
  };
  auto make = [&](int failures, int every, objstore::ErrorKind kind) {
    auto f = std::make_shared<Failing>();
    f->t = mem;
    f->failures_left = failures;
    f->every = every;
    f->kind = kind;
    auto store = std::make_shared<ObjectStore>();
    store->inner = f;
    store->scheme = "memory";
    return store;
  };
  auto resumed = make(1, 3, objstore::ErrorKind::Generic)->list(Path::from("d")).collect();
  ASSERT_TRUE(resumed);
  std::vector<std::string> names;
  for (auto& m : *resumed) names.push_back(m.location.as_str());
  EXPECT_EQ(names, (std::vector<std::string>{"d/0", "d/1", "d/2", "d/3", "d/4", "d/5"}));

  // Every listing fails after one item: five reopenings, then the sixth failure is yielded.
  auto stream = make(100, 1, objstore::ErrorKind::Generic)->list(Path::from("d"));
  int items = 0;
  Result<std::optional<objstore::ObjectMeta>> item;
  while ((item = stream.next()) && *item) ++items;
  EXPECT_FALSE(item);
  EXPECT_EQ(items, 6);

  auto not_found = make(1, 3, objstore::ErrorKind::NotFound)->list(Path::from("d"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(not_found.next());
  EXPECT_FALSE(not_found.next());
}

TEST(ObjectStoreHandleTest, ExistsReadDirAndMissingParents) {
  objstore::testing::TempDir dir;
  auto local = ObjectStore::local().value();
  auto memory = ObjectStore::memory().value();
  for (const auto& store : {local, memory}) {
    SCOPED_TRACE(store->scheme);
    Path base = store->scheme == "file" ? Path::from(dir.path()) : Path::from("ds");
    for (const char* name : {"t/b.json", "t/sub/x", "t/a.json", "t/zdir/y"}) {
      ASSERT_TRUE(store->inner->put(Path::from(base.as_str() + "/" + name),
                                    objstore::Bytes::copy_of("x")));
    }
    EXPECT_TRUE(*store->exists(Path::from(base.as_str() + "/t/a.json")));
    EXPECT_FALSE(*store->exists(Path::from(base.as_str() + "/t/none.json")));
    auto names = store->read_dir(Path::from(base.as_str() + "/t"));
    ASSERT_TRUE(names) << names.error().to_string();
    // Folders first, then objects.
    ASSERT_EQ(names->size(), 4u);
    EXPECT_EQ(std::set<std::string>(names->begin(), names->begin() + 2), (std::set<std::string>{"sub", "zdir"}));
    EXPECT_EQ(std::set<std::string>(names->begin() + 2, names->end()), (std::set<std::string>{"a.json", "b.json"}));
    EXPECT_TRUE(store->read_dir(Path::from(base.as_str() + "/missing"))->empty());
  }
  // A file where a folder should be is a failed open (IO), not a missing object.
  auto r = local->open(Path::from(dir.path() + "/t/a.json/inner"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(r.error().to_string().find("Unable to open " + dir.path() + "/t/a.json/inner: "), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace vimra::io

namespace vimra::io {
namespace {

// An engine stream ends at its first error: later pulls give the end and its source is not
// asked again. Through delete_paths, an input error ends the deletions.
TEST(ObjectStoreHandleTest, EngineStreamsEndAtTheirFirstError) {
  int calls = 0;
  EngineStream<int> s([&calls]() -> Result<std::optional<int>> {
    ++calls;
    if (calls == 2) return std::unexpected(VimraError::io_from_message("boom"));
    return std::optional<int>(calls);
  });
  EXPECT_EQ(s.next().value(), std::optional<int>(1));
  EXPECT_FALSE(s.next().has_value());
  EXPECT_EQ(s.next().value(), std::nullopt);
  EXPECT_EQ(s.next().value(), std::nullopt);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(EngineStream<int>().collect().value().empty());

  auto store = ObjectStore::memory().value();
  for (const char* name : {"k/1", "k/2"}) {
    ASSERT_TRUE(store->inner->put(Path::from(name), Bytes::copy_of("x")).has_value());
  }
  int fed = 0;
  auto input = EngineStream<Path>([&fed]() -> Result<std::optional<Path>> {
    switch (fed++) {
      case 0:
        return std::optional<Path>(Path::from("k/1"));
      case 1:
        return std::unexpected(VimraError::io_from_message("input broke"));
      case 2:
        return std::optional<Path>(Path::from("k/2"));
      default:
        return std::optional<Path>();
    }
  });
  auto deleted = store->delete_paths(std::move(input));
  EXPECT_EQ(deleted.next().value()->as_str(), "k/1");
  auto err = deleted.next();
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().to_string().find("input broke"), std::string::npos) << err.error().to_string();
  // The input's engine error reaches the store's deletion whole, and comes back inside it.
  const auto* store_error = err.error().source()->as<objstore::Error>();
  ASSERT_NE(store_error, nullptr);
  EXPECT_EQ(store_error->store(), "N/A");
  ASSERT_NE(store_error->source_as<VimraError>(), nullptr);
  EXPECT_EQ(store_error->source_as<VimraError>()->kind(), VimraError::Kind::IO);
  EXPECT_EQ(deleted.next().value(), std::nullopt);
  EXPECT_EQ(fed, 2);
  EXPECT_FALSE(store->size(Path::from("k/1")).has_value());
  EXPECT_TRUE(store->size(Path::from("k/2")).has_value());
}

// Local readers kept open: handed out again only while the file is the one they opened.
// A file rewritten in place (same size), replaced by a rename, deleted, or asked for with
// another size is opened anew, and the new reader reads the new bytes.
TEST(OpenFileCacheTest, AKeptReaderServesOnlyTheFileItOpened) {
  TempDir dir;
  const std::string file = write_file(dir, "f", "aaaaaaaaaa");
  OpenFileCache cache(64);
  auto open = [&](uint64_t size) { return cache.open(local_path(file), 4096, size); };
  auto first = open(10);
  ASSERT_TRUE(first);
  EXPECT_EQ(open(10)->get(), first->get()) << "a current file is opened again";
  EXPECT_EQ(cache.size(), 1u);

  auto bump_mtime = [&](int64_t sec) {
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string body;
  };
  std::vector<Case> cases = {
      {"rewritten in place, same size",
       [&] {
         std::ofstream(file, std::ios::binary | std::ios::in) << "bbbbbbbbbb";
         bump_mtime(1'000'000);
       },
       "bbbbbbbbbb"},
      {"replaced by a rename, same size",
       [&] {
         const std::string next = write_file(dir, "next", "cccccccccc");
         ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
       },
       "cccccccccc"},
      {"only its times changed", [&] { bump_mtime(2'000'000); }, "cccccccccc"},
  };
  ReaderRef last = *first;
  for (const auto& c : cases) {
    c.change();
    auto again = open(10);
    ASSERT_TRUE(again) << c.what;
    EXPECT_NE(again->get(), last.get()) << c.what;
    EXPECT_EQ((*again)->get_range(0, 10)->to_string(), c.body) << c.what;
    EXPECT_EQ(open(10)->get(), again->get()) << c.what << ": the new reader is kept";
    // A reader still held keeps reading what it opened; only the cache lets it go.
    last = *again;
  }
  auto other_size = open(4097);
  ASSERT_TRUE(other_size);
  EXPECT_NE(other_size->get(), last.get());
  EXPECT_EQ((*other_size)->size().value(), 4097u);

  ASSERT_EQ(std::remove(file.c_str()), 0);
  auto gone = open(4097);
  ASSERT_FALSE(gone) << "a deleted file is never read through its kept reader";
  EXPECT_EQ(gone.error().kind(), VimraError::Kind::NotFound);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The cache holds at most its capacity of files (a scan over more keeps finding most of
// them), the store forgets a path written or deleted through it, and every descriptor it
// kept closes with the last copy of the store.
TEST(OpenFileCacheTest, ABoundedCacheOfTheStoreClosesWithIt) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) files.push_back(write_file(dir, "f" + std::to_string(i), std::string(5000, 'x')));
  const int before = open_descriptors();
  {
    IoSettings settings;
    settings.open_file_cache_size_text = "100";
    auto store = ObjectStore::local(settings);
    ASSERT_TRUE(store);
    ASSERT_NE((*store)->open_files, nullptr);
    auto copy = std::make_shared<ObjectStore>(**store);
    store->reset();
    for (int round = 0; round < 3; ++round) {
      for (const auto& f : files) ASSERT_TRUE(copy->open_reader(local_path(f), 5000));
    }
    EXPECT_LE(copy->open_files->size(), 100u);
    EXPECT_GE(copy->open_files->size(), 85u);
    EXPECT_LE(open_descriptors(), before + 100);

    const Path p = local_path(files[0]);
    auto kept = copy->open_reader(p, 5000);
    ASSERT_TRUE(copy->put(p, std::vector<uint8_t>(5000, 'y')));
    auto after_put = copy->open_reader(p, 5000);
    ASSERT_TRUE(after_put);
    EXPECT_NE(after_put->get(), kept->get());
    EXPECT_EQ((*after_put)->get_range(0, 3)->to_string(), "yyy");
    const size_t held = copy->open_files->size();
    auto deleted = copy->delete_paths(EngineStream<Path>(rt::stream_from_vector<Path, VimraError>({p}))).collect();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(copy->open_files->size(), held - 1);
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Once the cache has opened a hundred files the process's descriptor table is sized for all
// it may keep, not grown (each time with a wait on every CPU) as it fills; a cache of a few
// files leaves it as it is.
TEST(OpenFileCacheTest, TheDescriptorTableIsSizedForTheCacheOnce) {
  auto table_size = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("FDSize:", 0) == 0) return std::stoul(line.substr(7));
    }
    return 0ul;
  };
  struct rlimit limit;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t capacity = std::min<size_t>(3000, limit.rlim_cur / 2);
  const size_t before = table_size();
  ASSERT_GT(before, 0u);
  if (before >= capacity) GTEST_SKIP() << "the table is already " << before << " descriptors";
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 100; ++i) files.push_back(write_file(dir, "f" + std::to_string(i), std::string(5000, 'x')));
  OpenFileCache cache(capacity);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(cache.open(local_path(files[i]), 4096, 5000));
  EXPECT_LT(table_size(), capacity);
  ASSERT_TRUE(cache.open(local_path(files[99]), 4096, 5000));
  EXPECT_GE(table_size(), capacity);
  EXPECT_EQ(cache.size(), 100u);
}

TEST(OpenFileCacheTest, NoCacheWhenTheSettingIsZero) {
  IoSettings settings;
  settings.open_file_cache_size_text = "0";
  auto store = ObjectStore::local(settings);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->open_files, nullptr);
  EXPECT_GT(IoSettings{}.open_file_cache_size(), 0u);
}

}  // namespace
}  // namespace vimra::io
