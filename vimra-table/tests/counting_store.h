/*
 * Gives tests an in-memory object store that passes calls on to a target and counts reads and
 * metadata lookups on the way. A fixture wires one such store into the io-level store under test,
 * so code reading through that store moves the counters, while the fixture's own helpers go
 * straight to the target and leave them alone. Reads may come from several threads: the counters
 * are atomic and the list of ranges has its own lock.
 */
#pragma once
// An in-memory store that counts the requests made of it, and a store over it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/objstore/memory.h"
#include "vimra-io/frames.h"
#include "vimra-io/object_store.h"
#include "vimra-table/naming.h"

namespace vimra::table_format::testing {

class CountingStore final : public objstore::ObjectStore {
 public:
  std::shared_ptr<objstore::InMemory> target = objstore::InMemory::make();
  std::atomic<int> gets{0};
  std::atomic<int> heads{0};
  // Guards `ranges`: reads may run on several threads at once.
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;

  std::string display() const override { return "Counting"; }
  objstore::Result<void> sync_folder(const Path& l) override { return target->sync_folder(l); }
  objstore::Result<void> sync_contents(const Path& l) override { return target->sync_contents(l); }
  objstore::Result<objstore::PutResult> put_opts(const Path& l, objstore::Bytes b,
                                                 const objstore::PutOptions& o) override {
    return target->put_opts(l, std::move(b), o);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const Path& l, const objstore::PutMultipartOptions& o) override {
    return target->put_multipart_opts(l, o);
  }
  objstore::Result<objstore::GetResult> get_opts(const Path& l, const objstore::GetOptions& o) override {
    ++gets;
    // A read without a range, or with another kind of range, raises gets but adds no entry, so
    // ranges can be shorter than gets.
    if (o.range && o.range->kind == objstore::GetRange::Kind::Bounded) {
      std::lock_guard lock(mutex);
      ranges.emplace_back(o.range->start, o.range->end);
    }
    return target->get_opts(l, o);
  }
  objstore::Result<objstore::ObjectMeta> head(const Path& l) override {
    ++heads;
    return target->head(l);
  }
  objstore::Result<void> delete_object(const Path& l) override { return target->delete_object(l); }
  objstore::ListStream list(const std::optional<Path>& p) override { return target->list(p); }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<Path>& p) override {
    return target->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const Path& f, const Path& t) override { return target->copy(f, t); }
  objstore::Result<void> copy_if_not_exists(const Path& f, const Path& t) override {
    return target->copy_if_not_exists(f, t);
  }
};

// Where a written file's metadata frame begins, read from its footer as the readers read it.
inline uint64_t metadata_offset_of(const std::string& file) {
  // On failure the expectation is recorded and 0 comes back, so the caller runs on with an offset
  // of 0.
  auto at = io::read_metadata_offset({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  EXPECT_TRUE(at) << at.error().to_string();
  return at.value_or(0);
}

struct Fixture {
  std::shared_ptr<CountingStore> client = std::make_shared<CountingStore>();
  io::ObjectStore store;
  Path path = Path::from("_versions/1.manifest");
  Fixture() {
    store.inner = client;
    store.scheme = "memory";
    store.block_size = 4096;
  }
  std::string bytes() {
    // Reading from target rather than client keeps this call out of gets.
    auto all = client->target->get(path);
    EXPECT_TRUE(all);
    auto b = all->bytes();
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  }
  // A failed ASSERT_TRUE returns from this helper alone; the calling test goes on unless it checks
  // for a fatal failure.
  void put(const std::string& s) { ASSERT_TRUE(client->target->put(path, objstore::Bytes::copy_of(s))); }
  // Call this between reads, not during them: ranges is cleared without taking mutex. The stored
  // objects stay.
  void reset() {
    client->gets = 0;
    client->heads = 0;
    client->ranges.clear();
  }
};

}  // namespace vimra::table_format::testing
