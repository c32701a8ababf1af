#pragma once
// How the decoders of a read behave, given with the read.

namespace vimra::encoding {

struct DecoderConfig {
  bool validate_on_decode = false;
  // Format 2.1: full-zip pages keep their repetition index between reads.
  bool cache_repetition_index = false;
  bool operator==(const DecoderConfig&) const = default;
};

}  // namespace vimra::encoding
