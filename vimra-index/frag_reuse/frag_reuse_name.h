#pragma once
// The reserved name of a dataset's one fragment-reuse index entry.

#include <string_view>

namespace vimra::index {

inline constexpr std::string_view kFragReuseIndexName = "__vimra_frag_reuse";

}  // namespace vimra::index
