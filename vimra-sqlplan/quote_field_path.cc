/*
 * Builds the quoted text in one pass over the path.
 */
#include "vimra-sqlplan/quote_field_path.h"

namespace vimra::sqlplan {

std::string quote_field_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('`');
  for (char c : path) {
    if (c == '.') {
      // Closes one part and opens the next: a.b becomes `a`.`b`.
      out += "`.`";
    } else if (c == '`') {
      out += "``";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('`');
  return out;
}

}  // namespace vimra::sqlplan
