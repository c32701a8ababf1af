/*
 * Turns a stored compaction history into lookup tables and uses them to move row addresses, row-id
 * batches and fragment bitmaps on to the current fragments. Details come from the index record or
 * from a file beside it. They are decoded from protobuf into plain structs whose row bitmaps stay
 * encoded until create() decodes them. create() then builds one map per version, in stored order,
 * through transpose_row_addrs. The row remappers all go through remap_row_id, which chains those
 * maps, while the fragment bitmap is remapped from the kept details. Version order therefore
 * matters throughout: a later version may rewrite fragments an earlier one produced.
 */
#include "vimra-index/frag_reuse/frag_reuse.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-core/uuid.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::index {

namespace pb = vimra::table;
using PbDetails = pb::FragmentReuseIndexDetails;

namespace {

FragDigest digest_from_proto(const PbDetails::FragmentDigest& m) {
  return FragDigest{m.id(), m.physical_rows(), m.num_deleted_rows()};
}

void digest_to_proto(const FragDigest& d, PbDetails::FragmentDigest& m) {
  m.set_id(d.id);
  m.set_physical_rows(d.physical_rows);
  m.set_num_deleted_rows(d.num_deleted_rows);
}

// The bytes of an external file are an InlineContent message by itself, without the
// FragmentReuseIndexDetails wrapper that the index record carries around the inline form.
Result<std::shared_ptr<const FragReuseIndexDetails>> from_inline_bytes(std::span<const uint8_t> bytes) {
  auto content = VIMRA_TRY(io::decode_record<PbDetails::InlineContent>(bytes));
  return std::make_shared<const FragReuseIndexDetails>(FragReuseIndexDetails::from_proto(content));
}

}  // namespace

// Copies the message level by level and keeps the order of versions, groups and fragments, since
// that order carries meaning: versions are replayed in sequence, and carried rows pair with new
// fragments by position. Nothing is checked here; a malformed bitmap or an impossible row count
// surfaces only in create().
FragReuseIndexDetails FragReuseIndexDetails::from_proto(const PbDetails::InlineContent& content) {
  FragReuseIndexDetails out;
  out.versions.reserve(content.versions_size());
  for (const auto& v : content.versions()) {
    // This reference, like `group` below, is filled completely before the next emplace_back on the
    // same vector, so growth can't leave it dangling while in use.
    FragReuseVersion& version = out.versions.emplace_back();
    version.dataset_version = v.dataset_version();
    version.groups.reserve(v.groups_size());
    for (const auto& g : v.groups()) {
      FragReuseGroup& group = version.groups.emplace_back();
      group.changed_row_addrs = g.changed_row_addrs();
      group.old_frags.reserve(g.old_fragments_size());
      for (const auto& d : g.old_fragments()) group.old_frags.push_back(digest_from_proto(d));
      group.new_frags.reserve(g.new_fragments_size());
      for (const auto& d : g.new_fragments()) group.new_frags.push_back(digest_from_proto(d));
    }
  }
  return out;
}

// The inverse of from_proto: it writes fields and order unchanged, so converting back yields an
// equal value.
PbDetails::InlineContent FragReuseIndexDetails::to_proto() const {
  PbDetails::InlineContent content;
  for (const auto& version : versions) {
    auto& v = *content.add_versions();
    v.set_dataset_version(version.dataset_version);
    for (const auto& group : version.groups) {
      auto& g = *v.add_groups();
      g.set_changed_row_addrs(group.changed_row_addrs);
      for (const auto& d : group.old_frags) digest_to_proto(d, *g.add_old_fragments());
      for (const auto& d : group.new_frags) digest_to_proto(d, *g.add_new_fragments());
    }
  }
  return content;
}

// The union over all versions, with nothing taken out again: if one version turns fragment 1 into
// 7 and the next turns 7 into 9, the result holds both 7 and 9.
RoaringBitmap frag_reuse_fragment_bitmap(const std::vector<FragReuseVersion>& versions) {
  RoaringBitmap out;
  for (const auto& v : versions)
    for (const auto& g : v.groups)
      for (const auto& d : g.new_frags) out.add(static_cast<uint32_t>(d.id));
  return out;
}

