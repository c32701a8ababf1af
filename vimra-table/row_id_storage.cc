/*
 * Converts a RowIdSequence to and from protobuf bytes, with one message segment per in-memory
 * segment and the same encoding on both sides. Writing walks the segments in order and packs
 * integer arrays as little-endian byte strings. Reading decodes the message, then rebuilds each
 * segment behind checks, because later lookups add bases to offsets and search holes without
 * testing them again. The first segment that fails ends the read with its error, so a caller gets
 * the whole sequence or none of it.
 */
#include "vimra-table/row_id_storage.h"

#include <limits>

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/rowids.pb.h"

namespace vimra::table_format {

namespace pb = ::vimra::table;

namespace {

// Lays the values end to end, low byte first whatever the host's byte order: the u16 values 1 and
// 258 become the bytes 01 00 02 01.
template <typename T>
std::string pack_le(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  for (size_t i = 0; i < values.size(); ++i) rt::store_le<T>(p + i * sizeof(T), values[i]);
  return out;
}

void array_to_proto(const EncodedU64Array& array, pb::EncodedU64Array* out) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        // The width held in memory picks the message field, so nothing is re-encoded and offsets
        // stay relative to the stored base. The last branch is the 64-bit form, which has no base.
        if constexpr (std::is_same_v<F, EncodedU64Array::U16>) {
          auto* m = out->mutable_u16_array();
          m->set_base(f.base);
          m->set_offsets(pack_le(f.offsets));
        } else if constexpr (std::is_same_v<F, EncodedU64Array::U32>) {
          auto* m = out->mutable_u32_array();
          m->set_base(f.base);
          m->set_offsets(pack_le(f.offsets));
        } else {
          out->mutable_u64_array()->set_values(pack_le(f.values));
        }
      },
      array.form());
}

// Inverse of pack_le. Five bytes cannot hold u16 values and fail, six give three values, and none
// give an empty vector. width_name only feeds the error text.
template <typename T>
Result<std::vector<T>> unpack_le(const std::string& bytes, const char* width_name) {
  if (bytes.size() % sizeof(T) != 0) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Must have even number of bytes to store {} array", width_name)));
  }
  const rt::LeValues<T> values(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  std::vector<T> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
  return out;
}

template <typename T>
Status check_base(uint64_t base, const std::vector<T>& offsets) {
  for (T o : offsets) {
    // EncodedU64Array::at adds base and offset unchecked, so a sum past 2^64 would wrap to a
    // small, wrong id. Subtracting from the maximum keeps this test itself from wrapping: with
    // base 2^64 - 10, offset 9 passes and 10 fails.
    if (o > std::numeric_limits<uint64_t>::max() - base) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("array base {} plus offset {} is past the largest row id", base, uint64_t{o})));
    }
  }
  return {};
}

Result<EncodedU64Array> array_from_proto(const pb::EncodedU64Array& m) {
  switch (m.array_case()) {
    case pb::EncodedU64Array::kU16Array: {
      auto offsets = VIMRA_TRY(unpack_le<uint16_t>(m.u16_array().offsets(), "u16"));
      VIMRA_TRY(check_base(m.u16_array().base(), offsets));
      return EncodedU64Array(EncodedU64Array::U16{m.u16_array().base(), std::move(offsets)});
    }
    case pb::EncodedU64Array::kU32Array: {
      auto offsets = VIMRA_TRY(unpack_le<uint32_t>(m.u32_array().offsets(), "u32"));
      VIMRA_TRY(check_base(m.u32_array().base(), offsets));
      return EncodedU64Array(EncodedU64Array::U32{m.u32_array().base(), std::move(offsets)});
    }
    case pb::EncodedU64Array::kU64Array: {
      auto values = VIMRA_TRY(unpack_le<uint64_t>(m.u64_array().values(), "u64"));
      return EncodedU64Array(EncodedU64Array::U64{std::move(values)});
    }
    // Reached when the message has no array set.
    default: return std::unexpected(VimraError::invalid_input("missing array type"));
  }
}

// Equal bounds pass, as an empty range is valid. Callers rely on this check before they compute
// end - start.
Status check_range(uint64_t start, uint64_t end) {
  if (start > end) {
    return std::unexpected(VimraError::invalid_input(fmt::format("segment range {}..{} runs backwards", start, end)));
  }
  return {};
}

