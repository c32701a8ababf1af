/*
 * Decodes a data file's metadata starting from its end. decode_all_metadata takes the footer from
 * the tail, checks its positions, then reads the global buffer table, the file descriptor in
 * global buffer 0 and the column metadata, and gathers the results in a CachedFileMetadata.
 * read_all_metadata drives it with reads through a scheduler, metadata_of_whole_file with slices
 * of bytes in memory. Stored positions count from the start of the file, so they are checked and
 * rebased before a region is sliced. The debug functions render the decoded records as text.
 */
#include "vimra-file/metadata.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vimra-core/byte_cursor.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/objstore_error.h"
#include "vimra-file/schema_message.h"
#include "vimra-io/proto_debug.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::datafile {
namespace {

using rt::checked_add;

std::string pairs_debug(const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  return debug::list(pairs, [](const auto& p) { return fmt::format("({}, {})", p.first, p.second); });
}

std::string page_encoding_debug(const PageEncoding& e) {
  if (e.is_v2_0()) return "Legacy(" + io::record_debug_text(e.v2_0_encoding()) + ")";
  return "Structural(" + io::record_debug_text(e.structural()) + ")";
}

}  // namespace

std::string page_info_debug(const PageInfo& p) {
  return debug::Struct("PageInfo")
      .field("num_rows", p.num_rows)
      .field("priority", p.priority)
      .field_text("encoding", page_encoding_debug(p.encoding))
      .field_text("buffer_offsets_and_sizes", pairs_debug(p.buffer_offsets_and_sizes))
      .finish();
}

std::string column_info_debug(const ColumnInfo& c) {
  // A null list is shown as an empty one, so a ColumnInfo without pages or buffers can still be
  // printed.
  static const std::vector<PageInfo> kNoPages;
  static const std::vector<std::pair<uint64_t, uint64_t>> kNoBuffers;
  return debug::Struct("ColumnInfo")
      .field("index", c.index)
      .field_text("page_infos", debug::list(c.page_infos ? *c.page_infos : kNoPages, page_info_debug))
      .field_text("buffer_offsets_and_sizes", pairs_debug(c.buffer_offsets_and_sizes ? *c.buffer_offsets_and_sizes
                                                                                       : kNoBuffers))
      .field_text("encoding", io::record_debug_text(c.encoding))
      .finish();
}

std::string BufferDescriptor::debug_string() const {
  return debug::Struct("BufferDescriptor").field("position", position).field("size", size).finish();
}

size_t CachedFileMetadata::deep_size_of_children(DeepSizeContext& ctx) const {
  // The context remembers visited schemas, so one shared by several metadata objects is counted
  // once. A null schema counts as 0.
  if (!file_schema || !ctx.first_visit(file_schema.get())) return 0;
  // Capacity is used because the vector's spare slots are allocated too.
  size_t n = sizeof(Schema) + file_schema->fields.capacity() * sizeof(Field);
  for (const auto& f : file_schema->fields) n += f.deep_size();
  for (const auto& [k, v] : file_schema->metadata) n += sizeof(k) + sizeof(v) + k.capacity() + v.capacity();
  return n;
}

// A null schema shows as None. The entries of column_infos are dereferenced without a test and
// must not be null, which holds for those decode_column_infos builds.
std::string CachedFileMetadata::debug_string() const {
  return debug::Struct("CachedFileMetadata")
      .field_text("file_schema", file_schema ? file_schema->debug_string() : "None")
      .field_text("column_metadatas",
                  debug::list(column_metadatas, [](const auto& m) { return io::record_debug_text(m); }))
      .field_text("column_infos", debug::list(column_infos, [](const auto& c) { return column_info_debug(*c); }))
      .field("num_rows", num_rows)
      .field_text("file_buffers", debug::list(file_buffers, [](const auto& b) { return b.debug_string(); }))
      .field("num_data_bytes", num_data_bytes)
      .field("num_column_metadata_bytes", num_column_metadata_bytes)
      .field("num_global_buffer_bytes", num_global_buffer_bytes)
      .field("num_footer_bytes", num_footer_bytes)
      .field("major_version", major_version)
      .field("minor_version", minor_version)
      .finish();
}

