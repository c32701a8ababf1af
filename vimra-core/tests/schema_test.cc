/*
 * Exercises schemas built from Arrow: how ids are given out, how fields are looked up, validated,
 * compared, projected and merged, and how a read projection turns a set of ids back into a schema.
 * Most schema tests begin with sample(), and their expectations spell its ids as bare numbers, so
 * reordering or adding fields there shifts ids in tests far away. The projection tests go through
 * a SchemaSource instead, because a Projection holds ids and options and resolves them against the
 * source's schema. Several tests change a schema's public fields after building it, to reach
 * states that conversion from Arrow would not give.
 */
#include "vimra-core/schema.h"

#include <gtest/gtest.h>

#include "vimra-core/projection.h"

namespace vimra {
namespace {

using arrow::field;

// For inputs that are meant to convert. A test that expects a refusal calls Schema::try_from_arrow
// itself and looks at the error, as PrimaryKeyChecks does.
Schema from_arrow(arrow::Fields fs, arrow::Metadata md = {}) {
  auto r = Schema::try_from_arrow(arrow::Schema(std::move(fs), std::move(md)));
  EXPECT_TRUE(r.has_value()) << r.error();
  return *r;
}

// a, s {x, y}, b
Schema sample() {
  // Numbering goes parent first, then children, then the next sibling: a is 0, s is 1, s.x is 2,
  // s.y is 3 and b is 4.
  return from_arrow({field("a", arrow::int32()),
                     field("s", arrow::struct_({field("x", arrow::int32()), field("y", arrow::utf8())})),
                     field("b", arrow::utf8())},
                    {{"k", "v"}});
}

// Looks at one level only and keeps its order, so comparisons against it check order as well as
// content. Nested levels are checked by passing a field's children.
std::vector<std::string> names(const std::vector<Field>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.name);
  return out;
}

TEST(Schema, FromArrowAssignsIdsInPreOrder) {
  Schema s = sample();
  EXPECT_EQ(s.field_ids(), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  std::vector<int32_t> parents;
  for (const Field* f : s.fields_pre_order()) parents.push_back(f->parent_id);
  // Top level fields have parent -1; x and y both point at s, whose id is 1.
  EXPECT_EQ(parents, (std::vector<int32_t>{-1, -1, 1, 1, -1}));
  EXPECT_EQ(s.highest_field_id(), 4);
  EXPECT_TRUE(s.validate().has_value());
  EXPECT_TRUE(s.to_arrow()->equals(arrow::Schema(
      {field("a", arrow::int32()), field("s", arrow::struct_({field("x", arrow::int32()), field("y", arrow::utf8())})),
       field("b", arrow::utf8())},
      {{"k", "v"}})));

  // New fields take ids above the external maximum; assigned ones keep theirs.
  Schema t = s;
  // The field is built on its own and comes in without usable ids. The highest id in the schema is
  // 4 but the caller passes 10, so numbering goes on from 11: c takes 11 and its child z takes 12.
  // The child's parent_id has to follow the id its parent has just received.
  t.fields.push_back(*Field::try_from_arrow(*field("c", arrow::struct_({field("z", arrow::int8())}))));
  t.assign_field_ids(10);
  EXPECT_EQ(t.field_ids(), (std::vector<int32_t>{0, 1, 2, 3, 4, 11, 12}));
  EXPECT_EQ(t.fields[3].children[0].parent_id, 11);
}

TEST(Schema, PathsAndLookups) {
  Schema s = sample();
  ASSERT_NE(s.field("s.y"), nullptr);
  EXPECT_EQ(s.field("s.y")->id, 3);
  // Three ways to miss: an unknown child of a struct, a step below a leaf, and an empty path. Each
  // gives a null pointer, not an error.
  EXPECT_EQ(s.field("s.q"), nullptr);
  EXPECT_EQ(s.field("a.x"), nullptr);
  EXPECT_EQ(s.field(""), nullptr);
  // A path holds every field from the top level down to the named one, here s and then x.
  EXPECT_EQ(s.field_path("s.x")->size(), 2u);
  auto chain = s.field_path_by_id(2);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ((*chain)[0]->name, "s");
  EXPECT_EQ((*chain)[1]->name, "x");
  EXPECT_FALSE(s.field_path_by_id(99).has_value());

  Schema dotted = from_arrow({field("a.b", arrow::int32())});
  // A dot in a lookup separates levels, so a top level field whose own name has a dot cannot be
  // reached by that name. The next test shows validate() refusing such a schema.
  EXPECT_EQ(dotted.field("a.b"), nullptr);
}

TEST(Schema, Validate) {
  Schema dotted = from_arrow({field("a.b", arrow::int32())});
  EXPECT_EQ(dotted.validate().error().message(),
            "Top level field a.b cannot contain `.`. Maybe you meant to create a struct field?");

  // The rule on dots covers top level names only; a child called x.y passes.
  Schema child_dot = from_arrow({field("s", arrow::struct_({field("x.y", arrow::int32())}))});
  EXPECT_TRUE(child_dot.validate().has_value());

  Schema cleared = sample();
  // Clearing resets ids to -1, and the error names s, the topmost field that was cleared.
  cleared.fields[1].clear_ids();
  EXPECT_EQ(cleared.validate().error().message(), "Field s has a negative id -1");

  Schema dup_ids = sample();
  // Gives b the id of s.x. Ids must be unique over the whole tree, not just among siblings.
  dup_ids.fields[2].id = 2;
  auto e = dup_ids.validate().error();
  EXPECT_EQ(e.kind(), VimraError::Kind::Schema);
  EXPECT_EQ(e.message(), "Duplicate field id 2 in schema " + dup_ids.debug_string());

  Schema dup_names = from_arrow({field("a", arrow::int32()), field("a", arrow::int64())});
  auto d = dup_names.validate().error().message();
  // rfind with position 0 returns 0 only if the text starts with the given prefix, so the rest of
  // the printed schema is left unchecked.
  EXPECT_EQ(d.rfind("Duplicate field name \"a\" in schema:\n Schema {\n    fields: [\n", 0), 0u) << d;
}

TEST(Schema, PrimaryKeyChecks) {
  // A field is marked as part of the key through its own metadata, so the mark can sit at any
  // depth.
  arrow::Metadata pk = {{"vimra-schema:unenforced-primary-key", "true"}};
  struct Case {
    const char* name;
    arrow::FieldRef top;
    const char* message;  // "" when accepted
  };
  // In the nullable struct case the key itself is required, and the error names the ancestor s.
  // The list case makes every level required, so that only the list rule can refuse it. The last
  // case breaks two rules at once, being nullable and having children, and expects the leaf
  // message: that check has to come before the one for nulls.
  std::vector<Case> cases = {
      {"leaf", field("id", arrow::int64(), false, pk), ""},
      {"nullable leaf", field("id", arrow::int64(), true, pk),
       "Primary key column and all its ancestors must not be nullable: Field(id=0, name=id, type=int64)"},
      {"inside nullable struct", field("s", arrow::struct_({field("id", arrow::int64(), false, pk)}), true),
       "Primary key column and all its ancestors must not be nullable: Field(id=0, name=s, type=struct, "
       "children=[Field(id=1, name=id, type=int64), ])"},
      {"inside list", field("l", arrow::list(field("item", arrow::struct_({field("id", arrow::int64(), false, pk)}), false)), false),
       "Primary key column must not be in a list type: Field(id=0, name=l, type=list.struct, children=[Field(id=1, "
       "name=item, type=struct, children=[Field(id=2, name=id, type=int64), ]), ])"},
      {"with children", field("s", arrow::struct_({field("x", arrow::int64(), false)}), true, pk),
       "Primary key column must be a leaf: Field(id=0, name=s, type=struct, children=[Field(id=1, name=x, "
       "type=int64), ])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Schema::try_from_arrow(arrow::Schema({c.top}));
    // Going through std::string compares the text; comparing the two char pointers directly would
    // compare addresses.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(Schema, StoredTypesAreChecked) {
  Schema s = sample();
  EXPECT_TRUE(s.check_types().has_value());
  // The type text is replaced after construction, on s.y, so the check must read the stored text
  // again and must go down into children to find it.
  s.fields[1].children[1].logical_type = LogicalType("timestamp:xs:-");
  auto r = s.check_types();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unsupported TimeUnit: xs");
}

TEST(Schema, SmallQueries) {
  Schema s = from_arrow({field("a", arrow::int32()), field("s", arrow::struct_({field("x", arrow::int32(), false)}))});
  // The field declared required is x, inside s, so nested fields count too. An empty schema has
  // nothing that breaks the rule and therefore passes.
  EXPECT_FALSE(s.is_all_nullable());
  EXPECT_TRUE(Schema{}.is_all_nullable());

  Schema blobby = from_arrow({field("a", arrow::int32()),
                              field("b", arrow::binary(), true, {{"vimra-schema:storage-class", "blob"}})});
  // The storage class comes from the field's metadata; a carries none and falls under Default.
  EXPECT_EQ(names(blobby.retain_storage_class(StorageClass::Blob).fields), std::vector<std::string>{"b"});
  EXPECT_EQ(names(blobby.retain_storage_class(StorageClass::Default).fields), std::vector<std::string>{"a"});

  Schema t = sample();
  ASSERT_TRUE(t.append_arrow_fields({field("c", arrow::int8())}).has_value());
  // Appending does not number the new field. It keeps -1, which validate() refuses, until
  // assign_field_ids() is called.
  EXPECT_EQ(t.fields.back().id, -1);
  // Only a clashes, but the error lists every name of the refused call, d included.
  auto dup = t.append_arrow_fields({field("a", arrow::int8()), field("d", arrow::int8())});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), VimraError::Kind::Internal);
  EXPECT_EQ(dup.error().message(), "Attempt to add fields [[\"a\", \"d\"]] would lead to duplicate field names");
  // The failed call does not undo its append: three sample fields, c, and then both a and d make
  // six. A caller that goes on after the error holds a schema with a duplicate name.
  EXPECT_EQ(t.fields.size(), 6u);  // kept
}

// ---- comparison ----

Schema flat(std::vector<std::pair<const char*, bool>> cols, arrow::DataTypeRef t = arrow::int32()) {
  // All columns share one type, so schemas made here with the default type can differ only in
  // names, order, count and nullability.
  arrow::Fields fs;
  for (auto [n, nullable] : cols) fs.push_back(field(n, t, nullable));
  return from_arrow(fs);
}

TEST(SchemaCompare, CheckCompatible) {
  SchemaMatchOptions strict;
  SchemaMatchOptions any_order;
  any_order.any_field_order = true;
  SchemaMatchOptions missing_ok;
  missing_ok.missing_nullable_ok = true;

  // Returns an empty string for compatible schemas and the message otherwise, and checks the error
  // kind on the way. The receiver is the actual schema and the argument the expected one; swapping
  // them changes both results and texts.
  auto diff = [](const Schema& actual, const Schema& expected, const SchemaMatchOptions& o) -> std::string {
    auto r = actual.check_compatible(expected, o);
    if (r) return "";
    EXPECT_EQ(r.error().kind(), VimraError::Kind::SchemaMismatch);
    return r.error().message();
  };
  Schema ab = flat({{"a", true}, {"b", true}});
  Schema ba = flat({{"b", true}, {"a", true}});
  EXPECT_EQ(diff(ba, ab, strict), "fields in different order, expected: [a, b], actual: [b, a]");
  EXPECT_EQ(diff(ba, ab, any_order), "");

  Schema a = flat({{"a", true}});
  // b is absent from the actual schema but nullable in the expected one, which is what
  // missing_nullable_ok asks for.
  EXPECT_EQ(diff(a, ab, missing_ok), "");
  EXPECT_EQ(diff(a, ab, strict), "fields did not match, missing=[b], unexpected=[]");

  Schema aa = flat({{"a", true}, {"a", true}});
  // Every name on one side exists on the other, so there is no missing or unexpected field to
  // report even though the counts differ, and the comparison falls back to this text.
  EXPECT_EQ(diff(aa, a, strict), "unknown reason");

  SchemaMatchOptions lenient_all = missing_ok;
  lenient_all.any_field_order = true;
  // Leniency covers absent nullable fields and order, not extra ones: b may be missing, but z
  // still makes the schemas differ.
  EXPECT_NE(diff(flat({{"a", true}, {"z", true}}), ab, lenient_all), "");

  // Nullability rules.
  Schema nullable = flat({{"a", true}});
  Schema required = flat({{"a", false}});
  // In each flag name the actual schema's side comes first and the expected one's second.
  struct Rule {
    NullabilityRule rule;
    bool nullable_vs_required_ok, required_vs_nullable_ok;
  };
  // NoNewNulls is the one-way rule: required data fits where nulls are allowed, while data that
  // may hold nulls does not fit where they are forbidden.
  for (auto r : {Rule{NullabilityRule::Exact, false, false}, Rule{NullabilityRule::NoNewNulls, false, true},
                 Rule{NullabilityRule::Ignore, true, true}}) {
    SchemaMatchOptions o;
    o.nullability = r.rule;
    EXPECT_EQ(nullable.check_compatible(required, o).has_value(), r.nullable_vs_required_ok);
    EXPECT_EQ(required.check_compatible(nullable, o).has_value(), r.required_vs_nullable_ok);
  }
  EXPECT_EQ(diff(nullable, required, strict), "`a` should have nullable=false but nullable=true");

  // A nested type difference names the qualified child.
  Schema s1 = from_arrow({field("s", arrow::struct_({field("x", arrow::int32())}))});
  Schema s2 = from_arrow({field("s", arrow::struct_({field("x", arrow::int64())}))});
  EXPECT_EQ(diff(s1, s2, strict), "`s` had mismatched children: `s.x` should have type int64 but type was int32");

  SchemaMatchOptions md;
  md.check_metadata = true;
  Schema m1 = from_arrow({field("a", arrow::int32())}, {{"k", "1"}});
  Schema m2 = from_arrow({field("a", arrow::int32())}, {{"k", "2"}});
  // The fields are equal, so the metadata is the only difference left to report.
  EXPECT_EQ(diff(m1, m2, md), "metadata did not match, expected: {\"k\": \"2\"}, actual: {\"k\": \"1\"}");
}

// ---- projection ----

TEST(SchemaProject, ByNamesIdsSchemaAndWithout) {
  Schema s = sample();
  // Two paths under the same struct end up in a single s, whose children follow the order of the
  // request and not that of the schema.
  auto p = s.project({"s.y", "s.x"});
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(names(p->fields), std::vector<std::string>{"s"});
  EXPECT_EQ(names(p->fields[0].children), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(names(s.project({"b", "a"})->fields), (std::vector<std::string>{"b", "a"}));
  // The row id column is accepted by name although the schema has no such field, and it adds none
  // to the result.
  EXPECT_TRUE(s.project({"_rowid"})->fields.empty());
  EXPECT_EQ(s.project({"nope.x"}).error().message(), "Column nope.x does not exist");
  // An unknown top level name is an error, but an unknown child is not: s comes back with no
  // children.
  auto missing_child = s.project({"s.q"});
  ASSERT_TRUE(missing_child.has_value());
  EXPECT_TRUE(missing_child->fields[0].children.empty());
  EXPECT_EQ(p->metadata, s.metadata);

  // With s alone selected, all of its children come along. As soon as a child's id is in the set,
  // as with {1, 3}, only the selected children stay, unless the flag asks for whole structs. A
  // child alone, as with {2}, still brings its parent.
  EXPECT_EQ(names(s.project_by_ids({1}, false).fields[0].children), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(names(s.project_by_ids({1, 3}, false).fields[0].children), std::vector<std::string>{"y"});
  EXPECT_EQ(names(s.project_by_ids({1, 3}, true).fields[0].children), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(names(s.project_by_ids({2}, false).fields[0].children), std::vector<std::string>{"x"});

  Schema target = from_arrow({field("b", arrow::utf8()), field("s", arrow::struct_({field("y", arrow::utf8())}))});
  auto by = s.project_by_schema(target, MissingMode::Fail, true);
  ASSERT_TRUE(by.has_value());
  EXPECT_EQ(names(by->fields), (std::vector<std::string>{"b", "s"}));
  // Fields are matched by name and the result keeps the ids of s. In target's own numbering y
  // would be 2.
  EXPECT_EQ(by->fields[1].children[0].id, 3);
  Schema unknown = from_arrow({field("zz", arrow::utf8())});
  EXPECT_EQ(s.project_by_schema(unknown, MissingMode::Fail, true).error().message(), "Field zz not found");
  EXPECT_TRUE(s.project_by_schema(unknown, MissingMode::Skip, true)->fields.empty());

  Schema drop_x = from_arrow({field("s", arrow::struct_({field("x", arrow::int32())})), field("a", arrow::int32())});
  Schema w = s.without(drop_x);
  // Naming part of a struct removes just that part, so s survives with y.
  EXPECT_EQ(names(w.fields), (std::vector<std::string>{"s", "b"}));
  EXPECT_EQ(names(w.fields[0].children), std::vector<std::string>{"y"});
  Schema drop_all = from_arrow({field("s", arrow::struct_({field("x", arrow::int32()), field("y", arrow::utf8())}))});
  // A struct that loses all of its children goes away too and does not stay behind empty.
  EXPECT_EQ(names(s.without(drop_all).fields), (std::vector<std::string>{"a", "b"}));

  // q exists on one side only and is left out without an error.
  auto inter = s.intersect_with(from_arrow({field("b", arrow::utf8()), field("q", arrow::utf8())}).fields, false);
  EXPECT_EQ(names(inter->fields), std::vector<std::string>{"b"});
}

TEST(SchemaProject, MergeOrderedBy) {
  Schema f = from_arrow({field("s", arrow::struct_({field("a", arrow::int32()), field("c", arrow::int32())}))});
  Schema g = from_arrow({field("s", arrow::struct_({field("b", arrow::int32()), field("c", arrow::int32())}))});
  Schema r = from_arrow({field("s", arrow::struct_({field("a", arrow::int32()), field("b", arrow::int32()),
                                                     field("c", arrow::int32())}))});
  // The third field supplies the order. Appending g's children to f's would give a, c, b; the
  // reference puts b in the middle, and c, present in both, appears once.
  Field m = f.fields[0].merge_ordered_by(g.fields[0], r.fields[0]);
  EXPECT_EQ(names(m.children), (std::vector<std::string>{"a", "b", "c"}));
}

// ---- read projection ----

class FixedSource : public SchemaSource {
 public:
  explicit FixedSource(Schema s) : schema_(std::move(s)) {}
  // Returns a reference into this object, so it is good only while the source lives. Tests hold
  // the source in a shared_ptr for that reason.
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
};

std::shared_ptr<const SchemaSource> source_with_blob() {
  // The ids are a 0, s 1, s.x 2, s.y 3, blob 4 and bin 5. Metadata marks blob as a blob column,
  // while bin is ordinary binary data that blob handling must leave alone.
  return std::make_shared<FixedSource>(
      from_arrow({field("a", arrow::int32()),
                  field("s", arrow::struct_({field("x", arrow::int32()), field("y", arrow::utf8())})),
                  field("blob", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}}),
                  field("bin", arrow::binary())}));
}

TEST(Projection, BuildsAndYieldsSchemas) {
  auto src = source_with_blob();
  Projection empty = Projection::empty_of(src);
  EXPECT_EQ(empty.debug_string(),
            "Projection { field_ids: {}, with_row_id: false, with_row_addr: false, blob_handling: BlobsDescriptions }");
  EXPECT_TRUE(empty.to_schema().fields.empty());

  // The source has neither of these columns, yet MissingMode::Fail accepts them. They appear in
  // the built schema with id -1, since they are no stored fields.
  auto rows = Projection::empty_of(src).union_columns({"_rowid", "_rowaddr"}, MissingMode::Fail);
  ASSERT_TRUE(rows.has_value());
  Schema with_rows = rows->to_schema_with_row_columns().value();
  EXPECT_EQ(names(with_rows.fields), (std::vector<std::string>{"_rowid", "_rowaddr"}));
  EXPECT_EQ(with_rows.fields[0].id, -1);
  EXPECT_TRUE(rows->to_arrow_schema().value()->field(1)->equals(*row_addr_field()));

  // A data column that holds a row column's name (a schema written elsewhere, or renamed to
  // it): asking for that row column is an error, not a stop, and the data column still reads.
  for (const char* name : {"_rowid", "_rowaddr"}) {
    auto clash_source = std::make_shared<FixedSource>(from_arrow({field(name, arrow::int32())}));
    Projection clash = Projection::full(clash_source);
    // Neither row column has been asked for yet, so the field is read as plain data.
    EXPECT_EQ(names(clash.to_schema_with_row_columns().value().fields), std::vector<std::string>{name});
    (std::string_view(name) == "_rowid" ? clash.with_row_id : clash.with_row_addr) = true;
    auto refused = clash.to_arrow_schema();
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error().kind(), VimraError::Kind::Internal);
    EXPECT_NE(refused.error().message().find("would lead to duplicate field names"), std::string::npos);
  }

  Projection full = Projection::full(src);
  EXPECT_EQ(full.field_ids, (std::set<int32_t>{0, 1, 2, 3, 4, 5}));
  Schema fs = full.to_schema();
  EXPECT_EQ(names(fs.fields), (std::vector<std::string>{"a", "s", "blob", "bin"}));
  EXPECT_EQ(fs.fields[2].logical_type.text(), "struct");  // blob as its description
  EXPECT_EQ(fs.fields[3].logical_type.text(), "binary");

  auto sx = Projection::empty_of(src).union_columns({"s.x"}, MissingMode::Fail);
  // The set gets s and x but not the sibling y. Having the parent's id in the set does not pull in
  // the other children.
  EXPECT_EQ(sx->field_ids, (std::set<int32_t>{1, 2}));
  EXPECT_EQ(names(sx->to_schema().fields[0].children), std::vector<std::string>{"x"});

  EXPECT_EQ(Projection::empty_of(src).union_columns({"zz"}, MissingMode::Skip)->field_ids.size(), 0u);
  auto bad = Projection::empty_of(src).union_columns({"zz"}, MissingMode::Fail);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::InvalidInput);

  auto byarrow = Projection::empty_of(src).union_arrow_fields(
      arrow::Schema({field("s", arrow::struct_({field("y", arrow::utf8())}))}));
  ASSERT_TRUE(byarrow.has_value());
  EXPECT_EQ(byarrow->field_ids, (std::set<int32_t>{1, 3}));
  // Row columns get no special treatment here, unlike in union_columns: the name is looked up in
  // the source's schema and is not found.
  auto rowid_missing = Projection::empty_of(src).union_arrow_fields(arrow::Schema({row_id_field()}));
  ASSERT_FALSE(rowid_missing.has_value());
  EXPECT_EQ(rowid_missing.error().message(), "Field _rowid not found");

  Projection binary = Projection::full(src);
  // 4 is the id of the blob column, which now reads as its bytes and not as a description.
  binary.blob_handling = BlobProjectionMode::some_blobs_binary({4});
  EXPECT_EQ(binary.to_schema().fields[2].logical_type.text(), "large_binary");
  EXPECT_EQ(binary.debug_string(),
            "Projection { field_ids: {0, 1, 2, 3, 4, 5}, with_row_id: false, with_row_addr: false, "
            "blob_handling: SomeBlobsBinary({4}) }");
}

// A column named by a dotted path brings the fields on its path and everything under its
// last one, found as the schema's own path lookup finds them; a path that breaks anywhere
// names nothing.
TEST(Projection, ColumnsByPathTakeWhatTheSchemasLookupFinds) {
  auto src = std::make_shared<FixedSource>(from_arrow(
      {field("a", arrow::int32()),
       field("s", arrow::struct_({field("x", arrow::int32()),
                                  field("t", arrow::struct_({field("u", arrow::int32()), field("v", arrow::utf8())}))})),
       field("", arrow::int32())}));
  const Schema& schema = src->schema();
  for (std::string name : {"a", "s", "s.x", "s.t", "s.t.v", "s.t.v.w", "s.zz", "zz", "zz.x", "", ".", "s.", "a.x", "s..x"}) {
    // The expected set comes from the schema's own lookup, so the two must agree for every name in
    // the list. For s.t the path gives 1 and 3, and collecting below t adds 4 and 5; for s.t.v the
    // set is 1, 3 and 5.
    std::set<int32_t> want;
    if (auto path = schema.field_path(name)) {
      for (const Field* f : *path) want.insert(f->id);
      path->back()->collect_ids(want);
    }
    auto skipped = Projection::empty_of(src).union_columns({name}, MissingMode::Skip);
    ASSERT_TRUE(skipped.has_value()) << name;
    EXPECT_EQ(skipped->field_ids, want) << name;
    auto failed = Projection::empty_of(src).union_columns({name}, MissingMode::Fail);
    // Failing must happen exactly where skipping adds nothing.
    EXPECT_EQ(failed.has_value(), !want.empty()) << name;
    if (!failed) {
      EXPECT_EQ(failed.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_EQ(failed.error().detail(), "Column " + name + " does not exist");
    }
  }
}

// Arrow schemas are kept for the next ask of the same projection over the same schema; a
// source with another schema of the same ids, or another projection, gets its own.
TEST(Projection, ArrowSchemaFollowsEverythingItIsMadeFrom) {
  auto src = source_with_blob();
  Projection full = Projection::full(src);
  auto first = full.to_arrow_schema().value();
  // Compares pointers, not contents: a projection built separately from the same source must get
  // the very same kept object.
  EXPECT_EQ(Projection::full(src).to_arrow_schema().value().get(), first.get());

  Schema renamed = src->schema();
  // The rename leaves every id as it was, so a store keyed on ids alone would hand back the schema
  // with a.
  renamed.fields[0].name = "renamed";
  Projection other = Projection::full(std::make_shared<FixedSource>(renamed));
  EXPECT_EQ(other.to_arrow_schema().value()->field(0)->name(), "renamed");
  EXPECT_EQ(full.to_arrow_schema().value()->field(0)->name(), "a");

  // Each copy below changes one input of the Arrow schema: blob handling, the row id flag, or the
  // set of ids. Whatever else comes to shape the result must also take part in telling kept
  // schemas apart.
  Projection binary = full;
  binary.blob_handling = BlobProjectionMode::some_blobs_binary({4});
  EXPECT_EQ(binary.to_arrow_schema().value()->field(2)->data_type()->id(), arrow::TypeId::LargeBinary);
  EXPECT_NE(full.to_arrow_schema().value()->field(2)->data_type()->id(), arrow::TypeId::LargeBinary);
  Projection with_id = full;
  with_id.with_row_id = true;
  EXPECT_EQ(with_id.to_arrow_schema().value()->num_fields(), first->num_fields() + 1);
  Projection fewer = full;
  // Id 0 is a, so s moves up to the first place.
  fewer.field_ids.erase(0);
  EXPECT_EQ(fewer.to_arrow_schema().value()->field(0)->name(), "s");
}

TEST(Schema, MergeKeepsExistingIdsAndAppendsNewFieldsWithout) {
  Schema base = sample();  // a 0, s 1 {x 2, y 3}, b 4; metadata k=v
  arrow::Schema incoming({field("c", arrow::int64()), field("a", arrow::int32()),
                          field("s", arrow::struct_({field("z", arrow::float32())}))},
                         {{"k", "w"}, {"n", "1"}});
  auto merged = base.merge(incoming);
  ASSERT_TRUE(merged) << merged.error();
  // The base decides the order of fields both sides have, although incoming lists c first; new
  // fields go to the end of their level.
  EXPECT_EQ(names(merged->fields), (std::vector<std::string>{"a", "s", "b", "c"}));
  std::vector<int32_t> ids;
  for (const Field* f : merged->fields_pre_order()) ids.push_back(f->id);
  // a, s, s.x, s.y, s.z (new), b, c (new)
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, -1, 4, -1}));
  // For a key on both sides the incoming value wins, so k changes from v to w.
  EXPECT_EQ(merged->metadata, (arrow::Metadata{{"k", "w"}, {"n", "1"}}));
  EXPECT_EQ(base.merge(arrow::Schema({}, {}))->fields, base.fields);
  // The name exists in the base as int32, and a merge does not change a type.
  auto clash = base.merge(arrow::Schema({field("a", arrow::utf8())}, {}));
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().to_string().find("Attempt to merge incompatible fields"), std::string::npos);
}

}  // namespace
}  // namespace vimra
