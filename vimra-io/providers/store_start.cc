#include "vimra-io/providers/store_start.h"

#include <algorithm>

namespace vimra::io {

CloudStoreStart cloud_store_start(const ObjectStoreParams& params) {
  CloudStoreStart start;
  start.block_size = params.block_size.value_or(65536);
  start.options = params.storage_options.value_or(StorageOptions{});
  start.download_retry_count = get_download_retry_count(start.options);
  start.retry.max_retries = get_client_max_retries(start.options);
  // Seconds beyond 2^40 would overflow the duration.
  start.retry.retry_timeout =
      std::chrono::seconds(std::min<uint64_t>(get_client_retry_timeout(start.options), uint64_t{1} << 40));
  return start;
}

}  // namespace vimra::io
