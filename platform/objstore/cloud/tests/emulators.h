#pragma once
// The emulators the interop tests run against, each started once per test run on
// 127.0.0.1 with a free port; every call gives a fresh, empty bucket or container.

#include <memory>
#include <optional>

#include "platform/objstore/cloud/azure.h"
#include "platform/objstore/cloud/s3.h"

namespace objstore::testing {

// Null when s3rver did not come up.
std::shared_ptr<S3Store> s3rver_bucket(std::optional<uint32_t> page_size = std::nullopt);
S3Config s3rver_config(const std::string& bucket);

// The GCS client, unsigned, on a fresh s3rver bucket.
std::shared_ptr<S3Store> gcs_on_s3rver();

// The OSS client, anonymous and path-style, on a fresh s3rver bucket.
std::shared_ptr<S3Store> oss_on_s3rver();

// Null when azurite did not come up.
std::shared_ptr<AzureBlobStore> azurite_container();
AzureConfig azurite_config(const std::string& container);

}  // namespace objstore::testing
