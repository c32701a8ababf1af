#pragma once
// How a JSON error becomes the engine's, for VIMRA_TRY (platform/rt/try.h): a JSON reader's error
// leaving an engine function becomes a VimraError located at the converting code.

#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/json/error.h"
#include "vimra-core/error.h"

namespace vimra {

inline VimraError from_error(std::type_identity<VimraError>, const json::Error& e, const std::source_location& loc) {
  return VimraError::from_json_error(e, loc);
}

}  // namespace vimra
