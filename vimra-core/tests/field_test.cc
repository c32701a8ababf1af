/*
 * Tests how a field moves between its Arrow form, its stored type text and the tree of fields that
 * projections and merges work on. The first tests turn Arrow types into texts and back, and pin
 * the exact error for texts and types that are refused. The middle ones build small trees with
 * hand-set ids and check which children, ids and metadata come through each operation, and how
 * dictionary values are loaded from an array. The last ones feed seeded random types and damaged
 * texts through the same conversions. The tests share no state of their own, so they can run in
 * any order; the helpers build a new field on each call.
 */
#include "vimra-core/field.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/arrow/array.h"
#include "platform/arrow/builder.h"

namespace vimra {
namespace {

using arrow::TimeUnit;

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns a
// value. Callers must pass an Arrow field the conversion accepts; tests of refused types call
// try_from_arrow themselves.
Field from_arrow(const arrow::FieldRef& f) {
  auto r = Field::try_from_arrow(*f);
  EXPECT_TRUE(r.has_value()) << r.error();
  return *r;
}

// Goes through the Arrow conversion rather than filling in a Field by hand, so the type text,
// encoding and children are the ones the library derives. Ids stay at -1 until a test sets them.
Field of_type(const arrow::DataTypeRef& t, std::string name = "f", bool nullable = true) {
  return from_arrow(arrow::field(std::move(name), t, nullable));
}

// Each type is written as text, compared with the exact expected string, then parsed back and
// compared with the type it came from. The strings are pinned because a stored text must still
// parse later: a change that altered both directions together would pass a pure round trip but
// fail here.
TEST(LogicalType, TextsRoundTrip) {
  struct Case {
    arrow::DataTypeRef type;
    const char* text;
  };
  // The extension name in the item's metadata decides the text. With it, a two-byte item is
  // written as vimra.bfloat16; the case without it below gives fixed_size_binary:2 for the same
  // storage.
  auto bf16_item = arrow::field("item", arrow::fixed_size_binary(2), true,
                                {{"ARROW:extension:name", "vimra.bfloat16"}, {"ARROW:extension:metadata", ""}});
  // Pieces are joined with ":", yet a zone or an inner type may hold ":" too, so a plain
  // left-to-right split is not enough. In dict:timestamp:ms:+01:00:int16:false the last two pieces
  // are int16 and false, and all that lies between "dict:" and them, timestamp:ms:+01:00, is the
  // value type. Nested lists work alike: in fixed_size_list:fixed_size_list:float:2:3 the final 3
  // is the outer length and the 2 belongs to the inner list.
  std::vector<Case> cases = {
      {arrow::null(), "null"},
      {arrow::boolean(), "bool"},
      {arrow::int8(), "int8"},
      {arrow::uint64(), "uint64"},
      {arrow::float16(), "halffloat"},
      {arrow::float32(), "float"},
      {arrow::float64(), "double"},
      {arrow::timestamp(TimeUnit::Microsecond), "timestamp:us:-"},
      {arrow::timestamp(TimeUnit::Nanosecond, "UTC"), "timestamp:ns:UTC"},
      {arrow::timestamp(TimeUnit::Second, "+05:30"), "timestamp:s:+05:30"},
      {arrow::date32(), "date32:day"},
      {arrow::date64(), "date64:ms"},
      {arrow::time32(TimeUnit::Millisecond), "time32:ms"},
      {arrow::time64(TimeUnit::Nanosecond), "time64:ns"},
      {arrow::duration(TimeUnit::Second), "duration:s"},
      {arrow::binary(), "binary"},
      {arrow::fixed_size_binary(16), "fixed_size_binary:16"},
      {arrow::large_binary(), "large_binary"},
      {arrow::utf8(), "string"},
      {arrow::large_utf8(), "large_string"},
      {arrow::fixed_size_list(arrow::float32(), 768), "fixed_size_list:float:768"},
      {arrow::fixed_size_list(bf16_item, 8), "fixed_size_list:vimra.bfloat16:8"},
      {arrow::fixed_size_list(arrow::fixed_size_binary(2), 4), "fixed_size_list:fixed_size_binary:2:4"},
      {arrow::fixed_size_list(arrow::fixed_size_list(arrow::float32(), 2), 3), "fixed_size_list:fixed_size_list:float:2:3"},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), "dict:string:int32:false"},
      {arrow::dictionary(arrow::int16(), arrow::timestamp(TimeUnit::Millisecond, "+01:00")),
       "dict:timestamp:ms:+01:00:int16:false"},
      {arrow::dictionary(arrow::int8(), arrow::decimal128(10, 2)), "dict:decimal:128:10:2:int8:false"},
      {arrow::decimal128(10, -2), "decimal:128:10:-2"},
      {arrow::decimal256(76, 10), "decimal:256:76:10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto lt = LogicalType::from_arrow(*c.type);
    ASSERT_TRUE(lt.has_value()) << lt.error();
    EXPECT_EQ(lt->text(), c.text);
    auto back = lt->to_arrow();
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)->to_string(), c.type->to_string());
    EXPECT_TRUE((*back)->equals(*c.type));
  }
}