Result<U64Segment> segment_from_proto(const pb::U64Segment& m) {
  switch (m.segment_case()) {
    case pb::U64Segment::kRange: {
      VIMRA_TRY(check_range(m.range().start(), m.range().end()));
      return U64Segment::range(m.range().start(), m.range().end());
    }
    case pb::U64Segment::kRangeWithHoles: {
      const auto& r = m.range_with_holes();
      if (!r.has_holes()) return std::unexpected(VimraError::invalid_input("missing hole"));
      VIMRA_TRY(check_range(r.start(), r.end()));
      auto holes = VIMRA_TRY(array_from_proto(r.holes()));
      // Lengths and lookups count on holes that are ascending, distinct and inside the range.
      std::optional<uint64_t> prev;
      for (size_t i = 0, n = holes.len(); i < n; ++i) {
        uint64_t h = holes.at(i);
        // For range 10..15 the holes 11, 13 pass, while 13, 11 and 11, 11 both fail at their
        // second entry. An empty range accepts no holes.
        if (h < r.start() || h >= r.end() || (prev && h <= *prev)) {
          return std::unexpected(VimraError::invalid_input(fmt::format(
              "holes of range {}..{} must be ascending, distinct and inside it (hole {})", r.start(), r.end(), h)));
        }
        prev = h;
      }
      return U64Segment::RangeWithHoles{r.start(), r.end(), std::move(holes)};
    }
    case pb::U64Segment::kRangeWithBitmap: {
      const auto& r = m.range_with_bitmap();
      VIMRA_TRY(check_range(r.start(), r.end()));
      uint64_t bits = r.end() - r.start();
      // Rounds up to whole bytes without first adding 7 to the bit count, which could wrap for a
      // huge range. Ten bits need two bytes; a longer bitmap is accepted.
      if (r.bitmap().size() < bits / 8 + (bits % 8 != 0)) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "bitmap of {} bytes is too short for range {}..{}", r.bitmap().size(), r.start(), r.end())));
      }
      SegmentBitmap bitmap{std::vector<uint8_t>(r.bitmap().begin(), r.bitmap().end()), bits};
      return U64Segment::RangeWithBitmap{r.start(), r.end(), std::move(bitmap)};
    }
    case pb::U64Segment::kSortedArray: {
      auto values = VIMRA_TRY(array_from_proto(m.sorted_array()));
      // Lookups and the re-encodings of a mask or slice count on ascending distinct values.
      for (size_t i = 1, n = values.len(); i < n; ++i) {
        // Starting at index 1 compares each value with its predecessor, so arrays of zero or one
        // value pass.
        if (values.at(i) <= values.at(i - 1)) {
          return std::unexpected(VimraError::invalid_input(fmt::format(
              "a sorted row-id array must be ascending and distinct, but value {} ({}) follows {}", i, values.at(i),
              values.at(i - 1))));
        }
      }
      return U64Segment::SortedArray{std::move(values)};
    }
    // Order and repeats are allowed here, so only the width and overflow checks of
    // array_from_proto apply.
    case pb::U64Segment::kArray: return U64Segment::Array{VIMRA_TRY(array_from_proto(m.array()))};
    default: return std::unexpected(VimraError::invalid_input("missing segment type"));
  }
}

}  // namespace

std::vector<uint8_t> write_row_ids(const RowIdSequence& sequence) {
  pb::RowIdSequence message;
  for (const auto& seg : sequence.segments()) {
    auto* out = message.add_segments();
    const auto& kind = seg.kind();
    if (auto* r = std::get_if<U64Segment::Range>(&kind)) {
      auto* m = out->mutable_range();
      m->set_start(r->start);
      m->set_end(r->end);
    } else if (auto* h = std::get_if<U64Segment::RangeWithHoles>(&kind)) {
      auto* m = out->mutable_range_with_holes();
      m->set_start(h->start);
      m->set_end(h->end);
      array_to_proto(h->holes, m->mutable_holes());
    } else if (auto* b = std::get_if<U64Segment::RangeWithBitmap>(&kind)) {
      auto* m = out->mutable_range_with_bitmap();
      m->set_start(b->start);
      m->set_end(b->end);
      // The bit count is not stored: the reader derives it again as end - start.
      m->set_bitmap(std::string(b->bitmap.data.begin(), b->bitmap.data.end()));
    } else if (auto* s = std::get_if<U64Segment::SortedArray>(&kind)) {
      array_to_proto(s->array, out->mutable_sorted_array());
    } else {
      // std::get throws if the kind is not Array, so a new segment kind needs its own branch
      // above.
      array_to_proto(std::get<U64Segment::Array>(kind).array, out->mutable_array());
    }
  }
  // The buffer must have its full size before serializing, which writes into it and does not grow
  // it.
  std::vector<uint8_t> bytes(message.ByteSizeLong());
  message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

Result<RowIdSequence> read_row_ids(std::span<const uint8_t> bytes) {
  auto decoded = VIMRA_TRY(io::decode_record<pb::RowIdSequence>(bytes));
  const pb::RowIdSequence& message = decoded;
  std::vector<U64Segment> segments;
  segments.reserve(static_cast<size_t>(message.segments_size()));
  // Message order is row order, so segments must be appended as they come for positions to stay
  // right.
  for (const auto& m : message.segments()) segments.push_back(VIMRA_TRY(segment_from_proto(m)));
  return RowIdSequence(std::move(segments));
}

}  // namespace vimra::table_format
