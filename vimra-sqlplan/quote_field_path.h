#pragma once
// SQL text naming a column given as a dotted path (a.b is the child b of the struct a).

#include <string>
#include <string_view>

namespace vimra::sqlplan {

// Every dot-separated part in backticks, joined by dots. A backtick inside a part is
// doubled, so a column name holding one stays one identifier instead of ending the quote.
std::string quote_field_path(std::string_view path);

}  // namespace vimra::sqlplan
