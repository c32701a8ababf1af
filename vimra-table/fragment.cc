/*
 * Holds the in-memory form of fragments and their data files, converts it to and from protobuf,
 * and answers questions about sizes, row counts and file versions. Field id lists keep their
 * values in one of three forms: inline, as a run read from a shared constant table, or in an owned
 * heap block, with capacity_ telling which. Conversion from protobuf fills those lists through
 * assign, which picks the form. Several numbers use zero on the wire for "not recorded", and the
 * row count methods depend on that being turned into an empty optional.
 */
#include "vimra-table/fragment.h"
#include "vimra-table/fragment_list.h"

#include <fmt/format.h>

#include <array>

#include <google/protobuf/io/coded_stream.h>

#include "vimra-core/debug_format.h"
#include "vimra-file/file_version.h"

namespace vimra::table_format {

namespace pb = vimra::table;

namespace {

// Element i holds i, so consecutive ids can be read straight from this table: 3, 4, 5 are the
// three elements starting at index 3. It is constant and shared, so no list may write through a
// pointer into it.
constexpr auto kRunTable = [] {
  std::array<int32_t, FieldIds::kRunLimit> values{};
  for (int32_t i = 0; i < FieldIds::kRunLimit; ++i) values[static_cast<size_t>(i)] = i;
  return values;
}();

// Reads items[0] at once, so count must be at least one; assign gets here only with more than
// inline_capacity items. For example 4, 5, 6 passes, while 4, 6, 7 fails at i = 1 because 6 is not
// 5.
bool is_run(const int32_t* items, size_t count) {
  if (!FieldIds::fits_run(items[0], count)) return false;
  for (size_t i = 1; i < count; ++i) {
    if (items[i] != items[0] + static_cast<int32_t>(i)) return false;
  }
  return true;
}

}  // namespace

const int32_t* FieldIds::run_table() noexcept { return kRunTable.data(); }

void FieldIds::assign(const int32_t* items, size_t count) {
  if (count > max_size()) throw std::length_error("FieldIds");
  // Each value is read before this list lets go of its own: `items` may lie in it.
  if (count <= inline_capacity) {
    assign_inline(count > 0 ? items[0] : 0, count > 1 ? items[1] : 0, count);
    return;
  }
  // Tested before allocating, so that consecutive ids take no heap block.
  if (is_run(items, count)) {
    assign_run(items[0], count);
    return;
  }
  // The new block is filled before the old one is released. That keeps items readable when it
  // points into this list, and leaves the list unchanged if the allocation throws.
  int32_t* block = new int32_t[count];
  std::copy(items, items + count, block);
  release();
  ptr_ = block;
  size_ = static_cast<uint32_t>(count);
  capacity_ = static_cast<uint32_t>(count);
}

void FieldIds::append(const int32_t* items, size_t count) {
  if (count == 0) return;
  const size_t total = size_ + count;
  if (total > max_size()) throw std::length_error("FieldIds");
  if (!owns_heap()) {
    // Taken as a whole, so that a list that is still a run stays one.
    std::vector<int32_t> all(begin(), end());
    all.insert(all.end(), items, items + count);
    assign(all.data(), all.size());
    return;
  }
  if (total > capacity_) {
    // Grows to twice the capacity, or to the total if that is larger, and never beyond max_size().
    // With a full block of 8, adding 1 item allocates 16, and adding 20 allocates 28.
    const size_t wanted = std::max<size_t>(total, std::min<size_t>(max_size(), size_t{2} * capacity_));
    int32_t* block = new int32_t[wanted];
    std::copy(begin(), end(), block);
    std::copy(items, items + count, block + size_);
    // Freed only after both copies, since items may point into the old block.
    delete[] ptr_;
    ptr_ = block;
    capacity_ = static_cast<uint32_t>(wanted);
  } else {
    std::copy(items, items + count, const_cast<int32_t*>(ptr_) + size_);
  }
  size_ = static_cast<uint32_t>(total);
}

// Tries the cases that need no allocation first: room in the heap block, room in the inline slots,
// or a value that extends a run. Everything else goes through append, which may change the list's
// form.
void FieldIds::push_back(int32_t value) {
  if (owns_heap() && size_ < capacity_) {
    const_cast<int32_t*>(ptr_)[size_++] = value;
    return;
  }
  if (capacity_ == inline_capacity && size_ < inline_capacity) {
    inline_[size_++] = value;
    return;
  }
  // A run 3, 4, 5 takes 6 by raising the count alone, since the table already holds the value. The
  // size test guards back(), because resize can leave an empty list in run form, and the limit
  // keeps the run inside the table.
  if (capacity_ == kRun && size_ > 0 && value == back() + 1 && value < kRunLimit) {
    ++size_;
    return;
  }
  append(&value, 1);
}

// The index is not checked, so i must be below the size.
void FieldIds::set(size_t i, int32_t value) {
  if (owns_heap()) {
    const_cast<int32_t*>(ptr_)[i] = value;
  } else if (capacity_ == inline_capacity) {
    inline_[i] = value;
  } else {
    // A run lies in the shared constant table, so its values are copied out, changed there and
    // assigned again. The result may then be inline, a run or a heap block.
    std::vector<int32_t> all(begin(), end());
    all[i] = value;
    assign(all.data(), all.size());
  }
}

void FieldIds::resize(size_t count, int32_t value) {
  if (count <= size_) {
    // Shrinking keeps the current form and capacity, so a heap block is not given back here.
    size_ = static_cast<uint32_t>(count);
    return;
  }
  const std::vector<int32_t> more(count - size_, value);
  append(more.data(), more.size());
}

// Consumes the message: the path is moved out, while the id lists are copied into whichever form
// suits them.
DataFile DataFile::from_protobuf(pb::DataFile&& m) {
  DataFile f;
  f.path = std::move(*m.mutable_path());
  f.fields.assign(m.fields().begin(), m.fields().end());
  f.column_indices.assign(m.column_indices().begin(), m.column_indices().end());
  f.file_major_version = m.file_major_version();
  f.file_minor_version = m.file_minor_version();
  f.file_size_bytes = m.file_size_bytes();
  return f;
}

pb::DataFile DataFile::to_protobuf() const {
  pb::DataFile m;
  m.set_path(path.data(), path.size());
  m.mutable_fields()->Add(fields.begin(), fields.end());
  m.mutable_column_indices()->Add(column_indices.begin(), column_indices.end());
  m.set_file_major_version(file_major_version);
  m.set_file_minor_version(file_minor_version);
  m.set_file_size_bytes(file_size_bytes);
  return m;
}

std::string DataFile::debug_string() const {
  return debug::Struct("DataFile")
      .field("path", path)
      .field("fields", fields)
      .field("column_indices", column_indices)
      .field("file_major_version", file_major_version)
      .field("file_minor_version", file_minor_version)
      .field("file_size_bytes", file_size_bytes)
      .finish();
}

std::string_view deletion_file_type_name(DeletionFileType t) {
  return t == DeletionFileType::Bitmap ? "Bitmap" : "Array";
}

Result<DeletionFileType> deletion_file_type_of(int32_t wire_value) {
  switch (wire_value) {
    case 0: return DeletionFileType::Array;
    case 1: return DeletionFileType::Bitmap;
    // An unknown value is an error instead of a default, because reading a deletion file in the
    // wrong format would give wrong rows.
    default: return std::unexpected(VimraError::not_supported("Unknown deletion file type"));
  }
}

std::string DeletionFile::debug_string() const {
  return debug::Struct("DeletionFile")
      .field("read_version", read_version)
      .field("id", id)
      .field_text("file_type", deletion_file_type_name(file_type))
      .field("num_deleted_rows", num_deleted_rows)
      .finish();
}

ExternalFile ExternalFile::from_protobuf(pb::ExternalFile&& m) {
  return ExternalFile{std::move(*m.mutable_path()), m.offset(), m.size()};
}

pb::ExternalFile ExternalFile::to_protobuf() const {
  pb::ExternalFile m;
  m.set_path(path);
  m.set_offset(offset);
  m.set_size(size);
  return m;
}

std::string ExternalFile::debug_string() const {
  return debug::Struct("ExternalFile").field("path", path).field("offset", offset).field("size", size).finish();
}

std::string RowIdMeta::debug_string() const {
  if (const auto* bytes = std::get_if<std::string>(&value)) {
    // Copied to unsigned bytes so that they print as numbers from 0 to 255, not as text.
    std::vector<uint8_t> list(bytes->begin(), bytes->end());
    return debug::Tuple("Inline").item(list).finish();
  }
  return debug::Tuple("External").item_text(std::get<ExternalFile>(value).debug_string()).finish();
}

Result<Fragment> Fragment::from_protobuf(pb::DataFragment&& m) {
  Fragment f;
  f.id = m.id();
  f.files.reserve(static_cast<size_t>(m.files_size()));
  for (pb::DataFile& file : *m.mutable_files()) f.files.push_back(DataFile::from_protobuf(std::move(file)));
  if (m.has_deletion_file()) {
    const pb::DeletionFile& d = m.deletion_file();
    DeletionFile out;
    // An unknown file type fails the conversion of the whole fragment.
    VIMRA_ASSIGN_OR_RETURN(out.file_type, deletion_file_type_of(static_cast<int32_t>(d.file_type())));
    out.read_version = d.read_version();
    out.id = d.id();
    // Zero on the wire means the count was not recorded. It stays empty here, so num_rows reports
    // "unknown" instead of assuming that nothing was deleted.
    if (d.num_deleted_rows() != 0) out.num_deleted_rows = d.num_deleted_rows();
    f.deletion_file = out;
  }
  switch (m.row_id_sequence_case()) {
    case pb::DataFragment::kInlineSequence:
      f.row_id_meta = RowIdMeta::inline_bytes(std::move(*m.mutable_inline_sequence()));
      break;
    case pb::DataFragment::kExternalSequence:
      f.row_id_meta = RowIdMeta::external(ExternalFile::from_protobuf(std::move(*m.mutable_external_sequence())));
      break;
    case pb::DataFragment::ROW_ID_SEQUENCE_NOT_SET: break;
  }
  // Zero again stands for "not recorded", so a fragment stored with 0 physical rows comes back
  // with no count.
  if (m.physical_rows() != 0) f.physical_rows = m.physical_rows();
  return f;
}

// The reverse of from_protobuf, with empty counts written as zero. A deletion file or data file is
// added as a submessage even when all of its own fields are zero.
pb::DataFragment Fragment::to_protobuf() const {
  pb::DataFragment m;
  m.set_id(id);
  for (const DataFile& file : files) *m.add_files() = file.to_protobuf();
  if (deletion_file) {
    pb::DeletionFile& d = *m.mutable_deletion_file();
    d.set_file_type(deletion_file->file_type == DeletionFileType::Bitmap ? pb::DeletionFile::Bitmap
                                                                         : pb::DeletionFile::Array);
    d.set_read_version(deletion_file->read_version);
    d.set_id(deletion_file->id);
    d.set_num_deleted_rows(deletion_file->num_deleted_rows.value_or(0));
  }
  if (row_id_meta) {
    if (const auto* bytes = std::get_if<std::string>(&row_id_meta->value)) {
      m.set_inline_sequence(*bytes);
    } else {
      *m.mutable_external_sequence() = std::get<ExternalFile>(row_id_meta->value).to_protobuf();
    }
  }
  m.set_physical_rows(physical_rows.value_or(0));
  return m;
}

namespace {

size_t varint_size(uint64_t v) { return google::protobuf::io::CodedOutputStream::VarintSize64(v); }
// A number field: left out when zero.
size_t number_field(uint64_t v) { return v == 0 ? 0 : 1 + varint_size(v); }
// A length-delimited field of `n` bytes.
size_t bytes_field(size_t n) { return 1 + varint_size(n) + n; }
// A packed int32 field: left out when empty; a negative value takes ten bytes.
size_t packed_field(const FieldIds& ids) {
  if (ids.empty()) return 0;
  size_t n = 0;
  for (int32_t v : ids) n += google::protobuf::io::CodedOutputStream::VarintSize32SignExtended(v);
  return bytes_field(n);
}

}  // namespace

// Computes the serialized length of what to_protobuf builds, without building it, so a field added
// there has to be counted here too. Fragments with row id metadata are not sized and give an empty
// result. As an example, id 300 with no files and 100 physical rows takes (1 + 2) + (1 + 1) = 5
// bytes.
std::optional<size_t> Fragment::encoded_size() const {
  if (row_id_meta) return std::nullopt;
  size_t n = number_field(id);
  for (const DataFile& d : files) {
    const size_t file = (d.path.empty() ? 0 : bytes_field(d.path.size())) + packed_field(d.fields) +
                        packed_field(d.column_indices) + number_field(d.file_major_version) +
                        number_field(d.file_minor_version) + number_field(d.file_size_bytes);
    // A data file counts even when its body is empty: its key and a zero length still take two
    // bytes.
    n += bytes_field(file);
  }
  if (deletion_file) {
    // Array is zero on the wire and so takes no space; Bitmap is one and takes two bytes.
    const size_t deletion = number_field(deletion_file->file_type == DeletionFileType::Bitmap ? 1 : 0) +
                            number_field(deletion_file->read_version) + number_field(deletion_file->id) +
                            number_field(deletion_file->num_deleted_rows.value_or(0));
    n += bytes_field(deletion);
  }
  return n + number_field(physical_rows.value_or(0));
}

// Empty means the count can't be told: the physical rows or the deleted rows are not recorded, or
// more rows are deleted than exist. That last test also keeps the unsigned subtraction from
// wrapping. 100 rows with 30 deleted give 70; 100 with 101 deleted give no answer.
std::optional<uint64_t> Fragment::num_rows() const {
  if (!physical_rows) return std::nullopt;
  if (!deletion_file) return physical_rows;
  if (!deletion_file->num_deleted_rows) return std::nullopt;
  if (*deletion_file->num_deleted_rows > *physical_rows) return std::nullopt;
  return *physical_rows - *deletion_file->num_deleted_rows;
}

// Reports as an error the contradiction that num_rows turns into an empty result. Counts that are
// not recorded pass, since there is nothing to compare.
Status Fragment::check_row_counts() const {
  if (physical_rows && deletion_file && deletion_file->num_deleted_rows &&
      *deletion_file->num_deleted_rows > *physical_rows) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Invalid format: fragment {} records {} deleted rows but only {} rows", id,
                    *deletion_file->num_deleted_rows, *physical_rows)));
  }
  return {};
}

