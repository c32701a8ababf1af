#pragma once
// How an Arrow error becomes the engine's and back, for VIMRA_TRY (platform/rt/try.h): an Arrow
// error leaving an engine function becomes a VimraError located at the converting code, and a
// VimraError leaving an Arrow function becomes an Arrow error.

#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/arrow/error.h"
#include "vimra-core/error.h"

namespace vimra {

inline VimraError from_error(std::type_identity<VimraError>, const arrow::Error& e, const std::source_location& loc) {
  return VimraError::from_arrow_error(e, loc);
}
inline arrow::Error from_error(std::type_identity<arrow::Error>, const VimraError& e, const std::source_location&) {
  return e.into_arrow_error();
}

}  // namespace vimra
