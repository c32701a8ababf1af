// The DynamoDB manifest store and its commit handler on dynalite, a DynamoDB emulator.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

#include "platform/http/request.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-io/registry.h"
#include "vimra-table/commit_handler_selection.h"
#include "vimra-table/dynamodb_manifest_store.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/tests/dynalite.h"
#include "vimra-table/tests/manifest_fixtures.h"

namespace vimra::table_format {
namespace {

using testing::create_manifest_table;
using testing::create_table;
using testing::dynalite;
using testing::dynalite_client;
using testing::manifest_of;
using testing::unique_table;

// Use this directly in a test body, because GTEST_SKIP returns from the function it stands in. The
// first use in the process starts the emulator, and a port of 0 means that it did not come up.
#define REQUIRE_DYNALITE() \
  if (dynalite().port() == 0) GTEST_SKIP() << "dynalite did not start: " << dynalite().output()

// Creates a manifest table under a name of its own and opens a store on it. A null result stands
// for a failed creation as well as a failed open, so callers must check the pointer before using
// it.
std::shared_ptr<const ExternalManifestStore> open_new_table(const std::string& stem) {
  auto client = dynalite_client();
  std::string name = unique_table(stem);
  if (!create_manifest_table(*client, name)) return nullptr;
  auto store = DynamoDBExternalManifestStore::open(client, name, "vimradb");
  return store ? *store : nullptr;
}

std::string text_of(const VimraError& e) { return e.to_string(); }

// Takes one store through its whole contract in order: empty answers, first claims, a refused
// second claim, replacement and deletion. The later steps rely on the entries made by the earlier
// ones.
TEST(DynamoDBStore, RoundTripsOnDynalite) {
  REQUIRE_DYNALITE();
  auto store = open_new_table("round-trips");
  ASSERT_TRUE(store);
  const std::string base = "s3://bucket/ds";
  // Having no versions yet is a success with an empty value, while asking for a particular version
  // that is absent, as below, is a NotFound error.
  EXPECT_EQ(store->get_latest_manifest_location(base).value(), std::nullopt);
  EXPECT_EQ(store->get_latest_version(base).value(), std::nullopt);
  auto missing = store->get(base, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::NotFound);
  EXPECT_NE(text_of(missing.error()).find("dynamodb not found: base_uri: s3://bucket/ds; version: 3"),
            std::string::npos);

  // A staging name is the final name plus a suffix. The store must hand it back unchanged, and its
  // scheme is still read from the digits before ".manifest", here V1.
  const std::string staging = "bucket/ds/_versions/1.manifest-0f4c2e7a-2b0b-4d3e-9d2a-3c1e2b4a5d6f";
  const std::string top = "bucket/ds/_versions/18446744073709551615.manifest";
  ASSERT_TRUE(store->put_if_not_exists(base, 0, "bucket/ds/_versions/0.manifest", 10, "e0"));
  ASSERT_TRUE(store->put_if_not_exists(base, 1, staging, 20, std::nullopt));
  // UINT64_MAX fits neither a signed 64-bit integer nor a double exactly, so getting it back below
  // shows that the version is carried without loss.
  ASSERT_TRUE(store->put_if_not_exists(base, UINT64_MAX, top, 30, "etop"));

  auto latest = store->get_latest_manifest_location(base).value();
  ASSERT_TRUE(latest);
  // Twenty digits read as the V2 scheme.
  EXPECT_EQ(*latest, (ManifestLocation{UINT64_MAX, Path::from(top), 30, ManifestNamingScheme::V2, "etop"}));
  EXPECT_EQ(store->get_latest_version(base).value(), std::make_optional(std::make_pair(UINT64_MAX, top)));
  EXPECT_EQ(store->get_manifest_location(base, 1).value(),
            (ManifestLocation{1, Path::from(staging), 20, ManifestNamingScheme::V1, std::nullopt}));

  // The second claim of a version fails, and the first writer's entry stands.
  auto again = store->put_if_not_exists(base, 0, "bucket/ds/_versions/0.manifest-other", 99, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(text_of(again.error()).find("ConditionalCheckFailedException"), std::string::npos) << again.error();
  // The tag is still "e0" and not "other", so the refused claim changed nothing.
  EXPECT_EQ(store->get_manifest_location(base, 0).value().e_tag, "e0");

  // put_if_exists creates nothing, and replaces all of an existing entry.
  EXPECT_FALSE(store->put_if_exists(base, 5, "bucket/ds/_versions/5.manifest", 1, std::nullopt));
  // The failed call must not have left an entry for version 5 behind.
  EXPECT_EQ(store->get(base, 5).error().kind(), VimraError::Kind::NotFound);
  // The size goes from 10 to 11 and the tag is left out. The lookup that follows expects no tag,
  // so the old "e0" must be dropped and not merged into the new entry.
  ASSERT_TRUE(store->put_if_exists(base, 0, "bucket/ds/_versions/0.manifest", 11, std::nullopt));
  EXPECT_EQ(store->get_manifest_location(base, 0).value(),
            (ManifestLocation{0, Path::from("bucket/ds/_versions/0.manifest"), 11, ManifestNamingScheme::V1,
                              std::nullopt}));

  // Another dataset's entries are its own.
  ASSERT_TRUE(store->put_if_not_exists("s3://bucket/other", 4, "bucket/other/_versions/4.manifest", 1, std::nullopt));
  // Deletes by base URI: the entries of this dataset go, while version 4 of the other one in the
  // same table stays.
  ASSERT_TRUE(store->delete_(base));
  EXPECT_EQ(store->get_latest_manifest_location(base).value(), std::nullopt);
  EXPECT_EQ(store->get_latest_version("s3://bucket/other").value()->first, 4u);
}

// Eight threads claim the same version with different paths. One claim must succeed, and the
// stored path must belong to the thread that was told so.
TEST(DynamoDBStore, ConcurrentClaimsHaveOneWinner) {
  REQUIRE_DYNALITE();
  auto store = open_new_table("claims");
  ASSERT_TRUE(store);
  constexpr int kWriters = 8;
  std::vector<bool> won(kWriters);
  // Holds the threads back until all eight are running, so the claims overlap instead of following
  // one another.
  std::barrier start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      won[i] = store->put_if_not_exists("s3://b/ds", 7, "b/ds/_versions/7.manifest-w" + std::to_string(i), 1,
                                        std::nullopt)
                   .has_value();
    });
  }
  for (auto& t : threads) t.join();
  // -1 means no winner so far. The loop reports a second winner, and the assertion after it
  // catches the case of none.
  int winner = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (won[i]) {
      EXPECT_EQ(winner, -1);
      winner = i;
    }
  }
  ASSERT_NE(winner, -1);
  // The path ends in the writer's index, which ties the stored entry to the winning thread.
  EXPECT_EQ(store->get("s3://b/ds", 7).value(), "b/ds/_versions/7.manifest-w" + std::to_string(winner));
}

