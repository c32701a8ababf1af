// Transaction records and files read back by protoc, the independent reader of their format.
#pragma once

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/support/protoc_peer.h"
#include "sorvi_test_paths.h"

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

// protoc's text form of the `vimra.table.IndexSection` stored at `offset` of a manifest file
// (a 4-byte little-endian length, then the record).
inline sorvi::testing::ProtocRun decode_index_section(const std::string& manifest, size_t offset) {
  uint32_t length = 0;
  if (offset + 4 <= manifest.size()) std::memcpy(&length, manifest.data() + offset, 4);
  const std::string_view record = offset + 4 + length <= manifest.size()
                                      ? std::string_view(manifest).substr(offset + 4, length)
                                      : std::string_view();
  return sorvi::testing::run_protoc(
      "-I" SORVI_SOURCE_DIR " -I/usr/include --decode=vimra.table.IndexSection vimra-table/index.proto", record);
}

}  // namespace vimra::testing_fixtures