// The text has room for the item's type and the length only. The item's name "vec", its non-null
// flag and its metadata are therefore lost, and reading back gives a nullable field named "item".
// Code that needs those details cannot get them from the logical type.
TEST(LogicalType, FixedSizeListItemReadsBackAsNullableItem) {
  auto t = arrow::fixed_size_list(arrow::field("vec", arrow::float32(), false, {{"k", "v"}}), 768);
  auto lt = LogicalType::from_arrow(*t);
  ASSERT_TRUE(lt.has_value());
  EXPECT_EQ(lt->text(), "fixed_size_list:float:768");
  auto back = *lt->to_arrow();
  EXPECT_TRUE(back->equals(*arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 768)));
}

TEST(LogicalType, RefusedTexts) {
  struct Case {
    const char* text;
    VimraError::Kind kind;
    const char* message;
  };
  using K = VimraError::Kind;
  // Number errors depend on the target width: precision 300 is over the 255 of an unsigned byte,
  // and scale -200 is under the -128 of a signed one. Precision -1 fails as an invalid digit since
  // an unsigned number takes no minus sign. A list length of -3 does parse, and is then refused
  // with the whole text in the message. For nested texts the message names the inner part that
  // failed, such as "list". The bad time unit is the one case here reported with kind Arrow.
  std::vector<Case> cases = {
      {"time32:us", K::Schema, "Unsupported logical type: time32:us"},
      {"timestamp:sec:-", K::Arrow, "Unsupported TimeUnit: sec"},
      {"timestamp:us", K::Schema, "Unsupported timestamp type: timestamp:us"},
      {"decimal:64:10:2", K::Schema, "Only Decimal128 and Decimal256 is supported. Found 64"},
      {"decimal:128:300:2", K::Schema, "number too large to fit in target type"},
      {"decimal:128:10:-200", K::Schema, "number too small to fit in target type"},
      {"decimal:128::2", K::Schema, "cannot parse integer from empty string"},
      {"decimal:128:-1:2", K::Schema, "invalid digit found in string"},
      {"decimal:128:+:2", K::Schema, "invalid digit found in string"},
      {"decimal:128:10", K::Schema, "Unsupported decimal type: decimal:128:10"},
      {"dict:string:int32", K::Schema, "Unsupported dictionary type: dict:string:int32"},
      {"dict:list:int32:false", K::Schema, "Unsupported logical type: list"},
      {"fixed_size_list:list:4", K::Schema, "Unsupported logical type: list"},
      {"fixed_size_list:float", K::Schema, "Unsupported logical type: fixed_size_list:float"},
      {"fixed_size_list:float:x", K::Schema, "invalid digit found in string"},
      {"fixed_size_list:float:-3", K::Schema, "Unsupported logical type: fixed_size_list:float:-3"},
      {"fixed_size_binary:2:3", K::Schema, "Unsupported logical type: fixed_size_binary:2:3"},
      {"struct", K::Schema, "Unsupported logical type: struct"},
      {"", K::Schema, "Unsupported logical type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = LogicalType(c.text).to_arrow();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A list or struct nested in a fixed-size list or dictionary would be written as just "list" or
// "struct", with no place for its children, so it has to be refused on writing; RefusedTexts shows
// that such texts do not parse either. The message names the whole outer type, not the nested part
// that caused the refusal.
TEST(LogicalType, TypesThatCouldNotBeReadBackAreRefusedWhenWritten) {
  std::vector<arrow::DataTypeRef> refused = {
      arrow::fixed_size_list(arrow::list(arrow::int32()), 4),
      arrow::fixed_size_list(arrow::struct_({arrow::field("x", arrow::int32())}), 2),
      arrow::dictionary(arrow::int32(), arrow::list(arrow::utf8())),
      arrow::map(arrow::field("entries", arrow::struct_({arrow::field("k", arrow::utf8(), false),
                                                          arrow::field("v", arrow::int32())}), false),
                 false),
      arrow::utf8_view(),
      arrow::interval(arrow::IntervalUnit::MonthDayNano),
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t->to_string());
    auto r = LogicalType::from_arrow(*t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Schema);
    EXPECT_EQ(r.error().message(), "Unsupported data type: " + t->to_string());
  }
}

TEST(Field, FromArrowReadsMetadataAndChildren) {
  auto s = arrow::field("s",
                        arrow::struct_({arrow::field("x", arrow::int32(), false),
                                        arrow::field("l", arrow::list(arrow::field("item", arrow::utf8())))}),
                        true, {{"vimra-schema:storage-class", "blob"}, {"other", "kept"}});
  // Ids and parent ids come out as -1, meaning not assigned yet. Encoding is set on the leaves by
  // their type, Plain for int32 and VarBinary for utf8, while the struct has none. The
  // storage-class key sets storage_class and also stays in the metadata, which is why both entries
  // are counted.
  Field f = from_arrow(s);
  EXPECT_EQ(f.name, "s");
  EXPECT_EQ(f.id, -1);
  EXPECT_EQ(f.parent_id, -1);
  EXPECT_EQ(f.logical_type.text(), "struct");
  EXPECT_EQ(f.encoding, std::nullopt);
  EXPECT_EQ(f.storage_class, StorageClass::Blob);
  EXPECT_EQ(f.metadata.size(), 2u);
  ASSERT_EQ(f.children.size(), 2u);
  EXPECT_EQ(f.children[0].encoding, Encoding::Plain);
  EXPECT_FALSE(f.children[0].nullable);
  EXPECT_EQ(f.children[1].logical_type.text(), "list");
  ASSERT_EQ(f.children[1].children.size(), 1u);
  EXPECT_EQ(f.children[1].children[0].encoding, Encoding::VarBinary);
  // Back to Arrow: the same field (the storage-class key is written again for a blob).
  EXPECT_TRUE(f.to_arrow_field()->equals(*s));
  EXPECT_TRUE(f.data_type()->equals(*s->data_type()));
}

// A bare type becomes the field of an unnamed, non-nullable Arrow field without metadata.
TEST(Field, FromDataTypeIsAnUnnamedRequiredField) {
  auto f = Field::from_data_type(arrow::list(arrow::field("item", arrow::int64())));
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->name, "");
  EXPECT_FALSE(f->nullable);
  EXPECT_TRUE(f->metadata.empty());
  EXPECT_EQ(f->logical_type.text(), "list");
  ASSERT_EQ(f->children.size(), 1u);
  EXPECT_EQ(f->children[0].logical_type.text(), "int64");
  EXPECT_TRUE(f->to_arrow_field()->equals(arrow::Field("", arrow::list(arrow::field("item", arrow::int64())), false)));
}

// The two keys are read with different strictness. A storage class is matched by exact case, so
// "Blob" is an error even though "blob" is a known class. The primary-key flag takes "TRUE", "Yes"
// and "1" as true, and another word such as "on" means false without an error.
TEST(Field, StorageClassAndPrimaryKeyFlags) {
  struct Case {
    arrow::Metadata md;
    bool ok;
    StorageClass cls;
    bool key;
  };
  std::vector<Case> cases = {
      {{}, true, StorageClass::Default, false},
      {{{"vimra-schema:storage-class", ""}}, true, StorageClass::Default, false},
      {{{"vimra-schema:storage-class", "default"}}, true, StorageClass::Default, false},
      {{{"vimra-schema:storage-class", "Blob"}}, false, StorageClass::Default, false},
      {{{"vimra-schema:unenforced-primary-key", "TRUE"}}, true, StorageClass::Default, true},
      {{{"vimra-schema:unenforced-primary-key", "Yes"}}, true, StorageClass::Default, true},
      {{{"vimra-schema:unenforced-primary-key", "1"}}, true, StorageClass::Default, true},
      {{{"vimra-schema:unenforced-primary-key", "on"}}, true, StorageClass::Default, false},
  };
  for (const auto& c : cases) {
    auto r = Field::try_from_arrow(arrow::Field("a", arrow::int32(), false, c.md));
    ASSERT_EQ(r.has_value(), c.ok);
    // A refused field leaves no value to look at, so the loop moves on before reading r. Only the
    // "Blob" row expects a failure, hence the fixed message.
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "Unknown storage class: Blob");
      continue;
    }
    EXPECT_EQ(r->storage_class, c.cls);
    EXPECT_EQ(r->unenforced_primary_key, c.key);
  }
}

