// The general compression setting of a column or buffer: a scheme and an optional level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vimra::encoding {

enum class CompressionScheme : uint8_t { None = 0, Fsst = 1, Zstd = 2, Lz4 = 3 };

// The text form used in field metadata and stored encodings: "none", "fsst", "zstd", "lz4".
constexpr std::string_view compression_scheme_text(CompressionScheme s) {
  switch (s) {
    case CompressionScheme::None: return "none";
    case CompressionScheme::Fsst: return "fsst";
    case CompressionScheme::Zstd: return "zstd";
    case CompressionScheme::Lz4: return "lz4";
  }
  return "none";
}

// Exactly one of the four texts, case-sensitive.
constexpr std::optional<CompressionScheme> parse_compression_scheme(std::string_view text) {
  if (text == "none") return CompressionScheme::None;
  if (text == "fsst") return CompressionScheme::Fsst;
  if (text == "zstd") return CompressionScheme::Zstd;
  if (text == "lz4") return CompressionScheme::Lz4;
  return std::nullopt;
}

struct CompressionConfig {
  CompressionScheme scheme = CompressionScheme::None;
  std::optional<int32_t> level;
  bool operator==(const CompressionConfig&) const = default;
};

// The Debug names of the schemes: "None", "Fsst", "Zstd", "Lz4".
constexpr std::string_view compression_scheme_debug(CompressionScheme s) {
  switch (s) {
    case CompressionScheme::None: return "None";
    case CompressionScheme::Fsst: return "Fsst";
    case CompressionScheme::Zstd: return "Zstd";
    case CompressionScheme::Lz4: return "Lz4";
  }
  return "None";
}

// "CompressionConfig { scheme: Zstd, level: Some(3) }": the one Debug form every encoder,
// scheduler and compressor shows.
inline std::string compression_config_debug(const CompressionConfig& c) {
  return fmt::format("CompressionConfig {{ scheme: {}, level: {} }}", compression_scheme_debug(c.scheme),
                     c.level ? fmt::format("Some({})", *c.level) : std::string("None"));
}

}  // namespace vimra::encoding
