/*
 * Converts between the in-memory schema, a tree of fields with children, and its stored record, a
 * flat list in which parent ids alone carry the nesting. Writing walks the tree in pre-order, and
 * reading attaches each field to a parent that must already have been placed. One test takes a
 * tree through both conversions and the wire, and the others feed hand-made records to the reader
 * to fix what it repairs, what it refuses and how it settles repeated ids.
 */
#include <gtest/gtest.h>

#include "vimra-file/schema_message.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::datafile {
namespace {

// Builds an in-memory field. Ids and parent ids are set by hand, so a caller has to keep them in
// step with where it puts the field in the tree.
Field leaf(std::string name, int32_t id, int32_t parent, std::string type) {
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.parent_id = parent;
  f.logical_type = LogicalType(std::move(type));
  return f;
}

// The same for the stored record, where the parent id is the only thing that places the field.
vimra::file::Field msg(std::string name, int32_t id, int32_t parent) {
  vimra::file::Field f;
  f.set_name(std::move(name));
  f.set_id(id);
  f.set_parent_id(parent);
  f.set_logical_type("int32");
  return f;
}

TEST(SchemaMessage, TreeWrittenInPreOrderAndReadBack) {
  Schema schema;
  Field s = leaf("s", 0, -1, "struct");
  s.nullable = false;
  // Both children name id 0, the id of s, as their parent. Only y gets an encoding, a dictionary
  // and a storage class, so x shows what is written for the defaults.
  s.children = {leaf("x", 1, 0, "int32"), leaf("y", 2, 0, "string")};
  s.children[1].encoding = Encoding::Dictionary;
  s.children[1].dictionary = FieldDictionary{7, 9, nullptr};
  s.children[1].storage_class = StorageClass::Blob;
  s.children[1].unenforced_primary_key = true;
  Field v = leaf("v", 3, -1, "fixed_size_list:float:4");
  // The extension name lives in the metadata in memory. Writing copies it to the record's own
  // extension_name member and keeps the metadata entry as well.
  v.metadata = {{"ARROW:extension:name", "ext"}, {"k", "w"}};
  schema.fields = {s, v};
  schema.metadata = {{"a", "b"}};

  vimra::file::Schema m = schema_to_message(schema);
  // Two top-level fields become four records in the order s, x, y, v, with each parent ahead of
  // its children.
  ASSERT_EQ(m.fields_size(), 4);
  EXPECT_EQ(m.fields(0).name(), "s");
  EXPECT_EQ(m.fields(0).parent_id(), -1);
  EXPECT_EQ(m.fields(1).parent_id(), 0);
  EXPECT_EQ(m.fields(2).name(), "y");
  EXPECT_EQ(m.fields(2).encoding(), vimra::file::Field::Dictionary);
  EXPECT_EQ(m.fields(2).storage_class(), "blob");
  EXPECT_EQ(m.fields(1).storage_class(), "default");
  EXPECT_EQ(m.fields(3).extension_name(), "ext");
  EXPECT_EQ(m.fields(3).metadata().at("ARROW:extension:name"), "ext");

  // Through the wire as well, so the record form is what a file would hold.
  auto decoded = io::decode_record<vimra::file::Schema>(m.SerializeAsString());
  ASSERT_TRUE(decoded);
  auto back = schema_from_message(*decoded);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, schema);
}

TEST(SchemaMessage, ReadingRules) {
  vimra::file::Schema m;
  *m.add_fields() = msg("a", 0, -1);
  // Adds a record, assigns to it and binds b to the stored element, so the setters below change
  // the record inside m and not a copy.
  vimra::file::Field& b = *m.add_fields() = msg("b", 1, -1);
  b.set_storage_class("");
  b.set_encoding(static_cast<vimra::file::Field::Encoding>(7));
  b.set_extension_name("ext");
  (*b.mutable_metadata())["ARROW:extension:name"] = "old";
  (*b.mutable_metadata())["bad"] = "x\xffy";
  (*m.mutable_metadata())["s"] = "\xc3";
  auto s = schema_from_message(m);
  ASSERT_TRUE(s) << s.error().to_string();
  const Field& fb = s->fields[1];
  // Lenient cases: an empty storage class means the default, an unlisted encoding counts as none,
  // and a filled extension_name wins over the metadata entry of that name. Metadata values are
  // bytes on the wire, so each invalid UTF-8 sequence is replaced by U+FFFD here.
  EXPECT_EQ(fb.storage_class, StorageClass::Default);
  EXPECT_FALSE(fb.encoding.has_value());
  EXPECT_EQ(fb.metadata.at("ARROW:extension:name"), "ext");
  EXPECT_EQ(fb.metadata.at("bad"), "x\xef\xbf\xbdy");
  EXPECT_EQ(s->metadata.at("s"), "\xef\xbf\xbd");

  vimra::file::Schema blob_caps;
  *blob_caps.add_fields() = msg("a", 0, -1);
  blob_caps.mutable_fields(0)->set_storage_class("Blob");
  auto r = schema_from_message(blob_caps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Schema);
  // Storage class names are matched by exact case: "blob" is what the writer produces, and "Blob"
  // is an error.
  EXPECT_NE(r.error().to_string().find("Unknown storage class: Blob"), std::string::npos);

  vimra::file::Schema child_first;
  *child_first.add_fields() = msg("c", 1, 0);
  *child_first.add_fields() = msg("p", 0, -1);
  // The parent is in the record but comes after its child. Reading does not look ahead, so this is
  // a schema error.
  EXPECT_EQ(schema_from_message(child_first).error().kind(), VimraError::Kind::Schema);
}

TEST(SchemaMessage, ParentIsTheFirstWithItsIdInPreOrder) {
  // Ids repeat only in crafted records; the first field in pre-order with the id wins,
  // and that may be one placed after another with the same id.
  vimra::file::Schema m;
  *m.add_fields() = msg("a", 1, -1);
  *m.add_fields() = msg("b", 5, -1);
  *m.add_fields() = msg("c", 5, 1);  // a's child: before b in pre-order
  *m.add_fields() = msg("d", 7, 5);
  auto s = schema_from_message(m);
  ASSERT_TRUE(s);
  // Attaching c under a makes the pre-order a, c, b. When d asks for parent 5, both b and c have
  // that id, and c wins although b comes earlier in the record.
  ASSERT_EQ(s->fields[0].children.size(), 1u);
  ASSERT_EQ(s->fields[0].children[0].children.size(), 1u);
  EXPECT_EQ(s->fields[0].children[0].children[0].name, "d");
  EXPECT_TRUE(s->fields[1].children.empty());
}

TEST(SchemaMessage, DepthBoundRefusesCraftedChains) {
  // Record i names i - 1 as its parent and the first one gets -1, so every field is the only child
  // of the one before and the depth equals the count.
  auto chain = [](size_t depth) {
    vimra::file::Schema m;
    for (size_t i = 0; i < depth; ++i) {
      *m.add_fields() = msg("f", static_cast<int32_t>(i), static_cast<int32_t>(i) - 1);
    }
    return m;
  };
  // The bound is inclusive: a chain of exactly kMaxSchemaDepth fields is read, and one far beyond
  // it must come back as a schema error.
  EXPECT_TRUE(schema_from_message(chain(kMaxSchemaDepth)));
  auto deep = schema_from_message(chain(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind(), VimraError::Kind::Schema);
}

}  // namespace
}  // namespace vimra::datafile