std::string debug_string(const FragDigest& d) {
  return fmt::format("FragDigest {{ id: {}, physical_rows: {}, num_deleted_rows: {} }}", d.id, d.physical_rows,
                     d.num_deleted_rows);
}

std::string debug_string(const std::vector<FragDigest>& digests) {
  std::string out = "[";
  for (size_t i = 0; i < digests.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(digests[i]);
  }
  return out + "]";
}

std::string debug_string(const FragReuseIndexDetails& details) {
  std::string out = "FragReuseIndexDetails { versions: [";
  for (size_t i = 0; i < details.versions.size(); ++i) {
    const auto& v = details.versions[i];
    if (i) out += ", ";
    out += fmt::format("FragReuseVersion {{ dataset_version: {}, groups: [", v.dataset_version);
    for (size_t j = 0; j < v.groups.size(); ++j) {
      const auto& g = v.groups[j];
      if (j) out += ", ";
      // The row addresses are an encoded binary string, so only their byte count is printed.
      out += fmt::format("FragReuseGroup {{ changed_row_addrs: {} bytes, old_frags: {}, new_frags: {} }}",
                         g.changed_row_addrs.size(), debug_string(g.old_frags), debug_string(g.new_frags));
    }
    out += "] }";
  }
  return out + "] }";
}

// Works in two passes: the first pairs carried addresses with new rows, the second marks the
// remaining old rows as dropped. For example, old fragment 1 has 4 rows, offsets 0, 1 and 3 are
// carried, and new fragment 7 has 3 rows. The map then sends 1:0 to 7:0, 1:1 to 7:1 and 1:3 to
// 7:2, while 1:2 maps to nullopt. An address outside the group gets no entry, which remap_row_id
// reads as "unchanged", so dropped rows need their explicit nullopt.
Result<RowIdMap> transpose_row_addrs(const RoaringBitmap64& changed, const std::vector<FragDigest>& old_frags,
                                            const std::vector<FragDigest>& new_frags) {
  if (old_frags.empty()) {
    return std::unexpected(VimraError::invalid_input("a fragment-reuse group must name at least one old fragment"));
  }
  // Deleted counts serve only this check and the reservation below. Which rows were dropped is
  // decided by their absence from `changed`, not by these numbers.
  uint64_t deleted = 0;
  uint64_t old_rows = 0;
  for (const auto& f : old_frags) {
    if (f.num_deleted_rows > f.physical_rows) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("fragment-reuse group: {} has more deleted than physical rows", debug_string(f))));
    }
    deleted += f.num_deleted_rows;
    // Narrowed to 32 bits exactly as in the loops below, so the sum equals the number of rows the
    // second pass visits.
    old_rows += static_cast<uint32_t>(f.physical_rows);
  }
  RowIdMap out;
  // Every carried and every deleted old row gets an entry, but never more than the old
  // fragments hold: stored counts must not size a reservation beyond the walk.
  out.reserve(static_cast<size_t>(std::min(changed.cardinality() + deleted, old_rows)));

  // The carried rows, ascending, became the new fragments' rows in order.
  {
    auto it = changed.bitmaps().begin();
    const auto end = changed.bitmaps().end();
    std::optional<RoaringBitmap::Iter> low;
    // Yields the carried addresses one at a time across the per-fragment bitmaps, keyed by
    // fragment id. `low` is the position within the current bitmap; it is reset before `it`
    // advances so that the next bitmap starts with a fresh iterator, and empty bitmaps are passed
    // over.
    auto next_changed = [&]() -> std::optional<uint64_t> {
      while (it != end) {
        if (!low) low.emplace(it->second.iter());
        if (auto v = low->next()) return row_address(it->first, *v);
        low.reset();
        ++it;
      }
      return std::nullopt;
    };
    // Goes false once the carried addresses run out, which ends both loops; any new rows left over
    // have no old address to map from.
    bool more = true;
    for (const auto& f : new_frags) {
      const uint32_t rows = static_cast<uint32_t>(f.physical_rows);
      for (uint32_t o = 0; o < rows && more; ++o) {
        auto old = next_changed();
        if (!old) {
          more = false;
          break;
        }
        out.insert_or_assign(*old, row_address(static_cast<uint32_t>(f.id), o));
      }
      if (!more) break;
    }
  }

  // Every other row of the old fragments was dropped.
  std::vector<uint64_t> carried = changed.to_vector();
  // `held` is a single cursor into the sorted carried addresses and moves only on an exact match.
  // The walk must therefore meet the addresses in ascending order too, which requires `old_frags`
  // to be listed by ascending id.
  size_t held = 0;
  for (const auto& f : old_frags) {
    const uint32_t rows = static_cast<uint32_t>(f.physical_rows);
    for (uint32_t o = 0; o < rows; ++o) {
      const uint64_t address = row_address(static_cast<uint32_t>(f.id), o);
      if (held < carried.size() && carried[held] == address) {
        ++held;
        continue;
      }
      out.insert_or_assign(address, std::nullopt);
    }
  }
  return out;
}

