/*
 * Translates between in-memory schemas and the FlatBuffers tables that describe them in Arrow IPC.
 * For writing, plan_fields walks the types first, refusing unsupported ones and numbering the
 * dictionaries, and build_schema then follows that plan field by field. For reading, read_schema
 * descends through the tables, checks what it finds and rebuilds types from the children up. It
 * yields the same kind of FieldInfo tree, plus a list of dictionary ids with their value types.
 */
#include "platform/arrow/ipc/metadata.h"

#include <fmt/format.h>

#include "platform/rt/try.h"

namespace arrow::ipc::detail {
namespace {

namespace fbs = flatbuffers;

Error unsupported(const DataType& t) {
  return Error::not_yet_implemented(fmt::format("IPC of data type {} is not supported", t.to_string()));
}

// Recurses depth first with one counter shared by the whole walk, so ids follow the order in which
// dictionaries are met. A dictionary column followed by a struct of two dictionaries gets id 0 for
// the column and 1 and 2 inside the struct.
Result<FieldInfo> plan_type(const DataTypeRef& type, int64_t& next_id) {
  FieldInfo info{type, std::nullopt, {}};
  switch (type->id()) {
    case TypeId::BinaryView:
    case TypeId::Utf8View:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Union:
    case TypeId::Map:
    case TypeId::RunEndEncoded:
      return std::unexpected(unsupported(*type));
    case TypeId::Dictionary: {
      const auto& value = type->dictionary_value();
      if (value->id() == TypeId::Dictionary) return std::unexpected(unsupported(*type));
      info.dict_id = next_id++;
      // The values are written in their own message; their children carry no further
      // dictionaries.
      int64_t none = 0;
      // The separate counter reveals dictionaries deeper inside the value type. For a dictionary
      // of structs that hold a dictionary, it comes back as 1 and the type is refused; next_id is
      // not touched by this inner walk.
      auto inner = VIMRA_TRY(plan_type(value, none));
      if (none != 0) return std::unexpected(unsupported(*type));
      // The value type's children are hung directly under the dictionary's own entry, with no
      // level between. build_field relies on this when it switches to the value type and pairs its
      // fields with these entries.
      info.children = std::move(inner.children);
      return info;
    }
    default: break;
  }
  for (const auto& f : type->fields()) {
    auto child = VIMRA_TRY(plan_type(f->data_type(), next_id));
    info.children.push_back(std::move(child));
  }
  return info;
}

fb::TimeUnit to_fb(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return fb::TimeUnit_SECOND;
    case TimeUnit::Millisecond: return fb::TimeUnit_MILLISECOND;
    case TimeUnit::Microsecond: return fb::TimeUnit_MICROSECOND;
    case TimeUnit::Nanosecond: return fb::TimeUnit_NANOSECOND;
  }
  // The four units return above; this gives a result for a value outside them.
  return fb::TimeUnit_SECOND;
}

// The unit is read from the data and may be any number, so an unknown one gives nullopt, which the
// callers turn into a schema error.
std::optional<TimeUnit> from_fb(fb::TimeUnit u) {
  switch (u) {
    case fb::TimeUnit_SECOND: return TimeUnit::Second;
    case fb::TimeUnit_MILLISECOND: return TimeUnit::Millisecond;
    case fb::TimeUnit_MICROSECOND: return TimeUnit::Microsecond;
    case fb::TimeUnit_NANOSECOND: return TimeUnit::Nanosecond;
  }
  return std::nullopt;
}

fbs::Offset<fb::Int> build_int(fbs::FlatBufferBuilder& b, const DataType& t) {
  return fb::CreateInt(b, static_cast<int32_t>(t.bit_width()), t.is_signed_integer());
}

// The type table of a field, by its union tag.
std::pair<fb::Type, fbs::Offset<void>> build_type(fbs::FlatBufferBuilder& b, const DataType& t) {
  // A FlatBuffers union is a tag plus an untyped offset, so each case must return a matching pair;
  // with the wrong tag a reader would interpret the table as another type.
  switch (t.id()) {
    case TypeId::Null: return {fb::Type_Null, fb::CreateNull(b).Union()};
    case TypeId::Boolean: return {fb::Type_Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64: return {fb::Type_Int, build_int(b, t).Union()};
    case TypeId::Float16: return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_HALF).Union()};
    case TypeId::Float32: return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_SINGLE).Union()};
    case TypeId::Float64: return {fb::Type_FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision_DOUBLE).Union()};
    case TypeId::Timestamp: {
      // The string has to be finished before the timestamp table is started, because FlatBuffers
      // objects cannot be built inside one another. A null offset leaves the entry out, and
      // read_type reads that absence as no timezone.
      auto tz = t.timezone() ? b.CreateString(*t.timezone()) : fbs::Offset<fbs::String>();
      return {fb::Type_Timestamp, fb::CreateTimestamp(b, to_fb(t.time_unit()), tz).Union()};
    }
    case TypeId::Date32: return {fb::Type_Date, fb::CreateDate(b, fb::DateUnit_DAY).Union()};
    case TypeId::Date64: return {fb::Type_Date, fb::CreateDate(b, fb::DateUnit_MILLISECOND).Union()};
    // Both time types share one table and differ in the width. read_type accepts 32 bits only with
    // seconds or milliseconds, and 64 bits only with the finer units.
    case TypeId::Time32: return {fb::Type_Time, fb::CreateTime(b, to_fb(t.time_unit()), 32).Union()};
    case TypeId::Time64: return {fb::Type_Time, fb::CreateTime(b, to_fb(t.time_unit()), 64).Union()};
    case TypeId::Duration: return {fb::Type_Duration, fb::CreateDuration(b, to_fb(t.time_unit())).Union()};
    case TypeId::Interval: {
      auto u = t.interval_unit() == IntervalUnit::YearMonth ? fb::IntervalUnit_YEAR_MONTH
               : t.interval_unit() == IntervalUnit::DayTime ? fb::IntervalUnit_DAY_TIME
                                                            : fb::IntervalUnit_MONTH_DAY_NANO;
      return {fb::Type_Interval, fb::CreateInterval(b, u).Union()};
    }
    case TypeId::Decimal128: return {fb::Type_Decimal, fb::CreateDecimal(b, t.precision(), t.scale(), 128).Union()};
    case TypeId::Decimal256: return {fb::Type_Decimal, fb::CreateDecimal(b, t.precision(), t.scale(), 256).Union()};
    case TypeId::FixedSizeBinary:
      return {fb::Type_FixedSizeBinary, fb::CreateFixedSizeBinary(b, t.fixed_size()).Union()};
    case TypeId::Binary: return {fb::Type_Binary, fb::CreateBinary(b).Union()};
    case TypeId::LargeBinary: return {fb::Type_LargeBinary, fb::CreateLargeBinary(b).Union()};
    case TypeId::Utf8: return {fb::Type_Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8: return {fb::Type_LargeUtf8, fb::CreateLargeUtf8(b).Union()};
    // The list table itself is empty; the element type travels as the child field that build_field
    // adds.
    case TypeId::List: return {fb::Type_List, fb::CreateList(b).Union()};
    case TypeId::LargeList: return {fb::Type_LargeList, fb::CreateLargeList(b).Union()};
    case TypeId::FixedSizeList:
      return {fb::Type_FixedSizeList, fb::CreateFixedSizeList(b, t.fixed_size()).Union()};
    case TypeId::Struct: return {fb::Type_Struct_, fb::CreateStruct_(b).Union()};
    default: return {fb::Type_NONE, fbs::Offset<void>()};  // refused by plan_fields
  }
}

