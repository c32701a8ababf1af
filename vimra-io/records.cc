#include "vimra-io/records.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <limits>

#include "platform/rt/byte_reader.h"

namespace vimra::io {
namespace detail {

Result<void> write_framed_bytes(Writer& writer, std::span<const uint8_t> bytes) {
  if (auto r = writer.write_all(bytes); !r) return std::unexpected(VimraError::io(box_error(r.error())));
  return {};
}

Result<void> write_length(Writer& writer, uint32_t length) {
  uint8_t le[4];
  rt::store_le(le, length);
  return write_framed_bytes(writer, le);
}

namespace {

// A zero-copy output over one buffer, handed out in pieces the encoder's int sizes can name.
class PieceStream final : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  PieceStream(uint8_t* out, size_t len, size_t piece) : out_(out), len_(len), piece_(piece) {}
  bool Next(void** data, int* size) override {
    if (pos_ == len_) return false;
    const size_t n = std::min(piece_, len_ - pos_);
    *data = out_ + pos_;
    *size = static_cast<int>(n);
    pos_ += n;
    return true;
  }
  void BackUp(int count) override { pos_ -= static_cast<size_t>(count); }
  int64_t ByteCount() const override { return static_cast<int64_t>(pos_); }

 private:
  uint8_t* out_;
  size_t len_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

bool encode_in_pieces(const google::protobuf::MessageLite& message, uint8_t* out, size_t len, size_t piece) {
  const size_t most_piece = static_cast<size_t>(std::numeric_limits<int>::max());
  PieceStream stream(out, len, std::clamp<size_t>(piece, 1, most_piece));
  {
    google::protobuf::io::CodedOutputStream coded(&stream);
    // The sizes were cached by the caller's ByteSizeLong; nested messages carry their own.
    message.SerializeWithCachedSizes(&coded);
    coded.Trim();
    if (coded.HadError()) return false;
  }
  return static_cast<size_t>(stream.ByteCount()) == len;
}

}  // namespace detail

Result<void> write_magics(Writer& writer, int64_t position, int16_t major, int16_t minor,
                          std::span<const uint8_t> magic) {
  uint8_t head[12];
  rt::store_le(head, position);
  rt::store_le(head + 8, major);
  rt::store_le(head + 10, minor);
  VIMRA_TRY(detail::write_framed_bytes(writer, {head, 8}));
  VIMRA_TRY(detail::write_framed_bytes(writer, {head + 8, 2}));
  VIMRA_TRY(detail::write_framed_bytes(writer, {head + 10, 2}));
  return detail::write_framed_bytes(writer, magic);
}

}  // namespace vimra::io
