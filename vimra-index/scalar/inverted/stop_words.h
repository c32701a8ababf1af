#pragma once
// The stop words of a language, all lower case; null for a language without a list
// (Arabic, Greek, Romanian, Tamil, Turkish).

#include <string_view>
#include <unordered_set>

#include "vimra-index/scalar/inverted/params.h"

namespace vimra::index {

const std::unordered_set<std::string_view>* stop_words(Language language);

}  // namespace vimra::index
