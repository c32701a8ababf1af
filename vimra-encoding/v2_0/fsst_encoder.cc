/*
 * Compresses variable-width blocks with FSST and describes the result in an encoding message that
 * carries the symbol table. Both ways in, for a bare block and for a page, share one template
 * picked by the width of the offsets. The page path then passes the compressed bytes and their new
 * offsets to an inner encoder and wraps that encoder's description in its own. Each call builds
 * its own symbol table, so compressed bytes and table have to travel together.
 */
#include <fmt/format.h>

#include <cstring>

#include "fsst/fsst.h"
#include "vimra-encoding/v2_0/array_encoder.h"

namespace vimra::encoding {

namespace {

// O is the signed offset type. The offsets are borrowed as its unsigned twin and viewed as signed,
// which is the same size and the same bits. The result owns its buffers and borrows nothing from
// vw.
template <typename O>
Result<FsstCompressed> compress(VariableWidthBlock& vw) {
  VIMRA_ASSIGN_OR_RETURN(auto offsets, vw.offsets.borrow_to_typed_slice<std::make_unsigned_t<O>>());
  std::span<const O> in_offsets(reinterpret_cast<const O*>(offsets.values.data()), offsets.values.size());
  std::vector<uint8_t> table(fsst::FSST_SYMBOL_TABLE_SIZE);
  std::vector<uint8_t> out_bytes(2 * vw.data.size());
  std::vector<O> out_offsets(2 * in_offsets.size());
  VIMRA_TRY(fsst::fsst_compress(table, vw.data.bytes(), in_offsets, out_bytes, out_offsets));
  // Sized from out_offsets as it stands after the call, not from the size it was given before.
  std::vector<uint8_t> off_bytes(out_offsets.size() * sizeof(O));
  std::memcpy(off_bytes.data(), out_offsets.data(), off_bytes.size());
  FsstCompressed out;
  out.data = VariableWidthBlock{VimraBuffer::owned(std::move(out_bytes)), VimraBuffer::owned(std::move(off_bytes)),
                                static_cast<uint8_t>(sizeof(O) * 8), vw.num_values, BlockInfo::create()};
  out.symbol_table = VimraBuffer::owned(std::move(table));
  return out;
}

}  // namespace

// Takes a bare variable-width block only: a nullable block is refused here, while
// FsstArrayEncoder::encode looks inside it.
Result<FsstCompressed> fsst_compress_block(DataBlock block) {
  auto* vw = block.get_if<VariableWidthBlock>();
  if (vw == nullptr) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Cannot compress a data block of type {} with FsstEncoder", block.name())));
  }
  if (vw->bits_per_offset == 32) return compress<int32_t>(*vw);
  if (vw->bits_per_offset == 64) return compress<int64_t>(*vw);
  return std::unexpected(VimraError::internal(
      fmt::format("A variable-width block has {}-bit offsets", vw->bits_per_offset)));
}

::vimra::encodings21::CompressiveEncoding make_fsst_compressive_encoding(
    ::vimra::encodings21::CompressiveEncoding inner, std::vector<uint8_t> symbol_table) {
  ::vimra::encodings21::CompressiveEncoding e;
  auto* f = e.mutable_fsst();
  f->set_symbol_table(std::string(symbol_table.begin(), symbol_table.end()));
  *f->mutable_values() = std::move(inner);
  return e;
}

std::string FsstArrayEncoder::debug_string() const {
  return fmt::format("FsstArrayEncoder {{ inner_encoder: {} }}", inner_encoder_->debug_string());
}

Result<EncodedArray> FsstArrayEncoder::encode(DataBlock data, const arrow::DataTypeRef& data_type,
                                              uint32_t& buffer_index) const {
  VariableWidthBlock* vw = data.get_if<VariableWidthBlock>();
  NullableDataBlock* nb = data.get_if<NullableDataBlock>();
  // vw and nb both point into data, so data must not be moved before the bytes are compressed and
  // the nulls taken out.
  if (nb != nullptr) vw = nb->data->get_if<VariableWidthBlock>();
  // All-null pages and 64-bit offsets have nothing this encoder can compress: the page is
  // written by the inner encoder alone. Ending the page with an error instead would make every
  // write of such a page fail (a LargeUtf8 column asking for fsst could never be written),
  // though the inner encoder stores it in a form every reader takes.
  if (vw == nullptr || vw->bits_per_offset != 32) return inner_encoder_->encode(std::move(data), data_type, buffer_index);
  VIMRA_ASSIGN_OR_RETURN(FsstCompressed compressed, compress<int32_t>(*vw));
  DataBlock inner(std::move(compressed.data));
  // Only the values were compressed. The nulls go back around them unchanged, since compression
  // keeps one entry per row.
  if (nb != nullptr) {
    inner = DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(inner)), std::move(nb->nulls),
                                        BlockInfo::create()});
  }
  VIMRA_ASSIGN_OR_RETURN(EncodedArray out, inner_encoder_->encode(std::move(inner), data_type, buffer_index));
  pb::ArrayEncoding e;
  auto* f = e.mutable_fsst();
  *f->mutable_binary() = std::move(out.encoding);
  auto table = compressed.symbol_table.bytes();
  f->set_symbol_table(std::string(table.begin(), table.end()));
  return EncodedArray{std::move(out.data), std::move(e)};
}

}  // namespace vimra::encoding