// Works from the inside out: children, strings and vectors must all be complete before CreateField
// starts the table that refers to them. info has to be the plan entry for this very field, since
// its dict_id decides how the type is written.
fbs::Offset<fb::Field> build_field(fbs::FlatBufferBuilder& b, const Field& f, const FieldInfo& info) {
  const DataType* value = f.data_type().get();
  fbs::Offset<fb::DictionaryEncoding> dict;
  if (info.dict_id) {
    // Arrow describes a dictionary field by its value type and puts the key type into the encoding
    // table. A dictionary with int32 keys and utf8 values is therefore written as a Utf8 field
    // whose index is a signed 32-bit integer.
    auto index = build_int(b, *f.data_type()->dictionary_key());
    dict = fb::CreateDictionaryEncoding(b, *info.dict_id, index, false, fb::DictionaryKind_DenseArray);
    value = f.data_type()->dictionary_value().get();
  }
  std::vector<fbs::Offset<fb::Field>> children;
  const auto& child_fields = value->fields();
  // Child fields and plan entries pair up by position.
  for (size_t i = 0; i < child_fields.size() && i < info.children.size(); ++i) {
    children.push_back(build_field(b, *child_fields[i], info.children[i]));
  }
  auto name = b.CreateString(f.name());
  auto [tag, type] = build_type(b, *value);
  // Written even without children, so a leaf field carries an empty vector instead of none.
  auto kids = b.CreateVector(children);
  // The 0 becomes a null offset, which keeps the entry out of the table; read_metadata turns a
  // missing vector back into an empty map.
  auto meta = f.metadata().empty() ? 0 : build_metadata(b, f.metadata());
  return fb::CreateField(b, name, f.is_nullable(), tag, type, dict, kids, meta);
}

