// Opening a dataset, moving a handle between versions, and the versions committed since a
// handle was opened, on the local disk and in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/objstore/tests/temp_dir.h"
#include "platform/rt/clock.h"
#include "vimra-core/missing_object.h"
#include "vimra-table/tests/wrapped_store.h"
#include "vimra/dataset/dataset.h"
#include "vimra/tests/dataset_fixtures.h"

namespace vimra {
namespace {

using ::testing::HasSubstr;
using testing_fixtures::TestTable;

// Each case runs on a local folder and on a memory store.
class DatasetOnStores : public ::testing::TestWithParam<bool> {
 protected:
  objstore::testing::TempDir dir;
  TestTable table = GetParam() ? TestTable::local(dir.path() + "/ds") : TestTable::memory();
};

INSTANTIATE_TEST_SUITE_P(Stores, DatasetOnStores, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Local" : "Memory"; });

TEST_P(DatasetOnStores, OpensLatestNumberAndTag) {
  auto missing = table.builder().load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::DatasetNotFound) << missing.error().to_string();
  EXPECT_THAT(missing.error().to_string(), HasSubstr(table.base.as_str()));

  table.commit_versions(3);
  auto latest = table.builder().load();
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(latest->version(), 3u);
  EXPECT_EQ(latest->fragment_bitmap().to_vector(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(*latest->latest_version_id(), 3u);
  EXPECT_FALSE(latest->is_legacy_storage());

  auto second = table.builder().with_version(2).load();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->version(), 2u);
  EXPECT_EQ(second->manifest->fragments->size(), 2u);

  ASSERT_TRUE(latest->tags.create("first", 1));
  auto tagged = table.builder().with_tag("first").load();
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(tagged->version(), 1u);
  auto no_tag = table.builder().with_tag("nope").load();
  ASSERT_FALSE(no_tag);
  EXPECT_EQ(no_tag.error().kind(), VimraError::Kind::RefNotFound);

  // A held manifest wins over a version, but a tag is still looked up first.
  auto held = table.builder();
  held.manifest = *second->manifest;
  held.with_version(3);
  auto opened = std::move(held).load();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->version(), 2u);
  auto held_bad_tag = table.builder();
  held_bad_tag.manifest = *second->manifest;
  held_bad_tag.with_tag("bad name");
  EXPECT_FALSE(std::move(held_bad_tag).load());

  // Checkout by number and by tag; the latest moves the handle in place.
  auto v1 = latest->checkout_version(Ref::tag("first"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->version(), 1u);
  auto v2 = latest->checkout_by_version(2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->manifest->fragments->size(), 2u);
  table.commit_versions(1);
  ASSERT_TRUE(v1->checkout_latest());
  EXPECT_EQ(v1->version(), 4u);
  EXPECT_EQ(v1->fragment_bitmap().cardinality(), 4u);

  auto versions = latest->list_versions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 4u);
  for (uint64_t v = 1; v <= 4; ++v) {
    EXPECT_EQ((*versions)[v - 1].version, v);
    EXPECT_EQ((*versions)[v - 1].timestamp.seconds,
              std::chrono::duration_cast<std::chrono::seconds>(table.time_of(v).time_since_epoch()).count());
  }
  auto blobs = latest->open_blob_dataset();
  ASSERT_TRUE(blobs);
  EXPECT_FALSE(blobs->has_value());
}

TEST_P(DatasetOnStores, NewerVersionsFromOneListing) {
  table.commit_versions(4);
  auto at_one = table.builder().with_version(1).load();
  ASSERT_TRUE(at_one) << at_one.error().to_string();
  auto newer = at_one->load_newer_versions();
  auto items = newer.transactions.collect();
  ASSERT_TRUE(items) << items.error().to_string();
  std::set<uint64_t> versions;
  for (const auto& [version, txn] : *items) {
    versions.insert(version);
    EXPECT_EQ(txn->read_version, version - 1);
    EXPECT_TRUE(txn->operation.is<op::Append>());
  }
  EXPECT_EQ(versions, (std::set<uint64_t>{2, 3, 4}));
  auto latest = newer.latest_dataset();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), 4u);
  // A second attempt finds manifests and transactions in the cache.
  EXPECT_TRUE(at_one->metadata_cache.get_by_key(TransactionCacheKey(3)));

