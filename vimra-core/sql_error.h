#pragma once
// How a SQL error becomes the engine's and back, for VIMRA_TRY (platform/rt/try.h): a SQL error
// leaving an engine function becomes a VimraError located at the converting code (the engine error
// it carries, given back whole), and a VimraError leaving a SQL function becomes a SQL error
// carrying it whole.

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

}  // namespace vimra