Error bad_schema(const std::string& why) { return Error::ipc("invalid schema: " + why); }

// Serves both plain integer fields and dictionary keys. The pointer is null when the tag says
// integer but no table is stored with it.
Result<DataTypeRef> int_type(const fb::Int* i) {
  if (i == nullptr) return std::unexpected(bad_schema("integer type without its table"));
  bool s = i->is_signed();
  switch (i->bit_width()) {
    case 8: return s ? int8() : uint8();
    case 16: return s ? int16() : uint16();
    case 32: return s ? int32() : uint32();
    case 64: return s ? int64() : uint64();
    default: return std::unexpected(bad_schema(fmt::format("integer bit width {}", i->bit_width())));
  }
}

// Declared ahead because read_children and read_field call each other.
Result<FieldRef> read_field(const fb::Field* f, std::vector<FieldInfo>& infos, ReadSchema& out);

// Each child adds one entry to the returned fields and one to infos, in the same order, so index i
// means the same child in both. A missing vector counts as no children.
Result<Fields> read_children(const fb::Field* f, std::vector<FieldInfo>& infos, ReadSchema& out) {
  Fields fields;
  if (f->children() == nullptr) return fields;
  for (const auto* c : *f->children()) {
    if (c == nullptr) return std::unexpected(bad_schema("missing child field"));
    auto child = VIMRA_TRY(read_field(c, infos, out));
    fields.push_back(std::move(child));
  }
  return fields;
}

