#pragma once
// Builders: append values and nulls, then finish into an immutable array. Finishing
// resets the builder so it can be reused.

#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/arrow/array.h"

namespace arrow {

class ArrayBuilder {
 public:
  virtual ~ArrayBuilder() = default;
  virtual int64_t len() const = 0;
  virtual void append_null() = 0;
  virtual ArrayRef finish_array() = 0;
};

template <typename T>
class PrimitiveBuilder final : public ArrayBuilder {
 public:
  using Native = typename T::Native;
  explicit PrimitiveBuilder(int64_t capacity = 0, DataTypeRef type = T::type()) : type_(std::move(type)) {
    values_.reserve(capacity * static_cast<int64_t>(sizeof(Native)));
  }
  // A time zone or decimal precision for the arrays this builder makes.
  PrimitiveBuilder& with_data_type(DataTypeRef type) {
    type_ = std::move(type);
    return *this;
  }
  void append_value(Native v) {
    values_.push(v);
    nulls_.append_non_null();
  }
  void append_null() override {
    values_.push(Native{});
    nulls_.append_null();
  }
  void append_nulls(int64_t n) {
    values_.extend_zeros(n * static_cast<int64_t>(sizeof(Native)));
    nulls_.append_n_nulls(n);
  }
  void append_option(std::optional<Native> v) {
    if (v) append_value(*v); else append_null();
  }
  void append_values(std::span<const Native> vs) {
    values_.extend(vs.data(), static_cast<int64_t>(vs.size_bytes()));
    nulls_.append_n_non_nulls(static_cast<int64_t>(vs.size()));
  }
  int64_t len() const override { return values_.size() / static_cast<int64_t>(sizeof(Native)); }
  std::shared_ptr<const PrimitiveArray<T>> finish() {
    ArrayData d;
    d.type = type_;
    d.length = len();
    d.buffers.push_back(std::move(values_).finish());
    d.nulls = nulls_.finish();
    values_ = MutableBuffer();
    return std::make_shared<const PrimitiveArray<T>>(std::move(d));
  }
  ArrayRef finish_array() override { return finish(); }

 private:
  DataTypeRef type_;
  MutableBuffer values_;
  NullBufferBuilder nulls_;
};

using Int8Builder = PrimitiveBuilder<Int8Type>;
using Int16Builder = PrimitiveBuilder<Int16Type>;
using Int32Builder = PrimitiveBuilder<Int32Type>;
using Int64Builder = PrimitiveBuilder<Int64Type>;
using UInt8Builder = PrimitiveBuilder<UInt8Type>;
using UInt16Builder = PrimitiveBuilder<UInt16Type>;
using UInt32Builder = PrimitiveBuilder<UInt32Type>;
using UInt64Builder = PrimitiveBuilder<UInt64Type>;
using Float16Builder = PrimitiveBuilder<Float16Type>;
using Float32Builder = PrimitiveBuilder<Float32Type>;
using Float64Builder = PrimitiveBuilder<Float64Type>;

class BooleanBuilder final : public ArrayBuilder {
 public:
  explicit BooleanBuilder(int64_t capacity = 0) : values_(capacity) {}
  void append_value(bool v) {
    values_.append(v);
    nulls_.append_non_null();
  }
  void append_null() override {
    values_.append(false);
    nulls_.append_null();
  }
  void append_option(std::optional<bool> v) {
    if (v) append_value(*v); else append_null();
  }
  int64_t len() const override { return values_.len(); }
  std::shared_ptr<const BooleanArray> finish() { return BooleanArray::from_bits(values_.finish(), nulls_.finish()); }
  ArrayRef finish_array() override { return finish(); }

