// The compression strategy (which compressor a block of a field gets) and the decompression
// strategy (which decompressor a stored record names).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/compression/internal.h"
#include "vimra-io/proto_debug.h"

namespace vimra::encoding {

using namespace detail21;

namespace detail21 {

// Turns a statistic that was not computed into an error instead of a default, and copies the
// values out so the result does not depend on the block.
Result<std::vector<uint64_t>> required_stat_values(const DataBlock& block, Stat stat) {
  auto s = block.get_stat(stat);
  if (!s) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("{} DataBlock does not have `{}` statistics.", block.name(), stat_name(stat))));
  }
  const auto& a = arrow::as<arrow::UInt64Array>(**s);
  auto v = a.values();
  return std::vector<uint64_t>(v.begin(), v.end());
}

// For statistics that describe the whole block with one number; an empty or longer array is an
// error.
Result<uint64_t> required_stat(const DataBlock& block, Stat stat) {
  VIMRA_ASSIGN_OR_RETURN(auto v, required_stat_values(block, stat));
  if (v.size() != 1) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "{} DataBlock does not have exactly one value for `{} statistics.", block.name(), stat_name(stat))));
  }
  return v[0];
}

}  // namespace detail21

// ---- settings ----

namespace {

std::string_view bss_name(BssMode m) {
  switch (m) {
    case BssMode::Off: return "Off";
    case BssMode::On: return "On";
    case BssMode::Auto: return "Auto";
  }
  // Reached only by a value outside the enumeration.
  return "Off";
}

// Renders an optional as Some(...) or None; f runs only when there is a value.
template <typename T, typename F>
std::string opt_debug(const std::optional<T>& v, F f) {
  return v ? fmt::format("Some({})", f(*v)) : "None";
}

// Reads a whole decimal int32 with at most one sign. Spaces, other characters, an empty string or
// a lone sign give nullopt.
std::optional<int32_t> parse_level(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Stopping here keeps long digit strings from overflowing v. The bound is one above INT32_MAX
    // so that "-2147483648" gets through; the same digits without a minus are refused by the range
    // test below.
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<double> parse_float(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so it is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must use up the whole string: "0.5x" is refused, not read as 0.5.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<BssMode> parse_bss(std::string_view s) {
  std::string lower(s);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return BssMode::Off;
  if (lower == "on") return BssMode::On;
  if (lower == "auto") return BssMode::Auto;
  return std::nullopt;
}

}  // namespace

// Settings present in o win and absent ones leave the current value, so callers merge from the
// weakest source to the strongest.
void CompressionFieldParams::merge(const CompressionFieldParams& o) {
  if (o.rle_threshold) rle_threshold = o.rle_threshold;
  if (o.compression) compression = o.compression;
  if (o.compression_level) compression_level = o.compression_level;
  if (o.bss) bss = o.bss;
}

std::string CompressionFieldParams::debug_string() const {
  return fmt::format(
      "CompressionFieldParams {{ rle_threshold: {}, compression: {}, compression_level: {}, bss: {} }}",
      opt_debug(rle_threshold, [](double d) { return fmt::format("{}", d); }),
      opt_debug(compression, [](const std::string& s) { return fmt::format("\"{}\"", s); }),
      opt_debug(compression_level, [](int32_t l) { return fmt::format("{}", l); }),
      opt_debug(bss, [](BssMode m) { return std::string(bss_name(m)); }));
}

// Matches a column name against "*", a prefix "abc*", a suffix "*abc", a form with the star
// inside, or an exact name.
bool column_pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  if (pattern.starts_with('*')) return name.ends_with(pattern.substr(1));
  const auto star = pattern.find('*');
  if (star != std::string_view::npos) {
    // The length test stops prefix and suffix from sharing characters: "ab*ba" must not match
    // "aba", which starts with "ab" and ends with "ba" but has 3 characters where 4 are needed.
    return name.size() >= pattern.size() - 1 && name.starts_with(pattern.substr(0, star)) &&
           name.ends_with(pattern.substr(star + 1));
  }
  return pattern == name;
}

// Settings for the type come first and those for the column are laid over them. An exact column
// name beats every pattern; otherwise the longest matching pattern is used alone.
CompressionFieldParams CompressionParams::get_field_params(std::string_view field_name,
                                                           const arrow::DataType& type) const {
  CompressionFieldParams out;
  if (auto it = types.find(type.to_string()); it != types.end()) out.merge(it->second);
  if (auto it = columns.find(std::string(field_name)); it != columns.end()) {
    out.merge(it->second);
    return out;
  }
  // The map iterates in key order, so of equally long patterns the first seen is the
  // lexicographically first.
  const CompressionFieldParams* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, params] : columns) {
    if (!column_pattern_matches(pattern, field_name)) continue;
    // Length counts the star: for "user_id_x", "user_id_*" with 9 characters beats "user_*" with
    // 6. What the winner leaves unset comes from the type settings, not from the shorter pattern.
    if (best == nullptr || pattern.size() > best_len) {
      best = &params;
      best_len = pattern.size();
    }
  }
  if (best != nullptr) out.merge(*best);
  return out;
}

