/*
 * Reads JSON text into a tree of `Value`s in one forward pass, then lets decoders take typed
 * values out of that tree. `Document::parse` runs a `Parser`, whose recursive methods share one
 * offset and line count and stop at the first error, and keeps the root and the offset where it
 * ended. The `to_*` functions come next: they check a value's kind and answer with the value or an
 * error carrying a position noted while parsing. `Document::finish` is a separate call because
 * `parse` does not look at what follows the root.
 */
#include "platform/json/value.h"

#include <optional>

#include <fmt/format.h>

#include "platform/rt/try.h"
#include "platform/utf8/utf8.h"

namespace json {

// A recursive descent over `text_`. The parse methods expect `off_` on the first byte of what they
// read and on success leave it one past the last, so callers skip the blanks between. `line_` and
// `line_start_` change only in `skip_blanks`: strings refuse a raw newline, and literals and
// numbers hold none, so no token crosses a line.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<std::unique_ptr<Value>> parse_root() {
    auto v = std::make_unique<Value>();
    skip_blanks();
    VIMRA_TRY(parse_value(*v, 0));
    return v;
  }

  size_t offset() const { return off_; }

  // Position of the byte at `o` (the parser only moves forward, so `o` is on the current line
  // or a later byte of it).
  Pos pos_of(size_t o) const { return {line_, o - line_start_ + 1}; }
  // Where an error stands when the text ran out: the last byte read.
  Pos eof_pos() const { return {line_, text_.size() - line_start_}; }

  void skip_blanks() {
    while (off_ < text_.size()) {
      char c = text_[off_];
      if (c == '\n') {
        ++off_;
        ++line_;
        line_start_ = off_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++off_;
      } else {
        break;
      }
    }
  }

 private:
  Error err_here(std::string msg) const {
    if (off_ >= text_.size()) return Error(std::move(msg), eof_pos().line, eof_pos().column);
    Pos p = pos_of(off_);
    return Error(std::move(msg), p.line, p.column);
  }
  Error err_at(std::string msg, Pos p) const { return Error(std::move(msg), p.line, p.column); }
  Error eof(std::string_view what) const {
    Pos p = eof_pos();
    return Error(fmt::format("EOF while parsing {}", what), p.line, p.column);
  }

  // Picks the rule from the first byte alone; the caller has skipped the blanks before it. `depth`
  // counts the containers around this value, so the root gets 0 and only `[` and `{` pass on one
  // more.
  Result<void> parse_value(Value& v, size_t depth) {
    if (off_ >= text_.size()) return std::unexpected(eof("a value"));
    v.start_ = pos_of(off_);
    char c = text_[off_];
    switch (c) {
      case 'n': return parse_literal(v, "null", Kind::Null, false);
      case 't': return parse_literal(v, "true", Kind::Bool, true);
      case 'f': return parse_literal(v, "false", Kind::Bool, false);
      case '"': {
        v.kind_ = Kind::String;
        auto r = parse_string(v.str_);
        if (!r) return r;
        v.end_ = pos_of(off_ - 1);
        return {};
      }
      case '[': return parse_array(v, depth + 1);
      case '{': return parse_object(v, depth + 1);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
        return std::unexpected(err_here("expected value"));
    }
  }

  // Compares byte by byte to tell a cut-off word from a wrong one: `nul` runs out of text and
  // stands at column 3, while `nulx` breaks at column 4. What follows the word is left to the
  // caller.
  Result<void> parse_literal(Value& v, std::string_view word, Kind kind, bool b) {
    for (char w : word) {
      if (off_ >= text_.size()) return std::unexpected(eof("a value"));
      if (text_[off_] != w) return std::unexpected(err_here("expected ident"));
      ++off_;
    }
    v.kind_ = kind;
    v.bool_ = b;
    v.end_ = pos_of(off_ - 1);
    return {};
  }

  // `off_` advances only after a full read. A grammar error stands at the byte that breaks it, so
  // `01` fails at column 2, but a number out of range stands at its first byte, as `1e999` does at
  // column 1.
  Result<void> parse_number(Value& v) {
    NumberRead r = read_number(text_, off_);
    switch (r.failure) {
      case NumberRead::Failure::None: break;
      case NumberRead::Failure::Eof: return std::unexpected(eof("a value"));
      case NumberRead::Failure::Invalid: return std::unexpected(err_at("invalid number", pos_of(r.end)));
      case NumberRead::Failure::OutOfRange: return std::unexpected(err_at("number out of range", v.start_));
    }
    off_ = r.end;
    v.kind_ = Kind::Number;
    v.end_ = pos_of(off_ - 1);
    v.number_ = r.number;
    return {};
  }

  Result<uint32_t> hex4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (off_ >= text_.size()) return std::unexpected(eof("a string"));
      char c = text_[off_];
      uint32_t d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::unexpected(err_here("invalid escape"));
      v = v * 16 + d;
      ++off_;
    }
    return v;
  }

  // Length of the valid UTF-8 sequence at `o`, or 0.
  size_t utf8_len(size_t o) const {
    utf8::Step st = utf8::decode(text_, o);
    return st.valid ? st.len : 0;
  }

  Result<void> parse_string(std::string& out) {
    ++off_;  // opening quote
    for (;;) {
      if (off_ >= text_.size()) return std::unexpected(eof("a string"));
      unsigned char c = static_cast<unsigned char>(text_[off_]);
      if (c == '"') {
        ++off_;
        return {};
      }
      if (c < 0x20) {
        return std::unexpected(err_here("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        ++off_;
        if (off_ >= text_.size()) return std::unexpected(eof("a string"));
        char e = text_[off_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = VIMRA_TRY(hex4());
            uint32_t cp = hi;
            if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return std::unexpected(err_at("lone leading surrogate in hex escape", pos_of(off_ - 1)));
            }
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (off_ + 1 >= text_.size() || text_[off_] != '\\' || text_[off_ + 1] != 'u') {
                if (off_ >= text_.size()) return std::unexpected(eof("a string"));
                return std::unexpected(err_here("unexpected end of hex escape"));
              }
              off_ += 2;
              auto lo = VIMRA_TRY(hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) {
                return std::unexpected(err_at("lone leading surrogate in hex escape", pos_of(off_ - 1)));
              }
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::append(out, cp);
            break;
          }
          default:
            return std::unexpected(err_at("invalid escape", pos_of(off_ - 1)));
        }
        continue;
      }
      size_t n = utf8_len(off_);
      if (n == 0) return std::unexpected(err_here("invalid unicode code point"));
      out.append(text_.substr(off_, n));
      off_ += n;
    }
  }

  Result<void> parse_array(Value& v, size_t depth) {
    // Checked before any child is read, which bounds the call stack however many brackets the text
    // opens. Items are parsed at this same depth, so siblings and scalars add nothing to it.
    if (depth > kMaxDepth) return std::unexpected(err_here("recursion limit exceeded"));
    v.kind_ = Kind::Array;
    ++off_;
    skip_blanks();
    if (off_ >= text_.size()) return std::unexpected(eof("a list"));
    if (text_[off_] == ']') {
      v.end_ = pos_of(off_);
      ++off_;
      return {};
    }
    for (;;) {
      Value item;
      if (auto r = parse_value(item, depth); !r) return r;
      v.items_.push_back(std::move(item));
      skip_blanks();
      if (off_ >= text_.size()) return std::unexpected(eof("a list"));
      char c = text_[off_];
      if (c == ']') {
        v.end_ = pos_of(off_);
        ++off_;
        return {};
      }
      if (c != ',') return std::unexpected(err_here("expected `,` or `]`"));
      ++off_;
      skip_blanks();
      // A `]` right after a comma gets its own message here; `parse_value` would say only that it
      // expected a value. If the text ends after the comma, the next round reports that.
      if (off_ < text_.size() && text_[off_] == ']') return std::unexpected(err_here("trailing comma"));
    }
  }

  Result<void> parse_object(Value& v, size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(err_here("recursion limit exceeded"));
    v.kind_ = Kind::Object;
    ++off_;
    skip_blanks();
    if (off_ >= text_.size()) return std::unexpected(eof("an object"));
    if (text_[off_] == '}') {
      v.end_ = pos_of(off_);
      ++off_;
      return {};
    }
    for (;;) {
      if (off_ >= text_.size()) return std::unexpected(eof("an object"));
      if (text_[off_] != '"') return std::unexpected(err_here("key must be a string"));
      Member m;
      if (auto r = parse_string(m.name); !r) return r;
      // Must be taken before the blanks are skipped: a newline there would move `line_start_` past
      // the name, and the subtraction in `pos_of` would wrap around.
      m.name_end = pos_of(off_ - 1);
      skip_blanks();
      if (off_ >= text_.size()) return std::unexpected(eof("an object"));
      if (text_[off_] != ':') return std::unexpected(err_here("expected `:`"));
      ++off_;
      skip_blanks();
      m.value = std::make_unique<Value>();
      if (auto r = parse_value(*m.value, depth); !r) return r;
      v.members_.push_back(std::move(m));
      skip_blanks();
      if (off_ >= text_.size()) return std::unexpected(eof("an object"));
      char c = text_[off_];
      if (c == '}') {
        v.end_ = pos_of(off_);
        ++off_;
        return {};
      }
      if (c != ',') return std::unexpected(err_here("expected `,` or `}`"));
      ++off_;
      skip_blanks();
      if (off_ < text_.size() && text_[off_] == '}') return std::unexpected(err_here("trailing comma"));
    }
  }

  std::string_view text_;
  size_t off_ = 0;
  size_t line_ = 1;
  size_t line_start_ = 0;
};

