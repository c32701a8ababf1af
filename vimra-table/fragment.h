#pragma once
// A fragment of a dataset version in memory: its data files, its deletion file and where
// its stable row ids are stored.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vimra-core/debug_format.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-encoding/version.h"
#include "vimra-table/boxed_optional.h"
#include "vimra-table/optional_count.h"
#include "vimra-table/small_string.h"
#include "vimra-table/small_vector.h"
#include "vimra-table/table.pb.h"

namespace vimra::table_format {

using encoding::VimraFileVersion;

// The field ids or column indices of a data file, as a list of values read in place. A
// data file's columns are nearly always 0..n-1 and its field ids a run of consecutive ids:
// such a run points into one shared read-only table of consecutive values, so the record
// holds only its place and count. Up to two other values are kept inline, longer lists on
// the heap. Elements are read-only: a change goes through the methods that replace them, so
// a run is never written through.
class FieldIds {
 public:
  using value_type = int32_t;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const int32_t&;
  using const_reference = const int32_t&;
  using pointer = const int32_t*;
  using const_pointer = const int32_t*;
  using iterator = const int32_t*;
  using const_iterator = const int32_t*;
  using reverse_iterator = std::reverse_iterator<const int32_t*>;
  using const_reverse_iterator = std::reverse_iterator<const int32_t*>;

  static constexpr size_t inline_capacity = 2;
  // Runs of values in [0, kRunLimit) take no storage of their own.
  static constexpr int32_t kRunLimit = 4096;