// The tail may be any run of bytes that reaches the end of the file: its last 40 bytes are decoded
// and earlier ones ignored.
Result<Footer> decode_footer(std::span<const uint8_t> tail) {
  if (tail.size() < kFooterSize) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "does not have sufficient data, len: {}, bytes: {}", tail.size(), debug::bytes_literal(tail))));
  }
  // The footer's kFooterSize bytes are there: every load below lies inside them.
  const uint8_t* footer = tail.last(kFooterSize).data();
  Footer f;
  // The layout is three 8-byte positions at 0, 8 and 16, two 4-byte counts at 24 and 28, two
  // 2-byte version numbers at 32 and 34, and the 4-byte magic at 36, which makes 40 bytes, all
  // little-endian.
  f.column_meta_start = rt::load_le<uint64_t>(footer);
  f.column_meta_offsets_start = rt::load_le<uint64_t>(footer + 8);
  f.global_buff_offsets_start = rt::load_le<uint64_t>(footer + 16);
  f.num_global_buffers = rt::load_le<uint32_t>(footer + 24);
  f.num_columns = rt::load_le<uint32_t>(footer + 28);
  f.major_version = rt::load_le<uint16_t>(footer + 32);
  f.minor_version = rt::load_le<uint16_t>(footer + 34);
  // This test precedes the magic test, so a footer with version 0.2 gives the version conflict
  // whatever its last four bytes are.
  if (f.major_version == 0 && f.minor_version == 2) {
    return std::unexpected(
        VimraError::version_conflict("Attempt to use the vimra v2 reader to read a legacy file", 0, 2));
  }
  const auto magic = tail.last(4);
  if (std::memcmp(magic.data(), kMagic, 4) != 0) {
    return std::unexpected(VimraError::io_from_message(fmt::format(
        "file does not appear to be a Vimra file (invalid magic: [{}])", fmt::join(magic, ", "))));
  }
  return f;
}

// The bytes begin at the table and may run past it: decode_all_metadata passes everything from the
// table to the end of the file, and just the first 16 bytes per buffer are decoded.
Result<std::vector<BufferDescriptor>> decode_global_buffer_offsets(std::span<const uint8_t> bytes,
                                                                   uint32_t num_global_buffers,
                                                                   VimraFileVersion version, const FileOrigin& origin) {
  // Each entry is a (position, size) pair of 64-bit values.
  ByteCursor reader(bytes, origin);
  // The count is widened to 64 bits before it is doubled; in 32 bits, 2^31 entries would wrap to
  // 0.
  const rt::LeValues<uint64_t> table = VIMRA_TRY(reader.take_values<uint64_t>(uint64_t{num_global_buffers} * 2));
  std::vector<BufferDescriptor> out;
  out.reserve(num_global_buffers);
  for (uint32_t i = 0; i < num_global_buffers; ++i) {
    BufferDescriptor d{table[2 * i], table[2 * i + 1]};
    // A position of 128 passes and 100 is refused, being 36 past a multiple of 64. Below V2_1 any
    // position is accepted.
    if (encoding::is_v2_1_or_later(version) && d.position % kPageBufferAlignment != 0)
      return std::unexpected(
          origin.corrupt(fmt::format("global buffer {} at position {} is not 64-byte aligned", i, d.position)));
    out.push_back(d);
  }
  return out;
}

