// Schema comparison (with the texts that say why two schemas differ) and projection.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "vimra-core/debug_format.h"
#include "vimra-core/schema.h"

namespace vimra {

namespace {

// NoNewNulls refuses just one of the four pairs: an actual nullable field where the expected one
// is not nullable. A non-nullable field still passes where nulls are expected.
bool nullability_ok(bool actual, bool expected, NullabilityRule rule) {
  switch (rule) {
    case NullabilityRule::Exact: return actual == expected;
    case NullabilityRule::NoNewNulls: return !(actual && !expected);
    case NullabilityRule::Ignore: return true;
  }
  return true;
}

// Two absent dictionaries are equal, one absent is not. When both exist, both must also have their
// values at hand, so a dictionary without values equals nothing, not even itself.
bool dictionaries_equal(const std::optional<FieldDictionary>& a, const std::optional<FieldDictionary>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->values && b->values && a->values->equals(*b->values);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Encodings count by what they hold: a dictionary by its value type, a run-end encoded type by its
// second child, the values, since the first holds the run ends. A dictionary of strings is not
// nested, a dictionary of structs is.
bool is_nested_type(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::List:
    case TypeId::ListView:
    case TypeId::FixedSizeList:
    case TypeId::LargeList:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map: return true;
    case TypeId::Dictionary: return is_nested_type(*t.dictionary_value());
    case TypeId::RunEndEncoded: return is_nested_type(*t.fields().at(1)->data_type());
    default: return false;
  }
}

// Names, logical types and children are compared whatever the options say; ids, dictionaries and
// metadata only on request. Children go through fields_match, which calls back here, so the same
// options hold at each depth.
bool Field::matches_expected(const Field& e, const SchemaMatchOptions& o) const {
  if (name != e.name) return false;
  if (logical_type != e.logical_type) return false;
  if (!nullability_ok(nullable, e.nullable, o.nullability)) return false;
  if (!fields_match(children, e.children, o)) return false;
  if (o.check_field_ids && id != e.id) return false;
  if (o.check_dictionary && !dictionaries_equal(dictionary, e.dictionary)) return false;
  if (o.check_metadata && metadata != e.metadata) return false;
  return true;
}

// With neither leniency option set, the lists must agree position by position. Otherwise fields
// are paired by name, and an expected field may be absent only if it is nullable and
// missing_nullable_ok is set.
bool fields_match(const std::vector<Field>& a, const std::vector<Field>& x, const SchemaMatchOptions& o) {
  if (!o.missing_nullable_ok && !o.any_field_order) {
    if (a.size() != x.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!a[i].matches_expected(x[i], o)) return false;
    return true;
  }
  if (x.empty()) return a.empty();
  if (a.empty()) {
    return o.missing_nullable_ok && std::all_of(x.begin(), x.end(), [](const Field& f) { return f.nullable; });
  }
  // The loop over the expected fields below would not notice an extra actual field, so extras are
  // refused first.
  for (const auto& f : a) {
    if (std::none_of(x.begin(), x.end(), [&](const Field& e) { return e.name == f.name; })) return false;
  }
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < a.size(); ++i) index[a[i].name] = i;
  size_t last = 0;
  for (const auto& e : x) {
    auto it = index.find(e.name);
    if (it == index.end()) {
      if (o.missing_nullable_ok && e.nullable) continue;
      return false;
    }
    if (!a[it->second].matches_expected(e, o)) return false;
    // `last` is the position of the latest matched field; absent ones leave it alone. With b
    // nullable and allowed to be missing, actual [a, c] against expected [a, b, c] gives positions
    // 0, 1 and passes, while [c, a] gives 1, 0 and fails.
    if (!o.any_field_order) {
      if (it->second < last) return false;
      last = it->second;
    }
  }
  return true;
}

// Goes on after a difference, where fields_match stops, so that one call gathers them; the result
// is empty when none is found. `prefix` is the dotted path of the parent, which makes a nested x
// read as s.x.
std::vector<std::string> describe_field_differences(const std::vector<Field>& a, const std::vector<Field>& x,
                                                    const SchemaMatchOptions& o,
                                                    std::optional<std::string_view> prefix) {
  auto qualified = [&](const std::string& name) {
    return prefix ? fmt::format("{}.{}", *prefix, name) : name;
  };
  std::vector<std::string> out;
  // Sorted sets list each name once and in sorted order in the message, whatever the order of the
  // fields.
  std::set<std::string> a_names, x_names;
  for (const auto& f : a) a_names.insert(f.name);
  for (const auto& f : x) x_names.insert(f.name);
  std::vector<std::string> unexpected, missing;
  for (const auto& n : a_names)
    if (!x_names.contains(n)) unexpected.push_back(qualified(n));
  for (const auto& n : x_names) {
    if (a_names.contains(n)) continue;
    if (o.missing_nullable_ok) {
      auto it = std::find_if(x.begin(), x.end(), [&](const Field& f) { return f.name == n; });
      if (it->nullable) continue;
    }
    missing.push_back(qualified(n));
  }
  if (!missing.empty() || !unexpected.empty()) {
    out.push_back(fmt::format("fields did not match, missing=[{}], unexpected=[{}]", join(missing, ", "),
                              join(unexpected, ", ")));
  }

  // Pairs follow the expected order, so a position lower than the one before it means the actual
  // order differs. Names without a partner stay out.
  std::vector<std::pair<size_t, const Field*>> pairs;  // (position in a, expected field)
  for (const auto& e : x) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].name == e.name) {
        pairs.emplace_back(i, &e);
        break;
      }
    }
  }
  if (!o.any_field_order) {
    for (size_t i = 1; i < pairs.size(); ++i) {
      // Expected [a, b] against actual [b, a] gives positions 1, 0. One message shows both full
      // lists, so the first descent ends the search.
      if (pairs[i].first < pairs[i - 1].first) {
        std::vector<std::string> xn, an;
        for (const auto& f : x) xn.push_back(f.name);
        for (const auto& f : a) an.push_back(f.name);
        out.push_back(
            fmt::format("fields in different order, expected: [{}], actual: [{}]", join(xn, ", "), join(an, ", ")));
        break;
      }
    }
  }
  for (const auto& [pos, ep] : pairs) {
    const Field& f = a[pos];
    const Field& e = *ep;
    std::string n = qualified(f.name);
    std::vector<std::string> diffs;
    if (f.name != e.name) diffs.push_back(fmt::format("expected name '{}' but name was '{}'", qualified(e.name), n));
    if (o.check_field_ids && f.id != e.id) diffs.push_back(fmt::format("`{}` should have id {} but id was {}", n, e.id, f.id));
    if (f.logical_type != e.logical_type) {
      diffs.push_back(fmt::format("`{}` should have type {} but type was {}", n, e.logical_type.text(), f.logical_type.text()));
    }
    if (!nullability_ok(f.nullable, e.nullable, o.nullability)) {
      diffs.push_back(fmt::format("`{}` should have nullable={} but nullable={}", n, e.nullable, f.nullable));
    }
    if (o.check_dictionary && !dictionaries_equal(f.dictionary, e.dictionary)) {
      diffs.push_back(fmt::format("dictionary for `{}` did not match expected dictionary", n));
    }
    if (o.check_metadata && f.metadata != e.metadata) {
      diffs.push_back(fmt::format("metadata for `{}` did not match expected metadata", n));
    }
    // The qualified name becomes the prefix for the children, and their messages are folded into
    // the parent's entry, so each pair adds at most one entry to `out`.
    auto child = describe_field_differences(f.children, e.children, o, n);
    if (!child.empty()) diffs.push_back(fmt::format("`{}` had mismatched children: {}", n, join(child, ", ")));
    if (!diffs.empty()) out.push_back(join(diffs, ", "));
  }
  return out;
}