// DynamoDB pages a Query answer at 1 MB; entries past the first page must go too, or a
// dataset re-created at the URI resolves to an old manifest.
TEST(DynamoDBStore, DeleteFollowsEveryPage) {
  REQUIRE_DYNALITE();
  auto client = dynalite_client();
  std::string table = unique_table("paged");
  ASSERT_TRUE(create_manifest_table(*client, table));
  auto store = DynamoDBExternalManifestStore::open(client, table, "vimradb").value();
  const std::string base = "s3://b/big";
  // Six paths of 307200 bytes make about 1.8 MB. Three fit in a page of 1 MB and the fourth goes
  // past it, while a single entry stays under DynamoDB's item limit of 400 KB.
  const std::string padding(300 * 1024, 'p');
  constexpr uint64_t kVersions = 6;
  for (uint64_t v = 1; v <= kVersions; ++v) {
    ASSERT_TRUE(store->put_if_not_exists(base, v, "b/big/_versions/" + std::to_string(v) + ".manifest-" + padding, 1,
                                         std::nullopt));
  }
  // Asks the service directly, with the same key the store uses, to prove that the entries do not
  // fit in one answer. Without this check a delete that stops after the first page could pass.
  cloud::QueryRequest q;
  q.table_name = table;
  q.key_condition = "base_uri = :base_uri";
  q.values = {{":base_uri", cloud::AttributeValue::s(base)}};
  auto first = client->query(q).value();
  ASSERT_TRUE(first.last_evaluated_key) << "the answer was not paged, so this test shows nothing";
  ASSERT_LT(first.items->size(), kVersions);

  ASSERT_TRUE(store->delete_(base));
  // Looks up the versions one by one, so an entry left over from a later page is found whichever
  // version it has.
  for (uint64_t v = 1; v <= kVersions; ++v) EXPECT_EQ(store->get(base, v).error().kind(), VimraError::Kind::NotFound);
}

