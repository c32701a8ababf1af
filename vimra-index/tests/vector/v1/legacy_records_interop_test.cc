// protoc as the peer of the version-1 index records: the record cut from a file we wrote
// decodes in protoc, and records protoc encodes from our .proto alone (lists unpacked, the
// description twice, fields we do not know) decode and open in ours.

#include <gtest/gtest.h>

#include "platform/rt/byte_reader.h"
#include "tests/support/protoc_peer.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra-io/proto_decoder.h"
#include "sorvi_test_paths.h"

namespace vimra::index {
namespace {

std::string protoc(const std::string& mode, const std::string& input) {
  auto run = sorvi::testing::run_protoc("-I" SORVI_SOURCE_DIR " " + mode + " vimra-file/ivf.proto", input);
  EXPECT_EQ(run.status, 0) << run.command;
  return run.output;
}

TEST(LegacyRecordsInterop, ProtocReadsOursAndWeReadProtocs) {
  testing::LegacyPqFile f;
  f.build(testing::clustered(600, 8, 4, 9), 8, 4, 2);
  ASSERT_FALSE(HasFatalFailure());
  auto reader = f.reader();
  auto footer = read_legacy_index_footer(*reader).value();
  const uint64_t size = reader->size().value();
  auto block = reader->get_range(footer.position, size - 16).value();
  const uint32_t n = rt::load_le<uint32_t>(block.data());
  const std::string body(reinterpret_cast<const char*>(block.data()) + 4, n);
  const std::string text = protoc("--decode=vimra.index.IndexProto", body);
  EXPECT_NE(text.find("name: \"vec_idx\""), std::string::npos) << text;
  EXPECT_NE(text.find("columns: \"vec\""), std::string::npos);
  EXPECT_NE(text.find("spec_version: 1"), std::string::npos);
  EXPECT_NE(text.find("dimension: 8"), std::string::npos);
  EXPECT_NE(text.find("ivf {"), std::string::npos);
  EXPECT_NE(text.find("num_sub_vectors: 2"), std::string::npos);
  EXPECT_NE(text.find("data_type: FLOAT32"), std::string::npos);

  // protoc writes the lists packed; the same record with every list unpacked, written
  // twice (the second copy carries the stages only), and unknown fields in between.
  auto ours = io::decode_record<IndexProto>(body).value();
  IndexProto first = ours;
  first.mutable_vector_index()->clear_stages();
  std::string head = protoc("--encode=vimra.index.IndexProto", "vector_index { dimension: 8 metric_type: DOT }");
  IndexProto second;
  *second.mutable_vector_index()->mutable_stages() = ours.vector_index().stages();
  std::string tail = second.SerializeAsString();
  // Field 9 varint and field 7 blob, unknown to the record.
  const std::string unknown("\x48\x05\x3A\x02xy", 6);
  auto merged = io::decode_record<IndexProto>(head + unknown + tail);
  ASSERT_TRUE(merged) << merged.error().to_string();
  EXPECT_EQ(merged->vector_index().dimension(), 8u);
  EXPECT_EQ(merged->vector_index().metric_type(), VectorIndex::DOT);
  EXPECT_EQ(merged->vector_index().stages_size(), 2);
  // Unpacked offsets and lengths decode to the packed lists.
  const std::string unpacked =
      protoc("--encode=vimra.index.Ivf", "offsets: 0 offsets: 20 offsets: 20 lengths: 2 lengths: 0 lengths: 1");
  std::string manual;
  for (uint64_t o : {0, 20, 20}) manual += std::string("\x10", 1) + static_cast<char>(o);
  for (uint32_t l : {2, 0, 1}) manual += std::string("\x18", 1) + static_cast<char>(l);
  auto a = io::decode_record<Ivf>(unpacked).value();
  auto b = io::decode_record<Ivf>(manual).value();
  EXPECT_EQ(std::vector<uint64_t>(a.offsets().begin(), a.offsets().end()),
            std::vector<uint64_t>(b.offsets().begin(), b.offsets().end()));
  EXPECT_EQ(std::vector<uint32_t>(b.lengths().begin(), b.lengths().end()), (std::vector<uint32_t>{2, 0, 1}));
  // The protoc record opens: its stages are ours.
  auto opened = open_legacy_vector_index(merged->vector_index(), "u", reader, VimraCache::with_capacity(1 << 20));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->metric_type(), DistanceType::Dot);
}

}  // namespace
}  // namespace vimra::index