TEST(Field, StoredTypeThatDoesNotParseIsASchemaErrorNotAStop) {
  Field f = of_type(arrow::struct_({arrow::field("x", arrow::int32())}));
  // The damaged text is put in a child, so the error must travel up from the child through the
  // struct that asked for its type. check_data_type is used because it returns the error to the
  // caller.
  f.children[0].logical_type = LogicalType("dict:timestamp:us:int32");
  auto r = f.check_data_type();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Schema);
  Field list = of_type(arrow::list(arrow::int32()));
  // A list takes its item type from its only child, since its own text is just "list". With the
  // child gone there is no type to build, and that too must come back as an error.
  list.children.clear();
  EXPECT_FALSE(list.check_data_type().has_value());
}

TEST(Field, SharedFields) {
  const Field& d = blob_description_field();
  EXPECT_EQ(d.to_string(), "Field(id=-1, name=description, type=struct, children=[Field(id=-1, name=position, "
                           "type=uint64), Field(id=-1, name=size, type=uint64), ])");
  EXPECT_TRUE(d.nullable);
  // Compares addresses, not contents: repeated calls must hand out the same object, so that
  // callers can hold the reference.
  EXPECT_EQ(&row_id_field(), &row_id_field());
  EXPECT_EQ(row_addr_field()->name(), "_rowaddr");
  EXPECT_TRUE(row_addr_field()->data_type()->equals(*arrow::uint64()));
}