// Expects the children to be read already, so nested types can be made from finished fields. A
// case that finds its tag set but its table absent breaks out of the switch to the error at the
// end.
Result<DataTypeRef> read_type(const fb::Field* f, const Fields& children) {
  // The list cases use children[0], so they must make this check first. A list with no child gives
  // "List needs 1 child field(s), found 0".
  auto need_children = [&](size_t n, const char* what) -> Result<void> {
    if (children.size() != n) {
      return std::unexpected(bad_schema(fmt::format("{} needs {} child field(s), found {}", what, n, children.size())));
    }
    return {};
  };
  switch (f->type_type()) {
    case fb::Type_Null: return null();
    case fb::Type_Bool: return boolean();
    case fb::Type_Int: return int_type(f->type_as_Int());
    case fb::Type_FloatingPoint: {
      const auto* p = f->type_as_FloatingPoint();
      if (p == nullptr) break;
      switch (p->precision()) {
        case fb::Precision_HALF: return float16();
        case fb::Precision_SINGLE: return float32();
        case fb::Precision_DOUBLE: return float64();
      }
      return std::unexpected(bad_schema("unknown floating-point precision"));
    }
    case fb::Type_Binary: return binary();
    case fb::Type_LargeBinary: return large_binary();
    case fb::Type_Utf8: return utf8();
    case fb::Type_LargeUtf8: return large_utf8();
    case fb::Type_FixedSizeBinary: {
      const auto* p = f->type_as_FixedSizeBinary();
      if (p == nullptr) break;
      if (p->byte_width() < 0) return std::unexpected(bad_schema("negative fixed-size binary width"));
      return fixed_size_binary(p->byte_width());
    }
    case fb::Type_Decimal: {
      const auto* p = f->type_as_Decimal();
      if (p == nullptr) break;
      // The range test has to precede the narrowing casts below: a precision of 257 would
      // otherwise wrap to 1 and look valid.
      if (p->precision() < 1 || p->precision() > 76 || p->scale() < -128 || p->scale() > 127) {
        return std::unexpected(bad_schema("decimal precision or scale out of range"));
      }
      auto precision = static_cast<uint8_t>(p->precision());
      auto scale = static_cast<int8_t>(p->scale());
      // 38 is the largest number of decimal digits that always fits in 128 bits. Precision 39 with
      // 128 bits falls through to the error, while 256 bits takes up to the 76 allowed above.
      if (p->bit_width() == 128 && precision <= 38) return decimal128(precision, scale);
      if (p->bit_width() == 256) return decimal256(precision, scale);
      return std::unexpected(bad_schema(fmt::format("decimal bit width {}", p->bit_width())));
    }
    case fb::Type_Date: {
      const auto* p = f->type_as_Date();
      if (p == nullptr) break;
      return p->unit() == fb::DateUnit_DAY ? date32() : date64();
    }
    case fb::Type_Time: {
      const auto* p = f->type_as_Time();
      if (p == nullptr) break;
      auto u = from_fb(p->unit());
      if (!u) return std::unexpected(bad_schema("unknown time unit"));
      // Seconds and milliseconds go with 32 bits, microseconds and nanoseconds with 64.
      // Microseconds stored in 32 bits match neither test and are refused.
      bool narrow = *u == TimeUnit::Second || *u == TimeUnit::Millisecond;
      if (narrow && p->bit_width() == 32) return time32(*u);
      if (!narrow && p->bit_width() == 64) return time64(*u);
      return std::unexpected(bad_schema(fmt::format("time of {} bits in that unit", p->bit_width())));
    }
    case fb::Type_Timestamp: {
      const auto* p = f->type_as_Timestamp();
      if (p == nullptr) break;
      auto u = from_fb(p->unit());
      if (!u) return std::unexpected(bad_schema("unknown time unit"));
      std::optional<std::string> tz;
      if (p->timezone() != nullptr) tz = p->timezone()->str();
      return timestamp(*u, tz);
    }
    case fb::Type_Duration: {
      const auto* p = f->type_as_Duration();
      if (p == nullptr) break;
      auto u = from_fb(p->unit());
      if (!u) return std::unexpected(bad_schema("unknown time unit"));
      return duration(*u);
    }
    case fb::Type_Interval: {
      const auto* p = f->type_as_Interval();
      if (p == nullptr) break;
      switch (p->unit()) {
        case fb::IntervalUnit_YEAR_MONTH: return interval(IntervalUnit::YearMonth);
        case fb::IntervalUnit_DAY_TIME: return interval(IntervalUnit::DayTime);
        case fb::IntervalUnit_MONTH_DAY_NANO: return interval(IntervalUnit::MonthDayNano);
      }
      // Reached when the stored unit is a number outside the three known ones.
      return std::unexpected(bad_schema("unknown interval unit"));
    }
    case fb::Type_List:
      VIMRA_TRY(need_children(1, "List"));
      return list(children[0]);
    case fb::Type_LargeList:
      VIMRA_TRY(need_children(1, "LargeList"));
      return large_list(children[0]);
    case fb::Type_FixedSizeList: {
      const auto* p = f->type_as_FixedSizeList();
      if (p == nullptr) break;
      VIMRA_TRY(need_children(1, "FixedSizeList"));
      // Zero is accepted as a list size; only negative values are refused.
      if (p->list_size() < 0) return std::unexpected(bad_schema("negative fixed-size list size"));
      return fixed_size_list(children[0], p->list_size());
    }
    case fb::Type_Struct_: return struct_(children);
    // Unions, maps, run-end encoding and views are legal Arrow types, so they give a
    // not-yet-implemented error, which callers can tell apart from the one for an invalid schema.
    case fb::Type_Union: return std::unexpected(Error::not_yet_implemented("IPC of union types is not supported"));
    case fb::Type_Map: return std::unexpected(Error::not_yet_implemented("IPC of map types is not supported"));
    case fb::Type_RunEndEncoded:
      return std::unexpected(Error::not_yet_implemented("IPC of run-end encoded types is not supported"));
    case fb::Type_BinaryView:
    case fb::Type_Utf8View:
    case fb::Type_ListView:
    case fb::Type_LargeListView:
      return std::unexpected(Error::not_yet_implemented("IPC of view types is not supported"));
    case fb::Type_NONE: return std::unexpected(bad_schema("field without a type"));
    default: return std::unexpected(bad_schema(fmt::format("unknown type tag {}", static_cast<int>(f->type_type()))));
  }
  return std::unexpected(bad_schema("type without its table"));
}

