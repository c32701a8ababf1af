#include "src/icons/icon_service.h"

#include <map>
#include <nlohmann/json.hpp>

namespace sorvi {

std::string lookup_icon(const std::string&) { return ""; }

std::string get_icons_json(const std::vector<std::string>& paths) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& p : paths) obj[p] = lookup_icon(p);
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sorvi
