// protoc as the peer: it reads the records we write and writes records we read, knowing
// only our .proto files.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/protoc_peer.h"
#include "vimra-encoding/encodings.pb.h"
#include "vimra-encoding/encodings21.pb.h"
#include "vimra-file/file.pb.h"
#include "vimra-file/ivf.h"
#include "vimra-file/tests/data_file_fixture.h"
#include "vimra-file/writer.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/binary_array.h"
#include <cstring>
#include "vimra-io/proto_decoder.h"
#include "sorvi_test_paths.h"

namespace vimra::datafile {
namespace {

// Runs protoc on one message and returns its standard output. The mode argument names the
// direction and the message type, and because every .proto file is listed each time, a type from
// any of them can be named. File arguments are relative and are looked up under the -I roots. A
// non-zero exit is recorded with EXPECT, so the output still comes back and the caller's own
// checks go on to print it.
std::string run_protoc(const std::string& mode, const std::string& input) {
  auto run = sorvi::testing::run_protoc(
      "-I" SORVI_SOURCE_DIR " -I/usr/include " + mode +
          " vimra-file/file.proto vimra-file/ivf.proto vimra-encoding/encodings.proto vimra-encoding/encodings21.proto "
          "google/protobuf/any.proto",
      input);
  EXPECT_EQ(run.status, 0) << run.command;
  return run.output;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FileRecordsInterop, ProtocDecodesWhatWeWrite) {
  vimra::encodings::ColumnEncoding values;
  // Calling the mutable accessor is enough to choose this oneof member, even though nothing inside
  // it is set.
  values.mutable_values();
  vimra::file::ColumnMetadata column;
  // The direct encoding is a bytes field holding a serialized Any, so protoc shows it as an
  // escaped string when it decodes ColumnMetadata. The Any has to be decoded in a run of its own,
  // as is done below for the page.
  column.mutable_encoding()->mutable_direct()->set_encoding(io::encode_any(values));
  vimra::file::Page& page = *column.add_pages();
  page.add_buffer_offsets(128);
  page.add_buffer_sizes(40);
  page.set_length(10);
  page.set_priority(7);
  vimra::encodings::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  page.mutable_encoding()->mutable_direct()->set_encoding(io::encode_any(flat));

  std::string text = run_protoc("--decode=vimra.file.ColumnMetadata", column.SerializeAsString());
  EXPECT_TRUE(has(text, "buffer_offsets: 128")) << text;
  EXPECT_TRUE(has(text, "buffer_sizes: 40")) << text;
  EXPECT_TRUE(has(text, "length: 10")) << text;
  EXPECT_TRUE(has(text, "priority: 7")) << text;
  EXPECT_TRUE(has(text, "direct {")) << text;

  // Second pass over the bytes the first one left opaque. The type URL must start with a slash and
  // end in the full message name, which is the form any_names and unpack_any accept.
  std::string any = run_protoc("--decode=google.protobuf.Any", page.encoding().direct().encoding());
  EXPECT_TRUE(has(any, "type_url: \"/vimra.encodings.ArrayEncoding\"")) << any;

  vimra::encodings21::PageLayout layout;
  layout.mutable_all_null_layout();
  std::string layout_text = run_protoc("--decode=vimra.encodings21.PageLayout", layout.SerializeAsString());
  EXPECT_TRUE(has(layout_text, "all_null_layout {")) << layout_text;
}

TEST(FileRecordsInterop, WeDecodeWhatProtocWrites) {
  // With --encode, protoc takes text format on its input and writes the binary form. Field b
  // leaves most members out, so the decoder also meets a record in which they are absent.
  std::string bytes = run_protoc("--encode=vimra.file.FileDescriptor",
                                 "schema { fields { name: \"a\" id: 1 parent_id: -1 logical_type: \"int64\" "
                                 "nullable: true encoding: Plain storage_class: \"default\" } "
                                 "fields { name: \"b\" id: 2 parent_id: 1 dictionary { offset: 3 length: 4 } } "
                                 "metadata { key: \"k\" value: \"v\" } } length: 42");
  auto fd = io::decode_record<vimra::file::FileDescriptor>(bytes);
  ASSERT_TRUE(fd) << fd.error().to_string();
  EXPECT_EQ(fd->length(), 42u);
  ASSERT_EQ(fd->schema().fields_size(), 2);
  // A parent_id of -1 marks a top-level field, so the sign must survive the trip through the wire.
  EXPECT_EQ(fd->schema().fields(0).parent_id(), -1);
  EXPECT_EQ(fd->schema().fields(0).encoding(), vimra::file::Field::Plain);
  EXPECT_EQ(fd->schema().fields(1).dictionary().length(), 4u);
  EXPECT_EQ(fd->schema().metadata().at("k"), "v");
}

TEST(FileRecordsInterop, ProtocReadsAndWritesTheIvfModel) {
  vimra::index::Ivf ivf;
  // The largest values of both element types: a signed or narrower type on either side would print
  // another number, such as -1.
  ivf.add_offsets(18446744073709551615ull);
  ivf.add_lengths(4294967295u);
  // A loss of zero that has been set differs from no loss at all. The encoder must write it, and
  // protoc must then print "loss: 0".
  ivf.set_loss(0.0);
  auto* t = ivf.mutable_centroids_tensor();
  t->set_data_type(vimra::index::Tensor::FLOAT32);
  t->add_shape(1);
  t->add_shape(2);
  auto bytes = ivf_encode_to_vec(ivf);
  std::string text = run_protoc("--decode=vimra.index.Ivf", std::string(bytes.begin(), bytes.end()));
  for (const char* part : {"offsets: 18446744073709551615", "lengths: 4294967295", "loss: 0", "data_type: FLOAT32",
                           "shape: 1", "shape: 2"})
    EXPECT_TRUE(has(text, part)) << part << "\n" << text;

  // The other direction. The input uses both the list and the single-value spelling of repeated
  // fields and leaves loss out, so that has_loss() must come back false.
  std::string encoded = run_protoc("--encode=vimra.index.Ivf", "offsets: [1, 2] lengths: 7 centroids_tensor { shape: 3 }");
  auto back = io::decode_record<vimra::index::Ivf>(encoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->offsets_size(), 2);
  EXPECT_EQ(back->lengths(0), 7u);
  EXPECT_FALSE(back->has_loss());
  EXPECT_EQ(back->centroids_tensor().shape(0), 3u);
}

// Writes a small file into memory, then finds its records by hand from the footer, without the
// project's own reader, so that an error shared by writer and reader cannot hide.
TEST(FileRecordsInterop, ProtocDecodesTheMetadataOfAWrittenFile) {
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), true)});
  auto sink = std::make_unique<testing::StringWriter>();
  // Ownership of the sink moves into the writer on the next statement, so this raw pointer is the
  // way back to the bytes. The writer w must stay alive as long as out or file is used.
  testing::StringWriter* out = sink.get();
  auto w = V2FileWriter::try_new_with_writer(std::move(sink), Schema::try_from_arrow(*schema).value(), {}).value();
  ASSERT_TRUE(w->write_batch(arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector({7, 8, 9}),
                                                                  arrow::StringArray::from_strings({"a", "b", "c"})})
                                 .value()));
  ASSERT_EQ(w->finish().value(), 3u);
  const std::string& file = out->out;
  // Copies eight bytes instead of casting the pointer, since a position in the file need not be
  // aligned for uint64_t. The value is taken in the host's byte order.
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, file.data() + at, 8);
    return v;
  };
  // The footer is the last 40 bytes. The number at +8 is the position of the column metadata table
  // and the one at +16 that of the global buffer table. Each table entry is two 64-bit numbers,
  // position then size, so entry 0 is read at +0 and +8.
  const size_t footer = file.size() - 40;
  const uint64_t gbo = u64(footer + 16);
  const uint64_t cmos = u64(footer + 8);
  // Global buffer 0 holds the file descriptor, and "length: 3" is the row count of the single
  // batch.
  std::string descriptor = run_protoc("--decode=vimra.file.FileDescriptor", file.substr(u64(gbo), u64(gbo + 8)));
  for (const char* part : {"name: \"id\"", "name: \"name\"", "logical_type: \"int64\"", "length: 3"})
    EXPECT_TRUE(has(descriptor, part)) << part << "\n" << descriptor;
  // Entry 0 is the column for "id". Its first page buffer lies at offset 0, the very start of the
  // file, and the zero is still printed because elements of a repeated field are written whatever
  // their value.
  std::string column = run_protoc("--decode=vimra.file.ColumnMetadata", file.substr(u64(cmos), u64(cmos + 8)));
  for (const char* part : {"pages {", "length: 3", "direct {", "buffer_offsets: 0"})
    EXPECT_TRUE(has(column, part)) << part << "\n" << column;
}

}  // namespace
}  // namespace vimra::datafile
