#pragma once
// One index of a dataset version in memory, and its stored record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/uuid.h"
#include "vimra-table/index.pb.h"

namespace vimra::table_format {


// A UTC date-time: whole seconds since the Unix epoch (negative before 1970) and the
// nanoseconds of that second.
struct UtcDateTime {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  auto operator<=>(const UtcDateTime&) const = default;
};

// Whether whole seconds since the epoch fall within the years -262,143 to 262,142, the
// dates a stored time may name.
bool utc_seconds_in_range(int64_t seconds);

// The details only the index kind understands, as the Any record held them.
struct IndexDetails {
  std::string type_url;
  std::string value;
  bool operator==(const IndexDetails&) const = default;
};

struct IndexMetadata {
  Uuid uuid{};
  std::vector<int32_t> fields;
  std::string name;
  uint64_t dataset_version = 0;
  // Absent: the covered fragments are not recorded; present and empty: none are covered.
  std::optional<RoaringBitmap> fragment_bitmap;
  std::optional<IndexDetails> index_details;
  int32_t index_version = 0;
  std::optional<UtcDateTime> created_at;

  // `IO` errors: the bitmap reader's message, "uuid field does not exist in Index
  // metadata", "Protobuf UUID is malformed", "Invalid timestamp in index metadata".
  static Result<IndexMetadata> try_from_proto(vimra::table::IndexMetadata&& message);
  vimra::table::IndexMetadata to_proto() const;
  // Cache weight: field ids by capacity, the name's capacity and the fragment bitmap (its
  // portable size); the details are not counted.
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const IndexMetadata&) const = default;
};

// Exactly 16 bytes, else `IO` "Protobuf UUID is malformed".
Result<Uuid> uuid_from_proto(const vimra::table::Uuid& message);
vimra::table::Uuid uuid_to_proto(const Uuid& uuid);

// Every entry in stored order; the first entry that fails fails the whole section.
Result<std::vector<IndexMetadata>> indices_from_section(
    google::protobuf::RepeatedPtrField<vimra::table::IndexMetadata>&& indices);

}  // namespace vimra::table_format
