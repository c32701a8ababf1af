#pragma once
// A parsed JSON document for the strict reader.
//
// Every value remembers where it stands in the text, so that a decoder that finds the wrong
// type, a missing or a duplicate member can report the line and column as a stream parser
// would. Object members keep their order and their duplicates: deciding what a duplicate
// means is the decoder's job, not the parser's.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/error.h"
#include "platform/json/number.h"

namespace json {

// 1-based line and column of one byte of the text.
struct Pos {
  size_t line = 0;
  size_t column = 0;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value;

struct Member {
  std::string name;
  Pos name_end;  // the closing quote of the name
  std::unique_ptr<Value> value;
};

class Value {
 public:
  using NumberKind = json::NumberKind;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }

  // Where the value starts (its first byte) and where it ends (its last byte).
  Pos start() const { return start_; }
  Pos end() const { return end_; }

  bool boolean() const { return bool_; }
  NumberKind number_kind() const { return number_.kind; }
  uint64_t as_unsigned() const { return number_.u64; }
  int64_t as_negative() const { return number_.i64; }
  double as_double() const { return number_.f64; }
  // The number as a 64-bit float, whatever its kind.
  double number() const { return number_.as_double(); }
  const std::string& string() const { return str_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // The way a type error names what it found: "null", "boolean `true`", "integer `3`",
  // "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

 private:
  friend class Parser;
  Kind kind_ = Kind::Null;
  bool bool_ = false;  // beside the kind, where it takes no room of its own
  Pos start_{};
  Pos end_{};
  Number number_;
  std::string str_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// One JSON value read from the front of a text. Trailing text is checked separately with
// `finish`, after the caller has decoded the value, so that a decoding error earlier in the
// text wins over trailing garbage, as in a stream reader.
class Document {
 public:
  static Result<Document> parse(std::string_view text);

  const Value& root() const { return *root_; }
  // Fails with "trailing characters" when anything but JSON blanks follows the value.
  Result<void> finish() const;

 private:
  std::string_view text_;
  size_t end_offset_ = 0;
  std::unique_ptr<Value> root_;
};

// Nesting deeper than this is refused ("recursion limit exceeded") so that hostile input
// cannot exhaust the stack.
inline constexpr size_t kMaxDepth = 128;

// Typed reads that fail the way a strict decoder does: "invalid type: null, expected f32".
Error invalid_type(const Value& v, std::string_view expected);
Result<float> to_f32(const Value& v);
Result<double> to_f64(const Value& v);
Result<uint64_t> to_u64(const Value& v);
// An unsigned integer no larger than `max`, the largest value of the narrower type named
// `type` ("u8", "u16", "u32"): a larger one is "invalid value: integer `70000`, expected u16".
Result<uint64_t> to_u64_at_most(const Value& v, uint64_t max, std::string_view type);
Result<std::string> to_string(const Value& v);
Result<const std::vector<Value>*> to_array(const Value& v, std::string_view expected = "a sequence");

// A record with named fields, accepted as an object or as an array holding the field values
// in field order. Unknown object members are ignored; a known member given twice is
// "duplicate field `x`"; a known member missing is "missing field `x`". `name` is the
// record's type name for messages ("struct EmbeddingResponse").
// The result holds one pointer per field, in field order.
Result<std::vector<const Value*>> to_record(const Value& v, std::string_view name,
                                            const std::vector<std::string_view>& fields);

// As above, for records with optional fields: a missing optional field is a null pointer
// (in an array, any field past its end). A field may be required in one form only. An
// array that ends before a field it requires is "invalid length {i}, expected {name} with
// {n} elements", i being that field's index.
struct RecordField {
  std::string_view name;
  bool required = true;           // as an object member
  bool required_in_array = true;  // as an array element
};
Result<std::vector<const Value*>> to_record_with_optional(const Value& v, std::string_view name,
                                                          const std::vector<RecordField>& fields);

}  // namespace json