std::string CompressionParams::debug_string() const {
  auto render = [](const std::map<std::string, CompressionFieldParams>& m) {
    std::string s;
    for (const auto& [k, v] : m) {
      if (!s.empty()) s += ", ";
      s += fmt::format("\"{}\": {}", k, v.debug_string());
    }
    return "{" + s + "}";
  };
  return fmt::format("CompressionParams {{ columns: {}, types: {} }}", render(columns), render(types));
}

// Reads a field's own settings from its metadata. A level, threshold or bss value that does not
// parse ends up unset, so a later merge keeps the weaker source's value. The compression name is
// taken as written and is checked only when a compressor is chosen.
CompressionFieldParams field_params_from_metadata(const Field& field) {
  CompressionFieldParams p;
  const auto& md = field.metadata;
  if (auto it = md.find("vimra-encoding:compression"); it != md.end()) p.compression = it->second;
  if (auto it = md.find("vimra-encoding:compression-level"); it != md.end()) p.compression_level = parse_level(it->second);
  if (auto it = md.find("vimra-encoding:rle-threshold"); it != md.end()) p.rle_threshold = parse_float(it->second);
  if (auto it = md.find("vimra-encoding:bss"); it != md.end()) p.bss = parse_bss(it->second);
  return p;
}

// ---- compression strategy ----

std::string DefaultCompressionStrategy::debug_string() const {
  return fmt::format("DefaultCompressionStrategy {{ params: {} }}", params_.debug_string());
}

namespace {

// Puts a general compressor around the chosen one when the settings name a scheme, and takes
// ownership of it. An unknown name is an error here, not a silent fallback.
Result<std::unique_ptr<MiniBlockCompressor>> maybe_wrap_general(std::unique_ptr<MiniBlockCompressor> chosen,
                                                                const CompressionFieldParams& p) {
  // Neither name is a general scheme: "none" asks for no compression, and "fsst" is handled where
  // variable-width data is chosen.
  if (!p.compression || *p.compression == "none" || *p.compression == "fsst") return chosen;
  auto scheme = parse_compression_scheme(*p.compression);
  if (!scheme) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Unknown compression scheme: {}", *p.compression)));
  }
  return std::make_unique<GeneralMiniBlockCompressor>(std::move(chosen), CompressionConfig{*scheme, p.compression_level});
}

// Decides whether to split values into byte planes. Other widths are refused even when the mode is
// On, since ByteStreamSplitEncoder accepts 32 and 64 bits only.
Result<bool> choose_bss(const DataBlock& block, uint64_t w, const CompressionFieldParams& p) {
  if (w != 32 && w != 64) return false;
  const BssMode mode = p.bss.value_or(BssMode::Auto);
  if (mode == BssMode::Off) return false;
  if (mode == BssMode::On) return true;
  auto stat = block.get_stat(Stat::BytePositionEntropy);
  // Auto needs evidence: without the statistic, or with an empty one, the answer is no.
  if (!stat) return false;
  const auto& a = arrow::as<arrow::UInt64Array>(**stat);
  if (a.length() == 0) return false;
  double sum = 0;
  for (uint64_t v : a.values()) sum += static_cast<double>(v);
  // The mean over all entries, divided by 1000, must be under 4. Entries 1000, 2000, 5000 and 7000
  // average 3750, giving 3.75, so the split is used.
  return (sum / static_cast<double>(a.length())) / 1000.0 < 4.0;
}

