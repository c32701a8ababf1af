#include "vimra-io/records.h"

#include <gtest/gtest.h>

#include <google/protobuf/struct.pb.h>


namespace vimra::io {
namespace {

// A stand-in for a generated message: its encoding is its text.
struct FakeMessage {
  std::string body;
  size_t claimed_size = SIZE_MAX;  // a size the encoder reports instead of body.size()
  size_t ByteSizeLong() const { return claimed_size == SIZE_MAX ? body.size() : claimed_size; }
  bool SerializeToArray(void* out, int n) const {
    if (static_cast<size_t>(n) != body.size()) return false;
    std::memcpy(out, body.data(), body.size());
    return true;
  }
};

struct FakeRecord {
  int value;
  FakeMessage to_proto() const { return {std::to_string(value)}; }
};

// Collects written bytes; can be told to accept nothing.
class StringWriter final : public Writer {
 public:
  std::string out;
  bool stuck = false;
  WriteResultOf<size_t> write_some(std::span<const uint8_t> data) override {
    if (stuck) return 0;
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  WriteResultOf<void> flush() override { return {}; }
  WriteResultOf<void> close() override { return {}; }
  uint64_t tell() const override { return out.size(); }
};

TEST(RecordsTest, FramesRecordsBackToBack) {
  StringWriter w;
  w.out = "xyz";
  EXPECT_EQ(write_protobuf(w, FakeMessage{""}).value(), 3u);
  EXPECT_EQ(w.out, std::string("xyz\0\0\0\0", 7));
  EXPECT_EQ(write_protobuf(w, FakeMessage{"hello"}).value(), 7u);
  EXPECT_EQ(write_struct(w, FakeRecord{42}).value(), 7u + 4 + 5);
  EXPECT_EQ(w.out.substr(7), std::string("\x05\0\0\0hello\x02\0\0\0" "42", 15));
}

TEST(RecordsTest, RefusesRecordsTooLongForTheirLength) {
  StringWriter w;
  FakeMessage huge{"", uint64_t{1} << 32};
  auto r = write_protobuf(w, huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_TRUE(w.out.empty());
  w.stuck = true;
  auto zero = write_protobuf(w, FakeMessage{"abc"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), VimraError::Kind::IO);
  const IoError* io = zero.error().source()->as<IoError>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), IoErrorKind::WriteZero);
}

// Encodings past 2 GiB go to the encoder in pieces; any piece size gives the bytes a single
// buffer would (a small message stands in: a test cannot hold 2 GiB).
TEST(RecordsTest, EncodesInPiecesAsInOne) {
  google::protobuf::ListValue message;
  for (int i = 0; i < 50; ++i) {
    message.add_values()->set_string_value(std::string(static_cast<size_t>(i * 3), 'a' + i % 26));
    message.add_values()->mutable_struct_value()->mutable_fields()->operator[]("k").set_number_value(i);
  }
  const std::string whole = message.SerializeAsString();
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, whole.size(), size_t{1} << 30}) {
    SCOPED_TRACE(piece);
    const size_t len = message.ByteSizeLong();
    std::string out(len, '\0');
    ASSERT_TRUE(detail::encode_in_pieces(message, reinterpret_cast<uint8_t*>(out.data()), len, piece));
    EXPECT_EQ(out, whole);
  }
  // A length the message does not have is refused.
  const size_t len = message.ByteSizeLong();
  std::string longer(len + 5, '\0');
  EXPECT_FALSE(detail::encode_in_pieces(message, reinterpret_cast<uint8_t*>(longer.data()), len + 5, 16));
}

TEST(RecordsTest, Trailer) {
  StringWriter w;
  const uint8_t magic[] = {'V', 'I', 'M', 'R'};
  ASSERT_TRUE(write_magics(w, 0x0102030405060708, 2, -1, magic));
  EXPECT_EQ(w.out, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x02\x00\xff\xff" "VIMR", 16));
}

}  // namespace
}  // namespace vimra::io