// This schema is the actual side and the argument the expected one. The texts are built only after
// the match has failed.
Status Schema::check_compatible(const Schema& expected, const SchemaMatchOptions& o) const {
  bool metadata_ok = !o.check_metadata || metadata == expected.metadata;
  if (fields_match(fields, expected.fields, o) && metadata_ok) return {};
  auto diffs = describe_field_differences(fields, expected.fields, o);
  if (!metadata_ok) {
    diffs.push_back(fmt::format("metadata did not match, expected: {}, actual: {}", debug::of(expected.metadata),
                                debug::of(metadata)));
  }
  // Repeated names can fail the match and still leave nothing to describe: [a, a] against [a]
  // differs in length under strict matching, yet the one pair agrees. The fallback keeps the
  // message from being empty.
  return std::unexpected(VimraError::schema_mismatch(diffs.empty() ? "unknown reason" : join(diffs, ", ")));
}

// The result follows the order in which columns are first named, not the order of this schema.
Result<Schema> Schema::project(const std::vector<std::string>& columns) const {
  Schema out;
  out.metadata = metadata;
  for (const auto& column : columns) {
    auto parts = split_dots(column);
    const Field* top = field(parts[0]);
    if (top == nullptr) {
      // The schema is searched first, so these two names are passed over only when it has no such
      // column itself. They add nothing to the result; another unknown name is an error.
      if (parts[0] == kRowIdColumn || parts[0] == kRowAddrColumn) continue;
      return std::unexpected(VimraError::schema(fmt::format("Column {} does not exist", column)));
    }
    std::vector<std::string> rest(parts.begin() + 1, parts.end());
    Field narrowed = top->project_path(rest);
    // Asking for "s.x" and then "s.y" narrows s twice; the second is merged into the first, so s
    // appears once, at the place of its first mention.
    auto existing = std::find_if(out.fields.begin(), out.fields.end(), [&](const Field& f) { return f.name == top->name; });
    if (existing != out.fields.end()) {
      VIMRA_TRY(existing->merge(narrowed));
    } else {
      out.fields.push_back(std::move(narrowed));
    }
  }
  return out;
}

