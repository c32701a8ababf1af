/*
 * Decodes, rebuilds and replaces the index record that carries a dataset's MemWAL entries. A state
 * change takes the old record out of the index list, decodes its entries, drops and appends some,
 * and serializes the result into a new record at the end of the list. The entries live as protobuf
 * bytes inside the record, so even a change to one entry goes through a full decode and encode.
 */
#include "vimra/transaction/mem_wal_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "vimra-core/uuid.h"
#include "vimra-io/proto_decoder.h"

namespace vimra {

namespace {

table_format::UtcDateTime utc_now(rt::Clock& clock) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder, which the unsigned nanosecond part cannot hold. For ns = -1 the division gives 0
  // and -1; borrowing one second turns that into -1 and 999'999'999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<uint32_t>(rest)};
}

}  // namespace

Result<std::vector<MemWal>> read_mem_wal_details(IndexMetadata&& index) {
  if (!index.index_details) {
    return std::unexpected(VimraError::index("Index details not found for the MemWAL index"));
  }
  const std::string& url = index.index_details->type_url;
  if (!url.ends_with("MemWalIndexDetails")) {
    return std::unexpected(VimraError::index(fmt::format("Index details is not for the MemWAL index, but {}", url)));
  }
  // A URL such as "/other.MemWalIndexDetails" passes the suffix test above, so the full message
  // name is tested too before the bytes are parsed.
  if (!io::any_names(url, "vimra.table.MemWalIndexDetails")) {
    return std::unexpected(VimraError::from_decode_error(DecodeError{fmt::format("unexpected type URL: {}", url)}));
  }
  auto details = VIMRA_TRY(io::decode_record<vimra::table::MemWalIndexDetails>(index.index_details->value));
  std::vector<MemWal> out;
  out.reserve(static_cast<size_t>(details.mem_wal_list_size()));
  for (const auto& m : details.mem_wal_list()) {
    VIMRA_ASSIGN_OR_RETURN(MemWal w, MemWal::from_proto(m));
    out.push_back(std::move(w));
  }
  return out;
}

IndexMetadata build_mem_wal_index(uint64_t dataset_version, const std::vector<MemWal>& entries, rt::Clock& clock) {
  vimra::table::MemWalIndexDetails details;
  for (const MemWal& w : entries) *details.add_mem_wal_list() = w.to_proto();
  IndexMetadata out;
  out.name = std::string(kMemWalIndexName);
  out.uuid = random_uuid_v4_bytes();
  out.dataset_version = dataset_version;
  std::string value(details.ByteSizeLong(), '\0');
  details.SerializeToArray(value.data(), static_cast<int>(value.size()));
  out.index_details = table_format::IndexDetails{std::string(kMemWalDetailsTypeUrl), std::move(value)};
  out.index_version = 0;
  out.created_at = utc_now(clock);
  return out;
}

Status apply_mem_wal_state_change(uint64_t read_version, uint64_t committed_version,
                                  std::vector<IndexMetadata>& indices, const std::vector<MemWal>& added,
                                  const std::vector<MemWal>& updated, const std::vector<MemWal>& removed,
                                  rt::Clock& clock) {
  auto stamped = [&](std::vector<MemWal>& out, const std::vector<MemWal>& in) {
    for (MemWal w : in) {
      w.last_updated_dataset_version = committed_version;
      out.push_back(std::move(w));
    }
  };
  auto it = std::find_if(indices.begin(), indices.end(), [](const IndexMetadata& i) { return i.name == kMemWalIndexName; });
  std::vector<MemWal> entries;
  if (it != indices.end()) {
    // Moved out first, because erase destroys the element and invalidates `it`.
    IndexMetadata record = std::move(*it);
    indices.erase(it);
    VIMRA_ASSIGN_OR_RETURN(entries, read_mem_wal_details(std::move(record)));
    // Entries are dropped by id alone, and `updated` drops nothing itself: an entry being replaced
    // must have its id in `removed` as well. From A/1, A/2 with A/1 both removed and updated, the
    // result is A/2, then the new A/1.
    if (!removed.empty()) {
      std::erase_if(entries, [&](const MemWal& e) {
        return std::any_of(removed.begin(), removed.end(), [&](const MemWal& r) { return r.id == e.id; });
      });
    }
  } else if (!updated.empty() || !removed.empty()) {
    return std::unexpected(VimraError::invalid_input("Cannot update MemWAL state without a MemWAL index"));
  }
  stamped(entries, added);
  stamped(entries, updated);
  indices.push_back(build_mem_wal_index(read_version, entries, clock));
  return {};
}

}  // namespace vimra