 private:
  BooleanBufferBuilder values_;
  NullBufferBuilder nulls_;
};

template <typename O, bool IsUtf8>
class GenericByteBuilder final : public ArrayBuilder {
 public:
  using ArrayType = GenericByteArray<O, IsUtf8>;
  explicit GenericByteBuilder(int64_t capacity = 0, int64_t data_capacity = 0) {
    offsets_.reserve((capacity + 1) * static_cast<int64_t>(sizeof(O)));
    bytes_.reserve(data_capacity);
    offsets_.push<O>(0);
  }
  // The caller appends valid UTF-8 to text builders; finish() does not re-check.
  void append_value(std::string_view v) {
    bytes_.extend(v.data(), static_cast<int64_t>(v.size()));
    offsets_.push<O>(static_cast<O>(bytes_.size()));
    nulls_.append_non_null();
  }
  void append_null() override {
    offsets_.push<O>(static_cast<O>(bytes_.size()));
    nulls_.append_null();
  }
  void append_option(std::optional<std::string_view> v) {
    if (v) append_value(*v); else append_null();
  }
  // A value built in pieces: bytes go to the open value until close_value() ends it.
  void extend_value(std::string_view bytes) { bytes_.extend(bytes.data(), static_cast<int64_t>(bytes.size())); }
  // Room for n more bytes of the open value; the caller writes every one of them.
  uint8_t* extend_value_uninit(int64_t n) {
    int64_t at = bytes_.size();
    bytes_.resize_uninitialized(at + n);
    return bytes_.data() + at;
  }
  // Bytes appended since the last value was closed.
  int64_t open_value_len() const {
    return bytes_.size() - static_cast<int64_t>(last_offset());
  }
  void close_value() {
    offsets_.push<O>(static_cast<O>(bytes_.size()));
    nulls_.append_non_null();
  }
  // Room for `values` more values holding `bytes` more bytes.
  void reserve(int64_t values, int64_t bytes) {
    offsets_.reserve(values * static_cast<int64_t>(sizeof(O)));
    bytes_.reserve(bytes);
  }
  int64_t len() const override { return offsets_.size() / static_cast<int64_t>(sizeof(O)) - 1; }
  int64_t values_len() const { return bytes_.size(); }
  std::shared_ptr<const ArrayType> finish() { return std::make_shared<const ArrayType>(finish_data()); }
  // The same as the array's data alone, for a caller that places it inside another array.
  ArrayData finish_data() {
    ArrayData d;
    d.type = ArrayType::default_type();
    d.length = len();
    d.buffers = {std::move(offsets_).finish(), std::move(bytes_).finish()};
    d.nulls = nulls_.finish();
    offsets_ = MutableBuffer();
    bytes_ = MutableBuffer();
    offsets_.push<O>(0);
    return d;
  }
  ArrayRef finish_array() override { return finish(); }

 private:
  O last_offset() const {
    O v;
    std::memcpy(&v, offsets_.data() + offsets_.size() - static_cast<int64_t>(sizeof(O)), sizeof(O));
    return v;
  }
  MutableBuffer offsets_;
  MutableBuffer bytes_;
  NullBufferBuilder nulls_;
};

using StringBuilder = GenericByteBuilder<int32_t, true>;
using LargeStringBuilder = GenericByteBuilder<int64_t, true>;
using BinaryBuilder = GenericByteBuilder<int32_t, false>;
using LargeBinaryBuilder = GenericByteBuilder<int64_t, false>;

class FixedSizeBinaryBuilder final : public ArrayBuilder {
 public:
  explicit FixedSizeBinaryBuilder(int32_t width, int64_t capacity = 0) : width_(width) {
    bytes_.reserve(capacity * width);
  }
  // Refuses a value of another width.
  Result<void> append_value(std::string_view v);
  void append_null() override {
    bytes_.extend_zeros(width_);
    nulls_.append_null();
  }
  int64_t len() const override { return nulls_.len(); }
  std::shared_ptr<const FixedSizeBinaryArray> finish();
  ArrayRef finish_array() override { return finish(); }

 private:
  int32_t width_;
  MutableBuffer bytes_;
  NullBufferBuilder nulls_;
};

// Lists over a child builder: append values to values(), then close the row with append(true).
template <typename O, typename B>
class GenericListBuilder final : public ArrayBuilder {
 public:
  explicit GenericListBuilder(B values, FieldRef item = nullptr) : values_(std::move(values)), item_(std::move(item)) {
    offsets_.push<O>(0);
  }
  B& values() { return values_; }
  // Ends the current row (the values appended since the last row); `valid` false makes it null.
  void append(bool valid) {
    offsets_.push<O>(static_cast<O>(values_.len()));
    nulls_.append(valid);
  }
  void append_null() override { append(false); }
  int64_t len() const override { return offsets_.size() / static_cast<int64_t>(sizeof(O)) - 1; }
  std::shared_ptr<const GenericListArray<O>> finish() {
    ArrayRef child = values_.finish_array();
    FieldRef item = item_ ? item_ : field("item", child->data_type(), true);
    ArrayData d;
    d.type = sizeof(O) == 4 ? list(item) : large_list(item);
    d.length = len();
    d.buffers = {std::move(offsets_).finish()};
    d.nulls = nulls_.finish();
    d.children = {child->data()};
    offsets_ = MutableBuffer();
    offsets_.push<O>(0);
    return std::make_shared<const GenericListArray<O>>(std::move(d));
  }
  ArrayRef finish_array() override { return finish(); }

 private:
  B values_;
  FieldRef item_;
  MutableBuffer offsets_;
  NullBufferBuilder nulls_;
};

template <typename B>
using ListBuilder = GenericListBuilder<int32_t, B>;
template <typename B>
using LargeListBuilder = GenericListBuilder<int64_t, B>;

// The validity and the count of rows whose values live in child builders.
class ParentRows {
 public:
  void append(bool valid) {
    nulls_.append(valid);
    ++len_;
  }
  void append_n(int64_t n) {
    nulls_.append_n_non_nulls(n);
    len_ += n;
  }
  int64_t len() const { return len_; }
  // The rows' validity (none when every row is valid); the count starts again at 0.
  std::optional<NullBuffer> finish() {
    len_ = 0;
    return nulls_.finish();
  }

