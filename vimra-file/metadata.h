#pragma once
// A data file's metadata: the footer, the global-buffer table, the file descriptor and the
// column metadata, decoded once into a CachedFileMetadata that every reader of the file
// shares. Every position and size read from the file is checked against the bytes it
// claims to lie in before it is used: a crafted footer or table gives an error, never a
// read outside a buffer or a huge allocation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/objstore/bytes.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-file/file.pb.h"
#include "vimra-file/file_version.h"
#include "vimra-io/scheduler.h"

namespace vimra::datafile {

using encoding::ColumnInfo;
using encoding::ColumnInfoRef;
using encoding::PageEncoding;
using encoding::PageInfo;

struct Footer {
  uint64_t column_meta_start = 0;
  uint64_t column_meta_offsets_start = 0;
  uint64_t global_buff_offsets_start = 0;
  uint32_t num_global_buffers = 0;
  uint32_t num_columns = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
};

struct BufferDescriptor {
  uint64_t position = 0;
  uint64_t size = 0;
  bool operator==(const BufferDescriptor&) const = default;
  std::string debug_string() const;
};

struct CachedFileMetadata {
  std::shared_ptr<const Schema> file_schema;
  std::vector<vimra::file::ColumnMetadata> column_metadatas;
  std::vector<ColumnInfoRef> column_infos;
  uint64_t num_rows = 0;
  std::vector<BufferDescriptor> file_buffers;
  uint64_t num_data_bytes = 0;
  uint64_t num_column_metadata_bytes = 0;
  uint64_t num_global_buffer_bytes = 0;
  uint64_t num_footer_bytes = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;

  // What the cache weighs: the record itself and its schema; the column records and infos
  // are not counted.
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  std::string debug_string() const;
};
using CachedFileMetadataRef = std::shared_ptr<const CachedFileMetadata>;

// The last 40 bytes of `tail`. Fewer than 40 bytes: IO "does not have sufficient data, len:
// {}, bytes: {}"; pair (0, 2): VersionConflict; wrong magic: IO "file does not appear to be a
// Vimra file (invalid magic: [..])".
Result<Footer> decode_footer(std::span<const uint8_t> tail);

// The decoders below name `origin` (the file) in every CorruptFile they give.
Result<std::vector<BufferDescriptor>> decode_global_buffer_offsets(std::span<const uint8_t> bytes,
                                                                   uint32_t num_global_buffers,
                                                                   VimraFileVersion version, const FileOrigin& origin);

Result<std::pair<Schema, uint64_t>> decode_file_descriptor(std::span<const uint8_t> bytes, const FileOrigin& origin);

// `bytes` are the file's bytes [column_meta_start, global_buff_offsets_start): the records,
// then the offset table in their last 16 * num_columns bytes.
Result<std::vector<vimra::file::ColumnMetadata>> decode_column_metadatas(std::span<const uint8_t> bytes,
                                                                         uint64_t column_meta_start,
                                                                         uint32_t num_columns,
                                                                         const FileOrigin& origin);

// `file_size` bounds every page and column buffer: a pair that leaves the file is refused
// here, so no crafted size becomes a read later. Each column's info carries `file` narrowed
// to that column.
Result<std::vector<ColumnInfoRef>> decode_column_infos(const std::vector<vimra::file::ColumnMetadata>& columns,
                                                       VimraFileVersion version, uint64_t file_size,
                                                       const FileOrigin& file);

// The debug texts of the decoders' page and column records.
std::string page_info_debug(const PageInfo& page);
std::string column_info_debug(const ColumnInfo& column);

// One to three reads of the file (the last block, then what the tail lacks of the offset
// table and of global buffer 0), each one range at priority 0, one after the other.
Result<CachedFileMetadata> read_all_metadata(io::FileScheduler& file);
// The same from the bytes of a whole file held in memory, whose path is `path`.
Result<CachedFileMetadata> metadata_of_whole_file(const io::Bytes& file, const std::string& path);

}  // namespace vimra::datafile
