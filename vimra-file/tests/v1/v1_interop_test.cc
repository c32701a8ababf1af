// Independent peers for version-1 files: protoc reads the Metadata frames we write and
// writes frames we read (knowing only file.proto, or a peer description with unpacked
// lists), and Python checks that raised maxima stay UTF-8 and above every value.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "platform/arrow/binary_array.h"
#include "tests/support/protoc_peer.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-file/tests/v1/v1_fixture.h"
#include "vimra-io/frames.h"
#include "vimra-io/proto_decoder.h"
#include "sorvi_test_paths.h"

namespace vimra::datafile::v1 {
namespace {

using testing::batch_of;
using testing::schema_of;

// Hands what the version-1 writer and statistics code produce to programs outside this library,
// and feeds the Metadata reader a message that protoc encoded. The first test cuts the Metadata
// frame out of a finished file and decodes it twice, without and with the schema. The second goes
// the other way, from protobuf text through protoc's encoder to Metadata::from_proto. The last
// writes no version-1 file: it dumps random texts with their bounds as hex, and a Python script
// repeats the comparisons. It needs python3 on the path, since a failed start fails the test.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class V1Interop : public testing::V1Test {};

TEST_F(V1Interop, ProtocReadsTheMetadataFrame) {
  Schema schema = schema_of({arrow::field("x", arrow::int32(), false), arrow::field("s", arrow::utf8(), true)});
  FileWriter w(store_->create(path("f")).value(), schema);
  // Writes of 2 rows and then 1 row make two batches, so the running row offsets are 0, 2 and 3,
  // which the decoded text must show below.
  ASSERT_TRUE(w.write(std::vector{batch_of(schema, {arrow::Int32Array::from_vector({4, 2}), arrow::StringArray::from_vector({"a", "b"})})}));
  ASSERT_TRUE(w.write(std::vector{batch_of(schema, {arrow::Int32Array::from_vector({9}), arrow::StringArray::from_vector({"c"})})}));
  ASSERT_TRUE(w.finish());
  std::string file = bytes_of("f");
  uint64_t position = io::read_metadata_offset({reinterpret_cast<const uint8_t*>(file.data()), file.size()}).value();
  ByteCursor frame(objstore::Bytes::copy_of(file), FileOrigin("f"));
  ASSERT_TRUE(frame.seek(position));
  const uint32_t length = frame.read<uint32_t>().value();
  const objstore::Bytes body = frame.take_shared(length).value();
  const std::string message(reinterpret_cast<const char*>(body.data()), body.size());
  // The frame is a 4-byte length followed by the message, and it has to end exactly where the
  // 16-byte footer begins.
  EXPECT_EQ(position + 4 + length, file.size() - 16);

  // Without a schema protoc prints bare field numbers, so this pass pins the numbers on the wire,
  // while the typed pass below ties them to the names in file.proto.
  auto raw = sorvi::testing::run_protoc("--decode_raw", message);
  ASSERT_EQ(raw.status, 0);
  // Offsets below 128 take one varint byte apiece. Protoc cannot read the three bytes as a nested
  // message, because 0 is not a valid tag, and so prints them as an escaped string.
  EXPECT_TRUE(has(raw.output, "2: \"\\000\\002\\003\"")) << raw.output;  // packed offsets 0, 2, 3
  EXPECT_TRUE(has(raw.output, "3: " + std::to_string(w.metadata().page_table_position))) << raw.output;
  EXPECT_TRUE(has(raw.output, "5 {")) << raw.output;
  auto typed = sorvi::testing::run_protoc("-I" SORVI_SOURCE_DIR " --decode=vimra.file.Metadata vimra-file/file.proto", message);
  ASSERT_EQ(typed.status, 0) << typed.command;
  EXPECT_TRUE(has(typed.output, "batch_offsets: 0")) << typed.output;
  EXPECT_TRUE(has(typed.output, "batch_offsets: 3")) << typed.output;
  EXPECT_TRUE(has(typed.output, "name: \"0\"")) << typed.output;
  EXPECT_TRUE(has(typed.output, "name: \"null_count\"")) << typed.output;
  // Two columns with four schema fields apiece, a struct and its three children, are numbered 0 to
  // 7, so 7 is the last id listed.
  EXPECT_TRUE(has(typed.output, "fields: 7")) << typed.output;
}

TEST_F(V1Interop, WeReadFramesProtocWrites) {
  // A peer's description of the record: the lists unpacked, a field 4 we do not know, and
  // `statistics` repeated so that it can come twice.
  std::ofstream(dir_.path() + "/peer.proto") << R"(syntax = "proto2";
package peer;
message Field { optional string name = 2; optional int32 id = 3; optional int32 parent_id = 4; optional string logical_type = 5; optional bool nullable = 6; }
message Stats { repeated Field schema = 1; repeated int32 fields = 2 [packed = false]; optional uint64 page_table_position = 3; }
message Metadata { optional uint64 manifest_position = 1; repeated int32 batch_offsets = 2 [packed = false];
                   optional uint64 page_table_position = 3; optional string unused = 4; repeated Stats statistics = 5; }
)";
  // The unpacked lists are encoded as one tagged varint per element, and statistics as two
  // separate records under field number 5.
  auto bytes = sorvi::testing::run_protoc(
      "-I" + dir_.path() + " --encode=peer.Metadata peer.proto",
      "manifest_position: 7 batch_offsets: 0 batch_offsets: 5 batch_offsets: 9 page_table_position: 40 unused: \"x\" "
      "statistics { schema { name: \"1\" id: 0 parent_id: -1 logical_type: \"struct\" } fields: 0 page_table_position: 11 } "
      "statistics { schema { name: \"null_count\" id: 1 parent_id: 0 logical_type: \"int64\" } fields: 1 page_table_position: 12 }");
  ASSERT_EQ(bytes.status, 0) << bytes.command;
  auto message = io::decode_record<vimra::file::Metadata>(bytes.output);
  ASSERT_TRUE(message) << message.error().to_string();
  auto m = Metadata::from_proto(std::move(*message)).value();
  EXPECT_EQ(m.batch_offsets, (std::vector<int32_t>{0, 5, 9}));
  EXPECT_EQ(m.manifest_position, std::optional<uint64_t>(7));
  EXPECT_EQ(m.page_table_position, 40u);
  ASSERT_TRUE(m.statistics);
  // A singular message that arrives twice is merged: repeated members are joined, which keeps both
  // 0 and 1, and the later scalar replaces the earlier, so the position is 12 and not 11.
  EXPECT_EQ(m.statistics->fields, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(m.statistics->page_table_position, 12u);
  // The merged schema lists two fields but has one root, because null_count names parent_id 0, the
  // id of the struct, and is nested under it.
  ASSERT_EQ(m.statistics->schema.fields.size(), 1u);
  EXPECT_EQ(m.statistics->schema.fields[0].children.at(0).name, "null_count");
}

TEST(V1StatisticsInterop, RaisedMaximaArePythonUtf8AboveEveryValue) {
  // Pages of long texts mixing 1- to 4-byte characters, cut at varying places.
  std::mt19937 rng(49);
  // 0x7f, U+07FF, U+FFFF and U+10FFFF are the last characters of their encoded lengths, so adding
  // one to their final byte gives no valid text. The first three pieces are ASCII, and even pages
  // draw from those alone.
  const std::vector<std::string> pieces = {"a", "z", "\x7f", "\xc3\xa9", "\xdf\xbf", "\xe2\x82\xac", "\xef\xbf\xbf",
                                           "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"};
  std::string path = ::testing::TempDir() + "/raised_" + std::to_string(getpid()) + ".txt";
  std::ofstream out(path);
  auto hex = [](std::string_view s) {
    std::string h;
    for (unsigned char c : s) h += fmt::format("{:02x}", c);
    return h;
  };
  for (int page = 0; page < 300; ++page) {
    std::vector<std::string> values(1 + rng() % 4);
    for (auto& v : values) {
      // Targets run from 55 to 74 bytes and the last piece may overshoot by up to 3, so lengths
      // fall on both sides of the 64-byte limit and a cut can land inside a character.
      size_t target = 55 + rng() % 20;
      while (v.size() < target) v += pieces[rng() % (page % 2 ? pieces.size() : 3)];
    }
    auto row = collect_statistics(std::vector<arrow::ArrayRef>{arrow::StringArray::from_strings(values)}).value();
    // A dash stands for a null maximum, meaning no upper bound. Hex keeps a value to one token for
    // Python's split, and no token is empty because the texts are at least 55 bytes long.
    out << (row.max_value.is_null() ? "-" : hex(*row.max_value.as_str())) << " " << hex(*row.min_value.as_str());
    for (const auto& v : values) out << " " << hex(v);
    out << "\n";
  }
  out.close();
  // Invalid UTF-8 makes decode raise, which ends Python with a nonzero status instead of adding to
  // the count. Python compares bytes as unsigned values from the left, the same order that UTF-8
  // text has by code point.
  std::string script =
      "import sys\n"
      "bad = 0\n"
      "for line in open(sys.argv[1]):\n"
      "    mx, mn, *vals = line.split()\n"
      "    vals = [bytes.fromhex(v) for v in vals]\n"
      "    lo = bytes.fromhex(mn); lo.decode('utf-8')\n"
      "    if any(lo > v for v in vals): bad += 1\n"
      "    if mx != '-':\n"
      "        hi = bytes.fromhex(mx); hi.decode('utf-8')\n"
      "        if any(hi < v for v in vals) or len(hi) > 64: bad += 1\n"
      "print('bad', bad)\n";
  std::string script_path = path + ".py";
  // The unnamed stream is destroyed at the end of this statement, which flushes the script to disk
  // before Python is started.
  std::ofstream(script_path) << script;
  FILE* p = popen(("python3 " + script_path + " " + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::string output;
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // The pipe is drained first; pclose then waits for Python and returns its exit status.
  const int status = pclose(p);
  // Both files go before the checks below, because a failing ASSERT_EQ returns from the test at
  // once.
  std::remove(path.c_str());
  std::remove(script_path.c_str());
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output, "bad 0\n");
}

}  // namespace
}  // namespace vimra::datafile::v1
