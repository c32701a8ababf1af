/*
 * Turns data blocks into encoded arrays, pairing each block with a protobuf message that describes
 * how it is laid out. The encoders nest: an outer one unwraps its block, hands the inner part to
 * the encoder it holds, then wraps the returned message in its own. ValueEncoder ends the chain by
 * passing fixed-width data through unchanged. One buffer_index counter is shared by reference
 * through the whole chain, so the order in which encoders advance it decides which index each
 * message records. The make_ and build_ helpers only assemble messages.
 */
#include <fmt/format.h>

#include "vimra-encoding/v2_0/array_encoder.h"

namespace vimra::encoding {

pb::ArrayEncoding make_flat_encoding(uint64_t bits_per_value, uint32_t buffer_index,
                                     const std::optional<CompressionConfig>& compression) {
  pb::ArrayEncoding e;
  auto* flat = e.mutable_flat();
  flat->set_bits_per_value(bits_per_value);
  flat->mutable_buffer()->set_buffer_index(buffer_index);
  flat->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  // The compression submessage is created only when a config is given, since calling the mutable
  // accessor alone would mark it as present. The level is likewise left unset unless the config
  // carries one.
  if (compression) {
    auto* c = flat->mutable_compression();
    c->set_scheme(std::string(compression_scheme_text(compression->scheme)));
    if (compression->level) c->set_level(*compression->level);
  }
  return e;
}

// Both messages are taken by value and moved into place, so a caller that moves its arguments in
// avoids a deep copy of nested encodings.
pb::ArrayEncoding build_some_null_record(pb::ArrayEncoding validity, pb::ArrayEncoding values) {
  pb::ArrayEncoding e;
  auto* some = e.mutable_nullable()->mutable_some_nulls();
  *some->mutable_validity() = std::move(validity);
  *some->mutable_values() = std::move(values);
  return e;
}

pb::ArrayEncoding make_binary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding bytes, uint64_t null_adjustment) {
  pb::ArrayEncoding e;
  auto* b = e.mutable_binary();
  *b->mutable_indices() = std::move(indices);
  *b->mutable_bytes() = std::move(bytes);
  b->set_null_adjustment(null_adjustment);
  return e;
}

pb::ArrayEncoding make_dictionary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding items,
                                           uint32_t num_dictionary_items) {
  pb::ArrayEncoding e;
  auto* d = e.mutable_dictionary();
  *d->mutable_indices() = std::move(indices);
  *d->mutable_items() = std::move(items);
  d->set_num_dictionary_items(num_dictionary_items);
  return e;
}

// Claims exactly one buffer index. It is taken before the block type is checked, so the counter
// has advanced even when the call fails.
Result<EncodedArray> ValueEncoder::encode(DataBlock data, const arrow::DataTypeRef&, uint32_t& buffer_index) const {
  const uint32_t index = buffer_index++;
  auto* fw = data.get_if<FixedWidthDataBlock>();
  if (fw == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot encode a data block of type {} with ValueEncoder", data.name())));
  }
  // Built before the return because fw points into data, which is moved away there.
  auto encoding = make_flat_encoding(fw->bits_per_value, index, std::nullopt);
  return EncodedArray{std::move(data), std::move(encoding)};
}

std::string BasicEncoder::debug_string() const {
  return fmt::format("BasicEncoder {{ values_encoder: {} }}", values_encoder_->debug_string());
}