// Picks the compressor for fixed-width values by a chain of tests where the first match wins:
// "none", byte-stream split, run-length, then bit packing, with plain values as the fallback.
Result<std::unique_ptr<MiniBlockCompressor>> fixed_width_choice(const DataBlock& block, const FixedWidthDataBlock& fw,
                                                                const CompressionFieldParams& p) {
  const uint64_t w = fw.bits_per_value;
  const uint64_t n = fw.num_values;
  if (p.compression && *p.compression == "none") return std::make_unique<ValueEncoder>();
  // Splitting saves no bytes by itself, so it is considered only when a compression is named; a
  // bss setting alone has no effect here. When chosen, it replaces the run-length and bit-packing
  // tests.
  if (p.compression) {
    VIMRA_ASSIGN_OR_RETURN(bool bss, choose_bss(block, w, p));
    if (bss) return maybe_wrap_general(std::make_unique<ByteStreamSplitEncoder>(w), p);
  }
  std::unique_ptr<MiniBlockCompressor> chosen;
  // Run-length coding and InlineBitpacking work on these four word sizes. Other widths, such as 1
  // or 128 bits, go to plain values before any statistic is demanded.
  if (w != 8 && w != 16 && w != 32 && w != 64) {
    chosen = std::make_unique<ValueEncoder>();
  } else {
    VIMRA_ASSIGN_OR_RETURN(uint64_t run_count, required_stat(block, Stat::RunCount));
    const double threshold = p.rle_threshold.value_or(0.5);
    // With 1000 values and the default 0.5, run-length coding needs fewer than 500 runs. A
    // threshold of 0 switches it off, because no count is below 0.
    if (static_cast<double>(run_count) < static_cast<double>(n) * threshold) {
      chosen = std::make_unique<RleMiniBlockEncoder>();
    } else {
      VIMRA_ASSIGN_OR_RETURN(auto widths, required_stat_values(block, Stat::BitWidth));
      // One zero width anywhere, or no widths at all, rules out bit packing for the whole block.
      const bool any_zero = std::any_of(widths.begin(), widths.end(), [](uint64_t x) { return x == 0; });
      if (any_zero || widths.empty()) {
        chosen = std::make_unique<ValueEncoder>();
      } else if (widths.size() == 1 && block.data_size() <= widths[0] * 128) {
        // widths[0] * 128 bytes is what 1024 values take at that many bits. At 7 bits that is 896
        // bytes, so 200 values of 32 bits, 800 bytes in all, gain nothing from packing and stay
        // plain.
        chosen = std::make_unique<ValueEncoder>();
      } else {
        chosen = std::make_unique<InlineBitpacking>(w);
      }
    }
  }
  return maybe_wrap_general(std::move(chosen), p);
}

// Picks between plain binary and FSST for strings and bytes, then adds a general compressor if one
// is named.
Result<std::unique_ptr<MiniBlockCompressor>> variable_width_choice(const DataBlock& block, const VariableWidthBlock& vw,
                                                                   const CompressionFieldParams& p) {
  if (vw.bits_per_offset != 32 && vw.bits_per_offset != 64) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Variable width compression not supported for {} bit offsets", vw.bits_per_offset)));
  }
  // Both statistics are fetched before the settings are looked at, so a block without them fails
  // even under "none".
  VIMRA_ASSIGN_OR_RETURN(uint64_t data_size, required_stat(block, Stat::DataSize));
  VIMRA_ASSIGN_OR_RETURN(uint64_t max_length, required_stat(block, Stat::MaxLength));
  if (p.compression && *p.compression == "none") return std::make_unique<BinaryMiniBlockEncoder>();
  // Naming "fsst" skips the size thresholds below.
  if (p.compression && *p.compression == "fsst") return std::make_unique<FsstMiniBlockEncoder>();
  std::unique_ptr<MiniBlockCompressor> chosen;
  // FSST needs both a value of at least 5 bytes and at least 32768 bytes of data. The general
  // wrapper can still go on top, so a named scheme may compress FSST output.
  if (max_length >= 5 && data_size >= 32768) chosen = std::make_unique<FsstMiniBlockEncoder>();
  else chosen = std::make_unique<BinaryMiniBlockEncoder>();
  return maybe_wrap_general(std::move(chosen), p);
}

}  // namespace

