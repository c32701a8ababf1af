// The external-manifest commit handler over an in-process stand-in for the manifest table
// (the DynamoDB store itself runs on dynalite in the interop tests), with seams that fail
// a claim before or after it is applied.
#include "vimra-table/external_manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform/cloud/dynamodb.h"
#include "platform/objstore/memory.h"
#include "vimra-core/objstore_error.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/tests/manifest_fixtures.h"
#include "vimra-table/tests/wrapped_store.h"

namespace vimra::table_format {
namespace {

using testing::manifest_of;

// One row of the table. The path names either the staging object of a claim, as in
// "ds/_versions/3.manifest-...", or the final "ds/_versions/3.manifest" once the commit is
// complete.
struct Entry {
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
};

// Keeps the rows in a map under one mutex and mimics conditional writes: a claim succeeds if the
// key is free, an update if it exists. The interface's methods are const, hence the mutable
// members.
class MapStore final : public ExternalManifestStore {
 public:
  // FailUnapplied reports an error and stores nothing. FailAfterApplying stores the row and still
  // reports an error, like a call whose answer was lost. From the returned status alone a caller
  // cannot tell which of the two happened.
  enum class ClaimFault { None, FailUnapplied, FailAfterApplying };
  ClaimFault claim_fault = ClaimFault::None;
  // Affects get and neither of the location lookups, so a test can fail the read-back of a claim
  // by itself.
  bool get_fails = false;
  // Called when a claim has been made (or refused) and before it returns.
  std::function<void()> on_claim;

  std::string debug_string() const override { return "MapStore"; }
  Result<std::string> get(const std::string& base, uint64_t version) const override {
    // An IO error, not NotFound: "could not ask" must stay distinct from "no entry", because the
    // commit treats the two differently.
    if (get_fails) return std::unexpected(VimraError::io_from_message("read timed out"));
    std::lock_guard lock(mu_);
    auto it = entries_.find({base, version});
    if (it == entries_.end()) return std::unexpected(VimraError::not_found("no entry"));
    return it->second.path;
  }
  Result<ManifestLocation> get_manifest_location(const std::string& base, uint64_t version) const override {
    std::lock_guard lock(mu_);
    auto it = entries_.find({base, version});
    if (it == entries_.end()) return std::unexpected(VimraError::not_found("no entry"));
    return location_of(version, it->second);
  }
  // Answers with an error, so a handler path that came to depend on this method would show up as a
  // failure.
  Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(const std::string&) const override {
    return std::unexpected(VimraError::internal("not used"));
  }
  Result<std::optional<ManifestLocation>> get_latest_manifest_location(const std::string& base) const override {
    std::lock_guard lock(mu_);
    std::optional<ManifestLocation> out;
    // The map is ordered by base and then by numeric version, so the last match is the highest:
    // with 4, 5 and 6 stored, 6 is returned, and 10 would come after 9.
    for (const auto& [key, e] : entries_) {
      if (key.first == base) out = location_of(key.second, e);
    }
    return out;
  }
  Status put_if_not_exists(const std::string& base, uint64_t version, const std::string& path, uint64_t size,
                           const std::optional<std::string>& e_tag) const override {
    Status out;
    {
      std::lock_guard lock(mu_);
      if (claim_fault == ClaimFault::FailUnapplied) {
        out = std::unexpected(VimraError::io_from_message("connection reset"));
      } else {
        // try_emplace leaves an existing row untouched and reports false, which makes the check
        // and the write one step under the lock.
        bool added = entries_.try_emplace({base, version}, Entry{path, size, e_tag}).second;
        if (!added) out = std::unexpected(VimraError::io_from_message("ConditionalCheckFailedException"));
        // Replaces whatever the claim yielded, so even a refused claim would be reported as a
        // timeout.
        if (claim_fault == ClaimFault::FailAfterApplying) out = std::unexpected(VimraError::io_from_message("timed out"));
      }
    }
    // Runs after the inner block has released the mutex. The callbacks use the table themselves,
    // and calling them with the lock held would deadlock, as the mutex is not recursive.
    if (on_claim) on_claim();
    return out;
  }
  // Replaces size and tag together with the path. A missing row is an error and is not created, so
  // an update cannot bring back a deleted version.
  Status put_if_exists(const std::string& base, uint64_t version, const std::string& path, uint64_t size,
                       const std::optional<std::string>& e_tag) const override {
    std::lock_guard lock(mu_);
    auto it = entries_.find({base, version});
    if (it == entries_.end()) return std::unexpected(VimraError::io_from_message("ConditionalCheckFailedException"));
    it->second = Entry{path, size, e_tag};
    return {};
  }
  Status delete_(const std::string& base) const override {
    std::lock_guard lock(mu_);
    // Drops all versions of the one base; rows of other bases stay.
    std::erase_if(entries_, [&](const auto& kv) { return kv.first.first == base; });
    return {};
  }
  // Writes without any condition or fault, so tests can set up rows that another writer or reader
  // would have left.
  void set(const std::string& base, uint64_t version, Entry e) {
    std::lock_guard lock(mu_);
    entries_[{base, version}] = std::move(e);
  }
  // Returns a copy, which stays valid and unchanged when the row is rewritten later.
  std::optional<Entry> entry(const std::string& base, uint64_t version) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find({base, version});
    return it == entries_.end() ? std::nullopt : std::optional<Entry>(it->second);
  }

