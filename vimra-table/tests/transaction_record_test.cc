// The transaction record against hand-made wire bytes: skipped numbers, merging oneofs,
// packed and single ids, and the error texts with their paths.
#include <gtest/gtest.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/transaction.pb.h"

namespace vimra::table_format {
namespace {

namespace pb = vimra::table;

// Writes seven bits at a time, lowest first, with 0x80 set on each byte but the last. 300 becomes
// ac 02.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
// The field number sits above the three wire type bits. Number 101 with wire type 2 is 810,
// written as aa 06.
std::string key(uint64_t n, int wt) { return varint((n << 3) | static_cast<uint64_t>(wt)); }
std::string vint(uint64_t n, uint64_t v) { return key(n, 0) + varint(v); }
// The length counts the body's bytes after encoding, so nested records have to be built from the
// inside out.
std::string len(uint64_t n, const std::string& body) { return key(n, 2) + varint(body.size()) + body; }

std::expected<pb::Transaction, DecodeError> decode(const std::string& bytes) {
  return io::decode_record<pb::Transaction>(bytes);
}

TEST(TransactionRecord, DecodingRules) {
  auto empty = decode("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->operation_case(), pb::Transaction::OPERATION_NOT_SET);
  EXPECT_EQ(empty->blob_operation_case(), pb::Transaction::BLOB_OPERATION_NOT_SET);

  // Undeclared numbers of any wire type, groups included, are skipped.
  std::string skipped = vint(5, 1) + len(150, "x") + key(201, 3) + vint(1, 2) + key(201, 4) + vint(1, 9);
  // The 2 for field 1 lies between the start key (wire type 3) and the end key (4) of group 201,
  // so it is dropped with the group. read_version gets the 9 that follows.
  auto t = decode(skipped);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->read_version(), 9u);
  auto rewritten = io::decode_record<pb::RewrittenIndex>(len(1, len(1, std::string(15, 'u'))) + vint(3, 1));
  ASSERT_TRUE(rewritten);
  // The record layer keeps a 15-byte id as it is, so a caller that needs 16 bytes has to check for
  // itself.
  EXPECT_EQ(rewritten->old_id().uuid().size(), 15u);
  auto field_meta = io::decode_record<pb::FieldMetadataUpdate>(len(1, "x"));
  ASSERT_TRUE(field_meta);
  EXPECT_TRUE(field_meta->metadata().empty());

  // Packed and single ids in wire order.
  auto del = decode(len(101, len(2, varint(7)) + vint(2, 8) + vint(2, 9)));
  ASSERT_TRUE(del);
  // The 7 arrives in a packed block and the 8 and 9 as single entries. A decoder must take both
  // forms for one field and append them in turn.
  EXPECT_EQ(std::vector<uint64_t>(del->delete_().deleted_fragment_ids().begin(),
                                  del->delete_().deleted_fragment_ids().end()),
            (std::vector<uint64_t>{7, 8, 9}));

  // The last member wins; the same member twice merges.
  auto last = decode(len(104, "") + len(101, len(3, "a")));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->operation_case(), pb::Transaction::kDelete);
  auto merged = decode(len(101, len(1, "") + len(3, "a")) + len(101, len(1, "") + len(3, "b")));
  ASSERT_TRUE(merged);
  // Merging appends repeated fields, hence two fragments, while a plain value such as the
  // predicate is replaced by the later one.
  EXPECT_EQ(merged->delete_().updated_fragments_size(), 2);
  EXPECT_EQ(merged->delete_().predicate(), "b");
  auto blobs = decode(len(200, "") + len(100, "") + len(202, ""));
  ASSERT_TRUE(blobs);
  // 202 replaces 200 within the blob oneof, and the 100 between them belongs to the other oneof
  // and stays.
  EXPECT_EQ(blobs->blob_operation_case(), pb::Transaction::kBlobOverwrite);
  EXPECT_EQ(blobs->operation_case(), pb::Transaction::kAppend);

