#pragma once
// Connecting to a database: what the application needs to open one, without the listing
// database behind it (listing.h).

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

}  // namespace vimradb