// Picks one of three layouts from the block's type: all null, some nulls with a validity buffer,
// or no nulls with values alone.
Result<EncodedArray> BasicEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                          uint32_t& buffer_index) const {
  if (data.is<AllNullDataBlock>()) {
    pb::ArrayEncoding e;
    // Called for its effect: touching the accessor marks the empty message as present, and that
    // presence is the whole description. No buffer index is used, as there is no buffer to point
    // to.
    e.mutable_nullable()->mutable_all_nulls();
    return EncodedArray{std::move(data), std::move(e)};
  }
  if (auto* nb = data.get_if<NullableDataBlock>()) {
    // Validity takes its index before the values do. Starting from 4 with a ValueEncoder inside,
    // validity gets 4, values get 5 and the counter is left at 6. Swapping the order would change
    // the recorded indices.
    const uint32_t validity_index = buffer_index++;
    auto validity = make_flat_encoding(1, validity_index, std::nullopt);
    VIMRA_ASSIGN_OR_RETURN(EncodedArray inner, values_encoder_->encode(std::move(*nb->data), data_type, buffer_index));
    // The nullable block is rebuilt around the encoded values, since the inner encoder may return
    // a different block from the one it was given. The null bitmap moves across as it was.
    DataBlock out(NullableDataBlock{std::make_unique<DataBlock>(std::move(inner.data)), std::move(nb->nulls),
                                    BlockInfo::create()});
    return EncodedArray{std::move(out), build_some_null_record(std::move(validity), std::move(inner.encoding))};
  }
  VIMRA_ASSIGN_OR_RETURN(EncodedArray inner, values_encoder_->encode(std::move(data), data_type, buffer_index));
  pb::ArrayEncoding e;
  *e.mutable_nullable()->mutable_no_nulls()->mutable_values() = std::move(inner.encoding);
  return EncodedArray{std::move(inner.data), std::move(e)};
}

std::string FslEncoder::debug_string() const {
  return fmt::format("FslEncoder {{ items_encoder: {}, dimension: {} }}", items_encoder_->debug_string(), dimension_);
}

Result<EncodedArray> FslEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                        uint32_t& buffer_index) const {
  // This has to precede the call below that reads the item type through data_type->field().
  if (data_type->id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Expected fixed size list data type and got {}", data_type->to_string())));
  }
  auto* list = data.get_if<FixedSizeListBlock>();
  if (list == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("FslEncoder expects a FixedSizeList data block but got {}", data.name())));
  }
  // The items encoder sees the child block with the item type, not the list type. Only that
  // encoder advances buffer_index; the list level adds no buffer of its own.
  VIMRA_ASSIGN_OR_RETURN(EncodedArray items, items_encoder_->encode(std::move(*list->child),
                                                                    data_type->field()->data_type(), buffer_index));
  pb::ArrayEncoding e;
  auto* f = e.mutable_fixed_size_list();
  f->set_dimension(dimension_);
  *f->mutable_items() = std::move(items.encoding);
  // No validity for the lists themselves is described at this level; whatever the items encoder
  // records about its values stays inside its own message.
  f->set_has_validity(false);
  DataBlock out(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(items.data)), dimension_});
  return EncodedArray{std::move(out), std::move(e)};
}

std::string FixedSizeBinaryEncoder::debug_string() const {
  return fmt::format("FixedSizeBinaryEncoder {{ bytes_encoder: {}, byte_width: {} }}", bytes_encoder_->debug_string(),
                     byte_width_);
}

// Drops the offsets of a variable-width block and passes its bytes on as fixed-width values, so
// the result holds a block of another kind than the input.
Result<EncodedArray> FixedSizeBinaryEncoder::encode(DataBlock data, const arrow::DataTypeRef&,
                                                    uint32_t& buffer_index) const {
  auto* vw = data.get_if<VariableWidthBlock>();
  if (vw == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("FixedSizeBinaryEncoder expects a VariableWidth data block but got {}", data.name())));
  }
  // Every value must be exactly byte_width long, or the rows would not line up.
  if (vw->data.size() != vw->num_values * byte_width_) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "FixedSizeBinaryEncoder expects {} values of {} bytes but got {} bytes", vw->num_values, byte_width_,
        vw->data.size())));
  }
  // Block widths are in bits while byte_width_ is in bytes: 3 values of 4 bytes need 12 bytes of
  // data and become a block of 32-bit values. The message below records the width in bytes.
  DataBlock fixed(FixedWidthDataBlock{std::move(vw->data), 8 * byte_width_, vw->num_values, BlockInfo::create()});
  // The nested encoder is given a fixed-size binary type built from the width, in place of the
  // caller's type, so that type and block agree.
  VIMRA_ASSIGN_OR_RETURN(EncodedArray bytes,
                         bytes_encoder_->encode(std::move(fixed),
                                                arrow::fixed_size_binary(static_cast<int32_t>(byte_width_)),
                                                buffer_index));
  pb::ArrayEncoding e;
  auto* f = e.mutable_fixed_size_binary();
  *f->mutable_bytes() = std::move(bytes.encoding);
  f->set_byte_width(static_cast<uint32_t>(byte_width_));
  return EncodedArray{std::move(bytes.data), std::move(e)};
}

}  // namespace vimra::encoding
