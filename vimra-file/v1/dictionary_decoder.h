#pragma once
// Reading the key pages of dictionary columns in version-1 files: the selected keys, read
// as a plain page of the key type, paired with the field's dictionary values, which were
// loaded once when the file was opened and are shared, never copied.

#include <cstdint>

#include "platform/arrow/array.h"
#include "vimra-core/error.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/reader.h"

namespace vimra::datafile::v1 {

class DictionaryDecoder {
 public:
  DictionaryDecoder(io::ReaderRef reader, uint64_t position, uint64_t length, arrow::DataTypeRef data_type,
                    arrow::ArrayRef dictionary_values)
      : reader_(std::move(reader)),
        position_(position),
        length_(length),
        data_type_(std::move(data_type)),
        values_(std::move(dictionary_values)) {}

  // A dictionary array of the selected rows' keys over the whole dictionary. `Arrow` errors:
  // "Not a dictionary type: {}", "Dictionary encoding does not support index type: {}" (both
  // before anything is read) and "Invalid dictionary key {k} at index {i}, expected 0 <= key
  // < {n}" for the first key outside the values.
  Result<arrow::ArrayRef> decode(const io::ReadBatchParams& params) const;

 private:
  io::ReaderRef reader_;
  uint64_t position_;
  uint64_t length_;
  arrow::DataTypeRef data_type_;
  arrow::ArrayRef values_;
};

}  // namespace vimra::datafile::v1
