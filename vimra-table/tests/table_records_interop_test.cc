// protoc as the peer for the table records: it reads the manifests we write and writes
// manifests we read, knowing only our .proto files.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/protoc_peer.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest.h"
#include "vimra-table/tests/manifest_fixtures.h"
#include "vimra-table/transaction.pb.h"
#include "sorvi_test_paths.h"

namespace vimra::table_format {
namespace {

// mode is a whole protoc option, such as --decode with a message name. input goes to protoc as
// bytes when decoding and as text when encoding, and the result comes back as its output.
std::string run_protoc(const std::string& mode, const std::string& input) {
  auto run = sorvi::testing::run_protoc(
      "-I" SORVI_SOURCE_DIR " -I/usr/include " + mode +
          " vimra-table/table.proto vimra-table/index.proto vimra-table/transaction.proto",
      input);
  // This has to be EXPECT, since gtest's ASSERT macros return without a value and this function
  // returns a string. After a failed run the caller goes on with whatever output there was.
  EXPECT_EQ(run.status, 0) << run.command;
  return run.output;
}

TEST(TableRecordsInterop, ManifestBothWays) {
  Manifest m = testing::manifest_of(12);
  m.schema.fields[0].name = "path";
  // Nanoseconds since the epoch, split in the record into seconds and a remainder: 1700000000 and
  // 123.
  m.timestamp_ns = 1'700'000'000'000'000'123;
  Fragment frag;
  frag.id = 2;
  frag.physical_rows = 100;
  frag.files = {DataFile{"data/a.vimra", {0}, {0}, 0, 3, 5000}};
  // The last 3 is the count of deleted rows, found below as num_deleted_rows.
  frag.deletion_file = DeletionFile{11, 4, DeletionFileType::Bitmap, 3};
  // The list is shared and const, so it is built whole and then handed over.
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{frag});

  // Only fragments of protoc's text are looked for, so other fields and their order may change
  // without breaking the test.
  std::string text = run_protoc("--decode=vimra.table.Manifest", m.to_protobuf().SerializeAsString());
  for (const char* part : {"version: 12", "name: \"path\"", "path: \"data/a.vimra\"", "file_minor_version: 3",
                           "file_type: Bitmap", "num_deleted_rows: 3", "seconds: 1700000000", "nanos: 123",
                           "version: \"2.0\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }

  // protoc itself handles the doubled backslash: the text it gets holds \001, which it turns into
  // one byte.
  std::string bytes = run_protoc("--encode=vimra.table.Manifest",
                                 "fields { name: \"a\" id: 0 parent_id: -1 logical_type: \"int32\" } "
                                 "fragments { id: 1 files { path: \"f\" fields: [0] file_major_version: 2 "
                                 "file_minor_version: 1 } physical_rows: 8 inline_sequence: \"\\001\" } "
                                 "version: 3 max_fragment_id: 0 config { key: \"c\" value: \"d\" }");
  auto decoded = io::decode_record<vimra::table::Manifest>(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  auto back = Manifest::from_protobuf(std::move(*decoded));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->version, 3u);
  // A stored 0 must come back as a value and not as an absent one, because fragment 0 is a valid
  // highest id.
  EXPECT_EQ(back->max_fragment_id, std::optional<uint32_t>(0));
  // The text names no storage format, only a data file with major 2 and minor 1.
  EXPECT_EQ(back->data_storage_format.version, "2.1");
  // Eight physical rows and no deletion file leave eight rows.
  EXPECT_EQ(back->fragments->at(0).num_rows(), std::optional<uint64_t>(8));
  EXPECT_EQ(back->config.at("c"), "d");
  EXPECT_EQ(back->schema.fields.at(0).name, "a");
}

TEST(TableRecordsInterop, TransactionOfEachOperationAndTheIndexSection) {
  const google::protobuf::Descriptor* d = vimra::table::Transaction::descriptor();
  // Walking both oneofs through the descriptor brings an operation added to the .proto file under
  // test without a change here.
  for (const google::protobuf::OneofDescriptor* oneof : {d->FindOneofByName("operation"), d->FindOneofByName("blob_operation")}) {
    for (int i = 0; i < oneof->field_count(); ++i) {
      const google::protobuf::FieldDescriptor* member = oneof->field(i);
      vimra::table::Transaction t;
      t.set_read_version(5);
      t.set_uuid("u");
      // Asking for the mutable message selects that oneof member even if nothing is set in it. An
      // empty member is still written, as a key and a zero length, so protoc prints its name. This
      // works only while the members are all messages.
      google::protobuf::Message* op = t.GetReflection()->MutableMessage(&t, member);
      // A first field of each operation set where it has a plain scalar, so protoc shows content.
      const google::protobuf::FieldDescriptor* first = op->GetDescriptor()->field(0);
      // SetUInt64 aborts on a field of another type or a repeated one, hence the check. field(0)
      // is read without asking, so every operation message has to declare at least one field.
      if (first->type() == google::protobuf::FieldDescriptor::TYPE_UINT64 && !first->is_repeated()) {
        op->GetReflection()->SetUInt64(op, first, 77);
      }
      std::string text = run_protoc("--decode=vimra.table.Transaction", t.SerializeAsString());
      EXPECT_NE(text.find(member->name() + " {"), std::string::npos) << member->name() << "\n" << text;
      EXPECT_NE(text.find("read_version: 5"), std::string::npos) << text;
    }
  }

  IndexMetadata index;
  index.uuid[0] = 0xAB;
  index.name = "vector_idx";
  index.fields = {2};
  index.fragment_bitmap = RoaringBitmap{0, 1, 5};
  // One second after the epoch, which the record holds in milliseconds as 1000.
  index.created_at = UtcDateTime{1, 0};
  vimra::table::IndexSection section;
  *section.add_indices() = index.to_proto();
  std::string text = run_protoc("--decode=vimra.table.IndexSection", section.SerializeAsString());
  for (const char* part : {"name: \"vector_idx\"", "fields: 2", "created_at: 1000", "index_version: 0"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }

  std::string bytes = run_protoc("--encode=vimra.table.Transaction",
                                 "read_version: 2 uuid: \"x\" delete { deleted_fragment_ids: [4, 5] predicate: \"a > 1\" } "
                                 "blob_append { }");
  auto t = io::decode_record<vimra::table::Transaction>(bytes);
  ASSERT_TRUE(t) << t.error().to_string();
  // The generated accessor ends in an underscore because delete is a C++ keyword.
  EXPECT_EQ(t->delete_().deleted_fragment_ids_size(), 2);
  EXPECT_EQ(t->delete_().predicate(), "a > 1");
  // delete and blob_append belong to different oneofs, so setting one does not clear the other.
  EXPECT_TRUE(t->has_blob_append());
}

}  // namespace
}  // namespace vimra::table_format
