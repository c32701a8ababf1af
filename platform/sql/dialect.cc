/*
 * Gives the parser's default dialect its byte tests for identifiers, its CAST type names and one
 * shared instance. The part test goes through the virtual start test, so a dialect that overrides
 * the start test changes both.
 */
#include "platform/sql/dialect.h"

#include <cctype>
#include <string>

namespace sql {

bool Dialect::is_identifier_start(char c) const {
  // isalpha is undefined for negative char values, hence the unsigned casts. Bytes from 0x80 up
  // count, which keeps a multi-byte UTF-8 letter inside one identifier.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool Dialect::is_identifier_part(char c) const {
  return is_identifier_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

arrow::DataTypeRef Dialect::type_named(std::string_view name) const {
  struct Entry {
    std::string_view name;
    arrow::DataTypeRef (*make)();
  };
  static const Entry entries[] = {
      {"BOOLEAN", arrow::boolean},     {"BOOL", arrow::boolean},       {"TINYINT", arrow::int8},
      {"SMALLINT", arrow::int16},      {"INT", arrow::int32},          {"INTEGER", arrow::int32},
      {"BIGINT", arrow::int64},        {"TINYINT UNSIGNED", arrow::uint8},
      {"SMALLINT UNSIGNED", arrow::uint16}, {"INT UNSIGNED", arrow::uint32},
      {"INTEGER UNSIGNED", arrow::uint32}, {"BIGINT UNSIGNED", arrow::uint64},
      {"REAL", arrow::float32},        {"FLOAT", arrow::float32},      {"DOUBLE", arrow::float64},
      {"DOUBLE PRECISION", arrow::float64}, {"VARCHAR", arrow::utf8}, {"TEXT", arrow::utf8},
      {"STRING", arrow::utf8},         {"CHAR", arrow::utf8},          {"BYTEA", arrow::binary},
      {"BINARY", arrow::binary},       {"VARBINARY", arrow::binary},   {"DATE", arrow::date32},
  };
  // The match is exact, so "BIGINT" is found while "bigint" gives nullptr.
  for (const auto& e : entries) {
    if (e.name == name) return e.make();
  }
  // This factory takes a unit, so it does not fit the table's argument-free function pointers.
  if (name == "TIMESTAMP") return arrow::timestamp(arrow::TimeUnit::Nanosecond);
  return nullptr;
}

const Dialect& generic_dialect() {
  static const Dialect d;
  return d;
}

}  // namespace sql
