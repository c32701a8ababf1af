/*
 * Checks how a URI and an ObjectStoreParams become a store and an object path, and when two
 * lookups end at the same store. The tests build their own registries with make_default, so call
 * counts and live stores do not carry over from one test to the next. Lookups go through
 * resolve_uri or resolve_dataset_uri, with a counting provider or a recording wrapper put in where
 * a test must see what the registry did. The registry holds its stores weakly, so a test that
 * compares two stores has to keep the first alive while it asks for the second.
 */
#include "vimra-io/registry.h"

#include <gtest/gtest.h>

#include "platform/objstore/memory.h"
#include "vimra-io/traced.h"

namespace vimra::io {
namespace {

// Counts the stores a wrapped provider builds; can be told to fail.
class CountingProvider final : public ObjectStoreProvider {
 public:
  explicit CountingProvider(std::shared_ptr<ObjectStoreProvider> inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "CountingProvider"; }
  Result<ObjectStoreRef> new_store(Url base, const ObjectStoreParams& params) override {
    // Counted before the failure check, so a refused build counts too: one failure and one success
    // make 2.
    ++calls;
    if (fail) return std::unexpected(VimraError::io_from_message("provider failed"));
    return inner_->new_store(std::move(base), params);
  }
  // Neither counted nor affected by fail, which makes only new_store return an error.
  Result<Path> extract_path(const Url& url) const override { return inner_->extract_path(url); }
  int calls = 0;
  bool fail = false;

