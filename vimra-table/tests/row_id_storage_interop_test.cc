// Written sequences read by protoc --decode against our .proto: the bytes are the
// stored format's, field for field.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "vimra-table/row_id_storage.h"

namespace vimra::table_format {
namespace {

std::string protoc_decode(const std::vector<uint8_t>& bytes) {
  // One file per process and call: ctest runs the tests of this file side by side.
  static int calls = 0;
  std::string path = ::testing::TempDir() + "/rowids_" + std::to_string(getpid()) + "_" + std::to_string(calls++) + ".bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::string cmd = std::string("protoc --decode=vimra.table.RowIdSequence -I") + SORVI_SOURCE_DIR +
                    " vimra-table/rowids.proto < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::string flat;
  bool start = true;
  for (char c : out) {
    if (c == '\n') {
      flat += ' ';
      start = true;
    } else if (!(start && c == ' ')) {
      flat += c;
      start = false;
    }
  }
  return flat;
}

TEST(RowIdStorageInterop, ProtocReadsEveryKind) {
  using S = U64Segment;
  using A = EncodedU64Array;
  RowIdSequence s({S::range(100, 105), S::RangeWithHoles{0, 32, A(A::U16{7, {0}})},
                   S::RangeWithBitmap{0, 3, SegmentBitmap{{0x05}, 3}}, S::SortedArray{A(A::U32{1, {0, 999999}})},
                   S::Array{A(A::U64{{0, uint64_t{1} << 40}})}});
  EXPECT_EQ(protoc_decode(write_row_ids(s)),
            "segments { range { start: 100 end: 105 } } "
            "segments { range_with_holes { end: 32 holes { u16_array { base: 7 offsets: \"\\000\\000\" } } } } "
            "segments { range_with_bitmap { end: 3 bitmap: \"\\005\" } } "
            "segments { sorted_array { u32_array { base: 1 offsets: \"\\000\\000\\000\\000?B\\017\\000\" } } } "
            "segments { array { u64_array { values: \"\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\001\\000\\000\" } } } ");
}

}  // namespace
}  // namespace vimra::table_format