  FieldIds() noexcept {}
  FieldIds(std::initializer_list<int32_t> items) { assign(items.begin(), items.size()); }
  FieldIds(const std::vector<int32_t>& items) { assign(items.data(), items.size()); }
  template <std::input_iterator It>
  FieldIds(It first, It last) {
    assign(first, last);
  }
  FieldIds(const FieldIds& other) { copy_from(other); }
  FieldIds(FieldIds&& other) noexcept { take(other); }
  FieldIds& operator=(const FieldIds& other) {
    if (this != &other) {
      release();
      copy_from(other);
    }
    return *this;
  }
  FieldIds& operator=(FieldIds&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  FieldIds& operator=(std::initializer_list<int32_t> items) {
    assign(items.begin(), items.size());
    return *this;
  }
  FieldIds& operator=(const std::vector<int32_t>& items) {
    assign(items.data(), items.size());
    return *this;
  }
  ~FieldIds() { release(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const int32_t* data() const noexcept { return capacity_ == inline_capacity ? inline_ : ptr_; }
  const int32_t* begin() const noexcept { return data(); }
  const int32_t* end() const noexcept { return data() + size_; }
  const int32_t* cbegin() const noexcept { return begin(); }
  const int32_t* cend() const noexcept { return end(); }
  reverse_iterator rbegin() const noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() const noexcept { return reverse_iterator(begin()); }
  const int32_t& operator[](size_t i) const noexcept { return data()[i]; }
  const int32_t& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("FieldIds::at");
    return data()[i];
  }
  const int32_t& front() const noexcept { return data()[0]; }
  const int32_t& back() const noexcept { return data()[size_ - 1]; }
  static constexpr size_t max_size() noexcept { return UINT32_MAX; }

  // Whether the list holds a heap block of its own.
  bool owns_heap() const noexcept { return capacity_ > inline_capacity; }

  template <std::input_iterator It>
  void assign(It first, It last) {
    if constexpr (std::contiguous_iterator<It> && std::is_same_v<std::iter_value_t<It>, int32_t>) {
      assign(std::to_address(first), static_cast<size_t>(last - first));
    } else {
      std::vector<int32_t> items;
      for (; first != last; ++first) items.push_back(static_cast<int32_t>(*first));
      assign(items.data(), items.size());
    }
  }
  void assign(std::initializer_list<int32_t> items) { assign(items.begin(), items.size()); }
  // `count` values from `items`, which may lie in this list.
  void assign(const int32_t* items, size_t count);
  // The run start, start + 1, ... of `count` values; 0 <= start and start + count <= kRunLimit.
  void assign_run(int32_t start, size_t count) noexcept {
    release();
    ptr_ = run_table() + start;
    size_ = static_cast<uint32_t>(count);
    capacity_ = kRun;
  }
  // Up to two values, kept inline.
  void assign_inline(int32_t a, int32_t b, size_t count) noexcept {
    release();
    inline_[0] = a;
    inline_[1] = b;
    size_ = static_cast<uint32_t>(count);
  }
  // The values of `other`, a list that holds no heap block, into this one, which is empty
  // and holds none either: copied as they are.
  void assign_unowned(const FieldIds& other) noexcept { copy_fields(other); }
  // `count` values appended from `items`, which may lie in this list.
  void append(const int32_t* items, size_t count);
  void push_back(int32_t value);
  void emplace_back(int32_t value) { push_back(value); }
  void pop_back() noexcept { --size_; }
  void set(size_t i, int32_t value);
  void resize(size_t count, int32_t value = 0);
  void clear() noexcept { release(); }
  void reserve(size_t) noexcept {}

  std::vector<int32_t> to_vector() const { return std::vector<int32_t>(begin(), end()); }

  friend bool operator==(const FieldIds& a, const FieldIds& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const FieldIds& a, const std::vector<int32_t>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const FieldIds& a, const FieldIds& b) noexcept {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

  std::string debug_string() const { return debug::list(*this); }
  size_t deep_size_of_children(DeepSizeContext&) const {
    return owns_heap() ? capacity_ * sizeof(int32_t) : 0;
  }

  // The table runs point into: kRunLimit values 0, 1, 2, ...
  static const int32_t* run_table() noexcept;
  static bool fits_run(int64_t start, size_t count) noexcept {
    return start >= 0 && count <= static_cast<size_t>(kRunLimit) && start <= kRunLimit - static_cast<int64_t>(count);
  }

 private:
  // `capacity_` tells where the values are: kRun in the run table, inline_capacity inline,
  // anything larger in a heap block of that many.
  static constexpr uint32_t kRun = 0;

  void release() noexcept {
    if (owns_heap()) delete[] ptr_;
    size_ = 0;
    capacity_ = inline_capacity;
  }
  // `this` holds nothing. A run or inline values are copied as they are.
  void copy_from(const FieldIds& other) {
    if (other.owns_heap()) {
      assign(other.data(), other.size());
    } else {
      copy_fields(other);
    }
  }
  // `this` holds nothing.
  void take(FieldIds& other) noexcept {
    copy_fields(other);
    other.size_ = 0;
    other.capacity_ = inline_capacity;
  }
  void copy_fields(const FieldIds& other) noexcept {
    size_ = other.size_;
    capacity_ = other.capacity_;
    std::memcpy(inline_, other.inline_, sizeof(inline_));
  }

  uint32_t size_ = 0;
  uint32_t capacity_ = inline_capacity;
  union {
    const int32_t* ptr_;
    int32_t inline_[inline_capacity];
  };
  static_assert(sizeof(inline_) == sizeof(ptr_));
};

static_assert(sizeof(FieldIds) == 16);

struct DataFile {
  SmallString path;
  FieldIds fields;
  FieldIds column_indices;
  uint32_t file_major_version = 0;
  uint32_t file_minor_version = 0;
  // 0 when the size was not recorded.
  uint64_t file_size_bytes = 0;

  static DataFile from_protobuf(vimra::table::DataFile&& message);
  vimra::table::DataFile to_protobuf() const;
  std::string debug_string() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const DataFile&) const = default;
};

enum class DeletionFileType : uint8_t { Array, Bitmap };
std::string_view deletion_file_type_name(DeletionFileType t);  // "Array", "Bitmap"
// The stored `file_type` value: 0 Array, 1 Bitmap, anything else `NotSupported` "Unknown
// deletion file type".
Result<DeletionFileType> deletion_file_type_of(int32_t wire_value);

// Packed, as its count: with the flag of the optional that holds it, 27 bytes in place of 48.
struct [[gnu::packed]] DeletionFile {
  uint64_t read_version = 0;
  uint64_t id = 0;
  DeletionFileType file_type = DeletionFileType::Array;
  OptionalCount num_deleted_rows;

  std::string debug_string() const;
  bool operator==(const DeletionFile&) const = default;
};

struct ExternalFile {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;

  static ExternalFile from_protobuf(vimra::table::ExternalFile&& message);
  vimra::table::ExternalFile to_protobuf() const;
  std::string debug_string() const;
  bool operator==(const ExternalFile&) const = default;
};

// The serialized row-id sequence, held inline (its bytes) or in another file.
struct RowIdMeta {
  std::variant<std::string, ExternalFile> value;

  static RowIdMeta inline_bytes(std::string bytes) { return {std::move(bytes)}; }
  static RowIdMeta external(ExternalFile file) { return {std::move(file)}; }
  bool is_inline() const { return value.index() == 0; }
  std::string debug_string() const;
  bool operator==(const RowIdMeta&) const = default;
};

// A fragment's data files: nearly always one, kept inline.
using DataFiles = SmallVector<DataFile, 1>;

struct Fragment {
  // Made without first clearing its every byte (the members' initializers do the rest): a
  // version's list is larger than the cache, and a decode makes its records one by one.
  Fragment() noexcept {}

  uint64_t id = 0;
  DataFiles files;
  // Out of the record: most tables keep no stable row ids, and the slot was a fifth of it.
  BoxedOptional<RowIdMeta> row_id_meta;
  // The deletion record and the row count packed together after the 8-byte members: 36
  // bytes where three optionals with their padding took 64.
  std::optional<DeletionFile> deletion_file;
  OptionalCount physical_rows;

  // `NotSupported` "Unknown deletion file type" for a deletion type other than 0 or 1.
  static Result<Fragment> from_protobuf(vimra::table::DataFragment&& message);
  vimra::table::DataFragment to_protobuf() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  // The bytes of `to_protobuf()` encoded, counted without encoding it; none for a fragment
  // with stable row ids. A record read with its known fields in ascending order, each once,
  // that is exactly this long is exactly that encoding: each field left out when zero and
  // each number in its shortest form is the only way to be no longer.
  std::optional<size_t> encoded_size() const;

  // Physical rows less the recorded deleted rows; unknown when either is unknown. A
  // fragment that records more deleted rows than rows is refused by `check_row_counts`
  // before this is asked.
  std::optional<uint64_t> num_rows() const;
  // A recorded count of deleted rows above the recorded physical rows would wrap into a
  // huge row count: `IO` "Invalid format: ...", so the manifest holding it is refused.
  Status check_row_counts() const;

  // Whether the record holds no heap block of its own (data files, paths and id lists all
  // inline, no row-id record): its destructor then gives nothing back.
  bool owns_no_heap() const noexcept {
    if (!files.is_inline() || row_id_meta) return false;
    for (const DataFile& d : files) {
      if (!d.path.is_inline() || d.fields.owns_heap() || d.column_indices.owns_heap()) return false;
    }
    return true;
  }

  std::string debug_string() const;
  bool operator==(const Fragment&) const = default;
};

static_assert(sizeof(std::optional<DeletionFile>) == 27);
static_assert(sizeof(Fragment) == 160);

// The version of every data file of the fragments, when there is one: the first data
// file's pair gives the reference, and any file whose pair maps to another version is an
// `InvalidInput` error. No data file at all gives none.
Result<std::optional<VimraFileVersion>> infer_storage_version(std::span<const Fragment> fragments);

}  // namespace vimra::table_format
