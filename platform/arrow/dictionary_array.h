#pragma once
// Dictionary arrays: integer keys into an array of values.

#include <optional>

#include "platform/arrow/array_base.h"

namespace arrow {

class DictionaryArray final : public Array {
 public:
  explicit DictionaryArray(ArrayData d);

  // Validating: integer keys, every valid key inside the values.
  static Result<std::shared_ptr<const DictionaryArray>> try_new(const ArrayRef& keys, const ArrayRef& values);

  const DataTypeRef& key_type() const { return data_type()->dictionary_key(); }
  const DataTypeRef& value_type() const { return data_type()->dictionary_value(); }
  // The keys as a primitive array of the key type (same rows and validity as this array).
  const ArrayRef& keys() const { return keys_; }
  const ArrayRef& values() const { return values_; }
  // Key of row i as int64 (whatever the row's validity).
  int64_t key(int64_t i) const;
  // Key of row i, nothing for a null row.
  std::optional<int64_t> get_key(int64_t i) const {
    if (is_null(i)) return std::nullopt;
    return key(i);
  }

  // Rows whose key is null or whose value is null.
  std::optional<NullBuffer> logical_nulls() const override;

 private:
  ArrayRef keys_;
  ArrayRef values_;
};

}  // namespace arrow
