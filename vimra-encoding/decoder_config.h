#pragma once
// How the decoders of a read behave, given with the read.

#include <memory>

namespace vimra::encoding {

// The decoders' plugins: none exist, so the set holds nothing; a reader keeps the one given.
struct DecoderPlugins {};
using DecoderPluginsRef = std::shared_ptr<const DecoderPlugins>;

struct DecoderConfig {
  bool validate_on_decode = false;
  // Format 2.1: full-zip pages keep their repetition index between reads.
  bool cache_repetition_index = false;
  bool operator==(const DecoderConfig&) const = default;
};

}  // namespace vimra::encoding