// Returns the schema with the descriptor's length, which decode_all_metadata stores as the file's
// row count.
Result<std::pair<Schema, uint64_t>> decode_file_descriptor(std::span<const uint8_t> bytes, const FileOrigin& origin) {
  auto fd = VIMRA_TRY(io::decode_record<vimra::file::FileDescriptor>(bytes));
  // Protobuf returns a default instance for an unset submessage, so without this test a missing
  // schema would be taken for an empty one.
  if (!fd.has_schema()) return std::unexpected(origin.corrupt("the file descriptor holds no schema"));
  auto schema = VIMRA_TRY(schema_from_message(fd.schema()));
  // Reads build Arrow types from these texts: one that does not parse is refused here.
  VIMRA_TRY(schema.check_types());
  return std::pair<Schema, uint64_t>{std::move(schema), fd.length()};
}

// The bytes are the file's region from column_meta_start up to the global buffer table, with the
// position table at its end. For a start of 1000, 200 bytes and 2 columns, the table takes 32
// bytes at region offset 168, and an entry (1040, 60) names the record at region offsets 40 to
// 100.
Result<std::vector<vimra::file::ColumnMetadata>> decode_column_metadatas(std::span<const uint8_t> bytes,
                                                                         uint64_t column_meta_start,
                                                                         uint32_t num_columns,
                                                                         const FileOrigin& origin) {
  std::vector<vimra::file::ColumnMetadata> out;
  // Without columns there is no table to find, so an empty region is accepted.
  if (num_columns == 0) return out;
  // The table of (position, size) pairs ends the region.
  const uint64_t table_len = uint64_t{num_columns} * kOffsetEntrySize;
  // This must precede the seek, whose unsigned subtraction would wrap for a table longer than the
  // region.
  if (table_len > bytes.size()) {
    return std::unexpected(origin.corrupt(fmt::format(
        "a column metadata table of {} entries does not fit in its region of {} bytes", num_columns, bytes.size())));
  }
  ByteCursor reader(bytes, origin);
  VIMRA_TRY(reader.seek(bytes.size() - table_len));
  const rt::LeValues<uint64_t> table = VIMRA_TRY(reader.take_values<uint64_t>(uint64_t{num_columns} * 2));
  out.reserve(num_columns);
  for (uint32_t i = 0; i < num_columns; ++i) {
    const uint64_t pos = table[2 * i];
    const uint64_t size = table[2 * i + 1];
    // The entry must lie inside the region the bytes cover.
    if (pos < column_meta_start || !rt::range_within(pos - column_meta_start, size, bytes.size())) {
      return std::unexpected(origin.corrupt(fmt::format(
          "column {} metadata at [{}, +{}) lies outside its region starting at {} of {} bytes", i, pos, size,
          column_meta_start, bytes.size())));
    }
    const std::span<const uint8_t> record_bytes = VIMRA_TRY(reader.slice_at(pos - column_meta_start, size));
    auto record = VIMRA_TRY(io::decode_record<vimra::file::ColumnMetadata>(record_bytes));
    // Records are kept in table order, and decode_column_infos later takes a record's place in
    // this list as its column index.
    out.push_back(std::move(record));
  }
  return out;
}

namespace {

// Joins offset k with size k and stops at the end of the shorter list. The first pair that fails a
// check ends the call with an error that names the kind of buffer and its index.
Result<std::vector<std::pair<uint64_t, uint64_t>>> buffer_pairs(const google::protobuf::RepeatedField<uint64_t>& offsets,
                                                                const google::protobuf::RepeatedField<uint64_t>& sizes,
                                                                bool aligned, uint64_t file_size,
                                                                std::string_view what, const FileOrigin& origin) {
  const int n = std::min(offsets.size(), sizes.size());
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const uint64_t pos = offsets[k];
    const uint64_t size = sizes[k];
    // The checked sum is empty on overflow, so a huge size cannot wrap round to an end inside the
    // file. An end equal to file_size is accepted.
    auto end = checked_add(pos, size);
    if (!end || *end > file_size) {
      return std::unexpected(origin.corrupt(
          fmt::format("{} buffer {} at [{}, +{}) leaves a file of {} bytes", what, k, pos, size, file_size)));
    }
    if (aligned && pos % kPageBufferAlignment != 0)
      return std::unexpected(
          origin.corrupt(fmt::format("{} buffer {} at position {} is not 64-byte aligned", what, k, pos)));
    out.emplace_back(pos, size);
  }
  return out;
}