// Settles the record's kind first, then where its content lives. Inline content is converted at
// once; external content is a byte range of a file, which is bounds-checked, read and decoded as
// the same message.
Result<std::shared_ptr<const FragReuseIndexDetails>> FragReuseIndex::load_details(
    const objstore::Path& base, const io::ObjectStore& store, const table_format::IndexMetadata& record) {
  static constexpr std::string_view kFullName = "vimra.table.FragmentReuseIndexDetails";
  if (!record.index_details || !record.index_details->type_url.ends_with("FragmentReuseIndexDetails")) {
    return std::unexpected(VimraError::index("Index details is not for the fragment reuse index"));
  }
  const auto& any = *record.index_details;
  // The suffix test above sorts out records of other index kinds; a type URL that passes it but
  // does not name the full message type is reported as a decode error instead.
  if (!io::any_names(any.type_url, kFullName)) {
    return std::unexpected(VimraError::from_decode_error(
        DecodeError{fmt::format("unexpected type URL.type_url: expected type URL: \"/{}\" (got: \"{}\")", kFullName,
                                any.type_url)}));
  }
  auto details = VIMRA_TRY(io::decode_record<PbDetails>(any.value));
  switch (details.content_case()) {
    case PbDetails::kInline:
      return std::make_shared<const FragReuseIndexDetails>(FragReuseIndexDetails::from_proto(details.inline_()));
    case PbDetails::kExternal: break;
    default: return std::unexpected(VimraError::index("Index details content is not found"));
  }
  const auto& file = details.external();
  const objstore::Path folder = base.child("_indices").child(uuid_to_string(record.uuid));
  // The stored name is one file in the index's own folder, never a way out of it.
  if (file.path().empty() || file.path() == "." || file.path() == "..") {
    return std::unexpected(VimraError::corrupt_file(
        folder.as_str(), fmt::format("invalid fragment reuse details file name `{}`", file.path())));
  }
  const objstore::Path path = folder.child(file.path());
  // Compared by subtraction because offset + size could wrap: an offset of UINT64_MAX - 4 with
  // size 10 would give an end of 5. Past this check, the sums below are exact.
  if (file.offset() > UINT64_MAX - file.size()) {
    return std::unexpected(VimraError::corrupt_file(
        path.as_str(),
        fmt::format("fragment reuse details at {} + {} lie past the largest offset", file.offset(), file.size())));
  }
  auto reader = VIMRA_TRY(store.open(path));
  auto bytes = VIMRA_TRY(reader->get_range(file.offset(), file.offset() + file.size()));
  // A read is cut at the object's end: a short answer means the range is not there.
  if (bytes.size() != file.size()) {
    return std::unexpected(VimraError::corrupt_file(
        path.as_str(), fmt::format("fragment reuse details at {}..{} lie past the end of the file ({} bytes read)",
                                   file.offset(), file.offset() + file.size(), bytes.size())));
  }
  return from_inline_bytes(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

// Keeps a copy of the details beside the maps, because remap_fragment_bitmap and the statistics
// work from the versions, not from the row maps.
Result<FragReuseIndex> FragReuseIndex::create(const Uuid& uuid, const FragReuseIndexDetails& details) {
  FragReuseIndex index;
  index.uuid_ = uuid;
  index.details_ = details;
  index.row_id_maps_.reserve(details.versions.size());
  const std::string where = "_indices/" + uuid_to_string(uuid);
  for (size_t vi = 0; vi < details.versions.size(); ++vi) {
    const auto& version = details.versions[vi];
    // The groups of a version share one map, so an address is looked up once per version. With a
    // map per group, an address just produced by one group could be mistaken for an old address of
    // another.
    RowIdMap map;
    for (size_t gi = 0; gi < version.groups.size(); ++gi) {
      const auto& group = version.groups[gi];
      auto corrupt = [&](const std::string& why) {
        return std::unexpected(VimraError::corrupt_file(
            where, fmt::format("fragment reuse version {} group {}: {}", version.dataset_version, gi, why)));
      };
      const auto& raw = group.changed_row_addrs;
      auto changed =
          RoaringBitmap64::read_portable(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
      if (!changed) return corrupt("changed row addresses: " + changed.error().message);
      auto transposed = transpose_row_addrs(changed->bitmap, group.old_frags, group.new_frags);
      // transpose_row_addrs reports bad counts as invalid input, knowing nothing of their source.
      // Here they came from storage, so the error is wrapped as a corrupt file, with the version
      // and group as context.
      if (!transposed) {
        return std::unexpected(VimraError::corrupt_file(where, box_error(std::move(transposed).error()))
                                   .with_context(fmt::format("fragment reuse version {} group {}",
                                                             version.dataset_version, gi)));
      }
      if (map.empty()) {
        map = std::move(*transposed);
      } else {
        // Groups of one version never share an old address; if stored data says they
        // do, the later group's entry wins.
        for (auto& [old, now] : *transposed) map.insert_or_assign(old, now);
      }
    }
    // Pushed even when empty, so that map i belongs to version i of the details.
    index.row_id_maps_.push_back(std::move(map));
  }
  return index;
}

// Each version's result is the next version's key: if the first version maps 1:5 to 7:2 and the
// second maps 7:2 to 9:0, then 1:5 ends at 9:0. A missing entry means that version left the
// address alone, whereas an entry holding nullopt means the row was dropped.
std::optional<uint64_t> FragReuseIndex::remap_row_id(uint64_t address) const {
  std::optional<uint64_t> current = address;
  for (const auto& map : row_id_maps_) {
    auto it = map.find(*current);
    if (it == map.end()) continue;
    current = it->second;
    // Must stop here, as the next lookup would dereference an empty optional.
    if (!current) break;
  }
  return current;
}

Result<arrow::RecordBatch> FragReuseIndex::remap_row_ids_record_batch(const arrow::RecordBatch& batch,
                                                                      size_t row_id_column) const {
  if (batch.num_columns() != 2 || row_id_column > 1) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("row ids are remapped in a batch of two columns, not {} with the row ids at {}",
                    batch.num_columns(), row_id_column)));
  }
  const auto& ids_column = batch.column(row_id_column);
  if (ids_column->type_id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("the row id column must be UInt64, not {}", ids_column->data_type()->to_string())));
  }
  // Placed after the shape checks, so a wrong batch is refused even when there is no history to
  // apply.
  if (row_id_maps_.empty()) return batch;
  const auto& ids = arrow::as<arrow::UInt64Array>(*ids_column);
  // `positions` and `new_ids` grow together, one pair per surviving row. Taking the other column
  // at `positions` keeps its values beside their ids: if the second of three rows was dropped,
  // positions is [0, 2].
  std::vector<uint64_t> positions;
  std::vector<uint64_t> new_ids;
  positions.reserve(ids.length());
  new_ids.reserve(ids.length());
  const auto values = ids.values();
  for (size_t i = 0; i < values.size(); ++i) {
    if (auto id = remap_row_id(values[i])) {
      positions.push_back(i);
      new_ids.push_back(*id);
    }
  }
  // Gives the other of columns 0 and 1, relying on the check above that `row_id_column` is at most
  // 1.
  const size_t other_column = 1 - row_id_column;
  auto taken = VIMRA_TRY(arrow::compute::take(*batch.column(other_column), *arrow::UInt64Array::from_vector(std::move(positions))));
  std::vector<arrow::ArrayRef> columns(2);
  columns[row_id_column] = arrow::UInt64Array::from_vector(std::move(new_ids));
  columns[other_column] = std::move(taken);
  return VIMRA_TRY(arrow::RecordBatch::try_new(batch.schema(), std::move(columns)));
}

