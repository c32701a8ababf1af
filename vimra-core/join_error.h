#pragma once
// How a failed task join becomes the engine's error, for VIMRA_TRY (platform/rt/try.h): a join
// error leaving an engine function becomes a VimraError located at the converting code.

#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/rt/join_error.h"
#include "vimra-core/error.h"

namespace vimra {

inline VimraError from_error(std::type_identity<VimraError>, rt::JoinError e, const std::source_location& loc) {
  return VimraError::from_join_error(std::move(e), loc);
}

}  // namespace vimra
