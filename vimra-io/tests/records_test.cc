#include "vimra-io/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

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

// A generated-message stand-in that reports an encoding of `claimed` bytes and encodes
// nothing: a test cannot hold records of gigabytes.
class ClaimedSizeMessage final : public google::protobuf::MessageLite {
 public:
  explicit ClaimedSizeMessage(size_t claimed) : claimed_(claimed) {}
  std::string GetTypeName() const override { return "test.ClaimedSize"; }
  MessageLite* New(google::protobuf::Arena*) const override { return new ClaimedSizeMessage(claimed_); }
  void Clear() override {}
  bool IsInitialized() const override { return true; }
  void CheckTypeAndMergeFrom(const MessageLite&) override {}
  size_t ByteSizeLong() const override { return claimed_; }
  int GetCachedSize() const override { return static_cast<int>(std::min<size_t>(claimed_, INT_MAX)); }
  uint8_t* _InternalSerialize(uint8_t* ptr, google::protobuf::io::EpsCopyOutputStream*) const override {
    return ptr;
  }

 private:
  size_t claimed_;
};

// What a writer writes, the decoder must read: it parses at most INT_MAX bytes, so a record
// between 2 and 4 GiB is refused before any byte of it is written, not committed unreadable.
TEST(RecordsTest, RefusesRecordsLargerThanTheDecoderTakes) {
  for (size_t len : {kMaxRecordBytes + 1, size_t{3} << 30, size_t{UINT32_MAX}}) {
    SCOPED_TRACE(len);
    StringWriter w;
    auto r = write_protobuf(w, ClaimedSizeMessage(len));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << r.error();
    EXPECT_NE(r.error().to_string().find(std::to_string(len)), std::string::npos) << r.error();
    EXPECT_TRUE(w.out.empty());
  }
}

TEST(RecordsTest, Trailer) {
  StringWriter w;
  const uint8_t magic[] = {'V', 'I', 'M', 'R'};
  ASSERT_TRUE(write_magics(w, 0x0102030405060708, 2, -1, magic));
  EXPECT_EQ(w.out, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x02\x00\xff\xff" "VIMR", 16));
}

}  // namespace
}  // namespace vimra::io