// A null index means there is no compaction history, and the batch passes through. Otherwise the
// row ids must be in column 0.
Result<arrow::RecordBatch> with_frag_reuse(const arrow::RecordBatch& batch, const FragReuseIndexRef& frag_reuse_index) {
  if (frag_reuse_index == nullptr) return batch;
  return frag_reuse_index->remap_row_ids_record_batch(batch, 0);
}

Result<RowIdTreeMap> FragReuseIndex::remap_row_ids_tree_map(const RowIdTreeMap& addresses) const {
  // Comes back empty when the set holds a whole-fragment entry, since such an entry lists no rows
  // to look up.
  auto it = addresses.addresses();
  if (!it) {
    return std::unexpected(VimraError::invalid_input(
        "a row address set that selects whole fragments cannot be remapped row by row"));
  }
  RowIdTreeMap out;
  while (auto address = it->next()) {
    if (auto now = remap_row_id(*address)) out.insert(*now);
  }
  return out;
}

// Replays the versions in order, so fragments added by one can be consumed by the next. Starting
// from {1, 2, 5}, a group [1, 2] to [7] gives {5, 7}, and a later group [5, 7] to [9] gives {9}.
// Starting from {1, 5}, the first group finds only one of its two old fragments and fails, with 1
// already removed.
Status FragReuseIndex::remap_fragment_bitmap(RoaringBitmap& fragments) const {
  for (const auto& version : details_.versions) {
    for (const auto& group : version.groups) {
      if (group.old_frags.empty()) continue;
      size_t present = 0;
      for (const auto& f : group.old_frags) {
        if (fragments.remove(static_cast<uint32_t>(f.id))) ++present;
      }
      // None of the group's old fragments is covered, so its new fragments must not be added
      // either.
      if (present == 0) continue;
      if (present != group.old_frags.size()) {
        // The namespace qualifier is needed: inside the class, the member debug_string() hides the
        // free overloads.
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "The compaction plan included a rewrite group that was a split of indexed and non-indexed data: {}",
            index::debug_string(group.old_frags))));
      }
      for (const auto& f : group.new_frags) fragments.add(static_cast<uint32_t>(f.id));
    }
  }
  return {};
}

