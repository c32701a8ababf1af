#include "vimra-io/records.h"

#include <gtest/gtest.h>

#include "vimra-io/commit.h"
#include "vimra-io/tests/flaky_store.h"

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

TEST(RecordsTest, Trailer) {
  StringWriter w;
  const uint8_t magic[] = {'V', 'I', 'M', 'R'};
  ASSERT_TRUE(write_magics(w, 0x0102030405060708, 2, -1, magic));
  EXPECT_EQ(w.out, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x02\x00\xff\xff" "VIMR", 16));
}

ObjectStoreRef store_over(std::shared_ptr<objstore::ObjectStore> client) {
  auto s = std::make_shared<ObjectStore>();
  s->inner = std::move(client);
  s->scheme = "memory";
  return s;
}

ManifestWriteFn writes(std::string body) {
  return [body](const ObjectStore& store, const Path& path) -> Result<void> {
    auto w = VIMRA_TRY(store.create(path));
    if (auto r = w->write_all({reinterpret_cast<const uint8_t*>(body.data()), body.size()}); !r) {
      return std::unexpected(VimraError::io(box_error(r.error())));
    }
    VIMRA_TRY(w->shutdown());
    return {};
  };
}

TEST(ConditionalPutCommitTest, CreatesOnceAndReportsConflicts) {
  auto flaky = std::make_shared<testing::FlakyStore>();
  auto store = store_over(flaky);
  Path final_path = Path::from("ds/_versions/1.manifest");
  auto first = conditional_put_commit(*store, final_path, writes("manifest one"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, final_path);
  EXPECT_EQ(first->size, 12u);
  EXPECT_TRUE(first->e_tag.has_value());

  auto second = conditional_put_commit(*store, final_path, writes("manifest two"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().conflict);
  EXPECT_EQ(flaky->target->get(final_path)->bytes()->to_string(), "manifest one");

  // A failing manifest writer makes no request to the dataset's store.
  int puts = flaky->puts.load();
  auto failed = conditional_put_commit(*store, Path::from("ds/_versions/2.manifest"),
                                       [](const ObjectStore&, const Path&) -> Result<void> {
                                         return std::unexpected(VimraError::io_from_message("writer broke"));
                                       });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().conflict);
  EXPECT_EQ(flaky->puts.load(), puts);

  flaky->drop_e_tags = true;
  auto no_tag = conditional_put_commit(*store, Path::from("ds/_versions/3.manifest"), writes("m3"));
  ASSERT_TRUE(no_tag);
  EXPECT_FALSE(no_tag->e_tag.has_value());

  flaky->fail_requests = 1;
  auto other = conditional_put_commit(*store, Path::from("ds/_versions/4.manifest"), writes("m4"));
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().conflict);
  EXPECT_EQ(other.error().error->kind(), VimraError::Kind::IO);
}

}  // namespace
}  // namespace vimra::io
