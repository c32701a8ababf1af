#include "vimra-io/providers/config_keys.h"

#include "platform/http/request.h"

namespace vimra::io {

std::optional<std::string> find_config_key(std::span<const ConfigKey> keys, std::string_view lowered_name) {
  for (const auto& k : keys) {
    for (auto n : k.names) {
      if (n == lowered_name) return std::string(k.canonical);
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_config_or_client_key(std::span<const ConfigKey> keys, std::string_view lowered_name,
                                                     std::string_view prefix) {
  if (auto canonical = find_config_key(keys, lowered_name)) return canonical;
  std::string_view bare = lowered_name;
  if (bare.starts_with(prefix)) bare.remove_prefix(prefix.size());
  if (http::ClientOptions::is_client_key(bare)) return std::string(bare);
  return std::nullopt;
}

}  // namespace vimra::io
