// Logical type texts both ways, conversion of Arrow fields, the Arrow type of a field.

#include "vimra-core/field.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "platform/rt/decimal.h"
#include "platform/utf8/ascii.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/recent_values.h"

namespace vimra {

namespace {

// Text without a colon, empty text included, gives one part, so the result holds at least one
// element and `composite_to_arrow` may read `parts[0]` unchecked. Empty parts are kept: "a::b"
// gives "a", "" and "b". The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_colon(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t p = text.find(':', start);
    if (p == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// Undoes `split_colon` for a run of parts, so a piece that holds colons itself comes back
// unchanged: the zone "+05:30" is split into "+05" and "30" and joined to "+05:30" again.
std::string join_colon(std::span<const std::string_view> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

// A number of a type text ("decimal:128:38:10"); one that is not a number of T is Schema
// with the parser's reason.
template <typename T>
Result<T> parse_int(std::string_view s) {
  // T sets the accepted range as well as the result type: a precision read as uint8_t cannot be
  // 300, so such a text fails here and is not cut down to a smaller number.
  auto n = rt::parse_decimal<T>(s);
  if (!n) return std::unexpected(VimraError::schema(std::string(rt::to_string(n.error()))));
  return *n;
}

VimraError unsupported_logical(std::string_view text) {
  return VimraError::schema(fmt::format("Unsupported logical type: {}", text));
}

// These spellings go into stored texts and must stay the ones `parse_time_unit` accepts, or
// timestamps written here would no longer read back.
const char* unit_text(arrow::TimeUnit u) {
  switch (u) {
    case arrow::TimeUnit::Second: return "s";
    case arrow::TimeUnit::Millisecond: return "ms";
    case arrow::TimeUnit::Microsecond: return "us";
    case arrow::TimeUnit::Nanosecond: return "ns";
  }
  // Reached only by a value outside the four units; `parse_time_unit` refuses "?".
  return "?";
}

// Both the two-byte width and the extension name must match. A plain two-byte binary item without
// that metadata is left to the general path and gets a text such as
// "fixed_size_list:fixed_size_binary:2:16".
bool is_bfloat16_item(const arrow::Field& item) {
  if (item.data_type()->id() != arrow::TypeId::FixedSizeBinary || item.data_type()->fixed_size() != 2) return false;
  auto it = item.metadata().find(std::string(kExtensionNameKey));
  return it != item.metadata().end() && it->second == kBFloat16ExtensionName;
}

// Rebuilds the item that `is_bfloat16_item` recognises, so a list made from a stored text is
// written as the same text again. The item's name and nullability are not part of the text:
// whatever they were at first, the list read back has a nullable "item".
arrow::FieldRef bfloat16_item_field() {
  return arrow::field("item", arrow::fixed_size_binary(2), true,
                      {{std::string(kExtensionNameKey), std::string(kBFloat16ExtensionName)},
                       {std::string(kExtensionMetadataKey), ""}});
}

// The text of the item of a fixed-size list or a dictionary must read back on its own, or
// the stored schema could not be reopened.
Status check_readable(const LogicalType& item, const arrow::DataType& whole) {
  // Runs the reader itself on the new text, so the rule follows whatever `to_arrow` supports. A
  // "list" or "struct" text fails because it says nothing of its children. The error names the
  // whole outer type, which is the one the caller passed in.
  if (!item.to_arrow()) {
    return std::unexpected(VimraError::schema(fmt::format("Unsupported data type: {}", whole.to_string())));
  }
  return {};
}

// Picks the encoding from the outermost type alone. Lists count as Plain whatever their items are,
// and the four variable-length string and binary types are VarBinary.
std::optional<Encoding> encoding_of(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::FixedSizeBinary:
    case TypeId::List:
    case TypeId::FixedSizeList:
    case TypeId::LargeList:
    case TypeId::Decimal128:
    case TypeId::Decimal256: return Encoding::Plain;
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return Encoding::VarBinary;
    case TypeId::Dictionary: return Encoding::Dictionary;
    // Struct and Null end here among others: they have no encoding of their own, which is no
    // error, and `try_from_arrow` leaves the field's encoding empty.
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view storage_class_name(StorageClass c) { return c == StorageClass::Blob ? "Blob" : "Default"; }

std::string_view encoding_name(Encoding e) {
  switch (e) {
    case Encoding::Plain: return "Plain";
    case Encoding::VarBinary: return "VarBinary";
    case Encoding::Dictionary: return "Dictionary";
    case Encoding::RLE: return "RLE";
  }
  return "?";
}

Result<arrow::TimeUnit> parse_time_unit(std::string_view text) {
  if (text == "s") return arrow::TimeUnit::Second;
  if (text == "ms") return arrow::TimeUnit::Millisecond;
  if (text == "us") return arrow::TimeUnit::Microsecond;
  if (text == "ns") return arrow::TimeUnit::Nanosecond;
  return std::unexpected(VimraError::arrow(fmt::format("Unsupported TimeUnit: {}", text)));
}

Result<LogicalType> LogicalType::from_arrow(const arrow::DataType& t) {
  using arrow::TypeId;
  switch (t.id()) {
    case TypeId::Null: return LogicalType("null");
    case TypeId::Boolean: return LogicalType("bool");
    case TypeId::Int8: return LogicalType("int8");
    case TypeId::Int16: return LogicalType("int16");
    case TypeId::Int32: return LogicalType("int32");
    case TypeId::Int64: return LogicalType("int64");
    case TypeId::UInt8: return LogicalType("uint8");
    case TypeId::UInt16: return LogicalType("uint16");
    case TypeId::UInt32: return LogicalType("uint32");
    case TypeId::UInt64: return LogicalType("uint64");
    case TypeId::Float16: return LogicalType("halffloat");
    case TypeId::Float32: return LogicalType("float");
    case TypeId::Float64: return LogicalType("double");
    case TypeId::Timestamp:
      // A missing zone is written as "-", so the text has at least three parts, as the reader
      // demands: microseconds without a zone give "timestamp:us:-".
      return LogicalType(fmt::format("timestamp:{}:{}", unit_text(t.time_unit()), t.timezone() ? *t.timezone() : "-"));
    case TypeId::Date32: return LogicalType("date32:day");
    case TypeId::Date64: return LogicalType("date64:ms");
    case TypeId::Time32: return LogicalType(fmt::format("time32:{}", unit_text(t.time_unit())));
    case TypeId::Time64: return LogicalType(fmt::format("time64:{}", unit_text(t.time_unit())));
    case TypeId::Duration: return LogicalType(fmt::format("duration:{}", unit_text(t.time_unit())));
    case TypeId::Binary: return LogicalType("binary");
    case TypeId::FixedSizeBinary: return LogicalType(fmt::format("fixed_size_binary:{}", t.fixed_size()));
    case TypeId::LargeBinary: return LogicalType("large_binary");
    case TypeId::Utf8: return LogicalType("string");
    case TypeId::LargeUtf8: return LogicalType("large_string");
    case TypeId::List:
      // The text tells only whether the items are structs. The item type itself lives in the
      // field's child, which is why such a text cannot be turned back by `LogicalType::to_arrow`
      // alone and `try_data_type` must build lists from children.
      return LogicalType(t.field()->data_type()->id() == TypeId::Struct ? "list.struct" : "list");
    case TypeId::LargeList:
      return LogicalType(t.field()->data_type()->id() == TypeId::Struct ? "large_list.struct" : "large_list");
    case TypeId::FixedSizeList: {
      // Must come before the general path, which would write the item as "fixed_size_binary:2" and
      // lose the extension name, since item metadata is not part of the text.
      if (is_bfloat16_item(*t.field())) {
        return LogicalType(fmt::format("fixed_size_list:{}:{}", kBFloat16ExtensionName, t.fixed_size()));
      }
      // The item text is nested whole and the size goes last. A list of 8 lists of 4 floats
      // becomes "fixed_size_list:fixed_size_list:float:4:8"; the reader takes 8 off the end and
      // reads "fixed_size_list:float:4" as the item.
      VIMRA_ASSIGN_OR_RETURN(LogicalType item, from_arrow(*t.field()->data_type()));
      VIMRA_TRY(check_readable(item, t));
      return LogicalType(fmt::format("fixed_size_list:{}:{}", item.text(), t.fixed_size()));
    }
    case TypeId::Struct: return LogicalType("struct");
    case TypeId::Dictionary: {
      VIMRA_ASSIGN_OR_RETURN(LogicalType value, from_arrow(*t.dictionary_value()));
      VIMRA_ASSIGN_OR_RETURN(LogicalType key, from_arrow(*t.dictionary_key()));
      VIMRA_TRY(check_readable(value, t));
      VIMRA_TRY(check_readable(key, t));
      // The value comes before the key here, while `arrow::dictionary` takes the key first.
      // Strings with int32 keys give "dict:string:int32:false".
      return LogicalType(fmt::format("dict:{}:{}:false", value.text(), key.text()));
    }
    case TypeId::Decimal128: return LogicalType(fmt::format("decimal:128:{}:{}", t.precision(), t.scale()));
    case TypeId::Decimal256: return LogicalType(fmt::format("decimal:256:{}:{}", t.precision(), t.scale()));
    default: return std::unexpected(VimraError::schema(fmt::format("Unsupported data type: {}", t.to_string())));
  }
}

namespace {

// The types of texts of more than a name (dictionaries, decimals, timestamps, fixed-size
// types).
Result<arrow::DataTypeRef> composite_to_arrow(const std::string& text) {
  using arrow::TimeUnit;
  // The parts point into `text`, so anything kept beyond this call is copied into a string first,
  // as the joins below do.
  std::vector<std::string_view> parts = split_colon(text);
  std::string_view head = parts[0];
  const size_t n = parts.size();
  if (head == "dict") {
    // Read from the right: the key and the ordered flag never hold ":", the value type may
    // (a dictionary of timestamps with a zone, of decimals).
    if (n < 4) return std::unexpected(VimraError::schema(fmt::format("Unsupported dictionary type: {}", text)));
    // Leaves out the head and the last two parts. "dict:timestamp:us:+05:30:int32:false" has n =
    // 7, so the four parts from index 1 give the value "timestamp:us:+05:30" and `parts[5]` gives
    // the key "int32". The check on n keeps n - 3 at 1 or more.
    LogicalType value(join_colon(std::span(parts).subspan(1, n - 3)));
    LogicalType key{std::string(parts[n - 2])};
    VIMRA_ASSIGN_OR_RETURN(auto value_type, value.to_arrow());
    VIMRA_ASSIGN_OR_RETURN(auto key_type, key.to_arrow());
    return arrow::dictionary(std::move(key_type), std::move(value_type));
  }
  if (head == "decimal") {
    // No piece of a decimal text may hold a colon, so the count must match exactly, unlike the "at
    // least" checks of the types that nest a text or a zone.
    if (n != 4) return std::unexpected(VimraError::schema(fmt::format("Unsupported decimal type: {}", text)));
    VIMRA_ASSIGN_OR_RETURN(int16_t width, parse_int<int16_t>(parts[1]));
    VIMRA_ASSIGN_OR_RETURN(uint8_t precision, parse_int<uint8_t>(parts[2]));
    VIMRA_ASSIGN_OR_RETURN(int8_t scale, parse_int<int8_t>(parts[3]));
    // The width is judged after all three numbers have been read, so a text with both a bad width
    // and a bad scale reports the scale.
    if (width == 256) return arrow::decimal256(precision, scale);
    if (width == 128) return arrow::decimal128(precision, scale);
    return std::unexpected(
        VimraError::schema(fmt::format("Only Decimal128 and Decimal256 is supported. Found {}", width)));
  }
  if (head == "timestamp") {
    // A zone may hold ":" ("+05:30"): everything after the unit is the zone.
    if (n < 3) return std::unexpected(VimraError::schema(fmt::format("Unsupported timestamp type: {}", text)));
    VIMRA_ASSIGN_OR_RETURN(auto unit, parse_time_unit(parts[1]));
    std::string zone = join_colon(std::span(parts).subspan(2));
    // "-" is the mark `from_arrow` writes for no zone. Passing it on would make a timestamp with a
    // zone of that name, a different type from the one stored.
    if (zone == "-") return arrow::timestamp(unit);
    return arrow::timestamp(unit, std::move(zone));
  }
  if (head == "fixed_size_list") {
    if (n < 3) return std::unexpected(unsupported_logical(text));
    // The size is taken from the end because the item text may hold colons: in
    // "fixed_size_list:decimal:128:38:10:4" the size is 4 and the item "decimal:128:38:10".
    VIMRA_ASSIGN_OR_RETURN(int32_t size, parse_int<int32_t>(parts[n - 1]));
    // The size is parsed as a signed number, so a negative one can get this far and is refused
    // here. Zero is accepted.
    if (size < 0) return std::unexpected(unsupported_logical(text));
    std::string item_text = join_colon(std::span(parts).subspan(1, n - 2));
    // The extension name stands in the item's place but is no logical type by itself: `to_arrow`
    // would refuse it, so it has to be caught first.
    if (item_text == kBFloat16ExtensionName) return arrow::fixed_size_list(bfloat16_item_field(), size);
    VIMRA_ASSIGN_OR_RETURN(auto item_type, LogicalType(std::move(item_text)).to_arrow());
    // The text keeps only the item's type, so its name and nullability are set to fixed values.
    // Two source lists that differ just in those read back as the same type.
    return arrow::fixed_size_list(arrow::field("item", std::move(item_type), true), size);
  }
  if (head == "fixed_size_binary") {
    if (n != 2) return std::unexpected(unsupported_logical(text));
    VIMRA_ASSIGN_OR_RETURN(int32_t size, parse_int<int32_t>(parts[1]));
    if (size < 0) return std::unexpected(unsupported_logical(text));
    return arrow::fixed_size_binary(size);
  }
  return std::unexpected(unsupported_logical(text));
}

}  // namespace

// Tries the table of whole texts, then this thread's recent results, and parses last. Nested texts
// come back through here from `composite_to_arrow`, each time with a shorter text, so the
// recursion ends.
Result<arrow::DataTypeRef> LogicalType::to_arrow() const {
  using arrow::TimeUnit;
  // Built once, on the first call, and only read afterwards, so threads may share it. The keys are
  // views of string literals, which live as long as the program. Texts such as "date32:day" are
  // matched whole, colon included. A combination that is not listed, such as "time32:ns", falls
  // through to the parser and is refused there.
  static const std::unordered_map<std::string_view, arrow::DataTypeRef> fixed = {
      {"null", arrow::null()},
      {"bool", arrow::boolean()},
      {"int8", arrow::int8()},
      {"int16", arrow::int16()},
      {"int32", arrow::int32()},
      {"int64", arrow::int64()},
      {"uint8", arrow::uint8()},
      {"uint16", arrow::uint16()},
      {"uint32", arrow::uint32()},
      {"uint64", arrow::uint64()},
      {"halffloat", arrow::float16()},
      {"float", arrow::float32()},
      {"double", arrow::float64()},
      {"string", arrow::utf8()},
      {"binary", arrow::binary()},
      {"large_string", arrow::large_utf8()},
      {"large_binary", arrow::large_binary()},
      {"date32:day", arrow::date32()},
      {"date64:ms", arrow::date64()},
      {"time32:s", arrow::time32(TimeUnit::Second)},
      {"time32:ms", arrow::time32(TimeUnit::Millisecond)},
      {"time64:us", arrow::time64(TimeUnit::Microsecond)},
      {"time64:ns", arrow::time64(TimeUnit::Nanosecond)},
      {"duration:s", arrow::duration(TimeUnit::Second)},
      {"duration:ms", arrow::duration(TimeUnit::Millisecond)},
      {"duration:us", arrow::duration(TimeUnit::Microsecond)},
      {"duration:ns", arrow::duration(TimeUnit::Nanosecond)},
  };
  if (auto it = fixed.find(text_); it != fixed.end()) return it->second;
  // The types read from their parts (a vector column's fixed-size list above all) are asked
  // for again and again, by every schema a plan builds: the last few are kept per thread.
  thread_local RecentValues<std::pair<std::string, arrow::DataTypeRef>, 8> made;
  if (const auto* kept = made.find([&](const auto& m) { return m.first == text_; })) return kept->second;
  // Parsing a nested type may call `to_arrow` again and change `made`, so no pointer obtained from
  // `find` may be held across this call. The nested types are put in before the outer one.
  VIMRA_ASSIGN_OR_RETURN(arrow::DataTypeRef type, composite_to_arrow(text_));
  made.put({text_, type});
  return type;
}

std::string FieldDictionary::debug_string() const {
  return debug::Struct("Dictionary")
      .field("offset", offset)
      .field("length", length)
      .field_text("values", values ? debug::some_text(values->debug_string()) : debug::none())
      .finish();
}

std::string BlobProjectionMode::debug_string() const {
  // The set iterates in ascending order, so equal modes print alike however their ids were added.
  // An empty set prints as "SomeBinary({})".
  auto with_ids = [&](std::string_view name) {
    std::string s = "{";
    bool first = true;
    for (uint32_t id : ids) {
      if (!first) s += ", ";
      first = false;
      s += std::to_string(id);
    }
    return std::string(name) + "(" + s + "})";
  };
  switch (kind) {
    case Kind::AllBinary: return "AllBinary";
    case Kind::BlobsDescriptions: return "BlobsDescriptions";
    case Kind::AllDescriptions: return "AllDescriptions";
    case Kind::SomeBlobsBinary: return with_ids("SomeBlobsBinary");
    case Kind::SomeBinary: return with_ids("SomeBinary");
  }
  return "?";
}

// Converts the children first, so an unsupported type deep in the tree is reported before its
// parent's text is made. Ids and parent ids stay -1 and no dictionary is attached; the caller has
// to supply those.
Result<Field> Field::try_from_arrow(const arrow::Field& f) {
  using arrow::TypeId;
  const arrow::DataType& t = *f.data_type();
  std::vector<Field> children;
  // Only these kinds get child fields. Fixed-size lists and dictionaries carry their inner types
  // in the logical text and so remain leaves of the field tree.
  if (t.id() == TypeId::List || t.id() == TypeId::LargeList) {
    // The item becomes the single child, at index 0, where `try_data_type` looks for it.
    VIMRA_ASSIGN_OR_RETURN(Field item, try_from_arrow(*t.field()));
    children.push_back(std::move(item));
  } else if (t.id() == TypeId::Struct) {
    children.reserve(t.fields().size());
    for (const auto& c : t.fields()) {
      VIMRA_ASSIGN_OR_RETURN(Field child, try_from_arrow(*c));
      children.push_back(std::move(child));
    }
  }

  StorageClass storage_class = StorageClass::Default;
  bool primary_key = false;
  if (!f.metadata().empty()) {
    if (auto it = f.metadata().find(std::string(kStorageClassKey)); it != f.metadata().end()) {
      if (it->second == "blob") {
        storage_class = StorageClass::Blob;
      } else if (it->second != "default" && !it->second.empty()) {
        return std::unexpected(VimraError::schema(fmt::format("Unknown storage class: {}", it->second)));
      }
    }
    if (auto it = f.metadata().find(std::string(kUnenforcedPrimaryKeyKey)); it != f.metadata().end()) {
      // Letter case does not matter here, unlike for the storage class, and an unknown value is no
      // error: "TRUE" and "Yes" set the flag, "on" leaves it unset.
      std::string v = utf8::lower_ascii(it->second);
      primary_key = v == "true" || v == "1" || v == "yes";
    }
  }

  Field out;
  out.name = f.name();
  VIMRA_ASSIGN_OR_RETURN(out.logical_type, LogicalType::from_arrow(t));
  // The metadata is kept whole, including the keys just interpreted, so they are still there when
  // the field is turned back into an Arrow field.
  out.metadata = f.metadata();
  out.nullable = f.is_nullable();
  out.encoding = encoding_of(t);
  out.children = std::move(children);
  out.storage_class = storage_class;
  out.unenforced_primary_key = primary_key;
  return out;
}

Result<Field> Field::from_data_type(arrow::DataTypeRef type) {
  return try_from_arrow(arrow::Field("", std::move(type), false));
}

namespace {
// Declared ahead because the three functions call each other: a field needs its type, and a struct
// or list type needs the fields of its children.
Result<arrow::FieldRef> try_arrow_field(const Field& f);

// Stops at the first child that cannot be built and hands its error up, in contrast to
// `fields_to_arrow`, which puts each field through a check.
Result<arrow::Fields> try_fields_to_arrow(const std::vector<Field>& fields) {
  arrow::Fields out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    VIMRA_ASSIGN_OR_RETURN(auto af, try_arrow_field(f));
    out.push_back(std::move(af));
  }
  return out;
}

// Structs and lists are built from `children`, since their texts do not describe what they hold;
// the other types come from the text alone. A struct without children is valid and gives an empty
// struct type.
Result<arrow::DataTypeRef> try_data_type(const Field& f) {
  const std::string& text = f.logical_type.text();
  if (f.logical_type.is_struct()) {
    VIMRA_ASSIGN_OR_RETURN(auto fields, try_fields_to_arrow(f.children));
    return arrow::struct_(std::move(fields));
  }
  if (f.logical_type.is_list() || f.logical_type.is_large_list()) {
    // A field read from storage can claim to be a list and have no child. Without this test the
    // access to `children[0]` below would be undefined behaviour.
    if (f.children.empty()) {
      return std::unexpected(VimraError::schema(fmt::format("Field {} of type {} has no item field", f.name, text)));
    }
    VIMRA_ASSIGN_OR_RETURN(auto item, try_arrow_field(f.children[0]));
    // "list" and "list.struct" lead to the same kind of Arrow list; whether the items are structs
    // follows from the child itself.
    return f.logical_type.is_list() ? arrow::list(std::move(item)) : arrow::large_list(std::move(item));
  }
  return f.logical_type.to_arrow();
}

Result<arrow::FieldRef> try_arrow_field(const Field& f) {
  VIMRA_ASSIGN_OR_RETURN(auto type, try_data_type(f));
  // Works on a copy, because the key added below must not show up in the engine field's own
  // metadata.
  arrow::Metadata md = f.metadata;
  // The member decides, so a field made Blob without the metadata key still carries its class into
  // Arrow, and `try_from_arrow` gives it the same class again.
  if (f.storage_class == StorageClass::Blob) md[std::string(kStorageClassKey)] = "blob";
  return arrow::field(f.name, std::move(type), f.nullable, std::move(md));
}
}  // namespace

Result<arrow::DataTypeRef> Field::check_data_type() const { return try_data_type(*this); }

arrow::DataTypeRef Field::data_type() const {
  auto r = try_data_type(*this);
  // The message is chosen by a conditional because `error()` may be called only on a failed
  // result; a plain call would be undefined behaviour when the type was built.
  VIMRA_CHECK(r.has_value(), r ? std::string() : r.error().to_string());
  return *std::move(r);
}

arrow::FieldRef Field::to_arrow_field() const {
  auto r = try_arrow_field(*this);
  VIMRA_CHECK(r.has_value(), r ? std::string() : r.error().to_string());
  return *std::move(r);
}

// For fields already known to be valid: a field whose type cannot be built fails the check in
// `to_arrow_field`, and no error reaches the caller.
arrow::Fields fields_to_arrow(const std::vector<Field>& fields) {
  arrow::Fields out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(f.to_arrow_field());
  return out;
}

// The first format leaves the parenthesis open so that the optional parts can follow. Each child
// is followed by ", ", the last one too: "Field(id=0, name=a, type=list, children=[Field(id=1,
// name=item, type=int32), ])".
std::string Field::to_string() const {
  std::string s = fmt::format("Field(id={}, name={}, type={}", id, name, logical_type.text());
  if (dictionary) s += ", dictionary=" + dictionary->debug_string();
  if (!children.empty()) {
    s += ", children=[";
    for (const auto& c : children) s += c.to_string() + ", ";
    s += "]";
  }
  return s + ")";
}

// Recurses through `children`, so the whole subtree lands in one text. Unset encoding and
// dictionary are printed as none and not left out, which keeps the list of entries the same for
// each field.
std::string Field::debug_string() const {
  return debug::Struct("Field")
      .field("name", name)
      .field("id", id)
      .field("parent_id", parent_id)
      .field_text("logical_type", "LogicalType(" + utf8::debug_quoted(logical_type.text()) + ")")
      .field("metadata", metadata)
      .field_text("encoding", encoding ? debug::some_text(encoding_name(*encoding)) : debug::none())
      .field("nullable", nullable)
      .field_text("children", debug::list(children, [](const Field& c) { return c.debug_string(); }))
      .field_text("dictionary", dictionary ? debug::some_text(dictionary->debug_string()) : debug::none())
      .field_text("storage_class", storage_class_name(storage_class))
      .field("unenforced_primary_key", unenforced_primary_key)
      .finish();
}

const arrow::FieldRef& blob_description_arrow_field() {
  // Initialised on the first call, which the language makes safe between threads; the returned
  // reference stays valid until the program's statics are destroyed.
  static const arrow::FieldRef f = arrow::field(
      "description",
      arrow::struct_({arrow::field("position", arrow::uint64(), true), arrow::field("size", arrow::uint64(), true)}),
      true);
  return f;
}

const Field& blob_description_field() {
  // Derived from the Arrow form, so the two descriptions cannot drift apart when a child is added
  // or renamed. Its ids are all -1; code that needs real ids must set them on a copy, as this
  // shared one is const.
  static const Field f = [] {
    auto r = Field::try_from_arrow(*blob_description_arrow_field());
    // Holds as long as the description consists of supported types without a storage-class entry;
    // a struct of two uint64 children meets that.
    VIMRA_CHECK(r.has_value());
    return *std::move(r);
  }();
  return f;
}

const arrow::FieldRef& row_id_field() {
  static const arrow::FieldRef f = arrow::field(std::string(kRowIdColumn), arrow::uint64(), true);
  return f;
}

const arrow::FieldRef& row_addr_field() {
  static const arrow::FieldRef f = arrow::field(std::string(kRowAddrColumn), arrow::uint64(), true);
  return f;
}

const arrow::SchemaRef& row_id_schema() {
  // Calls `row_id_field()` instead of relying on a global, so the field is sure to exist before
  // the schema is built, whichever of the two is asked for first.
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{row_id_field()});
  return schema;
}

}  // namespace vimra
