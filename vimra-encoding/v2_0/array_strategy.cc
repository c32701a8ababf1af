/*
 * Picks the tree of encoders for one page of a column. create_array_encoder sums the arrays'
 * memory, decides whether strings deserve a dictionary and passes both to choose, which switches
 * on the type and calls itself for child types; default_binary and choose call each other. The
 * recursion changes the type it asks about but keeps the same arrays, apart from the placeholder
 * indices of a dictionary. The type argument and the arrays' own type can therefore differ, which
 * the string and integer branches test for.
 */
#include <fmt/format.h>

#include <charconv>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/hashing.h"
#include "vimra-encoding/hyperloglog.h"

namespace vimra::encoding {

namespace {

std::unique_ptr<ArrayEncoder> basic_value() {
  return std::make_unique<BasicEncoder>(std::make_unique<ValueEncoder>());
}

// An optional "+" or "-", then digits: one sign only ("+-5" is no number).
std::optional<int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12x" stops at the x and gives nullopt, as does 2147483648,
  // which is out of range.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}


// The one width of every value, if they all have one. A page with nulls keeps the default
// binary encoder: its null rows have no bytes, so it would store fewer than rows x width.
std::optional<uint64_t> fixed_size_width(const std::vector<arrow::ArrayRef>& arrays) {
  std::optional<uint64_t> width;
  for (const auto& a : arrays) {
    if (a->null_count() > 0) return std::nullopt;
    const auto& d = a->data();
    const bool large = a->type_id() == arrow::TypeId::LargeBinary || a->type_id() == arrow::TypeId::LargeUtf8;
    // Lengths are differences of neighbouring offsets, read from d.offset on so that a slice sees
    // its own rows. Offsets 0, 2, 4 give a width of 2; 0, 2, 5 give nullopt.
    for (int64_t i = 0; i < d.length; ++i) {
      int64_t len = large ? d.buffers[0].typed_data<int64_t>()[d.offset + i + 1] -
                                d.buffers[0].typed_data<int64_t>()[d.offset + i]
                          : d.buffers[0].typed_data<int32_t>()[d.offset + i + 1] -
                                d.buffers[0].typed_data<int32_t>()[d.offset + i];
      // An empty value gives up too, so a returned width is at least 1. Without any rows the width
      // stays unset.
      if (len == 0) return std::nullopt;
      if (!width) width = static_cast<uint64_t>(len);
      if (static_cast<uint64_t>(len) != *width) return std::nullopt;
    }
  }
  return width;
}

Result<std::unique_ptr<ArrayEncoder>> choose(const std::vector<arrow::ArrayRef>& arrays,
                                             const arrow::DataTypeRef& type, uint64_t data_size, bool dictionary,
                                             VimraFileVersion version, const arrow::Metadata* metadata);

Result<std::unique_ptr<ArrayEncoder>> default_binary(const std::vector<arrow::ArrayRef>& arrays,
                                                     const arrow::DataTypeRef& type, uint64_t data_size,
                                                     VimraFileVersion version, const arrow::Metadata* metadata) {
  // The arrays hold strings (or their parent type), not uint64 values, so the integer branch of
  // choose finds unequal types and returns a plain value encoder. The end positions exist only
  // once BinaryEncoder runs.
  VIMRA_ASSIGN_OR_RETURN(auto indices, choose(arrays, arrow::uint64(), data_size, false, version, nullptr));
  if (metadata != nullptr) {
    auto it = metadata->find("vimra-encoding:compression");
    if (it != metadata->end()) {
      if (auto scheme = parse_compression_scheme(it->second)) {
        CompressionConfig config{*scheme, std::nullopt};
        auto level = metadata->find("vimra-encoding:compression-level");
        // A level that does not parse leaves config.level empty, as if none were given.
        if (level != metadata->end()) config.level = parse_i32(level->second);
        if (*scheme == CompressionScheme::Fsst) {
          return std::unique_ptr<ArrayEncoder>(std::make_unique<FsstArrayEncoder>(
              std::make_unique<BinaryEncoder>(std::move(indices), std::nullopt, nullptr)));
        }
        VIMRA_ASSIGN_OR_RETURN(auto compressor, compressor_for_config(config));
        return std::unique_ptr<ArrayEncoder>(
            std::make_unique<BinaryEncoder>(std::move(indices), config, std::move(compressor)));
      }
    }
  }
  std::unique_ptr<ArrayEncoder> binary = std::make_unique<BinaryEncoder>(std::move(indices), std::nullopt, nullptr);
  const bool small_offsets = type->id() == arrow::TypeId::Utf8 || type->id() == arrow::TypeId::Binary;
  // data_size covers all the arrays, even when this is reached for a child or for dictionary
  // items. Exactly 4194304 bytes stay plain binary; one more takes FSST.
  if (is_v2_1_or_later(version) && small_offsets && data_size > 4 * 1024 * 1024) {
    return std::unique_ptr<ArrayEncoder>(std::make_unique<FsstArrayEncoder>(std::move(binary)));
  }
  return binary;
}

// arrays must not be empty, since front() is read unchecked. Nested calls pass nullptr as
// metadata, so the compression keys count only for a string type at the top.
Result<std::unique_ptr<ArrayEncoder>> choose(const std::vector<arrow::ArrayRef>& arrays,
                                             const arrow::DataTypeRef& type, uint64_t data_size, bool dictionary,
                                             VimraFileVersion version, const arrow::Metadata* metadata) {
  switch (type->id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8:
    case arrow::TypeId::Binary:
    case arrow::TypeId::LargeBinary: {
      if (dictionary) {
        // The real indices do not exist yet, so 0 to 254 stand in for them. 254 needs 8 bits,
        // which also hold the largest index DictionaryEncoder writes, 255. As a UInt8Array the
        // placeholder matches the requested type, so from v2.1 on the integer branch picks bit
        // packing.
        std::vector<uint8_t> placeholder(255);
        for (int i = 0; i < 255; ++i) placeholder[i] = static_cast<uint8_t>(i);
        VIMRA_ASSIGN_OR_RETURN(auto indices, choose({arrow::UInt8Array::from_vector(placeholder)}, arrow::uint8(),
                                                    data_size, false, version, nullptr));
        // The dictionary flag must be false here, or this branch would recurse without end.
        VIMRA_ASSIGN_OR_RETURN(auto items, choose(arrays, arrow::utf8(), data_size, false, version, nullptr));
        return std::unique_ptr<ArrayEncoder>(std::make_unique<DictionaryEncoder>(std::move(indices), std::move(items)));
      }
      const auto first = arrays.front()->type_id();
      const bool first_is_binary = first == arrow::TypeId::Utf8 || first == arrow::TypeId::LargeUtf8 ||
                                   first == arrow::TypeId::Binary || first == arrow::TypeId::LargeBinary;
      // fixed_size_width reads string offsets from buffers[0], so the arrays themselves must be
      // strings; for a string inside a list or struct they are the parent's and have another
      // layout.
      if (first_is_binary && is_v2_1_or_later(version)) {
        if (auto width = fixed_size_width(arrays)) {
          VIMRA_ASSIGN_OR_RETURN(auto bytes, choose(arrays, arrow::uint8(), data_size, false, version, nullptr));
          return std::unique_ptr<ArrayEncoder>(std::make_unique<BasicEncoder>(
              std::make_unique<FixedSizeBinaryEncoder>(std::move(bytes), *width)));
        }
      }
      return default_binary(arrays, type, data_size, version, metadata);
    }
    case arrow::TypeId::FixedSizeList: {
      VIMRA_ASSIGN_OR_RETURN(auto items,
                             choose(arrays, type->field()->data_type(), data_size, dictionary, version, nullptr));
      return std::unique_ptr<ArrayEncoder>(std::make_unique<BasicEncoder>(
          std::make_unique<FslEncoder>(std::move(items), static_cast<uint32_t>(type->fixed_size()))));
    }
    case arrow::TypeId::Dictionary: {
      VIMRA_ASSIGN_OR_RETURN(auto indices, choose(arrays, type->dictionary_key(), data_size, false, version, nullptr));
      VIMRA_ASSIGN_OR_RETURN(auto items, choose(arrays, type->dictionary_value(), data_size, false, version, nullptr));
      return std::unique_ptr<ArrayEncoder>(
          std::make_unique<AlreadyDictionaryEncoder>(std::move(indices), std::move(items)));
    }
    case arrow::TypeId::Struct: {
      std::vector<std::unique_ptr<ArrayEncoder>> inner;
      for (const auto& f : type->fields()) {
        VIMRA_ASSIGN_OR_RETURN(auto enc, choose(arrays, f->data_type(), data_size, dictionary, version, nullptr));
        inner.push_back(std::move(enc));
      }
      return std::unique_ptr<ArrayEncoder>(std::make_unique<PackedStructEncoder>(std::move(inner)));
    }
    case arrow::TypeId::Int8: case arrow::TypeId::Int16: case arrow::TypeId::Int32: case arrow::TypeId::Int64:
    case arrow::TypeId::UInt8: case arrow::TypeId::UInt16: case arrow::TypeId::UInt32:
    case arrow::TypeId::UInt64: {
      // The bit width is computed from the arrays' values, so they must have the very type asked
      // for. Int32 items of a list fail this test and are stored as plain values.
      if (is_v2_1_or_later(version) && arrow::type_equals(arrays.front()->data_type(), type)) {
        VIMRA_ASSIGN_OR_RETURN(uint64_t width, compute_compressed_bit_width(arrays));
        return std::unique_ptr<ArrayEncoder>(std::make_unique<BitpackedForNonNegArrayEncoder>(width, type));
      }
      return basic_value();
    }
    default:
      return basic_value();
  }
}

}  // namespace

// True when there are at least threshold rows and the estimated number of distinct strings stays
// below threshold. With a threshold of 100, 99 rows give false and 5000 rows of 3 strings give
// true. Nulls count as rows but not as strings. The cast needs each array to be a StringArray.
bool should_dictionary_encode(const std::vector<arrow::ArrayRef>& arrays, const EncodingSettings& settings) {
  const uint64_t threshold = settings.dict_encoding_threshold();
  uint64_t rows = 0;
  for (const auto& a : arrays) rows += static_cast<uint64_t>(a->length());
  if (rows < threshold) return false;
  auto hasher = SipHasher13::with_random_key();
  // Precision 12 means 4096 registers, so memory stays bounded however many strings come. The
  // count is an estimate; DictionaryEncoder::encode copes when the real number is too high.
  HyperLogLogPlus hll(12);
  for (const auto& a : arrays) {
    const auto& s = arrow::as<arrow::StringArray>(*a);
    for (int64_t i = 0; i < s.length(); ++i) {
      if (s.is_null(i)) continue;
      auto v = s.value(i);
      hll.insert_hash(hasher.hash({reinterpret_cast<const uint8_t*>(v.data()), v.size()}));
      if (hll.count() >= threshold) return false;
    }
  }
  return true;
}

std::string CoreArrayEncodingStrategy::debug_string() const {
  return fmt::format("CoreArrayEncodingStrategy {{ version: {} }}", version_debug_name(version_));
}

Result<std::unique_ptr<ArrayEncoder>> CoreArrayEncodingStrategy::create_array_encoder(
    const std::vector<arrow::ArrayRef>& arrays, const Field& field) const {
  if (arrays.empty()) return std::unexpected(VimraError::internal("An array encoder needs at least one array"));
  uint64_t data_size = 0;
  for (const auto& a : arrays) data_size += static_cast<uint64_t>(a->memory_size());
  const auto& type = arrays.front()->data_type();
  // LargeUtf8 and the binary types are left out: DictionaryEncoder takes Utf8 only, and the
  // counting casts to StringArray.
  const bool dictionary = type->id() == arrow::TypeId::Utf8 && should_dictionary_encode(arrays, *settings_);
  return choose(arrays, type, data_size, dictionary, version_, &field.metadata);
}

}  // namespace vimra::encoding
