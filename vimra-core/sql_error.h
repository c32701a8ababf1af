#pragma once
// How a SQL error becomes the engine's and back, for VIMRA_TRY (platform/rt/try.h): a SQL error
// leaving an engine function becomes a VimraError of the kind `from_sql_engine_error` maps it
// to, located at the converting code, and a VimraError leaving a SQL function becomes the SQL
// layer's execution error carrying its display text.

#include <expected>
#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/sql/error.h"
#include "vimra-core/error.h"

namespace vimra {

inline VimraError from_error(std::type_identity<VimraError>, sql::SqlError e, const std::source_location& loc) {
  return VimraError::from_sql_engine_error(std::move(e), loc);
}
inline sql::SqlError from_error(std::type_identity<sql::SqlError>, const VimraError& e, const std::source_location&) {
  return e.into_sql_engine_error();
}

// An item of a scan's stream as the engine's query stream and the vector build's scan
// adapter hand it on: a SQL error becomes IO showing the error's display text, whatever its
// kind; the SQL error is its source.
template <typename T>
std::expected<T, VimraError> scan_stream_item(std::expected<T, sql::SqlError> item,
                                              const std::source_location& loc = std::source_location::current()) {
  if (item) return std::move(*item);
  return std::unexpected(VimraError::io(box_error(std::move(item).error()), loc));
}

}  // namespace vimra