Result<Document> Document::parse(std::string_view text) {
  Parser p(text);
  auto root = VIMRA_TRY(p.parse_root());
  Document d;
  d.text_ = text;
  d.end_offset_ = p.offset();
  // The tree stays at its heap address when the document is moved, so pointers into it from
  // `to_array` and `to_record` remain good while it lives.
  d.root_ = std::move(root);
  return d;
}

Result<void> Document::finish() const {
  // Re-walk the blanks after the value, tracking lines for the error position.
  size_t line = root_->end().line;
  size_t col = root_->end().column;
  for (size_t o = end_offset_; o < text_.size(); ++o) {
    char c = text_[o];
    if (c == '\n') {
      ++line;
      col = 0;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++col;
    } else {
      return std::unexpected(Error("trailing characters", line, col + 1));
    }
  }
  return {};
}

std::string Value::describe() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", bool_);
    case Kind::Number:
      switch (number_.kind) {
        case NumberKind::Unsigned: return fmt::format("integer `{}`", number_.u64);
        case NumberKind::Negative: return fmt::format("integer `{}`", number_.i64);
        case NumberKind::Float: {
          std::string s = fmt::format("{}", number_.f64);
          // A whole double can print without a point, so 1e2 would read as `100`, like an integer;
          // it becomes `100.0`. A text such as `1e+39` is left alone.
          if (s.find_first_of(".e") == std::string::npos) s += ".0";
          return fmt::format("floating point `{}`", s);
        }
      }
      return "number";
    case Kind::String: return fmt::format("string \"{}\"", str_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  // An array or object is placed at its opening bracket, a scalar at its last byte: a text of just
  // `null` fails at column 4.
  Pos p = (v.kind() == Kind::Array || v.kind() == Kind::Object) ? v.start() : v.end();
  return Error(fmt::format("invalid type: {}, expected {}", v.describe(), expected), p.line, p.column);
}

