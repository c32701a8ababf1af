// Deletion files against the JavaScript Arrow package (tests/interop/arrow_peer.mjs,
// installed by `npm ci` there): it reads the files we write and writes files we read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-table/deletion_file.h"
#include "sorvi_test_paths.h"

namespace vimra::table_format {
namespace {

namespace fs = std::filesystem;

const fs::path kPeer = fs::path(SORVI_SOURCE_DIR) / "tests/interop/arrow_peer.mjs";

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

TEST(DeletionFileInterop, ThePeerReadsOursAndWeReadThePeers) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  Path base = Path::from(dir.path());

  auto written = write_deletion_file(base, 3, 7, DeletionVector::from_set({42, 7, 3}), *store);
  ASSERT_TRUE(written && *written) << (written ? "" : written.error().to_string());
  EXPECT_EQ((*written)->file_type, DeletionFileType::Array);
  fs::path ours = "/" + deletion_file_path(base, 3, **written).as_str();
  // Offsets are stored in the set's own order, so the peer's values are compared as a set.
  auto dump = nlohmann::json::parse(run("node " + kPeer.string() + " read " + ours.string()));
  ASSERT_EQ(dump.size(), 1u);
  std::set<std::string> values(dump[0]["row_id"].begin(), dump[0]["row_id"].end());
  EXPECT_EQ(values, (std::set<std::string>{"3", "7", "42"}));

  DeletionFile theirs{9, 1234, DeletionFileType::Array, std::nullopt};
  fs::path path = "/" + deletion_file_path(base, 5, theirs).as_str();
  fs::create_directories(path.parent_path());
  run("node " + kPeer.string() + " write-deletions " + path.string() + " 5,1,9");
  auto read = read_deletion_file(5, base, theirs, *store);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->to_sorted_vector(), (std::vector<uint32_t>{1, 5, 9}));
}

}  // namespace
}  // namespace vimra::table_format
