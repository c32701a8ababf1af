// A table on a real store that tests commit to the way the commit path does: the
// transaction file, the next manifest, then the commit handler's durable write.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/objstore/memory.h"
#include "vimra-table/commit_handler.h"
#include "vimra-table/manifest_file.h"
#include "vimra/dataset/dataset.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/transaction/transaction_record.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra::testing_fixtures {

struct TestTable {
  io::ObjectStoreRef store;
  objstore::Path base;
  std::string uri;
  CommitHandlerRef handler;
  io::ObjectStoreParams params;
  std::optional<table_format::Manifest> current;
  std::vector<IndexMetadata> indices;
  // Every committed manifest, in order.
  std::vector<table_format::Manifest> history;
  uint64_t files_made = 0;
  // Asked for by the first commit.
  bool stable_row_ids = false;
  // Commit times: version v is committed at `start + v` days unless given.
  rt::WallTime start = rt::WallTime{} + std::chrono::hours(24 * 365 * 50);

  static TestTable local(const std::string& dir) {
    TestTable t;
    t.store = io::ObjectStore::local().value();
    t.base = objstore::Path::from(dir);
    t.uri = dir;
    t.handler = std::make_shared<table_format::RenameCommitHandler>();
    return t;
  }

  static TestTable memory(std::shared_ptr<objstore::ObjectStore> client = objstore::InMemory::make()) {
    TestTable t;
    auto url = *io::Url::parse("memory:///ds");
    t.store = io::ObjectStore::make(client, url, std::nullopt, nullptr, false, true, 3).value();
    t.base = objstore::Path::from("ds");
    t.uri = "memory:///ds";
    t.handler = std::make_shared<table_format::ConditionalPutCommitHandler>();
    t.params.given_store = io::GivenStore{client, url};
    return t;
  }

  DatasetBuilder builder(std::shared_ptr<Session> session = nullptr) const {
    auto b = DatasetBuilder::from_uri(uri).with_commit_handler(handler).with_store_params(params);
    if (session) b.with_session(std::move(session));
    return b;
  }

  rt::WallTime time_of(uint64_t version) const { return start + std::chrono::hours(24) * version; }

  // Commits one operation on top of the last commit; returns the new version.
  uint64_t commit(Operation operation, std::optional<rt::WallTime> at = std::nullopt) {
    uint64_t read_version = current ? current->version : 0;
    Transaction txn = Transaction::create(read_version, std::move(operation));
    std::string name = fmt::format("{}-{}.txn", read_version, txn.uuid);
    std::string bytes = transaction_to_record(txn)->SerializeAsString();
    EXPECT_TRUE(store->put(base.child("_transactions").child(name),
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    ManifestBuildOptions options;
    options.commit_time = at ? *at : time_of(read_version + 1);
    options.stable_row_ids = stable_row_ids;
    auto next = manifest_from_transaction(txn, current ? &*current : nullptr, indices, name, options);
    EXPECT_TRUE(next) << next.error().to_string();
    auto location = handler->commit(next->manifest, next->indices, base, *store, table_format::write_manifest,
                                    table_format::ManifestNamingScheme::V2);
    EXPECT_TRUE(location) << location.error().to_string();
    current = next->manifest;
    indices = next->indices;
    history.push_back(*current);
    return current->version;
  }

  // A new fragment (id 0: numbered at commit) whose data file has a name of its own.
  Fragment new_fragment(uint64_t rows = 10) {
    Fragment f = fragment(0, rows);
    f.files[0].path = "f" + std::to_string(files_made++) + ".vimra";
    return f;
  }

  // A first version with one fragment, then appends of one fragment each.
  void commit_versions(uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
      if (!current) {
        commit(op::Overwrite{{new_fragment()}, two_columns(), std::nullopt});
      } else {
        commit(op::Append{{new_fragment()}});
      }
    }
  }
};

}  // namespace vimra::testing_fixtures
