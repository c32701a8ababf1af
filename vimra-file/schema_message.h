#pragma once
// The engine schema in record form: every field flattened in pre-order, each naming its
// parent by id. Data files, manifests and transactions all store schemas this way.

#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-file/file.pb.h"

namespace vimra::datafile {

// Nesting deeper than this is refused on reading: real schemas stay far below it, and the
// schema's recursive walks must not exhaust the stack on a crafted field list.
inline constexpr size_t kMaxSchemaDepth = 256;

vimra::file::Schema schema_to_message(const Schema& schema);

// `Schema` error for an unknown storage class, a field whose parent is not placed before
// it, or a tree deeper than kMaxSchemaDepth.
Result<Schema> schema_from_message(const vimra::file::Schema& message);

}  // namespace vimra::datafile
