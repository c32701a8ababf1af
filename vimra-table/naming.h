#pragma once
// Manifest file names: how a version number becomes the name of its manifest in
// `_versions` and back, how the naming scheme of a name is recognised, and the staging
// name a manifest is written under before it is committed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/path.h"
#include "vimra-core/error.h"

namespace vimra::table_format {

using objstore::Path;

inline constexpr std::string_view kVersionsDir = "_versions";

// Versions with the top bit set are detached: they never join the version history.
inline constexpr bool is_detached_version(uint64_t version) { return (version >> 63) != 0; }

class ManifestNamingScheme {
 public:
  // V1: the version in decimal. V2: the inverted version, 20 digits wide, so that a
  // lexically ordered listing yields the newest version first.
  enum Value : uint8_t { V1, V2 };

  constexpr ManifestNamingScheme(Value v) : value_(v) {}  // NOLINT: used like the enum
  constexpr operator Value() const { return value_; }     // NOLINT

  // "V1" or "V2".
  std::string_view debug_string() const { return value_ == V1 ? "V1" : "V2"; }

  Path manifest_path(const Path& base, uint64_t version) const;
  std::optional<uint64_t> parse_version(std::string_view filename) const;

  // The scheme of a manifest file name, or none for any other name (a staging object or
  // a temporary file).
  static std::optional<ManifestNamingScheme> detect_scheme(std::string_view filename);
  // The scheme of a staging name (final name, "-", UUID).
  static ManifestNamingScheme detect_scheme_staging(std::string_view filename);
  // The scheme of a full manifest or staging path; CorruptFile for the empty path.
  static Result<ManifestNamingScheme> detect(const Path& path);

 private:
  Value value_;
};

// Where one version's manifest lives. A plain value: it holds no handle on the store.
struct ManifestLocation {
  uint64_t version = 0;
  Path path;
  std::optional<uint64_t> size;
  ManifestNamingScheme naming_scheme = ManifestNamingScheme::V1;
  std::optional<std::string> e_tag;

  bool operator==(const ManifestLocation&) const = default;
};

// `final_path` + "-" + a fresh UUID: a name next to the final one that no lookup takes
// for a manifest.
Result<Path> make_staging_manifest_path(const Path& final_path);

}  // namespace vimra::table_format