  auto at_latest = table.builder().load();
  ASSERT_TRUE(at_latest);
  auto none = at_latest->load_newer_versions();
  auto empty = none.transactions.collect();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto same = none.latest_dataset();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->version(), 4u);

  // A version written without its transaction file fails the stream.
  table.commit_versions(1);
  table_format::Manifest bare = *table.current;
  bare.version = 6;
  bare.transaction_file.reset();
  bare.index_section.reset();
  ASSERT_TRUE(table.handler->commit(bare, std::nullopt, table.base, *table.store, table_format::write_manifest,
                                    table_format::ManifestNamingScheme::V2));
  auto failing = at_latest->load_newer_versions();
  auto failed = failing.transactions.collect();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), HasSubstr("Dataset version 6 does not have a transaction file"));
}

TEST(NewerVersions, ASecondAttemptReadsOnlyTheListing) {
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(wrapped);
  table.commit_versions(4);
  auto at_one = table.builder().with_version(1).load();
  ASSERT_TRUE(at_one);
  ASSERT_EQ(at_one->load_newer_versions().transactions.collect()->size(), 3u);
  wrapped->gets = 0;
  auto again = at_one->load_newer_versions();
  ASSERT_EQ(again.transactions.collect()->size(), 3u);
  EXPECT_EQ(wrapped->gets, 0);
  // The newest manifest is handed over also when it came from the cache.
  EXPECT_EQ(again.latest_dataset()->version(), 4u);
}

// The manifest loads and the transaction loads are two stages of at most L loads each
// (L = 32 on a memory store), which run side by side: with more newer versions than 2L, more
// than L loads are unfinished at some point, but never more than L of one kind. A transaction
// load waits until more than L loads were seen at once (or two seconds pass, which only two
// stages run one after the other would need), so a busy machine that starts the manifest loads
// slowly cannot hide the overlap.
TEST(NewerVersions, TwoStagesOfAtMostLLoadsEach) {
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(wrapped);
  table.commit_versions(80);  // versions 1 to 80
  auto at_one = table.builder().with_version(1).load();
  ASSERT_TRUE(at_one);
  struct Counts {
    std::atomic<int> now{0}, most{0};
  } manifests, transactions, all;
  auto enter = [](Counts& c) {
    const int n = ++c.now;
    for (int m = c.most.load(); n > m && !c.most.compare_exchange_weak(m, n);) {
    }
  };
  wrapped->before_get = [&](const objstore::Path& p) {
    Counts& kind = p.as_str().find("_transactions") != std::string::npos ? transactions : manifests;
    enter(kind);
    enter(all);
    rt::sleep(std::chrono::milliseconds(5));  // a wait the task pool counts as blocked
    if (&kind == &transactions) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (all.most <= 32 && std::chrono::steady_clock::now() < until) rt::sleep(std::chrono::milliseconds(1));
    }
    --kind.now;
    --all.now;
  };
  auto newer = at_one->load_newer_versions();
  auto items = newer.transactions.collect();
  wrapped->before_get = nullptr;
  ASSERT_TRUE(items) << items.error().to_string();
  EXPECT_EQ(items->size(), 79u);
  EXPECT_EQ(newer.latest_dataset()->version(), 80u);
  EXPECT_LE(manifests.most, 32);
  EXPECT_LE(transactions.most, 32);
  EXPECT_GT(all.most, 32) << manifests.most << " " << transactions.most;
}

// Every open reads the manifest from its file, with a session or without: a session's
// cache is not consulted, and another writer's commit is found by the next open's listing.
TEST(DatasetOpen, EveryOpenReadsTheLatestManifestFromItsFile) {
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(wrapped);
  table.commit_versions(2);
  auto session = Session::new_default();
  auto first = table.builder(session).load();
  ASSERT_TRUE(first) << first.error().to_string();
  wrapped->gets = 0;
  auto again = table.builder(session).load();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(wrapped->gets, 1);
  EXPECT_NE(again->manifest.get(), first->manifest.get());

  table.commit_versions(1);
  auto newer = table.builder(session).load();
  ASSERT_TRUE(newer) << newer.error().to_string();
  EXPECT_EQ(newer->version(), 3u);
  EXPECT_EQ(newer->manifest->fragments->size(), 3u);
  wrapped->gets = 0;
  ASSERT_TRUE(table.builder().load());
  EXPECT_EQ(wrapped->gets, 1);
}

TEST(DatasetOpen, ATableMadeAgainAtTheSamePlaceIsNotTakenForTheOldOne) {
  objstore::testing::TempDir dir;
  auto session = Session::new_default();
  {
    TestTable old_table = TestTable::local(dir.path() + "/ds");
    old_table.commit_versions(1);
    auto old_open = old_table.builder(session).load();
    ASSERT_TRUE(old_open) << old_open.error().to_string();
    EXPECT_EQ(old_open->manifest->fragments->front().physical_rows, 10u);
  }
  std::filesystem::remove_all(dir.path() + "/ds");
  // Version 1 again, of another size (1,000 rows take one more byte).
  TestTable made_again = TestTable::local(dir.path() + "/ds");
  made_again.commit(op::Overwrite{{made_again.new_fragment(1000)}, testing_fixtures::two_columns(), std::nullopt});
  auto opened = made_again.builder(session).load();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->version(), 1u);
  EXPECT_EQ(opened->manifest->fragments->front().physical_rows, 1000u);
}