// Follows the check that open makes of a table's keys, and the process-wide set of names that have
// passed it. The order matters: the second half first gets one name into that set, then shows that
// later opens of this name no longer depend on the service.
TEST(DynamoDBStore, TableCheckOnDynalite) {
  REQUIRE_DYNALITE();
  auto client = dynalite_client();
  struct Case {
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::pair<std::string, std::string>> types;
    std::string error;  // with "{}" for the table name; empty: passes
  };
  // The refused tables lack a RANGE key, name the RANGE key wrongly, or differ from "base_uri" in
  // letter case alone, so attribute names are compared with case.
  const Case cases[] = {
      {{{"base_uri", "HASH"}, {"version", "RANGE"}}, {{"base_uri", "S"}, {"version", "N"}}, ""},
      {{{"base_uri", "HASH"}}, {{"base_uri", "S"}}, "dynamodb table: {} must have HASH and RANGE keys"},
      {{{"base_uri", "HASH"}, {"ver", "RANGE"}},
       {{"base_uri", "S"}, {"ver", "N"}},
       "dynamodb table: {} unknown key type encountered name:ver"},
      {{{"Base_Uri", "HASH"}, {"version", "RANGE"}},
       {{"Base_Uri", "S"}, {"version", "N"}},
       "dynamodb table: {} unknown key type encountered name:Base_Uri"},
  };
  for (const auto& c : cases) {
    // A fresh name per case is needed: a name that has already passed would skip the check.
    std::string name = unique_table("check");
    ASSERT_TRUE(create_table(*client, name, c.keys, c.types));
    auto opened = DynamoDBExternalManifestStore::open(client, name, "vimradb");
    if (c.error.empty()) {
      EXPECT_TRUE(opened) << opened.error();
      EXPECT_TRUE(is_validated_table(name));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), VimraError::Kind::IO);
    std::string want = c.error;
    want.replace(want.find("{}"), 2, name);
    EXPECT_NE(text_of(opened.error()).find(want), std::string::npos) << opened.error();
    // A refused table must stay out of the set, or the next open would accept it without looking.
    EXPECT_FALSE(is_validated_table(name));
  }

  // A table that does not exist is the service's error, not "does not exist".
  std::string absent = unique_table("absent");
  auto missing = DynamoDBExternalManifestStore::open(client, absent, "vimradb");
  ASSERT_FALSE(missing);
  EXPECT_NE(text_of(missing.error()).find("ResourceNotFoundException"), std::string::npos) << missing.error();
  EXPECT_NE(text_of(missing.error()).find("WrappedSdkError: request_id: "), std::string::npos);
  // A failed check is asked again, and passes once the table is there.
  ASSERT_TRUE(create_manifest_table(*client, absent));
  ASSERT_TRUE(DynamoDBExternalManifestStore::open(client, absent, "vimradb"));

  // Once checked, the table is trusted: gone from the service, it still opens without a
  // request.
  const std::string named = R"({"TableName":")" + absent + R"("})";
  ASSERT_TRUE(client->call("DeleteTable", named));
  // Deletion can take a moment, so this polls for up to 200 rounds of 10 ms, about two seconds,
  // until the table can no longer be described.
  for (int i = 0; i < 200 && client->call("DescribeTable", named); ++i) usleep(10000);
  // If the table were still there, the open below would prove nothing.
  ASSERT_FALSE(client->call("DescribeTable", named));
  // Uses a new client, so the trust cannot come from something the earlier client remembers.
  EXPECT_TRUE(DynamoDBExternalManifestStore::open(dynalite_client(), absent, "vimradb"));

  // The name alone is the key: a table of the same name behind another endpoint, keyed
  // wrongly there, is trusted without a request, as is a client that reaches nothing.
  auto other_peer = testing::start_dynalite();
  ASSERT_NE(other_peer->port(), 0) << other_peer->output();
  auto other = dynalite_client(*other_peer);
  // A table with a HASH key alone is refused when it is checked, as in the second case above. That
  // open accepts it here shows that no check took place.
  ASSERT_TRUE(create_table(*other, absent, {{"base_uri", "HASH"}}, {{"base_uri", "S"}}));
  auto elsewhere = DynamoDBExternalManifestStore::open(other, absent, "vimradb");
  EXPECT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_TRUE(is_validated_table(absent));

  // A client with an endpoint that should refuse connections, and no retries, so that a request
  // fails at once.
  cloud::DynamoDbConfig dead;
  dead.endpoint = "http://127.0.0.1:1";
  dead.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"A", "B", {}});
  dead.retry.max_retries = 0;
  auto nowhere = std::make_shared<const cloud::DynamoDbClient>(dead);
  EXPECT_TRUE(DynamoDBExternalManifestStore::open(nowhere, absent, "vimradb"));
  // A name not yet checked asks, and that client fails with its request.
  auto unchecked = DynamoDBExternalManifestStore::open(nowhere, unique_table("unchecked"), "vimradb");
  // The counterpart of the open before it: same client, but a name outside the set, so the request
  // is made and its failure comes back.
  ASSERT_FALSE(unchecked);
  EXPECT_NE(text_of(unchecked.error()).find("WrappedSdkError: request_id: unknown, no service error"),
            std::string::npos)
      << unchecked.error();
}

