// Written sequences read by protoc --decode against our .proto: the bytes are the
// stored format's, field for field.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/protoc_peer.h"
#include "vimra-table/row_id_storage.h"
#include "sorvi_test_paths.h"

namespace vimra::table_format {
namespace {

// Pipes the bytes to protoc and returns its text on one line, so the tests can compare against a
// single string. A failed run is recorded as a test failure, but the output is still returned.
std::string protoc_decode(const std::vector<uint8_t>& bytes) {
  auto run = sorvi::testing::run_protoc(
      "--decode=vimra.table.RowIdSequence -I" SORVI_SOURCE_DIR " vimra-table/rowids.proto",
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(run.status, 0);
  return sorvi::testing::one_line(run.output);
}

TEST(RowIdStorageInterop, ProtocReadsEveryKind) {
  using S = U64Segment;
  using A = EncodedU64Array;
  // One segment of each kind, with base and offsets spelled out so that the choice of encoding is
  // fixed too.
  RowIdSequence s({S::range(100, 105), S::RangeWithHoles{0, 32, A(A::U16{7, {0}})},
                   S::RangeWithBitmap{0, 3, SegmentBitmap{{0x05}, 3}}, S::SortedArray{A(A::U32{1, {0, 999999}})},
                   S::Array{A(A::U64{{0, uint64_t{1} << 40}})}});
  // Fields that are 0 do not show up: the holes segment starts at 0 and prints just its end. The
  // double backslashes match the escapes protoc prints for raw bytes.
  EXPECT_EQ(protoc_decode(write_row_ids(s)),
            "segments { range { start: 100 end: 105 } } "
            "segments { range_with_holes { end: 32 holes { u16_array { base: 7 offsets: \"\\000\\000\" } } } } "
            "segments { range_with_bitmap { end: 3 bitmap: \"\\005\" } } "
            "segments { sorted_array { u32_array { base: 1 offsets: \"\\000\\000\\000\\000?B\\017\\000\" } } } "
            "segments { array { u64_array { values: \"\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\001\\000\\000\" } } } ");
}

}  // namespace
}  // namespace vimra::table_format