 private:
  // A path of no known scheme is reported as V1 and not refused. The DynamoDB store fails such
  // lookups itself; here even an empty path gets as far as the handler.
  static ManifestLocation location_of(uint64_t version, const Entry& e) {
    Path p = Path::from(e.path);
    auto scheme = ManifestNamingScheme::detect(p);
    return {version, p, e.size, scheme.value_or(ManifestNamingScheme::V1), e.e_tag};
  }
  mutable std::mutex mu_;
  mutable std::map<std::pair<std::string, uint64_t>, Entry> entries_;
};

// Joins a table, a wrapped memory store and the handler under test. Members are initialized in the
// order of declaration, so table and client have to stand above the members built from them.
struct Fixture {
  std::shared_ptr<MapStore> table = std::make_shared<MapStore>();
  std::shared_ptr<testing::WrappedStore> client =
      std::make_shared<testing::WrappedStore>(objstore::InMemory::make());
  // The handler works through the wrapper and not directly on the memory store, so injected copy
  // errors and request counters apply to what it does.
  std::shared_ptr<io::ObjectStore> store = [this] {
    auto s = std::make_shared<io::ObjectStore>();
    s->inner = client;
    s->scheme = "memory";
    return s;
  }();
  ExternalManifestCommitHandler handler{table};
  Path base = Path::from("ds");