// ---- field operations ----

Field leaf(std::string name, int32_t id, const arrow::DataTypeRef& t, bool nullable = true) {
  Field f = of_type(t, std::move(name), nullable);
  // The conversion leaves -1, so the id is set afterwards, and on this field only. If the type has
  // children, as a list does, their ids remain -1.
  f.id = id;
  return f;
}

// Filled in by hand rather than converted from Arrow, so the children keep the ids the test gave
// them. Parent ids are not linked up; tests built on this helper must not rely on them.
Field strukt(std::string name, int32_t id, std::vector<Field> children) {
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.logical_type = LogicalType("struct");
  f.children = std::move(children);
  return f;
}

// Keeps the order of the children, so comparing with a list of names also checks their order.
std::vector<std::string> child_names(const Field& f) {
  std::vector<std::string> out;
  for (const auto& c : f.children) out.push_back(c.name);
  return out;
}

// Children are paired by name, and the left side's id wins: the result has id 1, not 7. A type
// mismatch is treated differently by level: inside a struct the child is dropped, while between
// the two fields given directly it is an error.
TEST(FieldOps, Intersection) {
  Field a = strukt("s", 1, {leaf("a", 2, arrow::int32()), leaf("b", 3, arrow::utf8()), leaf("d", 4, arrow::int32())});
  Field b = strukt("s", 7, {leaf("b", 8, arrow::utf8()), leaf("c", 9, arrow::int64()), leaf("d", 10, arrow::int64())});
  auto r = a.intersection(b, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 1);
  EXPECT_EQ(child_names(*r), std::vector<std::string>{"b"});  // d differs in type: left out silently

  // When the left side has no id yet, the other side's id is taken. For a leaf this goes further:
  // the result equals y in full, with its nullability and metadata, not just its id.
  Field unassigned = strukt("s", -1, {});
  EXPECT_EQ(unassigned.intersection(strukt("s", 5, {}), false)->id, 5);

  Field x = leaf("x", -1, arrow::int32());
  Field y = leaf("x", 5, arrow::int32(), false);
  y.metadata["m"] = "1";
  EXPECT_EQ(*x.intersection(y, false), y);

  auto bad = leaf("x", 1, arrow::int32()).intersection(leaf("x", 2, arrow::int64()), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::Arrow);
  EXPECT_EQ(bad.error().message(), "Attempt to intersect different fields: (x, Int32) and (x, Int64)");
  // With the flag set, differing types are accepted and the left field is returned. Names are
  // still compared, as the next check shows.
  EXPECT_EQ(leaf("x", 1, arrow::int32()).intersection(leaf("x", 2, arrow::int64()), true)->id, 1);
  EXPECT_EQ(leaf("x", 1, arrow::int32()).intersection(leaf("y", 2, arrow::int32()), true).error().message(),
            "Attempt to intersect different fields: x and y");
}