 private:
  std::shared_ptr<ObjectStoreProvider> inner_;
};

// Hands the client back unchanged and keeps a reference to it, so a test can inspect what the
// registry passed in. Two instances behave alike but are different objects, which ParamsEquality
// relies on.
class RecordingWrapper final : public StoreWrapper {
 public:
  ClientRef wrap(ClientRef client) override {
    seen = client;
    return client;
  }
  ClientRef seen;
};

TEST(RegistryTest, ReusesLiveStoresAndReplacesDeadEntries) {
  auto registry = ObjectStoreRegistry::make_default();
  auto counting = std::make_shared<CountingProvider>(std::make_shared<FileStoreProvider>());
  // Registering under a scheme that make_default already serves replaces its provider, so the
  // "file" builds below go through the counter.
  registry->insert_provider("file", counting);
  ObjectStoreParams params;
  // The paths differ but the store is shared: the path is returned beside the store and takes no
  // part in finding it.
  auto [a, path_a] = resolve_uri(registry, "file:///data/a.vimra", params).value();
  auto [b, path_b] = resolve_uri(registry, "file:///other/b.vimra", params).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(counting->calls, 1);
  EXPECT_EQ(path_a.as_str(), "data/a.vimra");
  EXPECT_EQ(path_b.as_str(), "other/b.vimra");
  // The registry holds no strong reference: once every holder lets go, a new store.
  std::weak_ptr<ObjectStore> old = a;
  // Both holders must let go. With b still held the old store would live on, and the next lookup
  // would return it with calls still at 1.
  a.reset();
  b.reset();
  EXPECT_TRUE(old.expired());
  // The same URL and parameters now find only a dead entry, so the provider builds a second time.
  // The entry count stays at 1 because the new store takes the dead one's place.
  auto [c, _] = resolve_uri(registry, "file:///data/a.vimra", params).value();
  EXPECT_EQ(counting->calls, 2);
  EXPECT_EQ(registry->active_entries(), 1u);

  // c is still held here, so a different store can only come from the changed block size and not
  // from an expired entry.
  ObjectStoreParams other_block = params;
  other_block.block_size = 8192;
  auto d = resolve_uri(registry, "file:///data/a.vimra", other_block).value().first;
  EXPECT_NE(c, d);
  EXPECT_EQ(d->block_size, 8192u);
  // The scheme separates stores as well: with the same path and parameters, each store reports the
  // scheme it was asked for under.
  auto e = resolve_uri(registry, "file-object-store:///data/a.vimra", params).value().first;
  EXPECT_NE(c, e);
  EXPECT_EQ(c->scheme, "file");
  EXPECT_EQ(e->scheme, "file-object-store");
}

// A local URL's path is percent-decoded, with no host or with "localhost" for either local
// scheme.
TEST(RegistryTest, LocalPathsArePercentDecoded) {
  auto registry = ObjectStoreRegistry::make_default();
  // Each form gives "data/my t.vimra": %20 becomes a space, and neither the leading slash nor
  // "localhost" reaches the object path.
  for (const char* uri : {"file:///data/my%20t.vimra", "file://localhost/data/my%20t.vimra",
                          "file-object-store:///data/my%20t.vimra", "file-object-store://localhost/data/my%20t.vimra"}) {
    SCOPED_TRACE(uri);
    auto r = resolve_uri(registry, uri, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->second.as_str(), "data/my t.vimra");
  }
}

TEST(RegistryTest, MemoryStoresAreSharedWhileHeld) {
  auto registry = ObjectStoreRegistry::make_default();
  auto [a, pa] = resolve_uri(registry, "memory://bucket/a/b", {}).value();
  auto [b, pb] = resolve_uri(registry, "memory:///x", {}).value();
  EXPECT_EQ(a, b);
  EXPECT_EQ(pa.as_str(), "bucket/a/b");
  EXPECT_EQ(pb.as_str(), "x");
  // Written through a and found through b, which shows that the contents are shared as well as the
  // handle.
  ASSERT_TRUE(a->inner->put(Path::from("k"), Bytes::copy_of("v")));
  EXPECT_TRUE(b->inner->head(Path::from("k")));
  EXPECT_TRUE(a->list_is_lexically_ordered);
  EXPECT_EQ(a->io_parallelism, 64u);
}

// p1 and p2 are made to differ in one field at a time and then made equal again before the next
// step, so each inequality of the two comes from a single field. Keep that order when adding a
// field.
TEST(RegistryTest, ParamsEquality) {
  ObjectStoreParams p1, p2;
  // The order in which options are listed must change neither equality nor the hash, or equal
  // parameters would miss each other's live store.
  p1.storage_options = StorageOptions{{"a", "1"}, {"b", "2"}};
  p2.storage_options = StorageOptions{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1.hash(), p2.hash());
  // The hash is keyed: equal under one key, another key gives another hash.
  EXPECT_EQ(p1.hash(77), p2.hash(77));
  EXPECT_NE(p1.hash(77), p1.hash(78));
  EXPECT_NE(keyed_hash(1, "s3://bucket"), keyed_hash(2, "s3://bucket"));
  // Credential providers and wrappers compare by identity: parameters with different
  // credentials must not share one live store.
  p1.credential_provider = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"a", "s1", {}});
  p2.credential_provider = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"a", "s2", {}});
  EXPECT_NE(p1, p2);
  {
    // a is held while b is resolved. Otherwise its store could expire first, and the comparison
    // would say nothing about the credentials.
    auto registry = ObjectStoreRegistry::make_default();
    auto a = resolve_uri(registry, "memory:///x", p1).value().first;
    auto b = resolve_uri(registry, "memory:///x", p2).value().first;
    EXPECT_NE(a.get(), b.get()) << "two callers' credentials shared one store";
  }
  p2.credential_provider = p1.credential_provider;
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1.hash(), p2.hash());
  p1.store_wrapper = std::make_shared<RecordingWrapper>();
  p2.store_wrapper = std::make_shared<RecordingWrapper>();
  EXPECT_NE(p1, p2);
  p2.store_wrapper = p1.store_wrapper;
  EXPECT_EQ(p1, p2);
  // p1 leaves this setting unset, and unset is not the same as false.
  p2.list_is_lexically_ordered = false;
  EXPECT_NE(p1, p2);
}

