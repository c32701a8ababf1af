// Struct-array merging.

#include "vimra-arrow/struct_merge.h"

#include <fmt/format.h>

#include <unordered_set>

#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/error.h"

namespace vimra {

namespace {

using arrow::TypeId;

// An array of length 0 also counts as entirely null, since 0 equals 0.
bool entirely_null(const arrow::Array& a) { return a.null_count() == a.length(); }

// Tells whether a side takes part in combining validity: it does not when it has no bitmap, when
// its rows are all null, or when it has no rows.
bool absent(const std::optional<arrow::NullBuffer>& v) { return !v || v->null_count() == v->len(); }

// Matches TypeId::List only. Lists of another type id do not qualify and are treated by the merges
// below as plain columns.
bool is_list_of_struct(const arrow::DataType& t) {
  return t.id() == TypeId::List && t.field()->data_type()->id() == TypeId::Struct;
}

arrow::Result<std::shared_ptr<const arrow::StructArray>> build_struct(arrow::Fields fields,
                                                                     std::vector<arrow::ArrayRef> columns,
                                                                     std::optional<arrow::NullBuffer> nulls,
                                                                     int64_t length) {
  // Two structs without fields, or a target that matches nothing on either side, end here as an
  // error instead of a struct without columns.
  if (fields.empty()) return std::unexpected(arrow::Error::invalid_argument("a merge of two structs yields no field"));
  return arrow::StructArray::try_new_with_length(std::move(fields), std::move(columns), std::move(nulls), length);
}

const arrow::StructArray& as_struct(const arrow::Array& a) {
  VIMRA_CHECK(a.type_id() == TypeId::Struct, "struct array");
  return arrow::as<arrow::StructArray>(a);
}

const arrow::ListArray& as_list(const arrow::Array& a) {
  VIMRA_CHECK(a.type_id() == TypeId::List, "list array");
  return arrow::as<arrow::ListArray>(a);
}

// All item values of a list (its offsets index into them).
const arrow::StructArray& items(const arrow::ListArray& l) { return as_struct(*l.values()); }

// The list's own offsets (length + 1 of them), shared.
arrow::Buffer offsets_of(const arrow::ListArray& l) {
  const arrow::Buffer& b = l.data().buffers[0];
  // A list array may come with an empty offsets buffer; its offsets are then taken from the
  // accessor and put in a buffer, so callers get one in either case.
  if (b.empty()) return arrow::Buffer::from_values(std::span<const int32_t>(l.value_offsets()));
  // The factor 4 is the size of an int32 offset. A list array with offset 2 and length 3 yields
  // bytes 8 to 24, which hold 4 offsets.
  return b.slice(l.offset() * 4, (l.length() + 1) * 4);
}

}  // namespace

// When just one side takes part, its bitmap is passed on unchanged; when neither does, the result
// has no bitmap.
std::optional<arrow::NullBuffer> combine_struct_validity(const std::optional<arrow::NullBuffer>& left,
                                                         const std::optional<arrow::NullBuffer>& right) {
  bool l = !absent(left), r = !absent(right);
  if (!l && !r) return std::nullopt;
  if (l && !r) return left;
  if (!l && r) return right;
  if (left->null_count() == 0 && right->null_count() == 0) return left;
  // A set bit means valid, so OR keeps a row that either side has: 1,0,0 with 0,0,1 gives 1,0,1.
  return arrow::NullBuffer(left->inner() | right->inner());
}

// Needed because a merged struct can be valid at a row where one side was null. If left is null at
// row 1 and right is not, the merged row 1 is valid, and a left-only child would otherwise show
// whatever value lay under left's null.
arrow::Result<arrow::ArrayRef> mask_child_validity(const arrow::ArrayRef& child,
                                                   const std::optional<arrow::NullBuffer>& parent) {
  if (!parent || parent->null_count() == 0) return child;
  // The bitmaps are combined row by row, so unequal lengths are reported before the AND.
  if (parent->len() != child->length()) {
    return std::unexpected(arrow::Error::invalid_argument(fmt::format(
        "a child of {} rows cannot be masked by the validity of {} rows", child->length(), parent->len())));
  }
  // Only the validity of this copy is changed; the input child keeps its own.
  arrow::ArrayData d = child->data();
  if (d.nulls) {
    // A row stays valid only where child and parent both are: 1,1,0 with 1,0,1 gives 1,0,0.
    // Without a bitmap of its own, the child takes the parent's as it is.
    d.nulls = arrow::NullBuffer(d.nulls->inner() & parent->inner());
  } else {
    d.nulls = parent;
  }
  return arrow::try_make_array(std::move(d));
}

// Merges the items as two structs and puts the left's offsets and validity back over them. The
// merged items form one array indexed by one set of offsets, so both sides must place their items
// at the same positions.
arrow::Result<std::shared_ptr<const arrow::ListArray>> merge_list_of_struct_columns(const arrow::ListArray& left,
                                                                                   const arrow::ListArray& right) {
  // Rows of two files that disagree on the lengths of their lists: a damaged or mismatched
  // file, not a broken invariant of this process.
  auto lo = left.value_offsets(), ro = right.value_offsets();
  // The four-iterator form also compares the number of offsets. Values are compared, not list
  // lengths: 0,2,5 against 3,5,8 is refused although both describe lists of 2 and 3 items.
  if (!std::equal(lo.begin(), lo.end(), ro.begin(), ro.end())) {
    return std::unexpected(
        arrow::Error::invalid_argument("Attempt to merge list struct arrays which do not have same offsets"));
  }
  auto merged = VIMRA_TRY(merge_struct_columns(items(left), items(right)));
  // The item type comes from the merged struct, because it can have more fields than the left's
  // item did.
  auto item = arrow::field(left.value_field()->name(), merged->data_type(), left.value_field()->is_nullable());
  return arrow::ListArray::try_new(std::move(item), offsets_of(left), merged, left.nulls());
}

// The template supplies the offsets, the list and item validity and the item columns. The other
// list contributes only fields the template lacks, filled with nulls. The left's fields come
// first, then the right's new ones, whichever side is the template.
arrow::Result<std::shared_ptr<const arrow::ListArray>> merge_list_of_struct_with_null_side(
    const arrow::ListArray& left, const arrow::ListArray& right, const arrow::ListArray& tmpl) {
  const auto& li = items(left);
  const auto& ri = items(right);
  const auto& ti = items(tmpl);
  // This is the number of items, not of lists: the null columns must be as long as the template's
  // item columns.
  int64_t n = ti.length();
  arrow::Fields fields;
  std::unordered_set<std::string> left_names;
  for (const auto& f : li.fields()) {
    fields.push_back(f);
    left_names.insert(f->name());
  }
  for (const auto& f : ri.fields())
    if (!left_names.contains(f->name())) fields.push_back(f);
  std::vector<arrow::ArrayRef> columns;
  // Taken by reference, so that a change of nullability below reaches the field list the struct is
  // built from.
  for (auto& f : fields) {
    arrow::ArrayRef c = ti.column_by_name(f->name());
    if (c) {
      columns.push_back(std::move(c));
      continue;
    }
    // The side without values contributes only nulls; a non-nullable field could not hold
    // them, so the filled-in field admits nulls.
    columns.push_back(arrow::new_null_array(f->data_type(), n));
    if (!f->is_nullable()) f = f->with_nullable(true);
  }
  auto merged = VIMRA_TRY(build_struct(std::move(fields), std::move(columns), ti.nulls(), n));
  auto item = arrow::field(left.value_field()->name(), merged->data_type(), true);
  return arrow::ListArray::try_new(std::move(item), offsets_of(tmpl), merged, tmpl.nulls());
}

// Two passes set the field order: the left's fields, each merged with its namesake on the right,
// then the fields found only on the right. Left {a, s{x}} and right {s{y}, b} give {a, s{x, y},
// b}. Both sides must have the same number of rows, as the result takes the left's length.
arrow::Result<std::shared_ptr<const arrow::StructArray>> merge_struct_columns(const arrow::StructArray& left,
                                                                             const arrow::StructArray& right) {
  auto validity = combine_struct_validity(left.nulls(), right.nulls());
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> columns;
  const auto& lf = left.fields();
  const auto& rf = right.fields();
  std::unordered_set<std::string> left_names;
  for (size_t i = 0; i < lf.size(); ++i) {
    const auto& L = lf[i];
    left_names.insert(L->name());
    const arrow::ArrayRef& lc = left.column(i);
    size_t j = 0;
    while (j < rf.size() && rf[j]->name() != L->name()) ++j;
    // A field found only on the left keeps its type, but its rows are nulled where the left struct
    // is null.
    if (j == rf.size()) {
      fields.push_back(L);
      columns.push_back(VIMRA_TRY(mask_child_validity(lc, left.nulls())));
      continue;
    }
    const auto& R = rf[j];
    const arrow::ArrayRef& rc = right.column(j);
    const auto& lt = *L->data_type();
    const auto& rt = *R->data_type();
    if (lt.id() == TypeId::Struct && rt.id() == TypeId::Struct) {
      auto merged = VIMRA_TRY(merge_struct_columns(as_struct(*lc), as_struct(*rc)));
      // The field is rebuilt around the merged type, since the left's type lacks the children that
      // came from the right. Name and nullability stay the left's.
      fields.push_back(arrow::field(L->name(), merged->data_type(), L->is_nullable()));
      columns.push_back(merged);
    } else if (is_list_of_struct(lt) && is_list_of_struct(rt)) {
      // With equal item types the right has no field to add, so the left's list is used whole and
      // the offsets are not compared.
      if (lt.field()->data_type()->equals(*rt.field()->data_type())) {
        fields.push_back(L);
        columns.push_back(lc);
        continue;
      }
      const auto& ll = as_list(*lc);
      const auto& rl = as_list(*rc);
      std::shared_ptr<const arrow::ListArray> merged;
      // The left is tested first, so when both lists are entirely null the right one becomes the
      // template. Handling null sides here also spares them the offset comparison, which their
      // offsets might not pass.
      if (entirely_null(ll)) {
        merged = VIMRA_TRY(merge_list_of_struct_with_null_side(ll, rl, rl));
      } else if (entirely_null(rl)) {
        merged = VIMRA_TRY(merge_list_of_struct_with_null_side(ll, rl, ll));
      } else {
        merged = VIMRA_TRY(merge_list_of_struct_columns(ll, rl));
      }
      fields.push_back(arrow::field(L->name(), merged->data_type(), L->is_nullable()));
      columns.push_back(merged);
    } else {
      // For other pairs of the same name, including those of different kinds, the left's column is
      // kept and the right's is left out.
      fields.push_back(L);
      columns.push_back(VIMRA_TRY(mask_child_validity(lc, left.nulls())));
    }
  }
  // The names gathered in the first pass keep a field already handled there from appearing twice.
  for (size_t j = 0; j < rf.size(); ++j) {
    if (left_names.contains(rf[j]->name())) continue;
    fields.push_back(rf[j]);
    columns.push_back(VIMRA_TRY(mask_child_validity(right.column(j), right.nulls())));
  }
  return build_struct(std::move(fields), std::move(columns), std::move(validity), left.length());
}

// The target decides which fields appear and in what order; one found on neither side is skipped.
// Only structs found on both sides are merged, recursively with the target's child fields. In
// other cases a single side supplies the column, the left first, so lists of structs are not
// merged here.
arrow::Result<std::shared_ptr<const arrow::StructArray>> merge_struct_columns_with_fields(
    const arrow::StructArray& left, const arrow::StructArray& right, const arrow::Fields& target) {
  auto validity = combine_struct_validity(left.nulls(), right.nulls());
  // A match needs the name and agreement on being a struct or not, so a struct target passes over
  // an int column of the same name. Other type differences are not looked at.
  auto find = [](const arrow::StructArray& s, const arrow::Field& t) -> std::optional<size_t> {
    bool want_struct = t.data_type()->id() == TypeId::Struct;
    const auto& fs = s.fields();
    for (size_t i = 0; i < fs.size(); ++i) {
      if (fs[i]->name() == t.name() && (fs[i]->data_type()->id() == TypeId::Struct) == want_struct) return i;
    }
    return std::nullopt;
  };
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> columns;
  for (const auto& t : target) {
    auto li = find(left, *t);
    auto ri = find(right, *t);
    if (li && ri && t->data_type()->id() == TypeId::Struct) {
      auto merged = VIMRA_TRY(merge_struct_columns_with_fields(as_struct(*left.column(*li)),
                                                               as_struct(*right.column(*ri)), t->data_type()->fields()));
      fields.push_back(arrow::field(t->name(), merged->data_type(), t->is_nullable()));
      columns.push_back(merged);
    } else if (li) {
      // The source's own field goes with its column, so the declared type is the type the column
      // really has, even where the target says otherwise.
      fields.push_back(left.fields()[*li]);
      columns.push_back(VIMRA_TRY(mask_child_validity(left.column(*li), left.nulls())));
    } else if (ri) {
      fields.push_back(right.fields()[*ri]);
      columns.push_back(VIMRA_TRY(mask_child_validity(right.column(*ri), right.nulls())));
    }
  }
  return build_struct(std::move(fields), std::move(columns), std::move(validity), left.length());
}

namespace {
// The merges take their length from the left side, so both batches have to agree on the row count
// before one starts.
arrow::Result<void> same_rows(const arrow::RecordBatch& left, const arrow::RecordBatch& right) {
  if (left.num_rows() != right.num_rows()) {
    return std::unexpected(arrow::Error::invalid_argument(fmt::format(
        "Attempt to merge two RecordBatch with different sizes: {} != {}", left.num_rows(), right.num_rows())));
  }
  return {};
}
}  // namespace

arrow::Result<arrow::RecordBatch> RecordBatchExt::merge(const arrow::RecordBatch& left,
                                                        const arrow::RecordBatch& right) {
  VIMRA_TRY(same_rows(left, right));
  auto merged = VIMRA_TRY(merge_struct_columns(*left.to_struct_array(), *right.to_struct_array()));
  // The schema metadata of the result comes from the left batch; the right's is not merged in.
  return rebuild_from_struct_array(left, *merged);
}

arrow::Result<arrow::RecordBatch> RecordBatchExt::merge_with_schema(const arrow::RecordBatch& left,
                                                                    const arrow::RecordBatch& right,
                                                                    const arrow::Schema& target) {
  VIMRA_TRY(same_rows(left, right));
  // Where no target struct is found on both sides, every column comes whole from one side (a
  // batch's columns have no parent validity to fold in): picked by name, as the merge of the
  // batches' struct arrays would pick them, with no struct array made on the way (a take of
  // a few rows paid more for those than for its rows).
  auto find = [](const arrow::Schema& s, const arrow::Field& t) -> std::optional<size_t> {
    const bool want_struct = t.data_type()->id() == TypeId::Struct;
    for (size_t i = 0; i < s.num_fields(); ++i) {
      const auto& f = s.field(i);
      if (f->name() == t.name() && (f->data_type()->id() == TypeId::Struct) == want_struct) return i;
    }
    return std::nullopt;
  };
  bool flat = true;
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> columns;
  fields.reserve(target.num_fields());
  columns.reserve(target.num_fields());
  for (const auto& t : target.fields()) {
    auto li = find(*left.schema(), *t);
    auto ri = find(*right.schema(), *t);
    if (li && ri && t->data_type()->id() == TypeId::Struct) {
      // The columns picked so far are abandoned: the struct merge below starts again from the
      // whole target.
      flat = false;
      break;
    }
    if (li) {
      fields.push_back(left.schema()->field(*li));
      columns.push_back(left.column(*li));
    } else if (ri) {
      fields.push_back(right.schema()->field(*ri));
      columns.push_back(right.column(*ri));
    }
  }
  // If nothing matched, control falls through to the struct merge, which reports the empty result
  // as an error.
  if (flat && !fields.empty()) {
    arrow::RecordBatchOptions o;
    o.row_count = left.num_rows();
    return arrow::RecordBatch::try_new_with_options(arrow::schema(std::move(fields), left.schema()->metadata()),
                                                    std::move(columns), o);
  }
  auto merged =
      VIMRA_TRY(merge_struct_columns_with_fields(*left.to_struct_array(), *right.to_struct_array(), target.fields()));
  return rebuild_from_struct_array(left, *merged);
}

}  // namespace vimra
