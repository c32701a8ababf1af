/*
 * Builds manifest file paths from version numbers and reads versions and naming schemes back out
 * of file names. V1 writes the plain number, while V2 writes its distance from the 64-bit maximum.
 * Detection tries the finished-name rules first and falls back to the staging rules, which give an
 * answer for whatever name is left.
 */
#include "vimra-table/naming.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "vimra-core/objstore_error.h"
#include "vimra-core/uuid.h"
#include "vimra-table/index_metadata.h"

namespace vimra::table_format {

namespace {

constexpr uint64_t kMax = UINT64_MAX;
constexpr std::string_view kExtension = ".manifest";

// An unsigned 64-bit decimal: non-empty, one optional leading "+", digits only, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap: after 1844674407370955161 a final 5 is
    // accepted and a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view file_name_of(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Path ManifestNamingScheme::manifest_path(const Path& base, uint64_t version) const {
  std::string name;
  if (is_detached_version(version)) {
    name = fmt::format("d{}{}", version, kExtension);
  } else if (value_ == V1) {
    name = fmt::format("{}{}", version, kExtension);
  } else {
    // Subtracting makes newer versions sort first by name, and padding to 20 digits, the width of
    // the maximum, keeps text order equal to numeric order. Version 1 becomes
    // 18446744073709551614.manifest.
    name = fmt::format("{:020}{}", kMax - version, kExtension);
  }
  return base.child(kVersionsDir).child(name);
}

// Reads up to the first dot, or the whole name if there is none, so a staging suffix is ignored.
// Detached names yield nullopt because of their leading "d".
std::optional<uint64_t> ManifestNamingScheme::parse_version(std::string_view filename) const {
  auto number = parse_u64(filename.substr(0, filename.find('.')));
  if (!number) return std::nullopt;
  return value_ == V1 ? *number : kMax - *number;
}

std::optional<ManifestNamingScheme> ManifestNamingScheme::detect_scheme(std::string_view filename) {
  if (filename.empty()) return std::nullopt;
  // Detached names exist only where V2 names are used.
  if (filename.front() == 'd') return V2;
  // 29 is 20 digits plus the nine characters of ".manifest"; a shorter name such as 7.manifest is
  // V1.
  if (filename.ends_with("manifest")) return filename.size() == 29 ? V2 : V1;
  return std::nullopt;
}

ManifestNamingScheme ManifestNamingScheme::detect_scheme_staging(std::string_view filename) {
  // The 21st character, counted in code points: a V2 staging name starts with 20 digits
  // and then ".manifest".
  size_t chars = 0;
  for (size_t i = 0; i < filename.size(); ++i) {
    auto byte = static_cast<unsigned char>(filename[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (++chars == 21) return filename[i] == '.' ? V2 : V1;
  }
  return V1;
}

Result<ManifestNamingScheme> ManifestNamingScheme::detect(const Path& path) {
  if (path.empty()) {
    return std::unexpected(
        VimraError::corrupt_file(path.as_str(), "Path does not follow known manifest naming convention."));
  }
  auto name = file_name_of(path.as_str());
  if (auto scheme = detect_scheme(name)) return *scheme;
  return detect_scheme_staging(name);
}

// The suffix goes after the extension, so the name no longer ends in "manifest" and detect relies
// on the staging check unless it starts with "d".
Result<Path> make_staging_manifest_path(const Path& final_path) {
  auto text = final_path.as_str() + "-" + random_uuid_v4();
  return VIMRA_TRY(Path::parse(text));
}

}  // namespace vimra::table_format