TEST(DatasetOpen, OnlyAMissingDatasetIsDatasetNotFound) {
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(wrapped);
  table.commit_versions(1);
  wrapped->list_error_after = 0;
  auto r = table.builder().load();
  ASSERT_FALSE(r);
  // Writers read DatasetNotFound as "create it": a failing listing must not say so.
  EXPECT_NE(r.error().kind(), VimraError::Kind::DatasetNotFound) << r.error().to_string();
  EXPECT_THAT(r.error().to_string(), HasSubstr("listing broke"));
}

// A stored version naming a fragment id past 32 bits is a corrupt file, at an open of the
// latest version and at a checkout of it; cut to 32 bits it would alias fragment 0. The
// largest 32-bit id opens, and the versions before the bad one still do.
TEST(DatasetOpen, AFragmentIdPast32BitsIsRefusedAsCorrupt) {
  const struct {
    uint64_t id;
    bool opens;
  } cases[] = {{UINT32_MAX, true}, {uint64_t{1} << 32, false}, {UINT64_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    objstore::testing::TempDir dir;
    TestTable table = TestTable::local(dir.path() + "/ds");
    table.commit_versions(2);
    table_format::Manifest bad = *table.current;
    auto fragments =
        std::make_shared<std::vector<table_format::Fragment>>(bad.fragments->begin(), bad.fragments->end());
    fragments->back().id = c.id;
    bad.fragments = fragments;
    bad.encoded_fragments.reset();
    bad.fragment_records.reset();
    bad.max_fragment_id.reset();
    bad.version = 3;
    auto stored = table.handler->commit(bad, std::nullopt, table.base, *table.store, table_format::write_manifest,
                                        table_format::ManifestNamingScheme::V2);
    ASSERT_TRUE(stored) << stored.error().to_string();

    auto latest = table.builder().load();
    auto at_two = table.builder().with_version(2).load();
    ASSERT_TRUE(at_two) << at_two.error().to_string();
    auto checkout = at_two->checkout_by_version(3);
    if (c.opens) {
      ASSERT_TRUE(latest) << latest.error().to_string();
      EXPECT_EQ(latest->manifest->fragments->back().id, c.id);
      EXPECT_TRUE(checkout) << checkout.error().to_string();
      continue;
    }
    for (const Result<Dataset>* r : {&latest, &checkout}) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind(), VimraError::Kind::CorruptFile) << r->error().to_string();
      EXPECT_THAT(r->error().to_string(), HasSubstr(fmt::format("fragment id {} does not fit in 32 bits", c.id)));
    }
  }
}

// Stored versions a handle meets past its open: a manifest deleted after its version was
// listed is the store's not-found at a checkout, not a missing dataset; a version only a newer
// engine reads is still listed, though not checked out; a count refuses a fragment that
// records its rows but has no data files, as reading it would.
TEST_P(DatasetOnStores, VersionsAndCountsPastTheOpen) {
  table.commit_versions(3);
  auto ds = table.builder().load();
  ASSERT_TRUE(ds) << ds.error().to_string();

  table_format::Manifest newer = *table.current;
  newer.version = 4;
  newer.reader_feature_flags = 1 << 10;
  newer.index_section.reset();
  ASSERT_TRUE(table.handler->commit(newer, std::nullopt, table.base, *table.store, table_format::write_manifest,
                                    table_format::ManifestNamingScheme::V2));
  auto listed = ds->list_versions();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->back().version, 4u);
  auto refused = ds->checkout_by_version(4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::NotSupported) << refused.error().to_string();

  const auto second = table_format::ManifestNamingScheme(table_format::ManifestNamingScheme::V2).manifest_path(table.base, 2);
  ASSERT_TRUE(table.store->inner->delete_object(second));
  auto gone = ds->checkout_by_version(2);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().kind(), VimraError::Kind::DatasetNotFound) << gone.error().to_string();
  EXPECT_TRUE(is_missing_object(gone.error())) << gone.error().to_string();
  if (GetParam()) {
    EXPECT_EQ(gone.error().kind(), VimraError::Kind::NotFound) << gone.error().to_string();
  }

  table_format::Manifest empty = *table.current;
  auto fragments = std::make_shared<std::vector<table_format::Fragment>>(empty.fragments->begin(), empty.fragments->end());
  fragments->back().files.clear();
  const uint64_t id = fragments->back().id;
  ASSERT_TRUE(fragments->back().physical_rows);
  empty.fragments = fragments;
  empty.encoded_fragments.reset();
  empty.fragment_records.reset();
  empty.index_section.reset();
  empty.version = 5;
  ASSERT_TRUE(empty.writer_version);
  ASSERT_TRUE(table.handler->commit(empty, std::nullopt, table.base, *table.store, table_format::write_manifest,
                                    table_format::ManifestNamingScheme::V2));
  auto at_five = ds->checkout_by_version(5);
  ASSERT_TRUE(at_five) << at_five.error().to_string();
  auto count = at_five->count_rows();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind(), VimraError::Kind::IO) << count.error().to_string();
  EXPECT_THAT(count.error().to_string(), HasSubstr(fmt::format("Fragment {} does not contain any data", id)));
}

