#pragma once
// Conversion between our schemas and the IPC metadata, and the tree of dictionary ids
// that both the writers and the readers walk beside the columns.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/arrow/ipc/format_generated.h"

namespace arrow::ipc::detail {

// The word before each message's length, and the magic that opens and closes a file.
inline constexpr uint32_t kContinuation = 0xFFFFFFFFu;
inline constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};

// One field of the schema with the dictionary id its column uses, if any. Dictionary
// ids are handed out in pre-order over the schema's fields.
struct FieldInfo {
  DataTypeRef type;  // for a dictionary field, the Dictionary type
  std::optional<int64_t> dict_id;
  std::vector<FieldInfo> children;
};

// The field tree of a schema we write: ids in pre-order, from 0. Types the IPC format
// or this layer cannot carry are refused here, before anything is written.
Result<std::vector<FieldInfo>> plan_fields(const Schema& schema);

flatbuffers::Offset<fb::Schema> build_schema(flatbuffers::FlatBufferBuilder& b, const Schema& schema,
                                             const std::vector<FieldInfo>& plan);

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>> build_metadata(
    flatbuffers::FlatBufferBuilder& b, const Metadata& m);

struct ReadSchema {
  SchemaRef schema;
  std::vector<FieldInfo> fields;
  // Value type of each dictionary id.
  std::vector<std::pair<int64_t, DataTypeRef>> dictionaries;
};

// Reads a verified schema table.
Result<ReadSchema> read_schema(const fb::Schema* s);

Metadata read_metadata(const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kv);

}  // namespace arrow::ipc::detail