  // Low 32 bits; a negative state kept; a map entry without value; a repeated key.
  auto reserve = decode(len(107, vint(1, (1ull << 32) + 3)));
  ASSERT_TRUE(reserve);
  // The wire value is 2^32 + 3. A 32-bit field keeps the low half, which is 3, and reports no
  // error.
  EXPECT_EQ(reserve->reserve_fragments().num_fragments(), 3u);
  pb::MemWal wal;
  wal.set_state(static_cast<pb::MemWal::State>(-1));
  std::string wal_bytes = wal.SerializeAsString();
  // A negative enum is sign-extended to 64 bits, which takes ten varint bytes, plus one for the
  // key.
  EXPECT_EQ(wal_bytes.size(), 11u);
  EXPECT_EQ(static_cast<int>(io::decode_record<pb::MemWal>(wal_bytes)->state()), -1);
  auto props = decode(len(4, len(1, "k")) + len(4, len(1, "j") + len(2, "1")) + len(4, len(1, "j") + len(2, "2")));
  ASSERT_TRUE(props);
  // An entry with no value still creates its key, with the empty string as the value.
  EXPECT_EQ(props->transaction_properties().at("k"), "");
  EXPECT_EQ(props->transaction_properties().at("j"), "2");
  // Bytes that are not UTF-8 are fine where the map holds bytes.
  EXPECT_TRUE(decode(len(102, len(3, len(1, "k") + len(2, "\xff")))));
}

TEST(TransactionRecord, ErrorTextsAndPaths) {
  const std::string P = "failed to decode Protobuf message: ";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Paths read from the innermost field outwards. The underflow case announces five bytes and
  // supplies two, and the varint case sets the continuation bit on ten bytes, the most a varint
  // may have. Deleted ids may come packed or single, but 64-bit entries (wire type 1) match
  // neither form.
  for (const Case& c : std::vector<Case>{
           {len(1, "x"), P + "Transaction.read_version: invalid wire type: LengthDelimited (expected Varint)"},
           {len(101, len(3, "\xff")),
            P + "Delete.predicate: Transaction.operation: invalid string value: data is not UTF-8 encoded"},
           {len(110, len(4, vint(1, 3) + len(2, len(5, len(1, "k") + len(2, "\xfe"))))),
            P + "FieldMetadataUpdate.metadata: UpdateConfig.field_metadata: Transaction.operation: invalid string "
                "value: data is not UTF-8 encoded"},
           {key(101, 2) + varint(5) + "ab", P + "Transaction.operation: buffer underflow"},
           {key(1, 0) + std::string(10, '\xff') + "\x01", P + "Transaction.read_version: invalid varint"},
           {len(101, key(2, 1) + "12345678"),
            P + "Delete.deleted_fragment_ids: Transaction.operation: invalid wire type: SixtyFourBit (expected "
                "Varint)"},
       }) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(TransactionRecord, EncodingGoldenBytes) {
  pb::Transaction t;
  t.mutable_append();
  // The length is passed because the expected bytes end in zero, where a plain literal would be
  // cut off. 100 * 8 + 2 is 802, written as a2 06, and the last byte is the empty body's length.
  EXPECT_EQ(t.SerializeAsString(), std::string("\xa2\x06\x00", 3));
  struct Case {
    int number;
    std::string key;
  };
  // Each member's two-byte key.
  pb::Transaction each;
  const google::protobuf::Descriptor* d = pb::Transaction::descriptor();
  // From 111 to 112 the second key byte steps from 06 to 07, as 112 * 8 is exactly 7 * 128.
  for (const Case& c : std::vector<Case>{{100, "\xa2\x06"}, {104, "\xc2\x06"}, {111, "\xfa\x06"}, {112, "\x82\x07"},
                                         {200, "\xc2\x0c"}, {202, "\xd2\x0c"}}) {
    // A new message for each case, since members of the other oneof would otherwise stay set and
    // add their bytes.
    pb::Transaction one;
    one.GetReflection()->MutableMessage(&one, d->FindFieldByNumber(c.number));
    EXPECT_EQ(one.SerializeAsString(), c.key + std::string(1, '\0')) << c.number;
  }
  // Round trip of a full record.
  pb::Transaction full;
  full.set_read_version(3);
  full.set_uuid("0b6d2a38-3b1e-4f8a-9d55-2f0c5a6c9e11");
  (*full.mutable_transaction_properties())["who"] = "indexer";
  pb::Update& u = *full.mutable_update();
  u.add_removed_fragment_ids(1);
  u.add_fields_modified(4);
  // Each mutable call creates its message on the way down, so the nested id exists with only its
  // region set.
  u.mutable_mem_wal_to_flush()->mutable_id()->set_region("r");
  full.mutable_blob_append()->add_fragments()->set_id(9);
  auto back = decode(full.SerializeAsString());
  ASSERT_TRUE(back);
  // Comparing bytes works because the properties map holds one entry. Protobuf does not fix the
  // order in which several map entries are written.
  EXPECT_EQ(back->SerializeAsString(), full.SerializeAsString());
}

}  // namespace
}  // namespace vimra::table_format
