#pragma once
// Connecting to a database: what the application needs to open one, without the listing
// database behind it (listing.h).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vimradb/connection.h"
#include "vimradb/consistency_interval.h"

namespace vimra {
struct Session;
}  // namespace vimra

namespace vimradb {

struct ConnectRequest {
  std::string uri;
  std::map<std::string, std::string> options;
  std::optional<ConsistencyInterval> read_consistency_interval;
  std::shared_ptr<vimra::Session> session;
};

// The connection over a listing database with a new, empty embedding registry. A URI that
// starts with "db" names a remote database, which this program cannot open (Runtime).
Result<Connection> connect(const ConnectRequest& request);

// A session for `ConnectRequest::session` whose metadata cache holds at most
// `metadata_cache_bytes`, its index cache the engine's default size.
std::shared_ptr<vimra::Session> session_with_metadata_cache(uint64_t metadata_cache_bytes);

}  // namespace vimradb