// Take s (id 1) with children x (2) and y (3). Ids {1} give s with both children, {2} gives s with
// x alone, and {1, 2} also gives s with x alone unless whole_children is set, which keeps both.
std::optional<Field> Field::project_by_ids(const std::vector<int32_t>& ids, bool whole_children) const {
  std::vector<Field> kept;
  for (const auto& c : children)
    if (auto p = c.project_by_ids(ids, whole_children)) kept.push_back(*std::move(p));
  bool selected = std::find(ids.begin(), ids.end(), id) != ids.end();
  if (selected && (kept.empty() || whole_children)) return *this;
  if (kept.empty()) return std::nullopt;
  Field out = *this;
  out.children = std::move(kept);
  return out;
}

// Fields keep this schema's order. The order of the ids has no effect, and an id that no field has
// is ignored without an error.
Schema Schema::project_by_ids(const std::vector<int32_t>& ids, bool whole_children) const {
  Schema out;
  out.metadata = metadata;
  for (const auto& f : fields)
    if (auto p = f.project_by_ids(ids, whole_children)) out.fields.push_back(*std::move(p));
  return out;
}

// Fields come out in the order of `other`. `missing` governs top-level names only, as
// project_by_field is not given it.
Result<Schema> Schema::project_by_schema(const Schema& other, MissingMode missing, bool fail_on_mismatch) const {
  Schema out;
  out.metadata = metadata;
  for (const auto& g : other.fields) {
    const Field* f = field(g.name);
    if (f == nullptr) {
      if (missing == MissingMode::Fail) {
        return std::unexpected(VimraError::schema(fmt::format("Field {} not found", g.name)));
      }
      continue;
    }
    VIMRA_ASSIGN_OR_RETURN(Field projected, f->project_by_field(g, fail_on_mismatch));
    out.fields.push_back(std::move(projected));
  }
  return out;
}

Result<Schema> Schema::project_by_schema(const arrow::Schema& other, MissingMode missing,
                                         bool fail_on_mismatch) const {
  VIMRA_ASSIGN_OR_RETURN(Schema converted, Schema::try_from_arrow(other));
  return project_by_schema(converted, missing, fail_on_mismatch);
}