// The returned view points into the string held by e, so e must outlive it. Presence is passed in
// by the caller because the enclosing message alone knows whether the encoding was set.
Result<std::string_view> direct_bytes(const vimra::file::Encoding& e, bool present, std::string_view what,
                                      const FileOrigin& origin) {
  if (!present) return std::unexpected(origin.corrupt(fmt::format("the {} encoding is missing", what)));
  if (!e.has_direct()) return std::unexpected(origin.corrupt(fmt::format("the {} encoding is not stored directly", what)));
  return std::string_view(e.direct().encoding());
}

}  // namespace

// Builds one ColumnInfo per column message, in the same order. A single bad page, buffer or
// encoding fails the whole call, so callers never get a partial list.
Result<std::vector<ColumnInfoRef>> decode_column_infos(const std::vector<vimra::file::ColumnMetadata>& columns,
                                                       VimraFileVersion version, uint64_t file_size,
                                                       const FileOrigin& file) {
  const bool aligned = encoding::is_v2_1_or_later(version);
  std::vector<ColumnInfoRef> out;
  out.reserve(columns.size());
  for (size_t ci = 0; ci < columns.size(); ++ci) {
    const auto& column = columns[ci];
    // This origin adds the column index to the errors below. It is moved into the ColumnInfo at
    // the end of the iteration, after its last use here.
    FileOrigin origin = file.with_column(static_cast<uint32_t>(ci));
    auto pages = std::make_shared<std::vector<PageInfo>>();
    pages->reserve(static_cast<size_t>(column.pages_size()));
    for (const auto& page : column.pages()) {
      auto bytes = VIMRA_TRY(direct_bytes(page.encoding(), page.has_encoding(), "page", origin));
      PageInfo info;
      // The encoding's message type depends on the version: an ArrayEncoding for V2_0, a
      // PageLayout otherwise. file_version_from_major_minor yields V2_0, not Stable, for the pairs
      // (0, 3) and (2, 0), so this compares with V2_0 alone.
      if (version == VimraFileVersion::V2_0) {
        auto e = VIMRA_TRY(io::unpack_any<vimra::encodings::ArrayEncoding>(bytes));
        info.encoding = PageEncoding::Legacy(std::move(e));
      } else {
        auto e = VIMRA_TRY(io::unpack_any<vimra::encodings21::PageLayout>(bytes));
        info.encoding = PageEncoding::Structural(std::move(e));
      }
      info.buffer_offsets_and_sizes =
          VIMRA_TRY(buffer_pairs(page.buffer_offsets(), page.buffer_sizes(), aligned, file_size, "page", origin));
      info.num_rows = page.length();
      info.priority = page.priority();
      pages->push_back(std::move(info));
    }
    // Column buffers are checked against the file size but not for alignment, whatever the
    // version, unlike page buffers.
    auto column_buffers = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>(
        VIMRA_TRY(buffer_pairs(column.buffer_offsets(), column.buffer_sizes(), false, file_size, "column", origin)));
    auto bytes = VIMRA_TRY(direct_bytes(column.encoding(), column.has_encoding(), "column", origin));
    auto ce = VIMRA_TRY(io::unpack_any<vimra::encodings::ColumnEncoding>(bytes));
    out.push_back(std::make_shared<const ColumnInfo>(ColumnInfo{static_cast<uint32_t>(ci), std::move(pages),
                                                                std::move(column_buffers), std::move(ce),
                                                                std::move(origin)}));
  }
  return out;
}