// Lists the bare file names in dir. They are sorted because directory_iterator gives no fixed
// order, which makes the result comparable with an expected list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two writers commit version 7 through one handler, with manifests on the local disk and claims in
// DynamoDB. One must win and the other get a conflict, and afterwards the directory, the handler
// and the table must agree on the final path.
TEST(ExternalManifestCommit, ConcurrentCommitsOfOneVersionOnDynalite) {
  REQUIRE_DYNALITE();
  auto ddb = open_new_table("commits");
  ASSERT_TRUE(ddb);
  ExternalManifestCommitHandler handler(ddb);
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  Path base = Path::from(dir.path());
  constexpr int kWriters = 2;
  // The optional gives each slot an empty state before its thread has run; a thread writes to its
  // own slot, and the results are read after the joins.
  std::vector<std::optional<CommitResult<ManifestLocation>>> results(kWriters);
  std::barrier start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // The manifest is built before the barrier, so the overlap falls on the commit itself.
      Manifest m = manifest_of(7, "w" + std::to_string(i));
      start.arrive_and_wait();
      results[i] = handler.commit(m, std::nullopt, base, *store, write_manifest, ManifestNamingScheme::V2);
    });
  }
  for (auto& t : threads) t.join();
  const Path final_path = ManifestNamingScheme(ManifestNamingScheme::V2).manifest_path(base, 7);
  int wins = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    if (*r) {
      ++wins;
      EXPECT_EQ((*r)->path, final_path);
      // Path keeps no leading slash, so one is put back to reach the file on disk.
      EXPECT_EQ((*r)->size, std::filesystem::file_size("/" + final_path.as_str()));
    } else {
      // Losing the race must be reported as a conflict, not as a general I/O error, so that a
      // caller can tell the two apart.
      EXPECT_TRUE(r->error().is_conflict()) << r->error().to_string();
    }
  }
  EXPECT_EQ(wins, 1);
  // The loser took its staging object away, the winner its own.
  EXPECT_EQ(names_in(dir.path() + "/_versions"), std::vector<std::string>{final_path.filename().value()});
  auto latest = handler.resolve_latest_location(base, *store).value();
  EXPECT_EQ(latest.path, final_path);
  // The table's own entry must also name the final path; one still naming the staging object would
  // point at something that is gone.
  EXPECT_EQ(ddb->get(base.as_str(), 7).value(), final_path.as_str());
}

