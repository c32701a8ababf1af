#pragma once
// Hand-made protobuf wire bytes, for records no writer of ours would produce.

#include <cstdint>
#include <string>

namespace vimra::datafile::testing {

inline std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
  return out;
}
inline std::string key(uint64_t number, int wire_type) { return varint((number << 3) | static_cast<uint64_t>(wire_type)); }
inline std::string vint(uint64_t number, uint64_t v) { return key(number, 0) + varint(v); }
inline std::string len(uint64_t number, const std::string& body) { return key(number, 2) + varint(body.size()) + body; }

}  // namespace vimra::datafile::testing