 private:
  NullBufferBuilder nulls_;
  int64_t len_ = 0;
};

// Fixed-size lists: append exactly `size` values to values() per row (also for null rows).
template <typename B>
class FixedSizeListBuilder final : public ArrayBuilder {
 public:
  FixedSizeListBuilder(B values, int32_t size, FieldRef item = nullptr)
      : values_(std::move(values)), size_(size), item_(std::move(item)) {}
  B& values() { return values_; }
  void append(bool valid) { rows_.append(valid); }
  // n valid rows whose values the caller appends (or has appended) to values().
  void append_n(int64_t n) { rows_.append_n(n); }
  // A null row; its `size` child slots are filled with nulls here.
  void append_null() override {
    for (int32_t i = 0; i < size_; ++i) values_.append_null();
    append(false);
  }
  int64_t len() const override { return rows_.len(); }
  std::shared_ptr<const FixedSizeListArray> finish() {
    ArrayRef child = values_.finish_array();
    FieldRef item = item_ ? item_ : field("item", child->data_type(), true);
    ArrayData d;
    d.type = fixed_size_list(item, size_);
    d.length = rows_.len();
    d.nulls = rows_.finish();
    d.children = {child->data()};
    return std::make_shared<const FixedSizeListArray>(std::move(d));
  }
  ArrayRef finish_array() override { return finish(); }

 private:
  B values_;
  int32_t size_;
  FieldRef item_;
  ParentRows rows_;
};

// Struct rows over one child builder per field: append a row's values to the children,
// then the row with append(true) (or n valid rows with append_n).
class StructBuilder {
 public:
  StructBuilder(Fields fields, std::vector<std::unique_ptr<ArrayBuilder>> children)
      : fields_(std::move(fields)), children_(std::move(children)) {}
  size_t num_fields() const { return fields_.size(); }
  const Fields& fields() const { return fields_; }
  ArrayBuilder& child(size_t i) { return *children_.at(i); }
  // Child i as builder kind B; null when it is of another kind.
  template <typename B>
  B* field_builder(size_t i) {
    return i < children_.size() ? dynamic_cast<B*>(children_[i].get()) : nullptr;
  }
  void append(bool valid) { rows_.append(valid); }
  void append_n(int64_t n) { rows_.append_n(n); }
  // A null row: every child gets a null too.
  void append_null() {
    for (auto& c : children_) c->append_null();
    append(false);
  }
  int64_t len() const { return rows_.len(); }
  // Validating: one child per field, each of its field's type and as long as the struct.
  Result<std::shared_ptr<const StructArray>> finish() {
    std::vector<ArrayRef> columns;
    columns.reserve(children_.size());
    for (auto& c : children_) columns.push_back(c->finish_array());
    const int64_t n = rows_.len();
    return StructArray::try_new_with_length(fields_, std::move(columns), rows_.finish(), n);
  }

 private:
  Fields fields_;
  std::vector<std::unique_ptr<ArrayBuilder>> children_;
  ParentRows rows_;
};

// Dictionary of distinct strings with integer keys of type K.
template <typename K, typename O = int32_t>
class StringDictionaryBuilder final : public ArrayBuilder {
 public:
  using KeyNative = typename K::Native;
  // Fails with DictionaryKeyOverflow when a new value no longer fits the key type.
  Result<void> append_value(std::string_view v) {
    auto it = index_.find(std::string(v));
    KeyNative k;
    if (it != index_.end()) {
      k = it->second;
    } else {
      auto next = static_cast<uint64_t>(values_.len());
      if (next > static_cast<uint64_t>(std::numeric_limits<KeyNative>::max())) {
        return std::unexpected(Error(ErrorKind::DictionaryKeyOverflow, ""));
      }
      k = static_cast<KeyNative>(next);
      index_.emplace(std::string(v), k);
      values_.append_value(v);
    }
    keys_.append_value(k);
    return {};
  }
  void append_null() override { keys_.append_null(); }
  int64_t len() const override { return keys_.len(); }
  std::shared_ptr<const DictionaryArray> finish() {
    auto keys = keys_.finish();
    auto values = values_.finish();
    index_.clear();
    ArrayData d;
    d.type = dictionary(K::type(), values->data_type());
    d.length = keys->length();
    d.buffers = {keys->data().buffers[0]};
    d.nulls = keys->nulls();
    d.children = {values->data()};
    return std::make_shared<const DictionaryArray>(std::move(d));
  }
  ArrayRef finish_array() override { return finish(); }

 private:
  PrimitiveBuilder<K> keys_;
  GenericByteBuilder<O, true> values_;
  std::unordered_map<std::string, KeyNative> index_;
};

}  // namespace arrow
