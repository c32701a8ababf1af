/*
 * Converts index records between their protobuf form and the in-memory struct, and estimates the
 * memory such a struct holds. Reading a section moves each message through try_from_proto, which
 * validates the bitmap, then the UUID, then the creation time, and returns at the first failure.
 * to_proto makes the reverse trip from a const record, without repeating the range check on the
 * time. Both directions share the UUID helpers and treat creation time as milliseconds since the
 * epoch.
 */
#include "vimra-table/index_metadata.h"

#include <cstring>

namespace vimra::table_format {

namespace pb = vimra::table;

namespace {

// Days from 1970-01-01 to the first day of `year` (proleptic Gregorian).
int64_t days_to_year_start(int64_t year) {
  // The civil-from-days algorithm, run for January 1st.
  int64_t y = year - 1;  // January counts in the previous March-based year
  // Division truncates toward zero, so negative years are shifted by 399 to round down; this keeps
  // yoe within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = 306;  // March 1st to January 1st
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970, y is 1969, era 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The dates the engine's date-time type can hold: years -262,143 to 262,142.
const int64_t kMinSeconds = days_to_year_start(-262143) * 86400;
const int64_t kEndSeconds = days_to_year_start(262143) * 86400;

// Rounds toward negative infinity for either sign: floor_div(-1, 1000) is -1, where plain division
// gives 0. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

bool utc_seconds_in_range(int64_t seconds) { return seconds >= kMinSeconds && seconds < kEndSeconds; }

Result<Uuid> uuid_from_proto(const pb::Uuid& message) {
  if (message.uuid().size() != 16) return std::unexpected(VimraError::io_from_message("Protobuf UUID is malformed"));
  Uuid u;
  std::memcpy(u.data(), message.uuid().data(), 16);
  return u;
}

pb::Uuid uuid_to_proto(const Uuid& uuid) {
  pb::Uuid m;
  m.set_uuid(std::string(reinterpret_cast<const char*>(uuid.data()), uuid.size()));
  return m;
}

Result<IndexMetadata> IndexMetadata::try_from_proto(pb::IndexMetadata&& m) {
  IndexMetadata out;
  // Empty bytes mean no recorded coverage, so the optional stays unset.
  if (!m.fragment_bitmap().empty()) {
    const std::string& b = m.fragment_bitmap();
    auto read = RoaringBitmap::read_portable({reinterpret_cast<const uint8_t*>(b.data()), b.size()});
    if (!read) return std::unexpected(VimraError::io(box_error(std::move(read).error())));
    out.fragment_bitmap = std::move(read->bitmap);
  }
  if (!m.has_uuid()) {
    return std::unexpected(VimraError::io_from_message("uuid field does not exist in Index metadata"));
  }
  VIMRA_ASSIGN_OR_RETURN(out.uuid, uuid_from_proto(m.uuid()));
  out.name = std::move(*m.mutable_name());
  out.fields.assign(m.fields().begin(), m.fields().end());
  out.dataset_version = m.dataset_version();
  if (m.has_index_details()) {
    out.index_details = IndexDetails{std::move(*m.mutable_index_details()->mutable_type_url()),
                                     std::move(*m.mutable_index_details()->mutable_value())};
  }
  out.index_version = m.has_index_version() ? m.index_version() : 0;
  if (m.has_created_at()) {
    // The stored field is unsigned; the cast brings back the negative values that to_proto writes
    // for times before 1970.
    int64_t ms = static_cast<int64_t>(m.created_at());
    int64_t seconds = floor_div(ms, 1000);
    // Flooring keeps this within 0 to 999: -1 ms becomes second -1 with 999 ms, so nanos is never
    // negative.
    int64_t rest = ms - seconds * 1000;
    if (!utc_seconds_in_range(seconds)) {
      return std::unexpected(VimraError::io_from_message("Invalid timestamp in index metadata"));
    }
    out.created_at = UtcDateTime{seconds, static_cast<uint32_t>(rest * 1'000'000)};
  }
  return out;
}

pb::IndexMetadata IndexMetadata::to_proto() const {
  pb::IndexMetadata m;
  *m.mutable_uuid() = uuid_to_proto(uuid);
  m.mutable_fields()->Add(fields.begin(), fields.end());
  m.set_name(name);
  m.set_dataset_version(dataset_version);
  if (fragment_bitmap) {
    std::vector<uint8_t> bytes = fragment_bitmap->to_portable();
    m.set_fragment_bitmap(std::string(bytes.begin(), bytes.end()));
  }
  if (index_details) {
    m.mutable_index_details()->set_type_url(index_details->type_url);
    m.mutable_index_details()->set_value(index_details->value);
  }
  // Written even when zero, so a record read without a version gains an explicit 0 when stored
  // again.
  m.set_index_version(index_version);
  if (created_at) {
    // Digits below a millisecond are dropped, so a finer time does not survive a round trip.
    int64_t ms = created_at->seconds * 1000 + static_cast<int64_t>(created_at->nanos / 1'000'000);
    m.set_created_at(static_cast<uint64_t>(ms));
  }
  return m;
}

Result<std::vector<IndexMetadata>> indices_from_section(
    google::protobuf::RepeatedPtrField<pb::IndexMetadata>&& indices) {
  std::vector<IndexMetadata> out;
  out.reserve(static_cast<size_t>(indices.size()));
  for (pb::IndexMetadata& m : indices) {
    VIMRA_ASSIGN_OR_RETURN(IndexMetadata record, IndexMetadata::try_from_proto(std::move(m)));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace vimra::table_format

#include "vimra-table/cache_keys.h"

namespace vimra::table_format {

size_t roaring_heap_bytes(const RoaringBitmap& bitmap) {
  size_t n = 8;
  // Above 4096 values a container is a fixed 8192-byte bitmap, otherwise two bytes per value; one
  // container of 100 values brings the total to 8 + 8 + 200 = 216.
  for (const RoaringBitmap::ContainerInfo& c : bitmap.containers()) n += 8 + (c.cardinality > 4096 ? 8192 : 2 * c.cardinality);
  return n;
}

size_t IndexMetadata::deep_size_of_children(DeepSizeContext& ctx) const {
  return fields.capacity() * sizeof(int32_t) + vimra::deep_size_of_children(name, ctx) +
         (fragment_bitmap ? roaring_heap_bytes(*fragment_bitmap) : 0);
}

}  // namespace vimra::table_format