// Reads the children, makes the type from them, then wraps it if the field is dictionary-encoded.
// On success one field is returned and one entry is appended to infos, which keeps the caller's
// two lists in step.
Result<FieldRef> read_field(const fb::Field* f, std::vector<FieldInfo>& infos, ReadSchema& out) {
  std::vector<FieldInfo> child_infos;
  auto children = VIMRA_TRY(read_children(f, child_infos, out));
  auto type = VIMRA_TRY(read_type(f, children));
  FieldInfo info{type, std::nullopt, std::move(child_infos)};
  if (const auto* d = f->dictionary()) {
    // The Arrow format takes a missing index type to mean signed 32-bit integers.
    DataTypeRef key = int32();
    if (d->index_type() != nullptr) {
      key = VIMRA_TRY(int_type(d->index_type()));
    }
    // The list covers the whole schema read so far, nested fields included, because a dictionary
    // message names its dictionary by id alone. Two fields sharing one id are refused.
    for (const auto& [id, _] : out.dictionaries) {
      if (id == d->id()) return std::unexpected(bad_schema(fmt::format("dictionary id {} used twice", id)));
    }
    // The list records the value type, which is what the dictionary's own message holds, while
    // info.type becomes the full dictionary type. The field must be built after this step, or it
    // would get the bare value type.
    out.dictionaries.emplace_back(d->id(), type);
    info.dict_id = d->id();
    info.type = dictionary(key, type);
  }
  std::string name = f->name() ? f->name()->str() : std::string();
  auto field = arrow::field(std::move(name), info.type, f->nullable(), read_metadata(f->custom_metadata()));
  // Moved only now, because building the field above still needed info.type.
  infos.push_back(std::move(info));
  return field;
}

}  // namespace

// Gives one entry per top-level field, in schema order. The counter starts at 0 for each call and
// runs on across fields, so ids are unique within a plan. The first unsupported type ends the walk
// with its error.
Result<std::vector<FieldInfo>> plan_fields(const Schema& schema) {
  std::vector<FieldInfo> out;
  int64_t next_id = 0;
  for (const auto& f : schema.fields()) {
    auto info = VIMRA_TRY(plan_type(f->data_type(), next_id));
    out.push_back(std::move(info));
  }
  return out;
}

// Both strings of a pair are finished before their table is started, and the vector comes last,
// once all the offsets exist. Pairs are written in key order, as the map yields them.
fbs::Offset<fbs::Vector<fbs::Offset<fb::KeyValue>>> build_metadata(fbs::FlatBufferBuilder& b, const Metadata& m) {
  std::vector<fbs::Offset<fb::KeyValue>> kv;
  for (const auto& [k, v] : m) {
    auto key = b.CreateString(k);
    auto value = b.CreateString(v);
    kv.push_back(fb::CreateKeyValue(b, key, value));
  }
  return b.CreateVector(kv);
}

fbs::Offset<fb::Schema> build_schema(fbs::FlatBufferBuilder& b, const Schema& schema,
                                     const std::vector<FieldInfo>& plan) {
  std::vector<fbs::Offset<fb::Field>> fields;
  // The plan must come from plan_fields on this same schema: plan[i] is read without a bounds
  // check, and a type that plan_fields refuses would be written with the NONE tag.
  for (size_t i = 0; i < schema.num_fields(); ++i) fields.push_back(build_field(b, *schema.field(i), plan[i]));
  auto fv = b.CreateVector(fields);
  auto meta = schema.metadata().empty() ? 0 : build_metadata(b, schema.metadata());
  return fb::CreateSchema(b, fb::Endianness_Little, fv, meta);
}

Metadata read_metadata(const fbs::Vector<fbs::Offset<fb::KeyValue>>* kv) {
  Metadata m;
  if (kv == nullptr) return m;
  for (const auto* e : *kv) {
    // An entry without a key is skipped, while one without a value is kept with an empty value. If
    // a key is repeated, the last value wins.
    if (e == nullptr || e->key() == nullptr) continue;
    m[e->key()->str()] = e->value() ? e->value()->str() : std::string();
  }
  return m;
}

Result<ReadSchema> read_schema(const fb::Schema* s) {
  ReadSchema out;
  if (s == nullptr) return std::unexpected(bad_schema("no schema"));
  // The flag concerns the body buffers; FlatBuffers tables are little-endian on every machine, so
  // it can be read either way. Big-endian data is refused before any field is looked at.
  if (s->endianness() != fb::Endianness_Little) {
    return std::unexpected(Error::not_yet_implemented("big-endian IPC data is not supported"));
  }
  Fields fields;
  if (s->fields() != nullptr) {
    for (const auto* f : *s->fields()) {
      if (f == nullptr) return std::unexpected(bad_schema("missing field"));
      // Top-level entries go into out.fields, and out itself is passed along so that its
      // dictionary list spans all fields and a repeated id is noticed between columns.
      auto field = VIMRA_TRY(read_field(f, out.fields, out));
      fields.push_back(std::move(field));
    }
  }
  // A schema table without a field vector still succeeds and gives a schema with no fields.
  out.schema = arrow::schema(std::move(fields), read_metadata(s->custom_metadata()));
  return out;
}

}  // namespace arrow::ipc::detail