namespace {

// The metadata of a file of `size` bytes whose last bytes are `tail`; `read_to_end(start)`
// gives the bytes from `start` to the end of the file.
template <typename ReadToEnd>
Result<CachedFileMetadata> decode_all_metadata(uint64_t size, const io::Bytes& tail, ReadToEnd&& read_to_end,
                                               const FileOrigin& origin) {
  const auto tail_span = std::span<const uint8_t>(tail.data(), tail.size());

  const Footer footer = VIMRA_TRY(decode_footer(tail_span));
  const VimraFileVersion version =
      VIMRA_TRY(file_version_from_major_minor(footer.major_version, footer.minor_version));

  // The footer's positions, checked before any of them reads or slices anything: the
  // column metadata region, then the column table and the global-buffer table, then the
  // footer, in that order and inside the file.
  const uint64_t footer_start = size - kFooterSize;
  const uint64_t gbo = footer.global_buff_offsets_start;
  // A 32-bit count times 16 stays below 2^36, so the addition is the one step here that can
  // overflow.
  const auto gbo_end = checked_add(gbo, uint64_t{footer.num_global_buffers} * kOffsetEntrySize);
  const uint64_t column_table_len = uint64_t{footer.num_columns} * kOffsetEntrySize;
  // For a file of 10000 bytes the footer starts at 9960. A table at 9928 with 2 entries ends right
  // there and passes; 3 entries end at 9976 and are refused as corrupt by the next test; 5 entries
  // end at 10008, past the file, and give the end-of-file error here.
  if (!gbo_end || *gbo_end > size) {
    // A table that runs past the end of the file: its entries cannot be read at all.
    return std::unexpected(VimraError::from_io_error(
        IoError::with_kind(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  if (*gbo_end > footer_start) {
    return std::unexpected(origin.corrupt(fmt::format(
        "the global buffer table at {} with {} entries does not end before the footer at {}", gbo,
        footer.num_global_buffers, footer_start)));
  }
  auto table_bytes = VIMRA_TRY(read_to_end(gbo));
  auto buffers = VIMRA_TRY(decode_global_buffer_offsets(std::span<const uint8_t>(table_bytes.data(), table_bytes.size()),
                                                        footer.num_global_buffers, version, origin));
  // This guards buffers[0] below: global buffer 0 holds the file descriptor, without which there
  // is no schema.
  if (buffers.empty())
    return std::unexpected(VimraError::internal("File did not contain any global buffers, schema expected"));
  // The order of the tests keeps the subtraction from wrapping. The region holds the column
  // records and their table, so it needs at least 16 bytes per column: [9000, 9100) can serve 6
  // columns but not 7.
  if (footer.column_meta_start > gbo || gbo - footer.column_meta_start < column_table_len) {
    return std::unexpected(origin.corrupt(fmt::format(
        "the column metadata region [{}, {}) cannot hold a table of {} columns", footer.column_meta_start, gbo,
        footer.num_columns)));
  }

  const BufferDescriptor gb0 = buffers[0];
  const auto gb0_end = checked_add(gb0.position, gb0.size);
  // With the descriptor ending at or before the column metadata, and that region at or before the
  // global buffer table, a single read from gb0.position covers both, and the offsets computed
  // from it below cannot be negative.
  if (!gb0_end || *gb0_end > footer.column_meta_start) {
    return std::unexpected(origin.corrupt(fmt::format("global buffer 0 at [{}, +{}) does not end before the column metadata at {}",
                                               gb0.position, gb0.size, footer.column_meta_start)));
  }
  uint64_t global_bytes = 0;
  for (const auto& b : buffers) {
    auto end = checked_add(b.position, b.size);
    if (!end || *end > size)
      return std::unexpected(origin.corrupt(fmt::format("a global buffer at [{}, +{}) leaves the file", b.position, b.size)));
    // Entries may overlap or repeat, so their sizes can add up to more than the file; the sum
    // stops at the largest 64-bit value instead of wrapping.
    global_bytes = checked_add(global_bytes, b.size).value_or(std::numeric_limits<uint64_t>::max());
  }

  // Both spans taken from this read point into meta_bytes, so it has to stay alive until the
  // descriptor and the column records are decoded. Offsets into it are file positions less
  // gb0.position.
  auto meta_bytes = VIMRA_TRY(read_to_end(gb0.position));
  const ByteCursor meta(std::span<const uint8_t>(meta_bytes.data(), meta_bytes.size()), origin);
  const std::span<const uint8_t> descriptor = VIMRA_TRY(meta.slice_at(0, gb0.size));
  const std::span<const uint8_t> column_region =
      VIMRA_TRY(meta.slice_at(footer.column_meta_start - gb0.position, gbo - footer.column_meta_start));
  auto [schema, num_rows] = VIMRA_TRY(decode_file_descriptor(descriptor, origin));
  auto column_metadatas =
      VIMRA_TRY(decode_column_metadatas(column_region, footer.column_meta_start, footer.num_columns, origin));
  // The column infos are built from column_metadatas, so this has to come before that vector is
  // moved into the result.
  auto column_infos = VIMRA_TRY(decode_column_infos(column_metadatas, version, size, origin));

  CachedFileMetadata md;
  md.file_schema = std::make_shared<const Schema>(std::move(schema));
  md.column_metadatas = std::move(column_metadatas);
  md.column_infos = std::move(column_infos);
  md.num_rows = num_rows;
  md.file_buffers = std::move(buffers);
  // What precedes the column metadata, less all global buffers: 9000 and 500 give 8500. A larger
  // buffer total gives 0 and not a wrapped difference.
  md.num_data_bytes = footer.column_meta_start >= global_bytes ? footer.column_meta_start - global_bytes : 0;
  // The column position table is part of this count, since it lies at the end of the region.
  md.num_column_metadata_bytes = gbo - footer.column_meta_start;
  md.num_global_buffer_bytes = global_bytes;
  // This counts from the file descriptor to the end of the file, so it includes the column
  // metadata and both tables as well as the 40-byte footer.
  md.num_footer_bytes = size - gb0.position;
  md.major_version = footer.major_version;
  md.minor_version = footer.minor_version;
  return md;
}

}  // namespace

Result<CachedFileMetadata> read_all_metadata(io::FileScheduler& file) {
  const auto& reader = file.reader();
  const uint64_t size = VIMRA_TRY(reader->size());
  const uint64_t block = reader->block_size();
  // A file no larger than one block is read whole. With blocks of 4096 bytes, the tail of a
  // 10000-byte file starts at 5904.
  const uint64_t tail_start = size > block ? size - block : 0;
  auto tail = VIMRA_TRY(file.submit_range({tail_start, size}, 0));
  // Each later range runs to the end of the file and so overlaps the tail already held, which is
  // passed along with it. The lambda captures locals by reference, which works because it is
  // called only while decode_all_metadata runs.
  return decode_all_metadata(
      size, tail, [&](uint64_t start) { return io::read_range_with_tail(file, {start, size}, tail); },
      FileOrigin(std::string(reader->path().as_str())));
}

// The whole file stands in as its own tail and slices replace the reads, so bytes in memory pass
// the same checks as a file read through a scheduler.
Result<CachedFileMetadata> metadata_of_whole_file(const io::Bytes& file, const std::string& path) {
  const FileOrigin origin(path);
  return decode_all_metadata(
      file.size(), file,
      [&](uint64_t start) -> Result<io::Bytes> {
        // The footer's positions are checked against the size before they reach here.
        if (start > file.size())
          return std::unexpected(origin.corrupt(fmt::format("a read from {} leaves a file of {} bytes", start, file.size())));
        return file.slice(start, file.size());
      },
      origin);
}

}  // namespace vimra::datafile
