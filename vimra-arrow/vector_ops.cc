// Vector-column helpers and casts.

#include "vimra-arrow/vector_ops.h"

#include "vimra-core/error.h"

namespace vimra {

namespace {

// Builds a fresh array from the values alone and then attaches the input's validity. The cast runs
// over null slots too, and rounds where Out cannot hold the integer exactly.
template <typename In, typename Out>
arrow::ArrayRef convert_values(const arrow::Array& child) {
  const auto& in = arrow::as<arrow::PrimitiveArray<In>>(child);
  std::vector<typename Out::Native> out;
  out.reserve(static_cast<size_t>(in.length()));
  for (auto v : in.values()) out.push_back(static_cast<typename Out::Native>(v));
  arrow::ArrayData d = arrow::PrimitiveArray<Out>::from_vector(std::move(out))->data();
  // Nulls inside vectors are kept rather than refused; the values under them are unspecified.
  d.nulls = in.nulls();
  return arrow::make_array(std::move(d));
}

}  // namespace

// Cuts the child down to the rows this list can see, converts that part to a float type picked
// from the integer type, and wraps it in a new list with the same size and row validity. Anything
// but a fixed-size list, or a child that is neither integer nor float, is a parse error.
arrow::Result<arrow::ArrayRef> FixedSizeListArrayExt::convert_to_floating_point(const arrow::ArrayRef& array) {
  using arrow::TypeId;
  if (array->type_id() != TypeId::FixedSizeList) {
    return std::unexpected(arrow::Error::parse("Expect either FixedSizeList got " + array->data_type()->debug_string()));
  }
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*array);
  const auto& child_field = list.value_field();
  const auto& ct = *child_field->data_type();
  // Float children need no work, so the input array itself is returned, with its field metadata
  // and any offset.
  if (ct.is_floating()) return array;
  int32_t size = list.value_length();
  // A sliced list still refers to its whole child, so the list offset has to be scaled by the
  // vector size: rows 1 and 2 of size 2 are child values 2 to 5, that is slice(2, 4). Without this
  // the values would not line up with list.nulls().
  arrow::ArrayRef visible = list.values()->slice(list.offset() * size, list.length() * size);
  arrow::ArrayRef converted;
  switch (ct.id()) {
    case TypeId::Int8: converted = convert_values<arrow::Int8Type, arrow::Float32Type>(*visible); break;
    case TypeId::Int16: converted = convert_values<arrow::Int16Type, arrow::Float32Type>(*visible); break;
    case TypeId::Int32: converted = convert_values<arrow::Int32Type, arrow::Float32Type>(*visible); break;
    case TypeId::Int64: converted = convert_values<arrow::Int64Type, arrow::Float64Type>(*visible); break;
    // The float width does not simply follow the integer width: UInt8 becomes Float64 while UInt16
    // becomes Float32. Changing a pair changes the type that callers receive.
    case TypeId::UInt8: converted = convert_values<arrow::UInt8Type, arrow::Float64Type>(*visible); break;
    case TypeId::UInt16: converted = convert_values<arrow::UInt16Type, arrow::Float32Type>(*visible); break;
    case TypeId::UInt32: converted = convert_values<arrow::UInt32Type, arrow::Float64Type>(*visible); break;
    case TypeId::UInt64: converted = convert_values<arrow::UInt64Type, arrow::Float64Type>(*visible); break;
    default:
      return std::unexpected(arrow::Error::parse("Expect either floating type or integer got " + ct.debug_string()));
  }
  // The new field takes over name and nullability only; metadata on the old one is dropped.
  auto item = arrow::field(child_field->name(), converted->data_type(), child_field->is_nullable());
  // The row count is passed along because a child of size-0 vectors has no values to derive it
  // from.
  auto r = VIMRA_TRY(arrow::FixedSizeListArray::try_new(std::move(item), size, converted, list.nulls(), list.length()));
  return arrow::ArrayRef(std::move(r));
}

