#pragma once
// What every cloud provider's new_store starts from.

#include <cstdint>

#include "platform/http/request.h"
#include "vimra-io/object_store.h"

namespace vimra::io {

struct CloudStoreStart {
  uint64_t block_size = 0;  // as given, else 64 KiB
  StorageOptions options;   // as given, else none
  uint64_t download_retry_count = 0;
  http::RetryConfig retry;  // client_max_retries and client_retry_timeout of the options
};

CloudStoreStart cloud_store_start(const ObjectStoreParams& params);

}  // namespace vimra::io
