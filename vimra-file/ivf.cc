#include "vimra-file/ivf.h"

#include <fmt/format.h>

#include <cmath>

namespace vimra::datafile {

uint64_t ivf_message_encoded_len(const vimra::index::Ivf& ivf) { return ivf.ByteSizeLong(); }

std::vector<uint8_t> ivf_encode_to_vec(const vimra::index::Ivf& ivf) {
  const uint64_t n = ivf_message_encoded_len(ivf);
  std::vector<uint8_t> out;
  out.reserve(n);
  out.resize(n);
  if (n > 0) ivf.SerializeWithCachedSizesToArray(out.data());
  return out;
}

namespace {

// A float as its shortest exact decimal, with at least one decimal place.
template <typename F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <typename List, typename Show>
std::string list_text(const List& items, Show show) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    out += show(item);
    first = false;
  }
  return out + "]";
}

std::string record(std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields,
                   bool alternate) {
  std::string out(name);
  if (alternate) {
    out += " {\n";
    for (const auto& [field, value] : fields) out += fmt::format("    {}: {},\n", field, value);
    return out + "}";
  }
  out += " { ";
  for (size_t i = 0; i < fields.size(); ++i) out += fmt::format("{}{}: {}", i ? ", " : "", fields[i].first, fields[i].second);
  return out + " }";
}

std::string data_type_name(int code) {
  static constexpr const char* kNames[] = {"Bfloat16", "Float16", "Float32", "Float64",
                                           "Uint8",    "Uint16",  "Uint32",  "Uint64"};
  if (code >= 0 && code < 8) return kNames[code];
  return std::to_string(code);
}

}  // namespace

std::string debug_string(const vimra::index::Tensor& tensor, bool alternate) {
  auto number = [](auto v) { return std::to_string(v); };
  return record("Tensor",
                {{"data_type", data_type_name(static_cast<int>(tensor.data_type()))},
                 {"shape", list_text(tensor.shape(), number)},
                 {"data", list_text(tensor.data(), [](char c) { return std::to_string(static_cast<uint8_t>(c)); })}},
                alternate);
}

std::string debug_string(const vimra::index::Ivf& ivf, bool alternate) {
  auto number = [](auto v) { return std::to_string(v); };
  return record("Ivf",
                {{"centroids", list_text(ivf.centroids(), [](float v) { return float_text(v); })},
                 {"offsets", list_text(ivf.offsets(), number)},
                 {"lengths", list_text(ivf.lengths(), number)},
                 {"centroids_tensor", ivf.has_centroids_tensor() ? "Some(" + debug_string(ivf.centroids_tensor()) + ")"
                                                                 : std::string("None")},
                 {"loss", ivf.has_loss() ? "Some(" + float_text(ivf.loss()) + ")" : std::string("None")}},
                alternate);
}

}  // namespace vimra::datafile
