#include "vimra-file/v1/metadata.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "vimra-core/objstore_error.h"
#include "vimra-file/schema_message.h"
#include "vimra-io/frames.h"

namespace vimra::datafile::v1 {
namespace {

constexpr char kMagic[4] = {'V', 'I', 'M', 'R'};

VimraError corrupt(std::string_view path, std::string message) {
  return VimraError::corrupt_file(std::string(path), message);
}

size_t schema_footprint(const Schema& s) {
  size_t n = s.fields.capacity() * sizeof(Field);
  for (const Field& f : s.fields) n += f.deep_size();
  // One key-and-value pair per slot of the map (a tree map has no free slots) and their bytes.
  for (const auto& [k, v] : s.metadata) n += sizeof(arrow::Metadata::value_type) + k.capacity() + v.capacity();
  return n;
}

}  // namespace

Result<Metadata> Metadata::from_proto(vimra::file::Metadata&& message) {
  Metadata m;
  m.batch_offsets.assign(message.batch_offsets().begin(), message.batch_offsets().end());
  m.page_table_position = message.page_table_position();
  // A stored 0 is a file without a manifest: taken as a position, the bytes of its first page
  // would be read as the file's schema.
  if (message.manifest_position() != 0) m.manifest_position = message.manifest_position();
  if (message.has_statistics()) {
    const auto& stats = message.statistics();
    vimra::file::Schema schema;
    *schema.mutable_fields() = stats.schema();
    StatisticsMetadata s;
    // Fields that make no schema would have the statistics pages decoded under types they
    // were not written with: the file is refused instead.
    VIMRA_ASSIGN_OR_RETURN(s.schema, schema_from_message(schema));
    s.fields.assign(stats.fields().begin(), stats.fields().end());
    s.page_table_position = stats.page_table_position();
    m.statistics = std::move(s);
  }
  return m;
}

vimra::file::Metadata Metadata::to_proto() const {
  vimra::file::Metadata m;
  m.set_manifest_position(manifest_position.value_or(0));
  *m.mutable_batch_offsets() = {batch_offsets.begin(), batch_offsets.end()};
  m.set_page_table_position(page_table_position);
  if (statistics) {
    auto* s = m.mutable_statistics();
    *s->mutable_schema() = schema_to_message(statistics->schema).fields();
    *s->mutable_fields() = {statistics->fields.begin(), statistics->fields.end()};
    s->set_page_table_position(statistics->page_table_position);
  }
  return m;
}

uint64_t Metadata::rows_in_batch(uint64_t batch) const {
  if (batch + 1 >= batch_offsets.size()) return 0;
  return static_cast<uint64_t>(batch_offsets[batch + 1]) - static_cast<uint64_t>(batch_offsets[batch]);
}

Result<std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>> Metadata::split_row_range(uint64_t start,
                                                                                                uint64_t end) const {
  uint64_t rows = num_rows();
  if (start > end) {
    return std::unexpected(VimraError::invalid_input(fmt::format("the row range {}..{} ends before it starts", start, end)));
  }
  if (end > rows) {
    return std::unexpected(VimraError::io_from_message(fmt::format("Range {}..{} is out of bounds {}", start, end, rows)));
  }
  std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>> out;
  if (batch_offsets.empty()) return out;
  // The last batch that begins at or before `start`: empty batches in front of it are passed.
  auto it = std::upper_bound(batch_offsets.begin(), batch_offsets.end(), start,
                             [](uint64_t v, int32_t o) { return static_cast<int64_t>(v) < o; });
  size_t id = it == batch_offsets.begin() ? 0 : static_cast<size_t>(it - batch_offsets.begin()) - 1;
  size_t last_batch = batch_offsets.size() - 1;
  for (; id < last_batch && static_cast<uint64_t>(batch_offsets[id]) < end; ++id) {
    auto first = static_cast<uint64_t>(batch_offsets[id]);
    auto next = static_cast<uint64_t>(batch_offsets[id + 1]);
    out.emplace_back(static_cast<int32_t>(id), std::pair{std::max(start, first) - first, std::min(end, next) - first});
  }
  return out;
}

// Refused, not trusted: offsets that do not start at 0 or that decrease would make row ranges
// that wrap, and a position past the file would make reads past its end.
Status Metadata::check(uint64_t file_size, std::string_view path) const {
  if (!batch_offsets.empty() && batch_offsets.front() != 0) {
    return std::unexpected(corrupt(path, fmt::format("the batch offsets start at {}, not 0", batch_offsets.front())));
  }
  for (size_t i = 1; i < batch_offsets.size(); ++i) {
    if (batch_offsets[i] < batch_offsets[i - 1]) {
      return std::unexpected(corrupt(
          path, fmt::format("batch offset {} ({}) is below the one before it ({})", i, batch_offsets[i], batch_offsets[i - 1])));
    }
  }
  if (page_table_position > file_size) {
    return std::unexpected(corrupt(path, fmt::format("the page table position {} lies past the end of the file ({} bytes)",
                                                     page_table_position, file_size)));
  }
  if (manifest_position && *manifest_position > file_size) {
    return std::unexpected(corrupt(path, fmt::format("the schema position {} lies past the end of the file ({} bytes)",
                                                     *manifest_position, file_size)));
  }
  if (statistics && statistics->page_table_position > file_size) {
    return std::unexpected(corrupt(path, fmt::format("the statistics page table position {} lies past the end of the file",
                                                     statistics->page_table_position)));
  }
  return {};
}

size_t Metadata::deep_size_of_children(DeepSizeContext&) const {
  size_t n = batch_offsets.capacity() * sizeof(int32_t);
  if (statistics) n += schema_footprint(statistics->schema) + statistics->fields.capacity() * sizeof(int32_t);
  return n;
}

namespace {

Result<Metadata> load_metadata(io::Reader& reader) {
  std::string path(reader.path().as_str());
  const uint64_t file_size = VIMRA_TRY(reader.size());
  uint64_t block = reader.block_size();
  objstore::Bytes tail = VIMRA_TRY(reader.get_range(file_size > block ? file_size - block : 0, file_size));
  std::span<const uint8_t> bytes(tail.data(), tail.size());
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, io::read_metadata_offset(bytes));
  // The footer's position, major and minor version, then the magic: its 16 bytes are there.
  // Bytes without the magic are no footer: their "position" would point anywhere.
  // Refused so that a file that is not a data file is never read as one.
  if (std::memcmp(bytes.data() + bytes.size() - 4, kMagic, 4) != 0) {
    return std::unexpected(corrupt(path, "the file does not end in the magic \"VIMR\""));
  }
  // Past the end is the frame reader's own refusal; inside the footer no frame can lie.
  if (position > file_size) return std::unexpected(VimraError::io_from_message("file size is too small"));
  if (position > file_size - kFooterSize) {
    return std::unexpected(corrupt(path, fmt::format("the metadata position {} lies in or past the footer of a file of {} bytes",
                                                     position, file_size)));
  }
  vimra::file::Metadata message;
  if (auto in_tail = io::frame_in_tail(bytes, file_size, position)) {
    VIMRA_TRY(io::read_message_from_buf_into(in_tail->first(in_tail->size() - kFooterSize), message));
  } else {
    VIMRA_TRY(io::read_message_into(reader, position, message));
  }
  VIMRA_ASSIGN_OR_RETURN(Metadata m, Metadata::from_proto(std::move(message)));
  VIMRA_TRY(m.check(file_size, path));
  return m;
}

}  // namespace

Result<MetadataRef> read_file_metadata(const io::ReaderRef& reader, const VimraCache* cache) {
  if (cache == nullptr) {
    VIMRA_ASSIGN_OR_RETURN(Metadata m, load_metadata(*reader));
    return std::make_shared<const Metadata>(std::move(m));
  }
  return cache->get_or_insert<Metadata>(std::string(reader->path().as_str()),
                                        [&](std::string) { return load_metadata(*reader); });
}

}  // namespace vimra::datafile::v1
