/*
 * Launches the emulator processes on first use and builds store clients that point at them.
 * Reading an emulator's URL or port is what starts it, so the config functions launch it as well.
 * The bucket and container functions look at the port first and answer null when it is 0. The GCS
 * and OSS clients have their bucket created by the plain S3 client, then reach it by name through
 * their own configs.
 */
#include "platform/objstore/cloud/tests/emulators.h"

#include <unistd.h>

#include <atomic>

#include "platform/objstore/tests/peer_process.h"
#include "platform/objstore/tests/temp_dir.h"

namespace objstore::testing {
namespace {

// The pid separates test processes and the atomic counter separates calls within one: stem
// "bucket" in process 4321 gives "bucket-4321-0", then "bucket-4321-1".
std::string unique_name(const char* stem) {
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

PeerProcess& s3rver() {
  // Declared before the peer so that it is destroyed after it: the process object never outlives
  // its data directory.
  static TempDir data;
  static PeerProcess peer({interop_bin("s3rver"), "-d", data.path(), "-a", "127.0.0.1", "-p", "0"},
                          R"(listening on 127\.0\.0\.1:(\d+))",
                          // Its listing tokens use a cipher OpenSSL 3 keeps in the legacy provider.
                          {{"NODE_OPTIONS", "--openssl-legacy-provider"}});
  return peer;
}

PeerProcess& azurite() {
  static TempDir data;
  static PeerProcess peer({interop_bin("azurite-blob"), "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                           data.path(), "--skipApiVersionCheck", "--disableProductStyleUrl"},
                          R"(listens on http://127\.0\.0\.1:(\d+))");
  return peer;
}

}  // namespace

S3Config s3rver_config(const std::string& bucket) {
  S3Config c;
  c.bucket = bucket;
  c.endpoint = s3rver().url();
  c.client.allow_http = true;
  // s3rver's own fixed key.
  c.credentials = std::make_shared<cloud::StaticCredentialProvider>(cloud::AwsCredential{"S3RVER", "S3RVER", {}});
  c.retry.max_retries = 2;
  return c;
}

std::shared_ptr<S3Store> s3rver_bucket(std::optional<uint32_t> page_size) {
  if (s3rver().port() == 0) return nullptr;
  S3Config config = s3rver_config(unique_name("bucket"));
  config.list_page_size = page_size;
  auto store = S3Store::make(config);
  // A PUT on the bare bucket URL creates the bucket. A call without a response and a response with
  // a failing status are separate cases; both give null.
  auto made = store->send({"PUT", s3_bucket_url(store->config()), {}, {}});
  if (!made || !made->result->success()) return nullptr;
  return store;
}

std::shared_ptr<S3Store> gcs_on_s3rver() {
  auto bucket = s3rver_bucket();
  if (!bucket) return nullptr;
  GcsConfig c;
  c.bucket = bucket->config().bucket;
  c.endpoint = s3rver().url();
  c.skip_signature = true;
  c.client.allow_http = true;
  c.retry.max_retries = 2;
  return GcsStore::make(c);
}

std::shared_ptr<S3Store> oss_on_s3rver() {
  auto bucket = s3rver_bucket();
  if (!bucket) return nullptr;
  OssConfig c;
  c.bucket = bucket->config().bucket;
  c.endpoint = s3rver().url();
  // The endpoint is an IP address, which cannot take the bucket as a host label.
  c.path_style = true;
  c.allow_anonymous = true;
  c.client.allow_http = true;
  c.retry.max_retries = 2;
  return OssStore::make(c);
}

AzureConfig azurite_config(const std::string& container) {
  AzureConfig c;
  c.account = "devstoreaccount1";
  c.container = container;
  c.use_emulator = true;
  c.endpoint = azurite().url();
  c.client.allow_http = true;
  c.retry.max_retries = 2;
  return c;
}

std::shared_ptr<AzureBlobStore> azurite_container() {
  if (azurite().port() == 0) return nullptr;
  auto store = AzureBlobStore::make(azurite_config(unique_name("container")));
  // restype=container makes this PUT create a container instead of a blob.
  auto made = store->send({"PUT", store->container_url() + "?restype=container", {}, {}});
  if (!made || !made->result->success()) return nullptr;
  return store;
}

}  // namespace objstore::testing