// Counts reserved capacity rather than elements in use. The digests are flat structs with no heap
// memory of their own, so capacity times size covers them.
size_t FragReuseIndex::deep_size_of_children(DeepSizeContext&) const {
  using Entry = RowIdMap::value_type;
  size_t n = row_id_maps_.capacity() * sizeof(RowIdMap);
  for (const RowIdMap& map : row_id_maps_) {
    // The entries a map holds before it must grow: its buckets times the load it allows.
    const auto room = static_cast<size_t>(static_cast<double>(map.bucket_count()) * map.max_load_factor());
    // Never counts fewer entries than the map really holds, even if the estimate from its buckets
    // comes out lower.
    n += std::max(room, map.size()) * sizeof(Entry);
  }
  n += details_.versions.capacity() * sizeof(FragReuseVersion);
  for (const FragReuseVersion& v : details_.versions) {
    n += v.groups.capacity() * sizeof(FragReuseGroup);
    for (const FragReuseGroup& g : v.groups) {
      n += g.changed_row_addrs.capacity() + (g.old_frags.capacity() + g.new_frags.capacity()) * sizeof(FragDigest);
    }
  }
  return n;
}

std::string FragReuseIndex::debug_string() const {
  return fmt::format("FragReuseIndex {{ uuid: {}, versions: {} }}", uuid_to_string(uuid_), details_.versions.size());
}

Result<nlohmann::json> FragReuseIndex::statistics() const {
  try {
    return nlohmann::json{{"num_versions", static_cast<uint64_t>(details_.versions.size())}};
  } catch (const std::exception& e) {
    // error text kept as a display: a serializer's throw is Internal with its message
    return std::unexpected(
        VimraError::internal(fmt::format("failed to serialize fragment reuse index statistics: {}", e.what())));
  }
}

Result<RoaringBitmap> FragReuseIndex::calculate_included_frags() const {
  return std::unexpected(VimraError::not_supported("FragReuseIndex does not cover fragments of its own"));
}

}  // namespace vimra::index
