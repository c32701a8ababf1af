#pragma once
// The write settings the environment may override, in one injectable struct. The process
// reads them once, on first use, and keeps them; tests build their own.

#include <optional>
#include <string>

namespace vimra {

struct WriteSettings {
  std::optional<std::string> auto_migration;  // VIMRA_AUTO_MIGRATION

  static WriteSettings from_process();

  // Whether a write made only to migrate a dataset is allowed: unset (or not UTF-8) means
  // on; else "1", "y", "on", "yes", "true" in any ASCII case.
  bool auto_migration_enabled() const;
};

}  // namespace vimra