  // Lists the memory store beneath the wrapper, so looking does not disturb the test's faults or
  // counters. A failed listing yields a marker that equals no expected name, where an empty list
  // could pass for an empty folder.
  std::vector<std::string> versions_dir() const {
    std::vector<std::string> out;
    auto listed = client->target->list(base.child("_versions")).collect();
    if (!listed) return {"<listing failed>"};
    for (auto& m : *listed) {
      out.push_back(m.location.filename().value());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Commits without indices under the V1 scheme, so version 3 of the base `ds` ends up at
  // "ds/_versions/3.manifest". A test can hand in its own writer to control the bytes and the tag.
  CommitResult<ManifestLocation> commit(uint64_t version, const ManifestWriter& writer = write_manifest) {
    Manifest m = manifest_of(version);
    return handler.commit(m, std::nullopt, base, *store, writer, ManifestNamingScheme::V1);
  }
};

// True for "3.manifest-..." and false for the final "3.manifest". The version is fixed, so the
// tests that use it must commit version 3.
bool is_staging_name(const std::string& name) { return name.starts_with("3.manifest-"); }

// A claim that fails may have landed: the entry is read back before the staging object
// is touched, so it never points at nothing.
TEST(ExternalManifestCommit, FailedClaimIsReadBack) {
  enum class Outcome { Won, Conflict, Other };
  struct Case {
    const char* name;
    MapStore::ClaimFault fault;
    bool other_writer_holds_it;
    bool read_back_fails;
    Outcome outcome;
    bool staging_kept;
  };
  // The staging object may go in two cases: when it has been copied to the final name, and when
  // the row is known to be another writer's. With no row, or no answer about it, the object is
  // kept, even though the third case is already reported as a conflict.
  const Case cases[] = {
      {"landed, then failed", MapStore::ClaimFault::FailAfterApplying, false, false, Outcome::Won, false},
      {"lost to another writer", MapStore::ClaimFault::None, true, false, Outcome::Conflict, false},
      {"failed, no entry", MapStore::ClaimFault::FailUnapplied, false, false, Outcome::Conflict, true},
      {"failed, read-back failed", MapStore::ClaimFault::FailUnapplied, false, true, Outcome::Other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Places just the row, with no object behind it. Any staging name found in the folder
    // afterwards can therefore only be our own.
    if (c.other_writer_holds_it) f.table->set("ds", 3, {"ds/_versions/3.manifest-other", 5, std::nullopt});
    f.table->claim_fault = c.fault;
    f.table->get_fails = c.read_back_fails;
    auto r = f.commit(3);
    switch (c.outcome) {
      case Outcome::Won:
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->path.as_str(), "ds/_versions/3.manifest");
        // A won commit also moves the row on from the staging path to the final one.
        EXPECT_EQ(f.table->entry("ds", 3)->path, "ds/_versions/3.manifest");
        break;
      case Outcome::Conflict:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_conflict()) << r.error().to_string();
        break;
      case Outcome::Other:
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().is_conflict());
        break;
    }
    auto names = f.versions_dir();
    const bool kept = std::any_of(names.begin(), names.end(), is_staging_name);
    EXPECT_EQ(kept, c.staging_kept);
  }
}

// Our claim landed although its call failed, and a reader completed it before the read-back.
TEST(ExternalManifestCommit, ClaimCompletedByAReaderCountsAsWon) {
  Fixture f;
  f.table->claim_fault = MapStore::ClaimFault::FailAfterApplying;
  // The hook runs between storing the claim and returning its error. The lookup in it finishes the
  // commit, so the read-back finds the final path where our staging path was stored.
  f.table->on_claim = [&] {
    f.table->on_claim = nullptr;
    ASSERT_TRUE(f.handler.resolve_latest_location(f.base, *f.store));
  };
  auto r = f.commit(3);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path.as_str(), "ds/_versions/3.manifest");
  // The reader has already removed the staging object, and the commit has to cope with its
  // absence.
  EXPECT_EQ(f.versions_dir(), std::vector<std::string>{"3.manifest"});
}

// A failed claim read back as a completed entry while our staging object is still there:
// ours when a reader copied it to the final name and stopped before removing it, another
// writer's when the final name holds other bytes.
TEST(ExternalManifestCommit, CompletedEntryBesideOurStagingObject) {
  for (const bool ours : {true, false}) {
    SCOPED_TRACE(ours ? "completed from our staging object" : "another writer's manifest");
    Fixture f;
    // For the other writer the claim must not be stored, as it would have taken the key before the
    // rival's row is set.
    f.table->claim_fault = ours ? MapStore::ClaimFault::FailAfterApplying : MapStore::ClaimFault::FailUnapplied;
    f.table->on_claim = [&] {
      f.table->on_claim = nullptr;
      const Path final_path = Path::from("ds/_versions/3.manifest");
      if (ours) {
        // A copy of the claimed row is needed: its path is the source of the object copy, and its
        // size and tag are carried into the completed row.
        const Entry claimed = *f.table->entry("ds", 3);
        ASSERT_TRUE(f.client->copy(Path::from(claimed.path), final_path));
        f.table->set("ds", 3, {final_path.as_str(), claimed.size, claimed.e_tag});
      } else {
        // The text is 16 bytes long, the size recorded in the row below, so row and object agree
        // just as they would after a real commit.
        ASSERT_TRUE(f.client->put(final_path, objstore::Bytes::from_string("another manifest")));
        f.table->set("ds", 3, {final_path.as_str(), 16, std::nullopt});
      }
    };
    auto r = f.commit(3);
    if (ours) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->path.as_str(), "ds/_versions/3.manifest");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_conflict()) << r.error().to_string();
    }
    // In both cases our staging object is removed and the final object stays, including when it
    // belongs to the other writer.
    EXPECT_EQ(f.versions_dir(), std::vector<std::string>{"3.manifest"});
  }
}