// Lists of equal size are cast by casting their child and rewrapping it; every other pair of types
// goes to the Arrow cast.
arrow::Result<arrow::ArrayRef> cast_array(const arrow::ArrayRef& array, const arrow::DataTypeRef& to,
                                          const arrow::compute::CastOptions& options) {
  const auto& from = *array->data_type();
  if (from.id() == arrow::TypeId::FixedSizeList && to->id() == arrow::TypeId::FixedSizeList &&
      from.fixed_size() == to->fixed_size()) {
    const auto& list = arrow::as<arrow::FixedSizeListArray>(*array);
    int32_t size = list.value_length();
    arrow::ArrayRef child = list.values()->slice(list.offset() * size, list.length() * size);
    // The recursion handles lists within lists one level at a time, until the types are no longer
    // two lists of equal size. A failure in the child ends the whole cast.
    auto cast_child = VIMRA_TRY(cast_array(child, to->field()->data_type(), options));
    // The target's own field is used, so the result has exactly the requested type, including the
    // name and nullability of the item.
    auto r = VIMRA_TRY(arrow::FixedSizeListArray::try_new(to->field(), size, cast_child, list.nulls(), list.length()));
    return arrow::ArrayRef(std::move(r));
  }
  return arrow::compute::cast(*array, to, options);
}

// The outer optional says whether a row was left, the inner one whether that row had a value.
// Calling again after the end is harmless, as the position no longer moves.
std::optional<std::optional<std::string_view>> StringIter::next() {
  if (pos_ >= array_->length()) return std::nullopt;
  int64_t i = pos_++;
  // The inner type must be spelled out: returning a bare nullopt here would make a null row look
  // like the end.
  if (array_->is_null(i)) return std::optional<std::string_view>();
  return std::optional<std::string_view>(arrow::binary_value(*array_, i));
}

arrow::Result<StringIter> as_string_iter(const arrow::Array& array) {
  if (!array.data_type()->is_utf8()) {
    return std::unexpected(
        arrow::Error::invalid_argument("Expecting Utf8 or LargeUtf8, found " + array.data_type()->debug_string()));
  }
  // The iterator gets the address of the array and no ownership, so the array must outlive it.
  return StringIter(&array);
}

std::optional<arrow::NullBuffer> deep_clone_validity(const std::optional<arrow::NullBuffer>& nulls) {
  if (!nulls) return std::nullopt;
  const arrow::Buffer& b = nulls->buffer();
  arrow::BooleanBuffer bits(arrow::Buffer::copy_from(b.data(), b.size()), nulls->offset(), nulls->len());
  // The bytes are copied whole and the bit offset is kept, so the known null count still applies
  // and is handed on.
  return arrow::NullBuffer(std::move(bits), nulls->null_count());
}

// Copies each buffer in full and keeps length and offset, so a slice of two rows costs as much as
// its whole buffers. Validity is held apart from the buffers and needs its own copy; children are
// cloned by recursion.
arrow::ArrayData deep_clone_array_data(const arrow::ArrayData& data) {
  arrow::ArrayData out;
  out.type = data.type;
  out.length = data.length;
  out.offset = data.offset;
  for (const auto& b : data.buffers) out.buffers.push_back(arrow::Buffer::copy_from(b.data(), b.size()));
  out.nulls = deep_clone_validity(data.nulls);
  for (const auto& c : data.children) out.children.push_back(deep_clone_array_data(c));
  // Runs at each level once that level's children are in place; a clone that fails validation
  // trips the check instead of being returned.
  auto ok = out.validate_full();
  VIMRA_CHECK(ok.has_value(), ok ? std::string() : ok.error().to_string());
  return out;
}

void ArrayMemoryCounter::count_buffer(const arrow::Buffer& b) {
  // A buffer is known by the address of its first byte, and only the first sighting adds its
  // capacity. Four values and a slice from row 0 therefore count once.
  if (seen_.insert(reinterpret_cast<uintptr_t>(b.data())).second) total_ += static_cast<uint64_t>(b.capacity());
}

// The set of seen buffers lasts across calls, so arrays counted one after another share their
// common buffers. Validity must be added explicitly, as it is not among data.buffers.
void ArrayMemoryCounter::count_array_data(const arrow::ArrayData& data) {
  for (const auto& b : data.buffers) count_buffer(b);
  if (data.nulls) count_buffer(data.nulls->buffer());
  for (const auto& c : data.children) count_array_data(c);
}

}  // namespace vimra
