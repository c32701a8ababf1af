#include "vimra-linalg/distance_type.h"

#include <array>

#include "vimra-linalg/distance_batch.h"

namespace vimra::linalg {

namespace {
constexpr std::array<std::string_view, 4> kNames = {"l2", "cosine", "dot", "hamming"};
}

std::string_view to_string(DistanceType t) { return kNames.at(static_cast<size_t>(t)); }

std::string_view debug_name(DistanceType t) {
  switch (t) {
    case DistanceType::Cosine: return "Cosine";
    case DistanceType::Dot: return "Dot";
    case DistanceType::Hamming: return "Hamming";
    default: return "L2";
  }
}

arrow::Result<DistanceType> parse_distance_type(std::string_view text) {
  // Full Unicode lowercasing maps no character outside ASCII onto a letter of the accepted
  // names (the only such mapping, KELVIN SIGN to 'k', has no 'k' to meet), so lowercasing
  // ASCII letters accepts and refuses exactly the same texts.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "l2" || lower == "euclidean") return DistanceType::L2;
  if (lower == "cosine") return DistanceType::Cosine;
  if (lower == "dot") return DistanceType::Dot;
  if (lower == "hamming") return DistanceType::Hamming;
  return std::unexpected(arrow::Error::invalid_argument("Metric type '" + std::string(text) + "' is not supported"));
}

json::Result<std::optional<DistanceType>> distance_type_from_json(const json::Value& v) {
  if (v.is_null()) return std::optional<DistanceType>();
  if (v.kind() != json::Kind::String) return std::unexpected(json::invalid_type(v, "enum DistanceType"));
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (v.string() == kNames[i]) return std::optional<DistanceType>(static_cast<DistanceType>(i));
  }
  return std::unexpected(json::Error("unknown variant `" + v.string() +
                                         "`, expected one of `l2`, `cosine`, `dot`, `hamming`",
                                     v.end().line, v.end().column));
}

BatchFunction batch_function(DistanceType t) {
  static constexpr std::array<BatchFunction, 4> kTable = {l2_distance_batch, cosine_distance_batch,
                                                           dot_distance_batch, hamming_distance_batch};
  return kTable.at(static_cast<size_t>(t));
}

}  // namespace vimra::linalg
