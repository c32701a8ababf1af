/*
 * Serializes the IVF protobuf message to bytes and renders index messages as diagnostic text. A
 * message's debug_string turns its fields into pairs of name and text and passes them to record,
 * which lays them out on one line or one per line. Small helpers render the lists, floats, strings
 * and type codes. A message nested in another is rendered by its own overload in the one-line
 * form, even when the outer one uses the alternate form.
 */
#include "vimra-file/ivf.h"

#include <fmt/format.h>

#include <cmath>

namespace vimra::datafile {

uint64_t ivf_message_encoded_len(const vimra::index::Ivf& ivf) { return ivf.ByteSizeLong(); }

std::vector<uint8_t> ivf_encode_to_vec(const vimra::index::Ivf& ivf) {
  // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray depends on, so the
  // message must not change between this call and the write.
  const uint64_t n = ivf_message_encoded_len(ivf);
  std::vector<uint8_t> out;
  // Reserving first asks for n bytes exactly, so that resize need not choose a capacity by its own
  // growth policy.
  out.reserve(n);
  out.resize(n);
  // A message with nothing set encodes to zero bytes, and data() of an empty vector may be null.
  if (n > 0) ivf.SerializeWithCachedSizesToArray(out.data());
  return out;
}

namespace {

// A float as its shortest exact decimal, with at least one decimal place.
template <typename F>
std::string float_text(F v) {
  // NaN and the infinities are handled first: their formatted text has no "." or "e", so they
  // would otherwise gain a ".0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  // A whole value such as 2 formats as "2" and becomes "2.0". 0.25 already has its point, and an
  // exponent form such as 1e+20 stays as it is.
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

// Values are inserted as they stand, so line breaks inside one get no further indentation. In the
// alternate form the last field also ends in a comma. Fields a = 1 and b = 2 of X give "X { a: 1,
// b: 2 }" on one line.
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

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Quotes and backslashes gain a backslash; other characters, line breaks included, are copied
    // unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string data_type_name(int code) {
  // The numeric code is the index, so the order of the names must follow the codes: 2 gives
  // Float32. A code outside 0 to 7, such as 9, is shown as "9".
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

std::string debug_string(const vimra::index::Pq& pq, bool alternate) {
  auto number = [](auto v) { return std::to_string(v); };
  return record("Pq",
                {{"num_bits", number(pq.num_bits())},
                 {"num_sub_vectors", number(pq.num_sub_vectors())},
                 {"dimension", number(pq.dimension())},
                 {"codebook", list_text(pq.codebook(), [](float v) { return float_text(v); })},
                 {"codebook_tensor", pq.has_codebook_tensor() ? "Some(" + debug_string(pq.codebook_tensor()) + ")"
                                                              : std::string("None")}},
                alternate);
}

std::string debug_string(const vimra::index::Transform& transform, bool alternate) {
  auto number = [](auto v) { return std::to_string(v); };
  return record("Transform",
                {{"position", number(transform.position())},
                 {"shape", list_text(transform.shape(), number)},
                 {"r#type", number(static_cast<int>(transform.type()))}},
                alternate);
}

std::string debug_string(const vimra::index::DiskAnn& diskann, bool alternate) {
  auto number = [](auto v) { return std::to_string(v); };
  return record("DiskAnn",
                {{"spec", number(diskann.spec())},
                 {"filename", quoted(diskann.filename())},
                 {"r", number(diskann.r())},
                 {"alpha", float_text(diskann.alpha())},
                 {"l", number(diskann.l())},
                 {"entries", list_text(diskann.entries(), number)}},
                alternate);
}

std::string debug_string(const vimra::index::VectorIndexStage& stage, bool alternate) {
  using S = vimra::index::VectorIndexStage;
  std::string member;
  switch (stage.stage_case()) {
    // Flat is shown by its name alone; the other members also render the message they hold.
    case S::kFlat: member = "Some(Flat)"; break;
    case S::kIvf: member = "Some(Ivf(" + debug_string(stage.ivf()) + "))"; break;
    case S::kPq: member = "Some(Pq(" + debug_string(stage.pq()) + "))"; break;
    case S::kTransform: member = "Some(Transform(" + debug_string(stage.transform()) + "))"; break;
    case S::kDiskann: member = "Some(Diskann(" + debug_string(stage.diskann()) + "))"; break;
    case S::STAGE_NOT_SET: member = "None"; break;
  }
  return record("VectorIndexStage", {{"stage", member}}, alternate);
}

std::string debug_string(const google::protobuf::RepeatedPtrField<vimra::index::VectorIndexStage>& stages,
                         bool alternate) {
  if (alternate) {
    std::string out = "[\n";
    // Here the alternate flag is passed on, so each stage spreads over several lines, none of them
    // indented under the bracket.
    for (const auto& s : stages) out += debug_string(s, true) + ",\n";
    return out + "]";
  }
  return list_text(stages, [](const vimra::index::VectorIndexStage& s) { return debug_string(s); });
}

}  // namespace vimra::datafile
