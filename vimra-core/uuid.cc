/*
 * Makes version-4 UUIDs from getrandom and converts them to and from the canonical text.
 * Generation fills all 16 bytes before stamping the version and variant bits. Writer and parser
 * use the same hyphen places, before bytes 4, 6, 8 and 10, so written text parses back to the same
 * bytes.
 */
#include "vimra-core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vimra-core/io_error.h"

namespace vimra {

Uuid random_uuid_v4_bytes() {
  Uuid bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without randomness no name or identity made from it can be unique; nothing sound
      // can go on.
      const std::string message =
          "could not retrieve random bytes for uuid: " + IoError::from_errno(errno).to_string() + "\n";
      std::fputs(message.c_str(), stderr);
      std::fflush(stderr);
      std::abort();
    }
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    got += static_cast<size_t>(n);
  }
  // Byte 6 keeps its low four bits under version 4 (0xAB becomes 0x4B); byte 8 keeps its low six
  // under variant 10 (0xFF becomes 0xBF).
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string random_uuid_v4() { return uuid_to_string(random_uuid_v4_bytes()); }

std::string uuid_to_string(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0xF]);
  }
  return out;
}

// The length check covers the later reads: 32 digits plus 4 hyphens use up exactly 36 characters.
std::optional<Uuid> parse_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Uuid out{};
  size_t pos = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos++] != '-') return std::nullopt;
    }
    const int hi = nibble(text[pos++]);
    const int lo = nibble(text[pos++]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace vimra