TEST(RegistryTest, UnknownAndUnsupportedSchemes) {
  auto registry = ObjectStoreRegistry::make_default();
  auto unknown = resolve_uri(registry, "foo://x/y", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), VimraError::Kind::InvalidInput);
  std::string msg = unknown.error().to_string();
  EXPECT_NE(msg.find("No object store provider found for scheme: 'foo'\nValid schemes: "), std::string::npos);
  for (const char* s : {"memory", "file", "file-object-store", "s3", "s3+ddb", "az", "gs", "oss"}) {
    EXPECT_NE(msg.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(object_store_prefix(*Url::parse("s3://bucket/a/b")), "s3://bucket");
  EXPECT_EQ(object_store_prefix(*Url::parse("file:///a/b")), "file://");
}

TEST(RegistryTest, FailedProviderLeavesNothingBehind) {
  auto registry = ObjectStoreRegistry::make_default();
  auto counting = std::make_shared<CountingProvider>(std::make_shared<MemoryStoreProvider>());
  counting->fail = true;
  registry->insert_provider("memory", counting);
  // A failed build must not be remembered: the same URL is asked for again below and has to reach
  // the provider, which the count of 2 confirms.
  EXPECT_FALSE(resolve_uri(registry, "memory:///a", {}));
  counting->fail = false;
  EXPECT_TRUE(resolve_uri(registry, "memory:///a", {}));
  EXPECT_EQ(counting->calls, 2);
}

TEST(RegistryTest, TracingAndWrappers) {
  auto registry = ObjectStoreRegistry::make_default();
  auto store = resolve_uri(registry, "memory:///a", {}).value().first;
  EXPECT_TRUE(store->debug_string().starts_with("ObjectStore { inner: TracedObjectStore { target: InMemory }"));
  // Errors pass through the traced client unchanged.
  auto missing = store->inner->get(Path::from("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), objstore::ErrorKind::NotFound);
  // A multipart upload it starts is traced with the empty span and stores what it is given.
  auto upload = store->inner->put_multipart(Path::from("up"));
  ASSERT_TRUE(upload) << upload.error().to_string();
  EXPECT_TRUE((*upload)->debug_string().starts_with("TracedMultipartUpload { write_span: Span { none: true }, target: "))
      << (*upload)->debug_string();
  // put_part returns a callable, and the trailing () runs it and yields the result checked here.
  // complete then comes before the object is read back.
  ASSERT_TRUE((*upload)->put_part(objstore::Bytes::from_string("abc"))());
  ASSERT_TRUE((*upload)->complete());
  EXPECT_EQ(store->inner->get(Path::from("up"))->bytes().value().to_string(), "abc");

  ObjectStoreParams with_wrapper;
  auto wrapper = std::make_shared<RecordingWrapper>();
  with_wrapper.store_wrapper = wrapper;
  // The wrapper is part of the parameters, so the live store above does not match and a new one is
  // built, which is when wrap gets called.
  ASSERT_TRUE(resolve_uri(registry, "memory:///a", with_wrapper));
  // The wrapper receives a client that is already traced, so whatever it adds sits outside the
  // tracing.
  EXPECT_NE(dynamic_cast<TracedObjectStore*>(wrapper->seen.get()), nullptr);

  // A given store is used as it is: not traced, not recorded. The dataset builder's form
  // builds it as ObjectStore::make does; the general form with its own fixed settings.
  ObjectStoreParams given;
  given.given_store = GivenStore{objstore::InMemory::make(), *Url::parse("file:///a/b/")};
  given.storage_options = StorageOptions{{"download_retry_count", "7"}};
  // Taken after the ordinary lookups above, so an unchanged count after the loop shows that no
  // given store was recorded.
  size_t before = registry->active_entries();
  struct Case {
    const char* url;
    std::optional<bool> listing;
    bool dataset;  // resolve_dataset_uri, else resolve_uri
    uint64_t block_size;
    bool ordered;
    uint64_t retries;
  };
  // The dataset form takes block size and ordering from the URL's scheme and retries from the
  // options: file gives 4096, unordered, 7. The general form gives 65536 and 3 for both schemes,
  // ignoring the 7, and is ordered only if the setting says so.
  const Case cases[] = {
      {"file:///a/b/", std::nullopt, true, 4096, false, 7},
      {"memory:///a", std::nullopt, true, 65536, true, 7},
      {"memory:///a", false, true, 65536, true, 7},  // the setting is not consulted
      {"file:///a/b/", std::nullopt, false, 65536, false, 3},
      {"memory:///a", std::nullopt, false, 65536, false, 3},
      {"file:///a/b/", true, false, 65536, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.dataset ? " (dataset)" : ""));
    given.given_store->url = *Url::parse(c.url);
    given.list_is_lexically_ordered = c.listing;
    // The URI argument is not even a valid URL. Both forms take scheme and path from the given
    // store's URL instead.
    auto r = c.dataset ? resolve_dataset_uri(registry, "ignored", given) : resolve_uri(registry, "ignored", given);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& [g, path] = *r;
    // The first letter tells the file cases from the memory ones. "/a/b/" loses its leading and
    // trailing slash and becomes "a/b".
    EXPECT_EQ(path.as_str(), c.url[0] == 'f' ? "a/b" : "a");
    EXPECT_EQ(g->block_size, c.block_size);
    EXPECT_EQ(g->list_is_lexically_ordered, c.ordered);
    EXPECT_EQ(g->download_retry_count, c.retries);
    EXPECT_EQ(g->io_parallelism, 64u);
    EXPECT_EQ(g->debug_string().find("Traced"), std::string::npos);
  }
  EXPECT_EQ(registry->active_entries(), before);
  // A given URL whose path is no object path: IO, from the general form only.
  given.given_store->url = *Url::parse("memory:///a//b");
  auto bad = resolve_uri(registry, "ignored", given);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::IO) << bad.error().to_string();
  EXPECT_TRUE(resolve_dataset_uri(registry, "ignored", given));
}

// Opening a dataset gives the caller's storage options the environment's overrides; a
// dataset opened without options is not affected.
TEST(RegistryTest, DatasetOptionsTakeTheEnvironmentsOverrides) {
  auto registry = ObjectStoreRegistry::make_default();
  // Answers for a single variable and is passed in explicitly, so the outcome does not depend on
  // the environment the tests run in.
  EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "OBJECT_STORE_CLIENT_MAX_RETRIES") return "3";
    return std::nullopt;
  };
  ObjectStoreParams p;
  p.storage_options = StorageOptions{{"client_max_retries", "7"}, {"download_retry_count", "5"}};
  // The caller's 7 gives way to the environment's 3, while download_retry_count keeps its 5. withs
  // stays held so that the lookup below can find it.
  auto withs = resolve_dataset_uri(registry, "memory:///a", p, env).value().first;
  ObjectStoreParams overridden = p;
  overridden.storage_options->insert_or_assign("client_max_retries", "3");
  // The store is the one recorded under the overridden options.
  EXPECT_EQ(withs.get(), resolve_uri(registry, "memory:///a", overridden).value().first.get());
  EXPECT_EQ(withs->download_retry_count, 5u);
  // Had the environment added client_max_retries here, the parameters would no longer equal the
  // default ones and the two pointers would differ.
  auto without = resolve_dataset_uri(registry, "memory:///b", ObjectStoreParams{}, env).value().first;
  EXPECT_EQ(without.get(), resolve_uri(registry, "memory:///b", ObjectStoreParams{}).value().first.get());
}

// An option's name matches in any letter case. A value that is no number gives the default of 3
// and does not fail the lookup.
TEST(RegistryTest, DownloadRetryCountFromOptions) {
  auto registry = ObjectStoreRegistry::make_default();
  ObjectStoreParams p;
  p.storage_options = StorageOptions{{"DOWNLOAD_RETRY_COUNT", "7"}};
  EXPECT_EQ(resolve_uri(registry, "file:///x", p).value().first->download_retry_count, 7u);
  p.storage_options = StorageOptions{{"download_retry_count", "x"}};
  EXPECT_EQ(resolve_uri(registry, "file:///x", p).value().first->download_retry_count, 3u);
}

}  // namespace
}  // namespace vimra::io
