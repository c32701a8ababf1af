#pragma once
// How an object-store error becomes the engine's, for VIMRA_TRY (platform/rt/try.h): a store's or a
// path's error leaving an engine function becomes a VimraError located at the converting code.

#include <source_location>
#include <type_traits>
#include <utility>

#include "platform/objstore/error.h"
#include "vimra-core/error.h"

namespace vimra {

inline VimraError from_error(std::type_identity<VimraError>, objstore::Error e, const std::source_location& loc) {
  return VimraError::from_object_store_error(std::move(e), loc);
}
inline VimraError from_error(std::type_identity<VimraError>, objstore::PathError e, const std::source_location& loc) {
  return VimraError::from_path_error(std::move(e), loc);
}

}  // namespace vimra