// Chooses the mini-block compressor from the block's kind, its statistics and the merged settings.
// Blocks it cannot handle come back as errors.
Result<std::unique_ptr<MiniBlockCompressor>> DefaultCompressionStrategy::create_miniblock_compressor(
    const Field& field, const DataBlock& data) const {
  CompressionFieldParams p = params_.get_field_params(field.name, *field.data_type());
  // Merged last, so the field's own metadata overrides the type and column settings.
  p.merge(field_params_from_metadata(field));
  if (auto* fw = data.get_if<FixedWidthDataBlock>()) return fixed_width_choice(data, *fw, p);
  // Lists of fixed size are stored as plain values whatever the settings say.
  if (data.is<FixedSizeListBlock>()) return std::make_unique<ValueEncoder>();
  if (auto* vw = data.get_if<VariableWidthBlock>()) return variable_width_choice(data, *vw, p);
  if (auto* st = data.get_if<StructDataBlock>()) {
    // Refused, not asserted: a user's packed-struct column of such children would otherwise stop the process.
    if (st->children.empty()) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("packed struct field {} has no fields to pack", field.name)));
    }
    for (const auto& c : st->children) {
      auto* cfw = c.get_if<FixedWidthDataBlock>();
      // Children are packed side by side as bytes, so each must be fixed-width and fill whole
      // bytes. A 1-bit boolean child is refused, and so is a string child.
      if (cfw == nullptr || cfw->bits_per_value % 8 != 0) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "packed struct field {}: packed struct encoding currently only supports fixed-width fields of whole "
            "bytes, not a {} child{}",
            field.name, c.name(), cfw ? fmt::format(" of {} bits", cfw->bits_per_value) : "")));
      }
    }
    return std::make_unique<PackedStructFixedWidthMiniBlockEncoder>();
  }
  return std::unexpected(
      VimraError::not_supported(fmt::format("Mini-block compression not yet supported for block type {}", data.name())));
}

// Chooses the compressor for pages that compress each value by itself. Fixed-width data stays
// plain; variable-width data goes to zstd, FSST or plain storage, depending on its sizes.
Result<std::unique_ptr<PerValueCompressor>> DefaultCompressionStrategy::create_per_value(const Field& field,
                                                                                         const DataBlock& data) const {
  // Settings come from the field's metadata alone here; params_ is not consulted.
  const CompressionFieldParams p = field_params_from_metadata(field);
  if (data.is<FixedWidthDataBlock>() || data.is<FixedSizeListBlock>()) return std::make_unique<ValueEncoder>();
  if (auto* vw = data.get_if<VariableWidthBlock>()) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t max_length, required_stat(data, Stat::MaxLength));
    VIMRA_ASSIGN_OR_RETURN(uint64_t data_size, required_stat(data, Stat::DataSize));
    // Tested first, so one value above 32768 bytes selects zstd even where the FSST condition
    // further down holds too.
    if (max_length > 32768 && data_size >= 32768) {
      return std::make_unique<CompressedBufferEncoder>(std::make_unique<ZstdBufferCompressor>(0));
    }
    if (vw->bits_per_offset != 32 && vw->bits_per_offset != 64) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "Does not support MiniBlockCompression for VariableWidth DataBlock with {} bits offsets.",
          vw->bits_per_offset)));
    }
    // FSST is used when asked for by name, or on the same thresholds as for mini-blocks: 32768
    // bytes of data and a longest value of at least 5.
    if ((p.compression && *p.compression == "fsst") || (data_size >= 32768 && max_length >= 5)) {
      return std::make_unique<FsstPerValueEncoder>(std::make_unique<VariableEncoder>());
    }
    return std::make_unique<VariableEncoder>();
  }
  return std::unexpected(VimraError::not_supported(
      fmt::format("field {}: full-zip pages have no per-value compression for a {} block", field.name, data.name())));
}

