// Transaction records and files read back by protoc, the independent reader of their format.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/protoc_peer.h"

namespace vimra::testing_fixtures {

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// protoc's text form of serialized `vimra.table.Transaction` bytes.
inline sorvi::testing::ProtocRun decode_transaction(std::string_view bytes) {
  return sorvi::testing::run_protoc(
      "-I" SORVI_SOURCE_DIR " -I/usr/include --decode=vimra.table.Transaction vimra-table/transaction.proto", bytes);
}

}  // namespace vimra::testing_fixtures
