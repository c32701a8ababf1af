#include "vimra-file/v1/page_table.h"

#include <algorithm>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/objstore_error.h"
#include "vimra-file/v1/page_io.h"
#include "vimra-file/v1/plain_decoder.h"
#include "vimra-file/v1/metadata.h"

namespace vimra::datafile::v1 {
namespace {

VimraError corrupt(const io::Reader& reader, std::string message) {
  return VimraError::corrupt_file(std::string(reader.path().as_str()), message);
}

// The largest id of a field with pages, among the fields `counts` accepts.
template <typename Counts>
void visit_paged(const Field& f, bool inside_fixed_list, const Counts& counts, int32_t& max_id, bool& any) {
  auto type = f.data_type();
  bool is_struct = type->id() == arrow::TypeId::Struct;
  if (!inside_fixed_list && !is_struct && counts(f.id)) {
    max_id = any ? std::max(max_id, f.id) : f.id;
    any = true;
  }
  bool fixed_list = inside_fixed_list || type->id() == arrow::TypeId::FixedSizeList;
  for (const Field& c : f.children) visit_paged(c, fixed_list, counts, max_id, any);
}

template <typename Counts>
std::optional<std::pair<int32_t, int32_t>> range_of(const Schema& schema, std::span<const int32_t> ids,
                                                    const Counts& counts) {
  // A field a later file took over is listed as a negative mark, which is no id: as the
  // smallest id it moved the whole range and every page was read from another's place.
  std::vector<int32_t> listed;
  for (int32_t id : ids) {
    if (id >= 0) listed.push_back(id);
  }
  if (listed.empty()) return std::nullopt;
  int32_t min_id = *std::min_element(listed.begin(), listed.end());
  int32_t max_id = 0;
  bool any = false;
  for (const Field& f : schema.fields) visit_paged(f, false, counts, max_id, any);
  if (!any) return std::nullopt;
  return std::pair{min_id, max_id};
}

}  // namespace

const PageTableEntry* PageTable::get(int32_t field_id, int32_t batch) const {
  auto f = fields_.find(field_id);
  if (f == fields_.end()) return nullptr;
  auto b = f->second.find(batch);
  return b == f->second.end() ? nullptr : &b->second;
}

Result<uint64_t> PageTable::write(io::Writer& writer, int32_t field_id_offset) const {
  if (fields_.empty()) return std::unexpected(VimraError::invalid_input("empty page table"));
  int32_t min_id = fields_.begin()->first;
  if (field_id_offset > min_id) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("field_id_offset {} is greater than the minimum field_id {}", field_id_offset, min_id)));
  }
  int32_t max_id = fields_.rbegin()->first;
  int32_t max_batch = -1;
  for (const auto& [id, batches] : fields_) {
    if (batches.empty()) continue;
    // A negative batch number has no cell: it would be written outside the table.
    if (batches.begin()->first < 0) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("the page of field {} names batch {}, which no page table holds", id, batches.begin()->first)));
    }
    max_batch = std::max(max_batch, batches.rbegin()->first);
  }
  auto n = static_cast<uint64_t>(static_cast<int64_t>(max_id) - field_id_offset + 1);
  auto b = static_cast<uint64_t>(static_cast<int64_t>(max_batch) + 1);
  // The table has a cell for every field id of the range in every batch, and a reader loads
  // it whole: one bounded by what a reader takes, not by the ids a schema happens to span.
  auto cells = checked_mul(n, b);
  if (!cells || *cells > kMaxPageTableBytes / 16) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "a page table of {} fields and {} batches is larger than the {} bytes a reader loads", n, b,
        kMaxPageTableBytes)));
  }
  uint64_t position = writer.tell();
  // Written a piece at a time, each cell in field-id then batch order; cells without a page
  // are zero.
  constexpr uint64_t kPieceCells = 4096;
  std::vector<int64_t> piece;
  piece.reserve(2 * kPieceCells);
  auto flush = [&]() -> Status {
    VIMRA_TRY(write_page_bytes(writer, {reinterpret_cast<const uint8_t*>(piece.data()), piece.size() * 8}));
    piece.clear();
    return {};
  };
  auto next_field = fields_.begin();
  for (uint64_t row = 0; row < n; ++row) {
    const int64_t id = static_cast<int64_t>(field_id_offset) + static_cast<int64_t>(row);
    const std::map<int32_t, PageTableEntry>* batches = nullptr;
    if (next_field != fields_.end() && next_field->first == id) batches = &(next_field++)->second;
    auto entry = batches ? batches->begin() : std::map<int32_t, PageTableEntry>::const_iterator();
    for (uint64_t batch = 0; batch < b; ++batch) {
      if (batches && entry != batches->end() && static_cast<uint64_t>(entry->first) == batch) {
        piece.push_back(static_cast<int64_t>(entry->second.position));
        piece.push_back(static_cast<int64_t>(entry->second.length));
        ++entry;
      } else {
        piece.push_back(0);
        piece.push_back(0);
      }
      if (piece.size() == 2 * kPieceCells) VIMRA_TRY(flush());
    }
  }
  VIMRA_TRY(flush());
  return position;
}