// Returns the compressor together with the encoding record that describes its output, so the two
// must be changed together: a reader picks its decompressor from that record.
Result<BlockCompressorChoice> DefaultCompressionStrategy::create_block_compressor(const Field& field,
                                                                                 const DataBlock& data) const {
  if (auto* fw = data.get_if<FixedWidthDataBlock>()) {
    return BlockCompressorChoice{std::make_unique<ValueEncoder>(), flat_encoding(fw->bits_per_value)};
  }
  if (auto* vw = data.get_if<VariableWidthBlock>()) {
    return BlockCompressorChoice{std::make_unique<VariableEncoder>(), make_variable_encoding(vw->bits_per_offset)};
  }
  return std::unexpected(VimraError::not_supported(
      fmt::format("field {}: block compression not supported for block type {}", field.name, data.name())));
}

// ---- decompression strategy ----

std::string compressive_encoding_debug(const pb21::CompressiveEncoding& e) { return io::record_debug_text(e); }

namespace {

// Builds the decompressor for the two layouts ValueDecompressor can be made from, flat values and
// fixed-size lists.
Result<ValueDecompressor> value_decompressor_of(const pb21::CompressiveEncoding& e, const FileOrigin& origin) {
  if (e.has_flat()) return ValueDecompressor::from_flat(e.flat());
  if (e.has_fixed_size_list()) return ValueDecompressor::from_fsl(e.fixed_size_list(), origin);
  return std::unexpected(origin.corrupt("not yet implemented"));
}

// A byte field of a record: shared with the record when its owner is known (one byte per
// value never copies), else copied, since nothing else keeps the record alive.
VimraBuffer record_bytes(const std::string& s, const RecordOwner& owner) {
  // s must lie inside the record that owner keeps alive, because the shared buffer points straight
  // at its bytes.
  if (owner != nullptr) {
    auto shared = VimraBuffer::from_bytes(arrow::Buffer::from_foreign(s.data(), static_cast<int64_t>(s.size()), owner), 1);
    // If the shared view cannot be made, control falls through to the copy.
    if (shared) return *std::move(shared);
  }
  return VimraBuffer::copy_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

}  // namespace

// Maps the stored scheme to a config. The level is carried only when the record has one, so an
// absent level stays distinct from a stored 0.
Result<CompressionConfig> config_of_buffer_compression(const pb21::BufferCompression& bc) {
  switch (bc.scheme()) {
    case pb21::CompressionAlgorithmLz4:
      return CompressionConfig{CompressionScheme::Lz4,
                               bc.has_level() ? std::optional<int32_t>(bc.level()) : std::nullopt};
    case pb21::CompressionAlgorithmZstd:
      return CompressionConfig{CompressionScheme::Zstd,
                               bc.has_level() ? std::optional<int32_t>(bc.level()) : std::nullopt};
    // Catches the unspecified scheme and every number other than the two above, all with the same
    // message.
    default:
      return std::unexpected(
          VimraError::invalid_input("Unsupported compression scheme: CompressionAlgorithmUnspecified"));
  }
}

// Turns a stored encoding record into a decompressor. FSST and general compression wrap another
// record, so those cases call this method again for the inner one and hand it over to the outer.
// Parameters come from the file, so widths and nested parts are tested before most decompressors
// are built.
Result<std::unique_ptr<MiniBlockDecompressor>> DefaultDecompressionStrategy::create_miniblock_decompressor(
    const pb21::CompressiveEncoding& d, const FileOrigin& origin, const RecordOwner& owner) const {
  switch (d.compression_case()) {
    case pb21::CompressiveEncoding::kFlat:
      return std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(d.flat()));
    case pb21::CompressiveEncoding::kFixedSizeList: {
      VIMRA_ASSIGN_OR_RETURN(auto v, ValueDecompressor::from_fsl(d.fixed_size_list(), origin));
      return std::make_unique<ValueDecompressor>(std::move(v));
    }
    case pb21::CompressiveEncoding::kVariable: {
      const auto& v = d.variable();
      if (!v.has_offsets() || !v.offsets().has_flat()) return std::unexpected(origin.corrupt("Variable compression only supports flat offsets"));
      const uint64_t bits = v.offsets().flat().bits_per_value();
      // The test also makes the narrowing to uint8_t below lossless.
      if (bits != 32 && bits != 64) {
        return std::unexpected(origin.corrupt(fmt::format("Variable compression offsets of {} bits (only 32 or 64)", bits)));
      }
      return std::make_unique<BinaryMiniBlockDecompressor>(static_cast<uint8_t>(bits));
    }
    case pb21::CompressiveEncoding::kInlineBitpacking: {
      const uint64_t w = d.inline_bitpacking().uncompressed_bits_per_value();
      if (w != 8 && w != 16 && w != 32 && w != 64) {
        return std::unexpected(origin.corrupt("not implemented: Bitpacking word size must be 8, 16, 32, or 64"));
      }
      // The same class serves as compressor and decompressor, so the strategy above creates it
      // too.
      return std::make_unique<InlineBitpacking>(w);
    }
    case pb21::CompressiveEncoding::kFsst: {
      const auto& f = d.fsst();
      if (!f.has_values()) return std::unexpected(origin.corrupt("an Fsst record without its values"));
      VIMRA_ASSIGN_OR_RETURN(auto inner, create_miniblock_decompressor(f.values(), origin, owner));
      // The symbol table may share the record's memory, so owner is passed on to keep that alive
      // as long as the decompressor uses it.
      return std::make_unique<FsstMiniBlockDecompressor>(record_bytes(f.symbol_table(), owner), std::move(inner));
    }
    case pb21::CompressiveEncoding::kRle: {
      const auto& r = d.rle();
      if (!r.has_values() || !r.values().has_flat()) return std::unexpected(origin.corrupt("RLE compression only supports flat values"));
      if (!r.has_run_lengths() || !r.run_lengths().has_flat()) {
        return std::unexpected(origin.corrupt("RLE compression only supports flat run lengths"));
      }
      // rle_decompress reads one byte per run, so no other length width can be decoded.
      if (r.run_lengths().flat().bits_per_value() != 8) {
        return std::unexpected(origin.corrupt("RLE compression only supports 8-bit run lengths"));
      }
      const uint64_t w = r.values().flat().bits_per_value();
      if (w != 8 && w != 16 && w != 32 && w != 64) {
        return std::unexpected(origin.corrupt("RLE decoding bits_per_value must be 8, 16, 32 or 64"));
      }
      return std::make_unique<RleMiniBlockDecompressor>(w);
    }
    case pb21::CompressiveEncoding::kByteStreamSplit: {
      const auto& b = d.byte_stream_split();
      if (!b.has_values() || !b.values().has_flat()) {
        return std::unexpected(origin.corrupt("ByteStreamSplit compression only supports flat values"));
      }
      const uint64_t w = b.values().flat().bits_per_value();
      // ByteStreamSplitDecompressor::decompress does not test its width, so this is where a bad
      // one is stopped.
      if (w != 32 && w != 64) return std::unexpected(origin.corrupt("ByteStreamSplit only supports 32-bit (f32) or 64-bit (f64) values"));
      return std::make_unique<ByteStreamSplitDecompressor>(w);
    }
    case pb21::CompressiveEncoding::kGeneral: {
      const auto& g = d.general();
      if (!g.has_values()) return std::unexpected(VimraError::invalid_input("GeneralMiniBlock missing inner encoding"));
      // The inner record is resolved first; if it and the compression config are both bad, the
      // inner error is the one reported.
      VIMRA_ASSIGN_OR_RETURN(auto inner, create_miniblock_decompressor(g.values(), origin, owner));
      if (!g.has_compression()) return std::unexpected(VimraError::invalid_input("GeneralMiniBlock missing compression config"));
      VIMRA_ASSIGN_OR_RETURN(auto config, config_of_buffer_compression(g.compression()));
      return std::make_unique<GeneralMiniBlockDecompressor>(std::move(inner), config);
    }
    case pb21::CompressiveEncoding::kPackedStruct: {
      const auto& ps = d.packed_struct();
      if (!ps.has_values() || !ps.values().has_flat()) {
        return std::unexpected(
            origin.corrupt("Currently only `ArrayEncoding::Flat` is supported in packed struct encoding in Vimra 2.1."));
      }
      // Copied out, so the decompressor does not need the record for its field widths.
      std::vector<uint64_t> widths(ps.bits_per_value().begin(), ps.bits_per_value().end());
      return std::make_unique<PackedStructFixedWidthMiniBlockDecompressor>(
          std::move(widths), ValueDecompressor::from_flat(ps.values().flat()));
    }
    default: return std::unexpected(origin.corrupt("not yet implemented"));
  }
}

