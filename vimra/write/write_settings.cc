/*
 * Captures the variable's raw text once per process but interprets it at each query, so hand-built
 * settings follow the same rules.
 */
#include "vimra/write/write_settings.h"

#include <algorithm>
#include <cctype>

#include "platform/rt/env.h"
#include "platform/utf8/utf8.h"

namespace vimra {

WriteSettings WriteSettings::from_process() {
  static const WriteSettings once{rt::env_var("VIMRA_AUTO_MIGRATION")};
  return once;
}

bool WriteSettings::auto_migration_enabled() const {
  if (!auto_migration || !utf8::is_valid(*auto_migration)) return true;
  std::string lowered = *auto_migration;
  // Taking unsigned char keeps tolower's argument in range; bytes of multi-byte characters pass
  // unchanged whatever the locale.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  // Nothing is trimmed: "YES" matches, while "yes " or "2" turns migration off.
  return lowered == "1" || lowered == "y" || lowered == "on" || lowered == "yes" || lowered == "true";
}

}  // namespace vimra