TEST(CommitHandlerFromUrl, DdbSchemeOpensTheTable) {
  REQUIRE_DYNALITE();
  auto client = dynalite_client();
  std::string table = unique_table("from-url");
  ASSERT_TRUE(create_manifest_table(*client, table));
  io::ObjectStoreParams params;
  // The option names mix upper and lower case on purpose for what follows: the region given as
  // "AWS_REGION" has to turn up in the handler's debug text.
  params.storage_options = io::StorageOptions{{"dynamodb_endpoint", dynalite().url()},
                                              {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                              {"aws_secret_access_key", "very-secret-key"},
                                              {"AWS_REGION", "eu-north-1"}};
  // The table name travels in the URI's query string, while the endpoint and credentials come from
  // the storage options.
  auto h = commit_handler_from_url("s3+ddb://bucket/ds?ddbTableName=" + table, params, io::process_env(),
                                   cloud::AwsChainSettings{});
  ASSERT_TRUE(h) << h.error();
  const std::string debug = (*h)->debug_string();
  EXPECT_TRUE(debug.starts_with("ExternalManifestCommitHandler { external_manifest_store: "
                                "DynamoDBExternalManifestStore { client: "))
      << debug;
  // The committer name is not given anywhere in this test, so "vimradb" is what the handler fills
  // in by itself.
  EXPECT_NE(debug.find("table_name: \"" + table + "\", committer_name: \"vimradb\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("eu-north-1"), std::string::npos) << debug;
  // Debug text may end up in logs, so the secret key must not appear in it.
  EXPECT_EQ(debug.find("very-secret-key"), std::string::npos) << debug;
}

// Starts s3rver on first use and keeps it for the process. data is declared before peer, so it is
// destroyed after it and the server's directory outlives the server. Port 0 lets the system
// choose, and the pattern picks the chosen port out of the server's output.
objstore::testing::PeerProcess& s3rver() {
  static objstore::testing::TempDir data;
  static objstore::testing::PeerProcess peer(
      {objstore::testing::interop_bin("s3rver"), "-d", data.path(), "-a", "127.0.0.1", "-p", "0", "-s"},
      R"(listening on 127\.0\.0\.1:(\d+))", {{"NODE_OPTIONS", "--openssl-legacy-provider"}});
  return peer;
}

// The whole road of an "s3+ddb" dataset: the store from the registry (on s3rver), the
// handler from the URI (on dynalite), concurrent commits, and a reader.
TEST(ExternalManifestCommit, S3DdbDatasetOnS3rverAndDynalite) {
  REQUIRE_DYNALITE();
  if (s3rver().port() == 0) GTEST_SKIP() << "s3rver did not start: " << s3rver().output();
  auto client = dynalite_client();
  const std::string table = unique_table("s3ddb");
  ASSERT_TRUE(create_manifest_table(*client, table));
  const std::string bucket = "ddb-" + std::to_string(::getpid());
  http::ClientOptions plain;
  plain.allow_http = true;
  // A PUT on the bucket's URL creates it, which must happen before the store writes into it. The
  // plain client needs allow_http because the server is reached without TLS.
  auto made = http::Client(plain).send({"PUT", s3rver().url() + "/" + bucket, {}, {}});
  ASSERT_TRUE(made && made->success());

  io::ObjectStoreParams params;
  // One set of options serves both services: "aws_endpoint" leads the object store to s3rver and
  // "dynamodb_endpoint" leads the handler to dynalite.
  params.storage_options = io::StorageOptions{{"aws_endpoint", s3rver().url()},
                                              {"allow_http", "true"},
                                              {"aws_access_key_id", "S3RVER"},
                                              {"aws_secret_access_key", "S3RVER"},
                                              {"aws_region", "us-east-1"},
                                              {"client_max_retries", "0"},
                                              {"dynamodb_endpoint", dynalite().url()}};
  const std::string uri = "s3+ddb://" + bucket + "/ds?ddbTableName=" + table;
  // The store and the handler are made from the same URI and options, so the manifests and the
  // claims belong to the same dataset.
  auto [store, base] = io::resolve_uri(io::ObjectStoreRegistry::make_default(), uri, params).value();
  auto handler = commit_handler_from_url(uri, params, io::process_env(), cloud::AwsChainSettings{}).value();

  std::vector<std::optional<CommitResult<ManifestLocation>>> results(2);
  std::barrier start(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Manifest m = manifest_of(1, "w" + std::to_string(i));
      start.arrive_and_wait();
      // Both threads share the store, the handler and the base path; just the manifests differ.
      results[i] = handler->commit(m, std::nullopt, base, *store, write_manifest, ManifestNamingScheme::V2);
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    if (*r) {
      ++wins;
    } else {
      EXPECT_TRUE(r->error().is_conflict()) << r->error().to_string();
    }
  }
  // The loop accepts any split of wins and conflicts, so this is what rules out two winners or
  // none.
  EXPECT_EQ(wins, 1);
  auto latest = handler->resolve_latest_location(base, *store);
  ASSERT_TRUE(latest) << latest.error();
  EXPECT_EQ(latest->version, 1u);
  // The location must be the final object, not the staging one a commit writes first.
  EXPECT_TRUE(is_final_manifest_path(latest->path));
  // Reads with the size that was resolved along with the path, so a wrong recorded size would be
  // likely to show here.
  auto read = read_manifest(*store, latest->path, latest->size);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version, 1u);
  // Only the final manifest is left in the bucket.
  auto listed = store->inner->list(base.child("_versions")).collect();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // The one remaining object must be the one that readers are sent to.
  EXPECT_EQ((*listed)[0].location, latest->path);
}

}  // namespace
}  // namespace vimra::table_format