Result<PageTable> PageTable::load(const io::ReaderRef& reader, uint64_t position, int32_t min_field_id,
                                  int32_t max_field_id, int32_t num_batches) {
  if (max_field_id < min_field_id) {
    return std::unexpected(VimraError::internal(
        fmt::format("max_field_id {} is less than min_field_id {}", max_field_id, min_field_id)));
  }
  if (num_batches < 0) return std::unexpected(corrupt(*reader, fmt::format("a file of {} batches", num_batches)));
  const uint64_t size = VIMRA_TRY(reader->size());
  auto fields = static_cast<uint64_t>(static_cast<int64_t>(max_field_id) - min_field_id + 1);
  auto cells = checked_mul(fields, static_cast<uint64_t>(num_batches));
  auto bytes = cells ? checked_mul(*cells, 16) : std::nullopt;
  auto end = bytes ? checked_add(position, *bytes) : std::nullopt;
  if (!end || size < kFooterSize || *end > size - kFooterSize) {
    return std::unexpected(corrupt(*reader, fmt::format("a page table of {} fields and {} batches at {} runs into the "
                                                        "footer of a file of {} bytes",
                                                        fields, num_batches, position, size)));
  }
  // A file of no batches has no pages: the field ids of its range (which a manifest names,
  // and which the bytes of the file do not bound) get no entries, so a range of billions of
  // ids costs nothing.
  if (*cells == 0) return PageTable();
  PlainDecoder decoder(reader, arrow::int64(), position, *cells * 2);
  VIMRA_ASSIGN_OR_RETURN(auto read, decoder.decode());
  auto v = arrow::as<arrow::Int64Array>(*read).values();
  PageTable table;
  size_t e = 0;
  for (int64_t f = min_field_id; f <= max_field_id; ++f) {
    auto& batches = table.fields_[static_cast<int32_t>(f)];
    for (int32_t batch = 0; batch < num_batches; ++batch, ++e) {
      int64_t pos = v[2 * e];
      int64_t len = v[2 * e + 1];
      if (pos < 0 || len < 0 || static_cast<uint64_t>(pos) > size) {
        return std::unexpected(corrupt(*reader, fmt::format("the page of field {} in batch {} lies at {} with {} values, "
                                                            "outside a file of {} bytes",
                                                            f, batch, pos, len, size)));
      }
      batches.emplace_hint(batches.end(), batch, PageTableEntry{static_cast<uint64_t>(pos), static_cast<uint64_t>(len)});
    }
  }
  return table;
}

size_t PageTable::owned_footprint() const {
  size_t n = 0;
  for (const auto& [id, batches] : fields_) n += 28 + 23 * batches.size();
  return n;
}

std::optional<std::pair<int32_t, int32_t>> page_field_id_range(const Schema& schema) {
  auto ids = schema.field_ids();
  return range_of(schema, ids, [](int32_t) { return true; });
}

std::optional<std::pair<int32_t, int32_t>> page_field_id_range(const Schema& schema,
                                                               const std::vector<int32_t>& file_field_ids) {
  std::set<int32_t> listed(file_field_ids.begin(), file_field_ids.end());
  return range_of(schema, file_field_ids, [&](int32_t id) { return listed.contains(id); });
}

}  // namespace vimra::datafile::v1