// Accepts just the two layouts whose values all have the same size. The error for others includes
// the record's text, so the log shows what was stored.
Result<std::unique_ptr<FixedPerValueDecompressor>> DefaultDecompressionStrategy::create_fixed_per_value_decompressor(
    const pb21::CompressiveEncoding& d, const FileOrigin& origin) const {
  if (!d.has_flat() && !d.has_fixed_size_list()) {
    return std::unexpected(
        origin.corrupt("not yet implemented: fixed-per-value decompressor for " + compressive_encoding_debug(d)));
  }
  VIMRA_ASSIGN_OR_RETURN(auto v, value_decompressor_of(d, origin));
  return std::make_unique<ValueDecompressor>(std::move(v));
}

Result<std::unique_ptr<VariablePerValueDecompressor>>
DefaultDecompressionStrategy::create_variable_per_value_decompressor(const pb21::CompressiveEncoding& d,
                                                                     const FileOrigin& origin,
                                                                     const RecordOwner& owner) const {
  // Unlike the mini-block version, this one does not recurse: the wrapping cases below pair with a
  // fixed inner decoder.
  switch (d.compression_case()) {
    case pb21::CompressiveEncoding::kVariable: {
      const auto& v = d.variable();
      if (!v.has_offsets() || !v.offsets().has_flat()) return std::unexpected(origin.corrupt("Variable compression only supports flat offsets"));
      // The width is checked but not handed to VariableDecoder, which is built without arguments.
      if (v.offsets().flat().bits_per_value() >= 255) {
        return std::unexpected(origin.corrupt(fmt::format("Variable compression offsets of {} bits",
                                                   v.offsets().flat().bits_per_value())));
      }
      return std::make_unique<VariableDecoder>();
    }
    case pb21::CompressiveEncoding::kFsst:
      // The values inside the FSST record are not inspected; VariableDecoder is used for them,
      // matching the VariableEncoder that create_per_value puts inside FSST.
      return std::make_unique<FsstPerValueDecompressor>(record_bytes(d.fsst().symbol_table(), owner),
                                                        std::make_unique<VariableDecoder>());
    case pb21::CompressiveEncoding::kGeneral: {
      const auto& g = d.general();
      if (!g.has_compression()) return std::unexpected(VimraError::internal("Expected option to have value"));
      VIMRA_ASSIGN_OR_RETURN(auto config, config_of_buffer_compression(g.compression()));
      std::unique_ptr<BufferCompressor> c;
      // The scheme alone decides here; a level stored in the record is not used.
      // config_of_buffer_compression lets through two schemes, so whatever is not Lz4 is Zstd.
      if (config.scheme == CompressionScheme::Lz4) c = std::make_unique<Lz4BufferCompressor>();
      else c = std::make_unique<ZstdBufferCompressor>(0);
      // CompressedBufferEncoder works in both directions, despite its name.
      return std::make_unique<CompressedBufferEncoder>(std::move(c));
    }
    default:
      return std::unexpected(
          origin.corrupt("not yet implemented: variable-per-value decompressor for " + compressive_encoding_debug(d)));
  }
}

// Chooses the decompressor for whole blocks. Flat and variable records are what
// create_block_compressor writes; constant is accepted here as well, and wrapped records such as
// general compression are refused.
Result<std::unique_ptr<BlockDecompressor>> DefaultDecompressionStrategy::create_block_decompressor(
    const pb21::CompressiveEncoding& d, const FileOrigin& origin, const RecordOwner& owner) const {
  switch (d.compression_case()) {
    case pb21::CompressiveEncoding::kFlat:
      return std::make_unique<ValueDecompressor>(ValueDecompressor::from_flat(d.flat()));
    case pb21::CompressiveEncoding::kVariable: return std::make_unique<BinaryBlockDecompressor>();
    case pb21::CompressiveEncoding::kConstant:
      // The repeated value lives in the record itself, so it is shared through owner or copied,
      // like an FSST symbol table.
      return std::make_unique<ConstantDecompressor>(record_bytes(d.constant().value(), owner));
    default: return std::unexpected(origin.corrupt("not yet implemented"));
  }
}

}  // namespace vimra::encoding