std::string Fragment::debug_string() const {
  return debug::Struct("Fragment")
      .field("id", id)
      .field_text("files", debug::list(files, [](const DataFile& f) { return f.debug_string(); }))
      .field_text("deletion_file", deletion_file ? debug::some_text(deletion_file->debug_string()) : debug::none())
      .field_text("row_id_meta", row_id_meta ? debug::some_text(row_id_meta->debug_string()) : debug::none())
      .field("physical_rows", physical_rows)
      .finish();
}

namespace {

// Takes the first data file found as the reference and compares all the others with it. A
// template, so that a span and a FragmentSeq share one implementation.
template <typename Fragments>
Result<std::optional<VimraFileVersion>> storage_version_of(const Fragments& fragments) {
  const DataFile* first = nullptr;
  for (const Fragment& f : fragments) {
    if (!f.files.empty()) {
      first = &f.files.front();
      break;
    }
  }
  // No data file at all is a valid state with no version to infer, not an error.
  if (first == nullptr) return std::optional<VimraFileVersion>{};
  VIMRA_ASSIGN_OR_RETURN(VimraFileVersion reference,
                         datafile::file_version_from_major_minor(first->file_major_version, first->file_minor_version));
  for (const Fragment& f : fragments) {
    for (const DataFile& file : f.files) {
      // The reference's own pair maps to the reference: only another pair is looked up.
      if (file.file_major_version == first->file_major_version &&
          file.file_minor_version == first->file_minor_version) [[likely]]
        continue;
      VIMRA_ASSIGN_OR_RETURN(VimraFileVersion v,
                             datafile::file_version_from_major_minor(file.file_major_version, file.file_minor_version));
      // Resolved versions are compared, not the number pairs, so two different pairs that map to
      // the same version are accepted.
      if (v != reference) {
        return std::unexpected(VimraError::invalid_input(
            fmt::format("All data files must have the same version.  Detected both {} and {}",
                        encoding::version_display(reference), encoding::version_display(v))));
      }
    }
  }
  return std::optional<VimraFileVersion>{reference};
}

}  // namespace

Result<std::optional<VimraFileVersion>> infer_storage_version(std::span<const Fragment> fragments) {
  return storage_version_of(fragments);
}

Result<std::optional<VimraFileVersion>> infer_storage_version(const FragmentSeq& fragments) {
  return storage_version_of(fragments);
}

}  // namespace vimra::table_format

namespace vimra::table_format {

// Adds up only what the members hold; the size of the DataFile object itself is not included.
size_t DataFile::deep_size_of_children(DeepSizeContext& ctx) const {
  return vimra::deep_size_of_children(path, ctx) + vimra::deep_size_of_children(fields, ctx) +
         vimra::deep_size_of_children(column_indices, ctx);
}

size_t Fragment::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = vimra::deep_size_of_children(files, ctx);
  if (row_id_meta) {
    n += sizeof(RowIdMeta);
    if (const auto* bytes = std::get_if<std::string>(&row_id_meta->value)) {
      n += vimra::deep_size_of_children(*bytes, ctx);
    } else {
      // Of an external reference only the path can own further memory; the offset and size are
      // plain numbers.
      n += vimra::deep_size_of_children(std::get<ExternalFile>(row_id_meta->value).path, ctx);
    }
  }
  return n;
}

}  // namespace vimra::table_format
