#include "vimra-io/frames.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "vimra-io/records.h"

namespace vimra::io {
namespace {

// An object held in memory that records the ranges asked of it.
class CountingReader final : public Reader {
 public:
  CountingReader(std::string bytes, uint64_t block) : bytes_(std::move(bytes)), block_(block) {}
  std::string debug_string() const override { return "CountingReader"; }
  size_t deep_size_of() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_; }
  uint64_t io_parallelism() const override { return 1; }
  objstore::Result<uint64_t> size() override { return bytes_.size(); }
  objstore::Result<Bytes> get_range(uint64_t start, uint64_t end) override {
    ranges.emplace_back(start, end);
    if (start > end || end > bytes_.size()) return std::unexpected(objstore::Error::generic("Test", "out of range"));
    return Bytes::copy_of(std::string_view(bytes_).substr(start, end - start));
  }
  objstore::Result<Bytes> get_all() override { return get_range(0, bytes_.size()); }

  std::vector<std::pair<uint64_t, uint64_t>> ranges;

 private:
  std::string bytes_;
  uint64_t block_;
  Path path_ = Path::from("frames");
};

std::string frame(const google::protobuf::Message& m) {
  std::string body = m.SerializeAsString();
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + body;
}

google::protobuf::Any any_of(size_t value_bytes) {
  google::protobuf::Any a;
  a.set_type_url("/t");
  a.set_value(std::string(value_bytes, 'v'));
  return a;
}

TEST(Frames, OneRequestWhenTheFrameFitsTheBlockElseExactlyTheMissingBytes) {
  google::protobuf::Any a = any_of(20);
  std::string f = frame(a);
  std::string file = "pad" + f + "trailing";
  for (uint64_t block : {f.size(), f.size() - 1}) {
    CountingReader r(file, block);
    auto m = read_message<google::protobuf::Any>(r, 3);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->value(), a.value());
    if (block == f.size()) {
      EXPECT_EQ(r.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 3 + f.size()}}));
    } else {
      EXPECT_EQ(r.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 2 + f.size()}, {2 + f.size(), 3 + f.size()}}));
    }
  }
  // At the very end of a short file the first range is clipped and suffices.
  CountingReader end(f, 4096);
  ASSERT_TRUE(read_message<google::protobuf::Any>(end, 0));
  EXPECT_EQ(end.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0, f.size()}}));
}

// The join of two reads: the first's bytes then the second's, exactly as long as both.
TEST(Frames, ConcatReadBuffersJoinsInOrder) {
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5}, none;
  struct Case {
    const std::vector<uint8_t>& first;
    const std::vector<uint8_t>& second;
    std::vector<uint8_t> want;
  };
  for (const Case& c : {Case{a, b, {1, 2, 3, 4, 5}}, Case{b, a, {4, 5, 1, 2, 3}}, Case{none, b, {4, 5}},
                        Case{a, none, {1, 2, 3}}, Case{none, none, {}}}) {
    JoinedBytes j = concat_read_buffers(c.first, c.second);
    ASSERT_EQ(j.size, c.want.size());
    EXPECT_EQ(std::vector<uint8_t>(j.data.get(), j.data.get() + j.size), c.want);
  }
}

TEST(Frames, RefusalsNeverReadOutside) {
  std::string f = frame(any_of(10));
  struct Case {
    const char* name;
    std::string file;
    uint64_t position;
    std::string text;
  };
  std::string past_end = f;
  past_end[0] = static_cast<char>(f.size() + 50);  // a length running past the file
  for (const Case& c : std::vector<Case>{{"at the end", f, f.size(), "file size is too small"},
                                         {"beyond the end", f, f.size() + 1, "file size is too small"},
                                         {"cut length field", "ab", 0, "file size is too small"},
                                         {"length past the end", past_end, 0, "file size is too small"},
                                         {"undecodable", std::string("\x02\x00\x00\x00\x0a\x05", 6), 0,
                                          "failed to decode Protobuf message: Any.type_url: buffer underflow"}}) {
    CountingReader r(c.file, 8);
    auto m = read_message<google::protobuf::Any>(r, c.position);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().kind(), VimraError::Kind::IO) << c.name;
    EXPECT_NE(m.error().to_string().find(c.text), std::string::npos) << c.name << ": " << m.error().to_string();
    for (auto [s, e] : r.ranges) EXPECT_LE(e, c.file.size()) << c.name;
  }
  // An empty frame is a record of defaults.
  CountingReader zero(std::string(4, '\0'), 8);
  auto m = read_message<google::protobuf::Any>(zero, 0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->type_url().empty());
}

TEST(Frames, TailRuleAndBackToBackFrames) {
  std::string first = frame(any_of(3));
  std::string second = frame(any_of(7));
  std::string file = first + second;
  auto bytes = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  std::string tail = file.substr(2);  // the last bytes, as a loader holds them
  EXPECT_FALSE(frame_in_tail(bytes(tail), file.size(), 0));
  EXPECT_FALSE(frame_in_tail(bytes(tail), file.size(), file.size() + 1));
  auto at = frame_in_tail(bytes(tail), file.size(), first.size());
  ASSERT_TRUE(at);
  auto m = read_message_from_buf<google::protobuf::Any>(*at);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value(), std::string(7, 'v'));
  EXPECT_FALSE(read_message_from_buf<google::protobuf::Any>(bytes(first.substr(0, first.size() - 1))));

  EXPECT_TRUE(reader_flags_supported(15));
  EXPECT_FALSE(reader_flags_supported(16));
  EXPECT_TRUE(writer_flags_supported(8));
}

TEST(Frames, MetadataOffsetOfATail) {
  auto bytes = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  std::string sixteen = std::string("\x2c\x01\0\0\0\0\0\0", 8) + std::string("\0\0\x02\0VIMR", 8);
  EXPECT_EQ(read_metadata_offset(bytes(sixteen)).value(), 300u);
  std::string block(4096, '\xee');
  block.replace(4080, 8, std::string("\x07\0\0\0\0\0\0\x01", 8));
  EXPECT_EQ(read_metadata_offset(bytes(block)).value(), 0x0100000000000007u);
  struct Case {
    std::string tail, text;
  };
  for (const auto& c : std::vector<Case>{{std::string("A\0\xff", 3), "len: 3, bytes: b\"A\\0\\xff\""},
                                         {"", "len: 0, bytes: b\"\""},
                                         {"\t\n\r\"\\", "len: 5, bytes: b\"\\t\\n\\r\\\"\\\\\""}}) {
    auto r = read_metadata_offset(bytes(c.tail));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(r.error().to_string().find("does not have sufficient data, " + c.text), std::string::npos)
        << r.error().to_string();
  }
}

}  // namespace
}  // namespace vimra::io
