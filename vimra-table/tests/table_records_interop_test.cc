// protoc as the peer for the table records: it reads the manifests we write and writes
// manifests we read, knowing only our .proto files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/manifest.h"

namespace vimra::table_format {
namespace {

std::string run_protoc(const std::string& mode, const std::string& input) {
  // One file per test process and call: ctest runs the tests of this file side by side.
  static int calls = 0;
  std::string in = ::testing::TempDir() + "/protoc_table_in_" + std::to_string(getpid()) + "_" + std::to_string(calls++) + ".bin";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = "protoc -I" SORVI_SOURCE_DIR " -I/usr/include " + mode + " vimra-table/table.proto < " + in;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(TableRecordsInterop, ManifestBothWays) {
  Manifest m;
  Field f;
  f.name = "path";
  f.id = 0;
  f.logical_type = LogicalType("string");
  m.schema.fields = {f};
  m.version = 12;
  m.timestamp_ns = 1'700'000'000'000'000'123;
  m.data_storage_format = DataStorageFormat::of(VimraFileVersion::V2_0);
  Fragment frag;
  frag.id = 2;
  frag.physical_rows = 100;
  frag.files = {DataFile{"data/a.vimra", {0}, {0}, 0, 3, 5000}};
  frag.deletion_file = DeletionFile{11, 4, DeletionFileType::Bitmap, 3};
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{frag});

  std::string text = run_protoc("--decode=vimra.table.Manifest", m.to_protobuf().SerializeAsString());
  for (const char* part : {"version: 12", "name: \"path\"", "path: \"data/a.vimra\"", "file_minor_version: 3",
                           "file_type: Bitmap", "num_deleted_rows: 3", "seconds: 1700000000", "nanos: 123",
                           "version: \"2.0\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }

  std::string bytes = run_protoc("--encode=vimra.table.Manifest",
                                 "fields { name: \"a\" id: 0 parent_id: -1 logical_type: \"int32\" } "
                                 "fragments { id: 1 files { path: \"f\" fields: [0] file_major_version: 2 "
                                 "file_minor_version: 1 } physical_rows: 8 inline_sequence: \"\\001\" } "
                                 "version: 3 max_fragment_id: 0 config { key: \"c\" value: \"d\" }");
  auto decoded = io::decode_record<vimra::table::Manifest>(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  auto back = Manifest::from_protobuf(std::move(*decoded));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->version, 3u);
  EXPECT_EQ(back->max_fragment_id, std::optional<uint32_t>(0));
  EXPECT_EQ(back->data_storage_format.version, "2.1");
  EXPECT_EQ(back->fragments->at(0).num_rows(), std::optional<uint64_t>(8));
  EXPECT_EQ(back->config.at("c"), "d");
  EXPECT_EQ(back->schema.fields.at(0).name, "a");
}

}  // namespace
}  // namespace vimra::table_format