Result<double> to_f64(const Value& v) {
  if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, "f64"));
  return v.number();
}

Result<float> to_f32(const Value& v) {
  if (v.kind() != Kind::Number) return std::unexpected(invalid_type(v, "f32"));
  return narrow_to_f32(v.number());
}

// The kind decides, not the value: `-0` is stored as unsigned and passes, while `1e2` is a Float
// and fails as an invalid type. A negative integer fails as an invalid value instead.
Result<uint64_t> to_u64(const Value& v) {
  if (v.kind() == Kind::Number && v.number_kind() == Value::NumberKind::Unsigned) return v.as_unsigned();
  if (v.kind() == Kind::Number && v.number_kind() == Value::NumberKind::Negative) {
    return std::unexpected(Error(fmt::format("invalid value: {}, expected u64", v.describe()), v.end().line,
                                 v.end().column));
  }
  return std::unexpected(invalid_type(v, "u64"));
}

Result<uint64_t> to_u64_at_most(const Value& v, uint64_t max, std::string_view type) {
  auto n = to_u64(v);
  if (n && *n > max) {
    return std::unexpected(
        Error(fmt::format("invalid value: integer `{}`, expected {}", *n, type), v.end().line, v.end().column));
  }
  return n;
}

Result<std::string> to_string(const Value& v) {
  if (v.kind() != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.string();
}

Result<const std::vector<Value>*> to_array(const Value& v, std::string_view expected) {
  if (v.kind() != Kind::Array) return std::unexpected(invalid_type(v, expected));
  return &v.items();
}

Result<std::vector<const Value*>> to_record(const Value& v, std::string_view name,
                                            const std::vector<std::string_view>& fields) {
  std::vector<RecordField> all;
  all.reserve(fields.size());
  for (std::string_view f : fields) all.push_back({f, true, true});
  return to_record_with_optional(v, name, all);
}

// The result has one slot per entry of `fields`, in that order, whatever the order in the text.
// The pointers lead into `v`, which must outlive them, and a null slot is an optional field that
// was absent, so callers must test for it.
Result<std::vector<const Value*>> to_record_with_optional(const Value& v, std::string_view name,
                                                          const std::vector<RecordField>& fields) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (v.kind() == Kind::Array) {
    const auto& items = v.items();
    // Looks only at the fields the array is too short for; the first one an array must hold is the
    // error. `[1]` for two required fields gives length 1.
    for (size_t i = items.size(); i < fields.size(); ++i) {
      if (!fields[i].required_in_array) continue;
      return std::unexpected(Error(fmt::format("invalid length {}, expected {} with {} element{}", i, name,
                                               fields.size(), fields.size() == 1 ? "" : "s"),
                                   v.end().line, v.end().column));
    }
    if (items.size() > fields.size()) {
      Pos p = items[fields.size()].start();
      return std::unexpected(Error("trailing characters", p.line, p.column));
    }
    for (size_t i = 0; i < items.size(); ++i) out[i] = &items[i];
    return out;
  }
  if (v.kind() != Kind::Object) return std::unexpected(invalid_type(v, name));
  // Members not in `fields` are passed over, repeats included. A filled slot means the name came
  // before; a member whose value is JSON null fills its slot too.
  for (const Member& m : v.members()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (m.name != fields[i].name) continue;
      if (out[i] != nullptr) {
        return std::unexpected(
            Error(fmt::format("duplicate field `{}`", fields[i].name), m.name_end.line, m.name_end.column));
      }
      out[i] = m.value.get();
    }
  }
  // Runs once the whole object is seen, so a duplicate is reported before a missing field. The
  // error stands at the closing brace.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (out[i] == nullptr && fields[i].required) {
      return std::unexpected(Error(fmt::format("missing field `{}`", fields[i].name), v.end().line, v.end().column));
    }
  }
  return out;
}

}  // namespace json
