/*
 * Renders a protobuf message as one line of text, using its descriptor and reflection, so no
 * record type needs code of its own. message_text goes through the fields in descriptor order and
 * picks a form for each: oneof, map, list, optional or plain. Single values go through value_text,
 * which calls message_text again for a nested message, so the recursion is as deep as the data.
 * The multi-line form is a new layout of the finished one-line text, not a second walk.
 */
#include "vimra-io/proto_debug.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "vimra-core/debug_format.h"

namespace vimra::io {
namespace {

namespace pb = google::protobuf;

// An underscore is dropped and the character after it raised: "row_ids" gives "RowIds". Other
// characters keep their case, so "v_2x" gives "V2x".
std::string upper_camel(const std::string& snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string bytes_text(const std::string& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Without the cast a byte of 0xff would print as -1 where char is signed, not as 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

std::string enum_text(const pb::EnumDescriptor& e, int value) {
  if (const pb::EnumValueDescriptor* v = e.FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

// Declared ahead because value_text and message_text call each other.
std::string message_text(const pb::Message& m);

// One value of a field; `index` is -1 for a singular field.
std::string value_text(const pb::Message& m, const pb::FieldDescriptor& f, int index) {
  const pb::Reflection& r = *m.GetReflection();
  // The sign of `index` must match the field: libprotobuf aborts when a singular getter is used on
  // a repeated field, or the reverse.
  bool rep = index >= 0;
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(rep ? r.GetRepeatedInt32(m, &f, index) : r.GetInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(rep ? r.GetRepeatedInt64(m, &f, index) : r.GetInt64(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r.GetRepeatedUInt32(m, &f, index) : r.GetUInt32(m, &f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r.GetRepeatedUInt64(m, &f, index) : r.GetUInt64(m, &f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return debug::float_text(rep ? r.GetRepeatedDouble(m, &f, index) : r.GetDouble(m, &f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return debug::float_text(rep ? r.GetRepeatedFloat(m, &f, index) : r.GetFloat(m, &f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return (rep ? r.GetRepeatedBool(m, &f, index) : r.GetBool(m, &f)) ? "true" : "false";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // Read as a number, not as a value descriptor, so that a number the enum does not list still
      // reaches enum_text unchanged.
      return enum_text(*f.enum_type(), rep ? r.GetRepeatedEnumValue(m, &f, index) : r.GetEnumValue(m, &f));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r.GetRepeatedString(m, &f, index) : r.GetString(m, &f);
      // Strings and bytes share one C++ type, so only the declared type tells them apart.
      return f.type() == pb::FieldDescriptor::TYPE_BYTES ? bytes_text(s) : utf8::debug_quoted(s);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return message_text(rep ? r.GetRepeatedMessage(m, &f, index) : r.GetMessage(m, &f));
  }
  return "?";
}

std::string map_text(const pb::Message& m, const pb::FieldDescriptor& f) {
  const pb::Reflection& r = *m.GetReflection();
  // Reflection shows a map as a repeated field of entry messages, each with a key and a value
  // field. Valid for map fields only, which message_text checks before calling.
  const pb::FieldDescriptor& key = *f.message_type()->map_key();
  const pb::FieldDescriptor& value = *f.message_type()->map_value();
  // Sorted by the key's own value, so equal maps always print alike.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < r.FieldSize(m, &f); ++i) {
    const pb::Message& entry = r.GetRepeatedMessage(m, &f, i);
    // A string key sorts by its raw characters, not its quoted form, so quotes and escapes have no
    // say in the order.
    std::string sort_key = key.cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING
                               ? entry.GetReflection()->GetString(entry, &key)
                               : value_text(entry, key, -1);
    entries.emplace_back(sort_key, value_text(entry, key, -1) + ": " + value_text(entry, value, -1));
  }
  std::sort(entries.begin(), entries.end());
  std::string out = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += entries[i].second;
  }
  return out + "}";
}

std::string message_text(const pb::Message& m) {
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  debug::Struct s(d.name());
  // The loop meets a oneof once per member; this set lets only the first meeting print it, at that
  // member's place.
  std::set<const pb::OneofDescriptor*> printed;
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    // The "real" lookup passes over the hidden oneof that protobuf makes for a proto3 optional
    // field; such a field goes to the presence branch below.
    if (const pb::OneofDescriptor* o = f.real_containing_oneof()) {
      if (!printed.insert(o).second) continue;
      // Null when no member is set. With a oneof `kind` whose member `row_ids` holds 7, the value
      // printed is Some(RowIds(7)).
      const pb::FieldDescriptor* set = r.GetOneofFieldDescriptor(m, o);
      s.field_text(o->name(), set == nullptr ? debug::none()
                                             : debug::some_text(upper_camel(set->name()) + "(" +
                                                                value_text(m, *set, -1) + ")"));
    } else if (f.is_map()) {
      // Maps are tested before lists because is_repeated() is true for a map field too.
      s.field_text(f.name(), map_text(m, f));
    } else if (f.is_repeated()) {
      std::string out = "[";
      for (int k = 0; k < r.FieldSize(m, &f); ++k) {
        if (k > 0) out += ", ";
        out += value_text(m, f, k);
      }
      s.field_text(f.name(), out + "]");
    } else if (f.has_presence()) {
      s.field_text(f.name(), r.HasField(m, &f) ? debug::some_text(value_text(m, f, -1)) : debug::none());
    } else {
      // Without presence, unset and default look the same, so an unset number prints as 0.
      s.field_text(f.name(), value_text(m, f, -1));
    }
  }
  return s.finish();
}

}  // namespace

std::string record_debug_text(const google::protobuf::Message& message) { return message_text(message); }

std::string record_debug_text_pretty(const google::protobuf::Message& message) {
  return debug::pretty(message_text(message));
}

}  // namespace vimra::io