// The claim lands but the copy to the final name fails. The commit reports an IO error and no
// conflict, and the row keeps pointing at the staging object, which is what lets a later lookup
// finish the work.
TEST(ExternalManifestCommit, FailedCopyIsHealedByALookup) {
  Fixture f;
  f.client->copy_error = objstore::Error::generic("S3", "Access Denied");
  auto r = f.commit(3);
  ASSERT_FALSE(r);
  ASSERT_FALSE(r.error().is_conflict());
  EXPECT_EQ(r.error().error()->kind(), VimraError::Kind::IO);
  auto staged = f.table->entry("ds", 3);
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->path.starts_with("ds/_versions/3.manifest-")) << staged->path;

  f.client->copy_error.reset();
  auto latest = f.handler.resolve_latest_location(f.base, *f.store);
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->path.as_str(), "ds/_versions/3.manifest");
  // The size recorded by the claim is carried through to the completed location.
  EXPECT_EQ(latest->size, staged->size);
  EXPECT_EQ(f.table->entry("ds", 3)->path, "ds/_versions/3.manifest");
  EXPECT_EQ(f.versions_dir(), std::vector<std::string>{"3.manifest"});
  // Reading the manifest back shows that the final object is complete at the recorded size, beyond
  // merely having the right name.
  EXPECT_TRUE(read_manifest(*f.store, latest->path, latest->size));
}

// Below 5 MiB the writer's tag stands; from 5 MiB on, a copy may get a tag of its own,
// which is read from the final object.
TEST(ExternalManifestCommit, ETagAtTheFiveMiBLine) {
  // One byte below the line and exactly on it, so a comparison that counted the line itself as
  // below would fail the second round.
  for (uint64_t size : {kCopyETagThreshold - 1, kCopyETagThreshold}) {
    SCOPED_TRACE(size);
    Fixture f;
    std::optional<std::string> written_tag;
    // Writes filler of an exact size in place of a manifest, and notes the tag the store gave it.
    // The size it reports is what the handler has to go by.
    ManifestWriter writer = [&](const io::ObjectStore& s, Manifest&, std::optional<std::vector<IndexMetadata>>,
                                const Path& p) -> Result<io::WriteResult> {
      auto put = VIMRA_TRY(s.inner->put(p, objstore::Bytes::from_string(std::string(size, 'm'))));
      written_tag = put.e_tag;
      return io::WriteResult{size, put.e_tag};
    };
    auto r = f.commit(3, writer);
    ASSERT_TRUE(r) << r.error().to_string();
    // Goes beneath the wrapper, since a HEAD through it would add to the count compared below.
    auto final_tag = f.client->target->head(r->path).value().e_tag;
    // If the two tags were equal, the checks below could not tell which one the commit returned.
    ASSERT_NE(final_tag, written_tag);  // the memory store gives a copy a tag of its own
    if (size < kCopyETagThreshold) {
      EXPECT_EQ(r->e_tag, written_tag);
      EXPECT_EQ(f.client->heads.load(), 0);
    } else {
      EXPECT_EQ(r->e_tag, final_tag);
      EXPECT_EQ(f.client->heads.load(), 1);
    }
    // Row and returned location have to carry the same tag, or a later lookup would give a
    // different one than the commit did.
    EXPECT_EQ(f.table->entry("ds", 3)->e_tag, r->e_tag);
  }
}

