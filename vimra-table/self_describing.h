#pragma once
// Version-1 data files that keep their own schema: the writer stores the schema inside the
// file as a Manifest record (data storage format "0.1", no fragments), and the openers read
// a file back from that schema alone. The version-1 index and scratch files are opened
// this way.

#include <cstdint>

#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"
#include "vimra-io/object_store.h"

namespace vimra::table_format {

// Writes `schema` as a framed Manifest record at the writer's position; that position.
Result<uint64_t> store_schema_manifest(io::Writer& writer, const Schema& schema);

// A version-1 file writer on a new object at `path` that stores its schema inside the file.
Result<datafile::v1::FileWriter> v1_file_writer(const io::ObjectStore& store, const io::Path& path, Schema schema,
                                                datafile::v1::FileWriterOptions options = {});

// The reader of a version-1 file over the schema the file keeps (dictionary values loaded).
// `Internal` "Attempt to open file at {} as self-describing but it did not contain a
// manifest" for a file that keeps none.
Result<datafile::v1::LegacyFileReader> open_self_describing_file(const io::ObjectStore& store, const io::Path& path,
                                                                 const VimraCache* cache);
Result<datafile::v1::LegacyFileReader> open_self_describing_reader(const io::ReaderRef& reader,
                                                                   const VimraCache* cache);

}  // namespace vimra::table_format