TEST(DatasetOpen, SessionsAndStores) {
  objstore::testing::TempDir dir;
  TestTable table = TestTable::local(dir.path() + "/ds");
  table.commit_versions(1);
  auto session = Session::new_default();
  auto a = table.builder(session).load();
  auto b = table.builder(session).load();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->object_store.get(), b->object_store.get());
  auto c = table.builder().load();
  ASSERT_TRUE(c);
  EXPECT_NE(c->object_store.get(), a->object_store.get());
  EXPECT_NE(c->session.get(), a->session.get());

  // A caller-supplied store is used as given.
  auto memory = TestTable::memory();
  EXPECT_EQ(memory.builder().build_object_store()->store->block_size, 65536u);
  auto local_client = io::ObjectStore::local().value()->inner;
  DatasetBuilder given = DatasetBuilder::from_uri("unused");
  given.commit_handler = table.handler;
  given.store_params.given_store = io::GivenStore{local_client, *io::Url::parse("file:///tmp/x")};
  auto opened = given.build_object_store();
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->store->block_size, 4096u);
  EXPECT_FALSE(opened->store->list_is_lexically_ordered);
  EXPECT_EQ(opened->store->io_parallelism, 64u);
  EXPECT_EQ(opened->base.as_str(), "tmp/x");

  // A session made without a registry still opens datasets.
  auto bare = Session::create(1 << 20, 1 << 20, nullptr);
  auto d = table.builder(bare).load();
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->version(), a->version());

  ReadParams params;
  params.index_cache_size_bytes = 5;
  DatasetBuilder applied = DatasetBuilder::from_uri("x").with_session(session);
  applied.apply_read_params(params);
  EXPECT_EQ(applied.index_cache_bytes, 5u);
  EXPECT_EQ(applied.session, session);

  EXPECT_EQ(DatasetVersion::from_manifest(1, 1'500'000'000).timestamp, (table_format::UtcDateTime{1, 500'000'000}));
  EXPECT_EQ(DatasetVersion::from_manifest(1, 0).timestamp, (table_format::UtcDateTime{0, 0}));
}

// A loopback HTTP server that answers every request with 500 and counts them: a DynamoDB
// endpoint that always fails, so the client's retries can be counted.
class FailingHttpServer {
 public:
  FailingHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FailingHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Reads the head and as much of the body as has come; the answer closes the connection.
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      static const std::string answer =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The environment's overrides reach the caller's options before the commit handler reads
// them: the "s3+ddb" handler's DynamoDB client retries as OBJECT_STORE_CLIENT_MAX_RETRIES says.
TEST(DatasetOpen, TheCommitHandlerReadsTheOptionsWithTheEnvironmentsOverrides) {
  FailingHttpServer ddb;
  ::setenv("OBJECT_STORE_CLIENT_MAX_RETRIES", "0", 1);
  DatasetBuilder builder = DatasetBuilder::from_uri("s3+ddb://bucket/ds?ddbTableName=t");
  builder.store_params.storage_options = io::StorageOptions{{"dynamodb_endpoint", ddb.url()},
                                                            {"aws_access_key_id", "AKID"},
                                                            {"aws_secret_access_key", "not-a-secret"},
                                                            {"aws_region", "us-east-1"},
                                                            {"client_max_retries", "2"}};
  auto opened = builder.build_object_store();
  ::unsetenv("OBJECT_STORE_CLIENT_MAX_RETRIES");
  ASSERT_FALSE(opened);
  EXPECT_EQ(ddb.requests(), 1) << opened.error().to_string();
}

}  // namespace
}  // namespace vimra