TEST(FieldOps, ProjectByField) {
  Field s = strukt("s", 0, {leaf("a", 1, arrow::int32()), leaf("b", 2, arrow::utf8()), leaf("c", 3, arrow::int64())});
  // The result follows the order of the projection, c before a, but the children are those of s
  // with their assigned ids. This is how a projection without ids gets real ones.
  auto r = s.project_by_field(strukt("s", -1, {leaf("c", -1, arrow::int64()), leaf("a", -1, arrow::int32())}), true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(child_names(*r), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(r->children[0].id, 3);

  // A child that does not exist is an error even without the flag, unlike intersection, which
  // leaves out names found on one side only.
  auto missing = s.project_by_field(strukt("s", -1, {leaf("c", -1, arrow::int64()), leaf("z", -1, arrow::int32())}), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Attempt to project non-existed field: z on " + s.to_string());

  struct Case {
    arrow::DataTypeRef self, other;
    bool err_without_flag, err_with_flag;
  };
  // Without the flag, two plain types of the same family must still agree, so int32 by int64 and
  // utf8 by large_utf8 fail, while int32 by utf8 goes through. Lists are compared by going down to
  // the items: list of int32 by list of int64 fails on the items in both modes, but list by
  // large_list, whose items agree, fails only with the flag. The same holds for fixed-size lists
  // and dictionaries that differ in length or key type.
  std::vector<Case> cases = {
      {arrow::utf8(), arrow::large_utf8(), true, true},
      {arrow::int32(), arrow::int64(), true, true},
      {arrow::int32(), arrow::utf8(), false, true},
      {arrow::list(arrow::int32()), arrow::large_list(arrow::int32()), false, true},
      {arrow::fixed_size_list(arrow::float32(), 768), arrow::fixed_size_list(arrow::float32(), 512), false, true},
      {arrow::fixed_size_binary(4), arrow::fixed_size_binary(4), false, false},
      {arrow::dictionary(arrow::int32(), arrow::utf8()), arrow::dictionary(arrow::int8(), arrow::utf8()), false, true},
      {arrow::list(arrow::int32()), arrow::list(arrow::int64()), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self->to_string() + " by " + c.other->to_string());
    // The ids differ on purpose: when the projection succeeds, the result must equal a, including
    // id 1, rather than take over anything from b.
    Field a = leaf("f", 1, c.self), b = leaf("f", 2, c.other);
    auto no_flag = a.project_by_field(b, false);
    EXPECT_EQ(!no_flag.has_value(), c.err_without_flag);
    if (no_flag) {
      EXPECT_EQ(*no_flag, a);
    }
    EXPECT_EQ(!a.project_by_field(b, true).has_value(), c.err_with_flag);
  }
  EXPECT_EQ(leaf("f", 1, arrow::int32()).project_by_field(leaf("f", 1, arrow::int64()), false).error().message(),
            "Attempt to project field by different types: Int32 and Int64");
}

TEST(FieldOps, ProjectByProjectionAndBlobs) {
  Field s = strukt("s", 0, {leaf("x", 1, arrow::int32()), leaf("y", 2, arrow::int32())});
  // With no id selected, nothing of the struct remains, and the result is an absent value rather
  // than a struct without children.
  EXPECT_FALSE(s.project_by_projection({}, BlobProjectionMode::all_binary()).has_value());
  EXPECT_EQ(child_names(*s.project_by_projection({2}, BlobProjectionMode::all_binary())), std::vector<std::string>{"y"});
  // Having the struct's own id 0 in the set does not pull in all of its children: y has id 2,
  // which is not listed, and is left out.
  EXPECT_EQ(child_names(*s.project_by_projection({0, 1}, BlobProjectionMode::all_binary())),
            std::vector<std::string>{"x"});

  Field blob = leaf("b", 7, arrow::large_binary());
  // This metadata key is what makes a column a blob here; its large_binary type alone does not.
  blob.metadata["vimra-encoding:blob"] = "true";
  Field plain = leaf("p", 8, arrow::binary());
  using M = BlobProjectionMode;
  struct Case {
    const Field* field;
    M mode;
    bool described;
  };
  // The ids in a mode name the columns to load as bytes. For blob 7, some_blobs_binary with {7}
  // keeps the binary type, while {8} leaves it as a description. The plain binary column keeps its
  // type in the modes tried here, even under all_descriptions.
  std::vector<Case> cases = {
      {&blob, M::blobs_descriptions(), true},     {&blob, M::all_descriptions(), true},
      {&blob, M::all_binary(), false},            {&blob, M::some_blobs_binary({7}), false},
      {&blob, M::some_blobs_binary({8}), true},   {&blob, M::some_binary({8}), true},
      {&plain, M::all_descriptions(), false},     {&plain, M::some_binary({}), false},
      {&plain, M::blobs_descriptions(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field->name + " " + c.mode.debug_string());
    auto r = c.field->project_by_projection({7, 8}, c.mode);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->logical_type.text(), c.described ? "struct" : c.field->logical_type.text());
    if (c.described) {
      EXPECT_EQ(child_names(*r), (std::vector<std::string>{"position", "size"}));
      // Only the type and children are swapped for the position and size pair. The id and the blob
      // marker must survive, so that the described column can still be matched to the stored one.
      EXPECT_TRUE(r->metadata.contains("vimra-encoding:blob"));
      EXPECT_EQ(r->id, 7);
    }
  }
}

TEST(FieldOps, MergeAndProjectPath) {
  Field a = strukt("s", 0, {leaf("a", 1, arrow::int32())});
  // Merge changes the receiver. Children it already has stay in place and new ones are appended,
  // so the result is a, b although the other side lists b first.
  ASSERT_TRUE(a.merge(strukt("s", 0, {leaf("b", 2, arrow::utf8()), leaf("a", 1, arrow::int32())})).has_value());
  EXPECT_EQ(child_names(a), (std::vector<std::string>{"a", "b"}));

  auto list_of = [](std::vector<arrow::FieldRef> fs) {
    return of_type(arrow::list(arrow::field("item", arrow::struct_(std::move(fs)))), "l");
  };
  Field l = list_of({arrow::field("a", arrow::int32())});
  // The struct sits below the list's item, so the merge has to go down through the item to combine
  // its children. The list keeps a single item child.
  ASSERT_TRUE(l.merge(list_of({arrow::field("b", arrow::int32())})).has_value());
  EXPECT_EQ(child_names(l.children[0]), (std::vector<std::string>{"a", "b"}));

  Field fsl = leaf("v", 0, arrow::fixed_size_list(arrow::float32(), 4));
  Field before = fsl;
  // Merging fixed-size lists with different item types succeeds but changes nothing: the
  // receiver's float32 items stay. A caller cannot take success as a sign that the types were
  // equal.
  EXPECT_TRUE(fsl.merge(leaf("v", 0, arrow::fixed_size_list(arrow::float16(), 4))).has_value());
  EXPECT_EQ(fsl, before);

  Field i = leaf("i", 0, arrow::int32());
  Field j = leaf("i", 0, arrow::int64());
  auto bad = i.merge(j);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Attempt to merge incompatible fields: " + i.to_string() + " and " + j.to_string());

  // Path names start below the field itself. For b, x the sibling a is dropped at the first level
  // and y at the second. An unknown name gives an empty struct rather than an error, and an empty
  // path keeps the whole field.
  Field t = strukt("t", 0, {leaf("a", 1, arrow::int32()), strukt("b", 2, {leaf("x", 3, arrow::int32()), leaf("y", 4, arrow::int32())})});
  std::vector<std::string> path = {"b", "x"};
  Field p = t.project_path(path);
  ASSERT_EQ(child_names(p), std::vector<std::string>{"b"});
  EXPECT_EQ(child_names(p.children[0]), std::vector<std::string>{"x"});
  std::vector<std::string> z = {"z"};
  EXPECT_TRUE(t.project_path(z).children.empty());
  EXPECT_EQ(t.project_path({}), t);
}

TEST(FieldOps, IdsFlagsAndDisplay) {
  // Id 2 is given to both the root and the grandchild c, which lets the test tell a search of
  // descendants from one that starts at the field itself.
  Field s = strukt("s", 2, {leaf("a", 7, arrow::int32()), strukt("b", 3, {leaf("c", 2, arrow::int32())})});
  EXPECT_EQ(s.max_id(), 7);
  // The result never drops below -1, so a tree without assigned ids gives -1 and the next free id
  // can be taken as the maximum plus one.
  EXPECT_EQ(leaf("x", -5, arrow::int32()).max_id(), -1);
  ASSERT_NE(s.find_by_id(2), nullptr);
  EXPECT_EQ(s.find_by_id(2)->name, "c");  // a descendant, not the field itself
  EXPECT_EQ(s.find_by_id(9), nullptr);
  std::set<int32_t> ids;
  s.collect_ids(ids);
  EXPECT_EQ(ids, (std::set<int32_t>{7, 3, 2}));
  s.clear_ids();
  EXPECT_EQ(s.max_id(), -1);

  // The packed flag ignores case but takes only the word true. "1" and "yes" do not count here,
  // although the primary-key flag accepts them.
  for (auto [v, want] : std::vector<std::pair<const char*, bool>>{{"TRUE", true}, {"True", true}, {"1", false}, {"yes", false}}) {
    Field f = strukt("p", 0, {});
    f.metadata["packed"] = v;
    EXPECT_EQ(f.is_packed_struct(), want) << v;
  }
  Field other_keys = strukt("p", 0, {});
  other_keys.metadata["x"] = "true";
  EXPECT_FALSE(other_keys.is_packed_struct());

  EXPECT_EQ(leaf("a", 0, arrow::int32()).to_string(), "Field(id=0, name=a, type=int32)");
  EXPECT_EQ(strukt("s", 0, {leaf("x", 1, arrow::int64())}).to_string(),
            "Field(id=0, name=s, type=struct, children=[Field(id=1, name=x, type=int64), ])");
  // Pins the complete debug text. Unlike to_string, it also prints members left at their defaults,
  // so adding a member to Field means updating this string.
  EXPECT_EQ(leaf("a", 0, arrow::int32()).debug_string(),
            "Field { name: \"a\", id: 0, parent_id: -1, logical_type: LogicalType(\"int32\"), metadata: {}, "
            "encoding: Some(Plain), nullable: true, children: [], dictionary: None, storage_class: Default, "
            "unenforced_primary_key: false }");
}

TEST(FieldOps, DictionaryValuesAndDeepSize) {
  Field s = of_type(arrow::struct_({arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8())),
                                    arrow::field("n", arrow::int32())}),
                    "s");
  EXPECT_TRUE(s.uses_dictionary());
  EXPECT_FALSE(s.children[1].uses_dictionary());
  // Taken before the values are loaded, as the later comparison measures what loading adds.
  size_t before = s.deep_size();

  arrow::StringDictionaryBuilder<arrow::Int32Type> b;
  ASSERT_TRUE(b.append_value("x").has_value());
  ASSERT_TRUE(b.append_value("y").has_value());
  auto dict = b.finish();
  auto ints = arrow::Int32Array::from_vector({1, 2});
  // The array is built from the fields of s itself, so its columns match the children in number,
  // order and type, which set_dictionary relies on.
  auto arr = arrow::StructArray::try_new(s.data_type()->fields(), {dict, ints}, std::nullopt);
  ASSERT_TRUE(arr.has_value());
  s.set_dictionary(**arr);
  ASSERT_TRUE(s.children[0].dictionary.has_value());
  EXPECT_TRUE(s.children[0].dictionary->values->equals(*dict->values()));
  EXPECT_EQ(s.children[0].dictionary->offset, 0u);
  EXPECT_FALSE(s.children[1].dictionary.has_value());
  // Loaded values must count towards the field's size. The check is a lower bound because the
  // container around them may take some memory too.
  EXPECT_GE(s.deep_size(), before + static_cast<size_t>(dict->values()->memory_size()));
  EXPECT_NE(s.children[0].to_string().find(", dictionary=Dictionary { offset: 0, length: 0, values: Some("),
            std::string::npos);
}

// The walk follows the field's type: a column of another shape is a broken invariant of the
// caller (the write path checks the column's type first) and stops.
TEST(FieldOpsDeathTest, DictionaryValuesOfAnotherShapeStop) {
  auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  Field s = of_type(arrow::struct_({arrow::field("d", dict_type), arrow::field("n", arrow::int32())}), "s");
  Field d = of_type(dict_type, "d");
  arrow::StringDictionaryBuilder<arrow::Int32Type> b;
  ASSERT_TRUE(b.append_value("x").has_value());
  auto dict = b.finish();
  auto ints = arrow::Int32Array::from_vector({1});
  // Holds the same two columns in the opposite order. Children are matched with columns by
  // position, not by name, so d is handed the int32 column n and the walk stops.
  auto swapped = arrow::StructArray::try_new({arrow::field("n", arrow::int32()), arrow::field("d", dict_type)},
                                             {ints, dict}, std::nullopt);
  // EXPECT_DEATH runs the call in a child process, so s is unchanged here and can be used again.
  // The text is matched as a part of the output, not as all of it.
  EXPECT_DEATH(s.set_dictionary(**swapped), "dictionary field d given a");
  EXPECT_DEATH(d.set_dictionary(*ints), "dictionary field d given");
  EXPECT_DEATH(s.set_dictionary(*ints), "struct field s given");
  // A plain field has nothing to load, whatever it is given.
  Field n = of_type(arrow::int32(), "n");
  n.set_dictionary(*dict);
  EXPECT_FALSE(n.dictionary.has_value());
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

// Random Arrow types, nested a few levels, with the awkward cases: zones holding ":",
// dictionaries of texts that hold ":", fixed-size lists of anything.
arrow::DataTypeRef random_type(std::mt19937& rng, int depth) {
  // At depth 0 only cases 0 to 7 can be drawn, none of which recurses, so nesting ends. Each
  // nested case passes depth - 1, and a start at 3 gives at most three levels around a leaf.
  std::uniform_int_distribution<int> pick(0, depth > 0 ? 13 : 7);
  switch (pick(rng)) {
    case 0: return arrow::int32();
    case 1: return arrow::utf8();
    case 2: return arrow::timestamp(TimeUnit::Microsecond, (rng() & 1) ? std::optional<std::string>("+05:30") : std::nullopt);
    // Gives a precision from 1 to 38, the range of decimal128, and a scale from -5 to 4, so
    // negative scales are covered.
    case 3: return arrow::decimal128(static_cast<uint8_t>(1 + rng() % 38), static_cast<int8_t>(rng() % 10) - 5);
    case 4: return arrow::fixed_size_binary(static_cast<int32_t>(rng() % 5));
    case 5: return arrow::duration(TimeUnit::Nanosecond);
    case 6: return arrow::float16();
    case 7: return arrow::large_binary();
    case 8: return arrow::fixed_size_list(random_type(rng, depth - 1), static_cast<int32_t>(rng() % 4));
    case 9: return arrow::dictionary(arrow::int16(), random_type(rng, depth - 1));
    case 10: return arrow::list(random_type(rng, depth - 1));
    case 11: return arrow::large_list(random_type(rng, depth - 1));
    // Elements of a brace list are evaluated left to right, so the draws for a come before those
    // for b and a seed gives the same type on each run.
    case 12: return arrow::struct_({arrow::field("a", random_type(rng, depth - 1)), arrow::field("b", random_type(rng, depth - 1))});
    default: return arrow::dictionary(arrow::int8(), arrow::timestamp(TimeUnit::Second, "America/New_York"));
  }
}

TEST(LogicalType, EveryWrittenTypeReadsBack) {
  std::mt19937 rng(7);
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    auto t = random_type(rng, 3);
    auto f = Field::try_from_arrow(arrow::Field("f", t, true));
    // Some generated types cannot be written, such as a fixed-size list of structs. They are
    // skipped, but must be refused with a schema error; what is accepted has to read back.
    if (!f) {
      EXPECT_EQ(f.error().kind(), VimraError::Kind::Schema) << t->to_string();
      continue;
    }
    ++written;
    auto back = f->check_data_type();
    ASSERT_TRUE(back.has_value()) << t->to_string() << ": " << back.error();
    // Reading back and writing again gives the same texts.
    auto again = Field::try_from_arrow(arrow::Field("f", *back, true));
    ASSERT_TRUE(again.has_value()) << (*back)->to_string();
    EXPECT_EQ(again->logical_type, f->logical_type);
  }
  // Keeps the test from passing emptily: if nearly all types were refused, the checks above would
  // hardly run.
  EXPECT_GT(written, 1000);
}

TEST(LogicalType, DamagedStoredTextsAreErrorsNeverStops) {
  std::vector<std::string> seeds = {"fixed_size_list:vimra.bfloat16:8", "dict:timestamp:ms:+01:00:int16:false",
                                    "decimal:128:10:-2", "fixed_size_list:fixed_size_list:float:2:3",
                                    "timestamp:ns:UTC", "fixed_size_binary:16"};
  std::mt19937 rng(11);
  const std::string alphabet = ":-+0123456789abcdefgilmnprstuxy.";
  for (int i = 0; i < 5000; ++i) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // An empty string has no position to draw, and a modulo by zero is undefined, so 0 is used.
      // Inserting at 0 is still valid then, while erasing and replacing are skipped.
      size_t pos = s.empty() ? 0 : rng() % s.size();
      switch (rng() % 3) {
        case 0: if (!s.empty()) s.erase(pos, 1); break;
        case 1: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: if (!s.empty()) s[pos] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    // A damaged text may still be a valid one: removing the 6 from fixed_size_binary:16 leaves a
    // width of 1. Success is therefore allowed, and only the kind of a failure is checked, along
    // with the parser returning at all.
    auto r = LogicalType(s).to_arrow();
    if (!r) {
      EXPECT_TRUE(r.error().kind() == VimraError::Kind::Schema || r.error().kind() == VimraError::Kind::Arrow) << s;
    }
  }
}

}  // namespace
}  // namespace vimra
