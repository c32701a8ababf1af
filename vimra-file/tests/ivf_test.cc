// The IVF model record: its exact bytes, and its place in an index file as a global buffer
// named by the schema metadata.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "vimra-file/ivf.h"
#include "vimra-file/tests/data_file_fixture.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::datafile {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::DataFileTest;

// Each key byte is the field number shifted left by three plus the wire type: 0x12 is field 2 as a
// length-delimited run, 0x29 is field 5 as eight fixed bytes. An empty record encodes to no bytes
// at all.
TEST(IvfRecordTest, GoldenBytes) {
  vimra::index::Ivf empty;
  EXPECT_EQ(ivf_encode_to_vec(empty), Bytes{});

  // Offsets of 0 and 2^64 - 1 (ten varint bytes), a length of 2^32 - 1 (five), a loss of 0.0
  // (still written), a present but empty tensor.
  vimra::index::Ivf ivf;
  ivf.add_offsets(0);
  ivf.add_offsets(std::numeric_limits<uint64_t>::max());
  ivf.add_lengths(std::numeric_limits<uint32_t>::max());
  ivf.mutable_centroids_tensor();
  ivf.set_loss(0.0);
  // The offsets take 11 bytes, one for 0 and ten for the maximum, after key 0x12. The lengths
  // follow under 0x1A with five bytes, the empty tensor is 0x22 with length 0, and the loss is
  // 0x29 with eight zero bytes.
  const Bytes want = {0x12, 11,   0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                      0x1A, 5,    0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x22, 0x00, 0x29, 0,    0,    0,
                      0,    0,    0,    0,    0};
  auto got = ivf_encode_to_vec(ivf);
  EXPECT_EQ(got, want);
  // The result must have no spare capacity, and the length computed on its own must match the
  // bytes produced. A change to the encoder therefore has to be made in the length calculation
  // too.
  EXPECT_EQ(got.capacity(), got.size());
  EXPECT_EQ(ivf_message_encoded_len(ivf), want.size());

  // No centroids and no loss: neither field 4 nor field 5; no partitions: neither 2 nor 3.
  vimra::index::Ivf bare;
  // Centroids are a packed run: key 0x0A, a length of 4, then 1.5f, which is 0x3FC00000 with its
  // low byte first.
  bare.add_centroids(1.5f);
  EXPECT_EQ(ivf_encode_to_vec(bare), (Bytes{0x0A, 4, 0x00, 0x00, 0xC0, 0x3F}));

  // A 2 x 1 tensor of 32-bit floats.
  vimra::index::Ivf model;
  auto* t = model.mutable_centroids_tensor();
  t->set_data_type(vimra::index::Tensor::FLOAT32);
  t->add_shape(2);
  t->add_shape(1);
  const float values[2] = {1.0f, -2.0f};
  t->set_data(std::string(reinterpret_cast<const char*>(values), sizeof(values)));
  // The tensor body is 16 bytes: 2 for the data type, 4 for the packed shape and 10 for the data
  // with its key and length. The floats were copied from memory, so the expected bytes hold on a
  // little-endian host.
  EXPECT_EQ(ivf_encode_to_vec(model), (Bytes{0x22, 16, 0x08, 2, 0x12, 2, 2, 1, 0x1A, 8, 0x00, 0x00, 0x80, 0x3F, 0x00,
                                             0x00, 0x00, 0xC0}));
}

TEST_F(DataFileTest, IvfModelIsAGlobalBufferNamedInTheSchemaMetadata) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::uint64(), false)});
  auto w = V2FileWriter::try_new(store_->create(io::Path::from(path("index.idx"))).value(),
                                 Schema::try_from_arrow(*schema).value(), {})
               .value();
  ASSERT_TRUE(w->write_batch(arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector({1, 2, 3})}).value()));
  vimra::index::Ivf ivf;
  ivf.add_offsets(0);
  ivf.add_lengths(3);
  ivf.set_loss(2.5);
  // The order matters: appending the buffer yields its number, the metadata entry records that
  // number as text, and finish() must come last because it writes the metadata out.
  const uint32_t number = w->append_global_buffer(ivf_encode_to_vec(ivf)).value();
  w->put_schema_metadata(kIvfMetadataKey, std::to_string(number));
  ASSERT_TRUE(w->finish().has_value());

  auto file = open_file("index.idx");
  auto md = read_all_metadata(*file).value();
  // The first buffer the caller appends gets number 1, since number 0 is the file descriptor. The
  // same number indexes file_buffers after reading.
  ASSERT_EQ(md.file_schema->metadata.at(kIvfMetadataKey), "1");
  const auto& buffer = md.file_buffers.at(1);
  // The range is half open, from the buffer's position up to position + size, and holds exactly
  // the encoded record.
  auto bytes = file->submit_range({buffer.position, buffer.position + buffer.size}, 0).value();
  auto back = io::decode_record<vimra::index::Ivf>(std::span<const uint8_t>(bytes.data(), bytes.size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->lengths(0), 3u);
  EXPECT_TRUE(back->has_loss());
  EXPECT_EQ(back->loss(), 2.5);
}

// The text form spells out unset members as None and wraps set ones in Some. Whole floats keep
// their ".0", and data bytes are listed as decimal numbers.
TEST(IvfRecordTest, TextForms) {
  vimra::index::Ivf ivf;
  ivf.add_centroids(1.0f);
  ivf.add_centroids(0.25f);
  ivf.add_offsets(0);
  ivf.add_lengths(2);
  EXPECT_EQ(debug_string(ivf),
            "Ivf { centroids: [1.0, 0.25], offsets: [0], lengths: [2], centroids_tensor: None, loss: None }");
  auto* tensor = ivf.mutable_centroids_tensor();
  tensor->set_data_type(vimra::index::Tensor::FLOAT32);
  tensor->add_shape(1);
  tensor->add_shape(2);
  // The length is passed explicitly because the data begins with a zero byte, which would
  // otherwise end the string at once.
  tensor->set_data(std::string("\x00\x01\xff", 3));
  ivf.set_loss(3.0);
  EXPECT_EQ(debug_string(ivf),
            "Ivf { centroids: [1.0, 0.25], offsets: [0], lengths: [2], centroids_tensor: Some(Tensor { data_type: "
            "Float32, shape: [1, 2], data: [0, 1, 255] }), loss: Some(3.0) }");
  vimra::index::Tensor unnamed;
  // A data type outside the named values must print as its number.
  unnamed.set_data_type(static_cast<vimra::index::Tensor::DataType>(11));
  EXPECT_EQ(debug_string(unnamed), "Tensor { data_type: 11, shape: [], data: [] }");
  // Passing true selects the form with one member per line, four spaces of indent and trailing
  // commas, while empty lists stay on one line. An untouched tensor shows the enum's zero value,
  // Bfloat16.
  EXPECT_EQ(debug_string(vimra::index::Tensor(), true),
            "Tensor {\n    data_type: Bfloat16,\n    shape: [],\n    data: [],\n}");
}

}  // namespace
}  // namespace vimra::datafile