TEST(ExternalManifestCommit, Lookups) {
  Fixture f;
  // A final entry is answered from the table alone.
  f.table->set("ds", 4, {"ds/_versions/4.manifest", 9, "t4"});
  auto four = f.handler.resolve_version_location(f.base, 4, f.client).value();
  EXPECT_EQ(four, (ManifestLocation{4, Path::from("ds/_versions/4.manifest"), 9, ManifestNamingScheme::V1, "t4"}));
  EXPECT_EQ(f.handler.resolve_latest_location(f.base, *f.store).value(), four);
  // No object for version 4 was ever put in the store, so the answers can only have come from the
  // row.
  EXPECT_EQ(f.client->heads.load() + f.client->gets.load(), 0);

  // A staging entry whose object is gone was completed by someone else: the final
  // location, the entry left as it is.
  f.table->set("ds", 5, {"ds/_versions/5.manifest-0f4c2e7a-2b0b-4d3e-9d2a-3c1e2b4a5d6f", 7, std::nullopt});
  auto five = f.handler.resolve_latest_location(f.base, *f.store).value();
  EXPECT_EQ(five.path.as_str(), "ds/_versions/5.manifest");
  EXPECT_TRUE(f.table->entry("ds", 5)->path.starts_with("ds/_versions/5.manifest-"));

  // An entry without a path is an error, not a copy from the dataset's root.
  f.table->set("ds", 6, {"", 7, std::nullopt});
  // Version 6 is now the highest as well, so both ways of looking it up meet the empty path.
  for (auto r : {f.handler.resolve_latest_location(f.base, *f.store), f.handler.resolve_version_location(f.base, 6, f.client)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  }

  // Not in the table: found in the folder and recorded; missing everywhere: NotFound
  // naming the V1 path.
  Fixture g;
  // Written beneath the wrapper and without a row, like a version committed before the table was
  // in use.
  ASSERT_TRUE(g.client->target->put(Path::from("ds/_versions/2.manifest"), objstore::Bytes::from_string(std::string("x"))));
  auto two = g.handler.resolve_version_location(g.base, 2, g.client).value();
  EXPECT_EQ(two.path.as_str(), "ds/_versions/2.manifest");
  EXPECT_EQ(two.size, 1u);
  EXPECT_EQ(g.table->entry("ds", 2)->path, "ds/_versions/2.manifest");
  auto nine = g.handler.resolve_version_location(g.base, 9, g.client);
  ASSERT_FALSE(nine);
  EXPECT_EQ(nine.error().kind(), VimraError::Kind::NotFound);
  EXPECT_NE(nine.error().to_string().find("ds/_versions/9.manifest"), std::string::npos) << nine.error();

  // delete forwards to the table and leaves objects alone.
  ASSERT_TRUE(g.handler.delete_(g.base));
  // The row for version 2 was recorded by the lookup above, so the delete did have something to
  // remove.
  EXPECT_FALSE(g.table->entry("ds", 2));
  EXPECT_EQ(g.versions_dir(), std::vector<std::string>{"2.manifest"});
}

TEST(OSObjectStoreToAwsCredAdaptor, FreshAnswersAndProviderErrors) {
  // Numbers its secrets by call, so "secret-2" proves that the provider was asked a second time.
  class Flaky final : public cloud::CredentialProvider {
   public:
    int calls = 0;
    bool fail = false;
    objstore::Result<cloud::AwsCredential> get_credential() override {
      ++calls;
      if (fail) return std::unexpected(objstore::Error::generic("S3", "no web identity token"));
      return cloud::AwsCredential{"AKID", "secret-" + std::to_string(calls), "token"};
    }
    std::string debug_string() const override { return "Flaky"; }
  };
  auto flaky = std::make_shared<Flaky>();
  // A fixed clock makes the expiry exact: 600 seconds after the given time.
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  OSObjectStoreToAwsCredAdaptor adaptor(flaky, [&] { return t0; });
  EXPECT_EQ(adaptor.debug_string(), "OSObjectStoreToAwsCredAdaptor(Flaky)");
  auto first = adaptor.provide_credentials().value();
  EXPECT_EQ(first.expiry, t0 + std::chrono::seconds(600));
  EXPECT_EQ(first.credential.token, "token");
  // Nothing cached: each call asks again.
  EXPECT_EQ(adaptor.get_credential().value().secret_key, "secret-2");

  // A failing provider fails every DynamoDB request before anything is sent; its store error
  // travels whole inside the adaptor's.
  flaky->fail = true;
  auto refused = adaptor.provide_credentials();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Generic credentials error: provider error: Generic S3 error: no web identity token");
  // The typed cause is reachable behind the text. The pointer leads into `refused`, which has to
  // outlive it.
  const auto* provider_error = refused.error().source_as<objstore::Error>();
  ASSERT_NE(provider_error, nullptr);
  EXPECT_EQ(provider_error->store(), "S3");
  cloud::DynamoDbConfig config;
  config.endpoint = "http://127.0.0.1:1";
  config.credentials = std::make_shared<OSObjectStoreToAwsCredAdaptor>(flaky);
  cloud::DynamoDbClient client(config);
  auto r = client.describe_table("t");
  ASSERT_FALSE(r);
  // Construction, not Dispatch, shows that the request failed while it was being built, before a
  // connection to the endpoint was tried.
  EXPECT_EQ(r.error().kind, cloud::DynamoFailure::Kind::Construction);
  EXPECT_NE(r.error().message.find("provider error: Generic S3 error: no web identity token"), std::string::npos)
      << r.error().message;
}

}  // namespace
}  // namespace vimra::table_format