// Names this schema lacks are passed over, but a field whose intersection fails ends the whole
// call with that error.
Result<Schema> Schema::intersect_with(const std::vector<Field>& other, bool ignore_types) const {
  Schema out;
  out.metadata = metadata;
  for (const auto& g : other) {
    const Field* f = field(g.name);
    if (f == nullptr) continue;
    VIMRA_ASSIGN_OR_RETURN(Field common, f->intersection(g, ignore_types));
    out.fields.push_back(std::move(common));
  }
  return out;
}

// A field that is not nested is removed once it has a counterpart. A nested one loses the children
// it shares, and goes too when none remain: s{x, y} without s{x} is s{y}, without s{x, y} it is
// nothing.
std::optional<Field> Field::without(const Field& other) const {
  if (!is_nested_type(*data_type())) return std::nullopt;
  std::vector<Field> kept;
  for (const auto& c : children) {
    if (const Field* oc = other.child_by_name(c.name)) {
      if (auto r = c.without(*oc)) kept.push_back(*std::move(r));
    } else {
      kept.push_back(c);
    }
  }
  if (kept.empty()) return std::nullopt;
  Field out = *this;
  out.children = std::move(kept);
  return out;
}

Schema Schema::without(const Schema& other) const {
  Schema out;
  out.metadata = metadata;
  for (const auto& f : fields) {
    const Field* g = other.field(f.name);
    if (g == nullptr) {
      // Only structs are thinned out child by child. A top-level field of another type, lists
      // included, is dropped whole when the name is on both sides.
      out.fields.push_back(f);
    } else if (f.data_type()->id() == arrow::TypeId::Struct) {
      if (auto r = f.without(*g)) out.fields.push_back(*std::move(r));
    }
  }
  return out;
}

// Both child lists must follow the reference's order, since each cursor moves only on a name
// match; a child the reference lacks holds its cursor, and is left out with those behind it. For
// reference [a, b, c], this [a, c] and other [b, c] give a from this, b from other and c merged
// from both.
Field Field::merge_ordered_by(const Field& other, const Field& reference) const {
  std::vector<Field> taken;
  size_t ia = 0, ib = 0;
  for (const auto& r : reference.children) {
    bool has_a = ia < children.size(), has_b = ib < other.children.size();
    if (!has_a && !has_b) break;
    if (has_a && !has_b) {
      if (children[ia].name == r.name) taken.push_back(children[ia++]);
    } else if (!has_a && has_b) {
      if (other.children[ib].name == r.name) taken.push_back(other.children[ib++]);
    } else {
      bool ma = children[ia].name == r.name, mb = other.children[ib].name == r.name;
      if (ma && mb) {
        taken.push_back(children[ia].merge_ordered_by(other.children[ib], r));
        ++ia;
        ++ib;
      } else if (ma) {
        taken.push_back(children[ia++]);
      } else if (mb) {
        taken.push_back(other.children[ib++]);
      }
    }
  }
  Field out = *this;
  out.children = std::move(taken);
  return out;
}

Result<Schema> Schema::merge(const arrow::Schema& incoming_arrow) const {
  VIMRA_ASSIGN_OR_RETURN(Schema incoming, Schema::try_from_arrow(incoming_arrow));
  // The conversion numbered the incoming fields from their own schema, and those ids could clash
  // with the ones kept here.
  for (auto& f : incoming.fields) f.clear_ids();
  Schema out;
  for (const auto& f : fields) {
    Field copy = f;
    if (const Field* other = incoming.field(f.name)) VIMRA_TRY(copy.merge(*other));
    out.fields.push_back(std::move(copy));
  }
  for (const auto& f : incoming.fields) {
    // The check runs against the growing result, so a name repeated in the incoming schema is
    // added once.
    bool present = std::any_of(out.fields.begin(), out.fields.end(), [&](const Field& g) { return g.name == f.name; });
    if (!present) out.fields.push_back(f);
  }
  // Own entries go in first so that incoming ones overwrite them: {k: 1, j: 2} with {k: 3} gives
  // {k: 3, j: 2}.
  out.metadata = metadata;
  for (const auto& [k, v] : incoming.metadata) out.metadata[k] = v;
  return out;
}

}  // namespace vimra
