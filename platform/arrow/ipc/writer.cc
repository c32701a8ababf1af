/*
 * Serialises record batches into the Arrow IPC stream and file formats. Opening a writer checks
 * its options, plans the fields and sends the schema message; each batch is then flattened column
 * by column into one aligned body, the dictionaries it needs are sent first, and the batch message
 * follows. Both formats share one message-level writer, which remembers the dictionaries already
 * sent; the file variant also collects the block of each dictionary and batch message for its
 * footer. Batches must be written between open and finish, and finish must be called, since
 * destroying a writer writes nothing.
 */
#include <fmt/format.h>

#include <cstring>
#include <map>

#include "platform/arrow/array.h"
#include "platform/arrow/ipc/ipc.h"
#include "platform/arrow/ipc/metadata.h"
#include "platform/rt/int_math.h"
#include "platform/rt/try.h"

namespace arrow::ipc {
namespace {

namespace fbs = flatbuffers;
using detail::FieldInfo;

using detail::kContinuation;
using detail::kMagic;

// The body of one record-batch or dictionary message, built buffer by buffer.
class BodyBuilder {
 public:
  // Keeps a reference, so the options must outlive the builder.
  explicit BodyBuilder(const WriteOptions& o) : options_(o) {}

  // Readers match nodes and buffers to the schema by position alone, so the order of calls is part
  // of the format.
  void add_node(int64_t length, int64_t null_count) { nodes_.emplace_back(length, null_count); }

  // Appends one buffer, compressed if the options ask for it, records where it lies and pads the
  // body. Empty buffers skip compression and get no length prefix, so they are recorded with
  // length 0.
  Result<void> add_buffer(const uint8_t* data, int64_t len) {
    int64_t start = static_cast<int64_t>(body_.size());
    if (len > 0 && options_.compression) {
      auto packed = VIMRA_TRY(compress(*options_.compression, {data, static_cast<size_t>(len)}));
      // Data that does not shrink is stored as it is, marked by a length of -1.
      bool keep = static_cast<int64_t>(packed.size()) < len;
      // The prefix holds the uncompressed length. With 1000 bytes that pack to 300, the prefix is
      // 1000 and 308 bytes are recorded; if they packed to 1000 or more, the prefix would be -1
      // and 1008 bytes recorded.
      int64_t prefix = keep ? len : -1;
      append(&prefix, 8);
      if (keep) {
        append(packed.data(), static_cast<int64_t>(packed.size()));
      } else {
        append(data, len);
      }
    } else {
      append(data, len);
    }
    // Measured before padding, so the recorded length covers the prefix and data only.
    int64_t written = static_cast<int64_t>(body_.size()) - start;
    buffers_.emplace_back(start, written);
    // Padding after each buffer means the next one starts aligned and the finished body is a
    // multiple of the alignment. At 64, a body of 308 bytes grows to 320.
    body_.resize(static_cast<size_t>(rt::round_up(static_cast<int64_t>(body_.size()), options_.alignment)), 0);
    return {};
  }
  Result<void> add_buffer(const Buffer& b) { return add_buffer(b.data(), b.size()); }

  const std::vector<fb::FieldNode>& nodes() const { return nodes_; }
  const std::vector<fb::Buffer>& buffers() const { return buffers_; }
  const std::vector<uint8_t>& body() const { return body_; }

 private:
  void append(const void* p, int64_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    body_.insert(body_.end(), b, b + n);
  }
  const WriteOptions& options_;
  std::vector<fb::FieldNode> nodes_;
  std::vector<fb::Buffer> buffers_;
  std::vector<uint8_t> body_;
};

// Bits [offset, offset + len) of a bitmap, starting at bit 0 of the result.
Buffer bits_from(const uint8_t* data, int64_t offset, int64_t len) {
  // On a byte boundary whole bytes can be copied: offset 16 and length 10 take 2 bytes from byte
  // 2. Other offsets need the bits shifted into place below.
  if (offset % 8 == 0) return Buffer::copy_from(data + offset / 8, bit_util::ceil8(len));
  MutableBuffer out = MutableBuffer::zeroed(bit_util::ceil8(len));
  bit_util::copy_bits(data, offset, out.data(), 0, len);
  return std::move(out).finish();
}

// Writes the length + 1 offsets of a list, string or binary array so that they start at 0, and
// reports the original first and last offset. The caller uses these to write only the child values
// or bytes that the slice covers.
template <typename O>
Result<void> add_offsets(BodyBuilder& body, const ArrayData& a, int64_t* first, int64_t* last) {
  // An empty array still gets one offset, written without reading the source buffer, which may
  // hold none.
  if (a.length == 0) {
    O zero = 0;
    *first = *last = 0;
    return body.add_buffer(reinterpret_cast<const uint8_t*>(&zero), sizeof(O));
  }
  const O* off = a.buffers[0].typed_data<O>() + a.offset;
  *first = off[0];
  *last = off[a.length];
  // Offsets that already start at 0 are written straight from the source.
  if (off[0] == 0) return body.add_buffer(reinterpret_cast<const uint8_t*>(off), (a.length + 1) * sizeof(O));
  // A slice with offsets 5, 7, 9 is written as 0, 2, 4, with `first` 5 and `last` 9.
  std::vector<O> rebased(static_cast<size_t>(a.length + 1));
  for (int64_t i = 0; i <= a.length; ++i) rebased[i] = off[i] - off[0];
  return body.add_buffer(reinterpret_cast<const uint8_t*>(rebased.data()), (a.length + 1) * sizeof(O));
}

// Appends an array in pre-order: its node, its buffers rebased to offset 0, then its
// children. Dictionary values go to `dicts` by id instead of into the body.
Result<void> add_array(BodyBuilder& body, const ArrayData& a, const FieldInfo& info,
                       std::map<int64_t, ArrayData>* dicts) {
  const auto& type = *a.type;
  // A Null array has a node in which every row counts as null, but no buffers at all, not even an
  // empty validity buffer.
  if (type.id() == TypeId::Null) {
    body.add_node(a.length, a.length);
    return {};
  }
  body.add_node(a.length, a.null_count());
  if (a.null_count() > 0) {
    // The bitmap carries its own bit offset, separate from `a.offset`, which applies to the value
    // buffers.
    const auto& bits = a.nulls->inner();
    if (auto r = body.add_buffer(bits_from(bits.data(), bits.offset(), a.length)); !r) return r;
  } else {
    // Without nulls the validity buffer is left empty but still recorded; dropping it would shift
    // every later buffer by one position for the reader.
    if (auto r = body.add_buffer(nullptr, 0); !r) return r;
  }
  switch (type.id()) {
    case TypeId::Boolean: return body.add_buffer(bits_from(a.buffers[0].data(), a.offset, a.length));
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      bool large = type.id() == TypeId::LargeBinary || type.id() == TypeId::LargeUtf8;
      int64_t first = 0, last = 0;
      auto r = large ? add_offsets<int64_t>(body, a, &first, &last) : add_offsets<int32_t>(body, a, &first, &last);
      if (!r) return r;
      // The offsets were rebased by `first`, so the bytes must start there too.
      return body.add_buffer(a.buffers[1].data() + first, last - first);
    }
    case TypeId::List:
    case TypeId::LargeList: {
      int64_t first = 0, last = 0;
      auto r = type.id() == TypeId::LargeList ? add_offsets<int64_t>(body, a, &first, &last)
                                              : add_offsets<int32_t>(body, a, &first, &last);
      if (!r) return r;
      // `info` descends in step with the type, so that a dictionary nested in the child finds its
      // own id.
      return add_array(body, a.children[0].slice(first, last - first), info.children[0], dicts);
    }
    case TypeId::FixedSizeList: {
      int64_t n = type.fixed_size();
      // There are no offsets to write: with lists of 3, rows 2 to 5 take 12 child values from
      // position 6.
      return add_array(body, a.children[0].slice(a.offset * n, a.length * n), info.children[0], dicts);
    }
    case TypeId::Struct:
      for (size_t i = 0; i < a.children.size(); ++i) {
        // Children do not carry the parent's slice, so each is cut to the parent's rows here.
        if (auto r = add_array(body, a.children[i].slice(a.offset, a.length), info.children[i], dicts); !r) return r;
      }
      return {};
    case TypeId::Dictionary: {
      int64_t w = *type.dictionary_key()->byte_width();
      // The values are kept whole even if this array is a slice, because the keys written below
      // are not renumbered. `dicts` is null while a dictionary's own values are being written.
      if (dicts != nullptr) (*dicts)[*info.dict_id] = a.children[0];
      return body.add_buffer(a.buffers[0].data() + a.offset * w, a.length * w);
    }
    default: {
      auto w = type.byte_width();
      // Types without a fixed byte width that no case above handles end here as an error.
      if (!w) return std::unexpected(Error::not_yet_implemented("IPC of data type " + type.to_string()));
      return body.add_buffer(a.buffers[0].data() + a.offset * *w, a.length * *w);
    }
  }
}

// Builds the metadata that describes a body, used for record batches and for the values of a
// dictionary. The vectors and the compression table are created before the record batch because
// FlatBuffers does not allow nested construction.
fbs::Offset<fb::RecordBatch> build_batch(fbs::FlatBufferBuilder& b, int64_t length, const BodyBuilder& body,
                                         const WriteOptions& options) {
  auto nodes = b.CreateVectorOfStructs(body.nodes());
  auto buffers = b.CreateVectorOfStructs(body.buffers());
  // Stays a null offset without compression, which leaves the field out of the message.
  fbs::Offset<fb::BodyCompression> compression;
  if (options.compression) {
    auto codec = *options.compression == Codec::Zstd ? fb::CompressionType_ZSTD : fb::CompressionType_LZ4_FRAME;
    compression = fb::CreateBodyCompression(b, codec, fb::BodyCompressionMethod_BUFFER);
  }
  return fb::CreateRecordBatch(b, length, nodes, buffers, compression);
}

// Shared state of the stream and file writers.
class MessageWriter {
 public:
  MessageWriter(OutputStream* out, SchemaRef schema, WriteOptions options, std::vector<FieldInfo> plan)
      : out_(out), schema_(std::move(schema)), options_(options), plan_(std::move(plan)) {}

  const SchemaRef& schema() const { return schema_; }
  const std::vector<FieldInfo>& plan() const { return plan_; }
  const WriteOptions& options() const { return options_; }
  OutputStream* out() const { return out_; }

  // Writes one encapsulated message; returns its block (offset, metadata length, body length).
  Result<fb::Block> write_message(fbs::FlatBufferBuilder& b, fb::MessageHeader tag, fbs::Offset<void> header,
                                  const std::vector<uint8_t>& body) {
    auto msg = fb::CreateMessage(b, fb::MetadataVersion_V5, tag, header, static_cast<int64_t>(body.size()));
    b.Finish(msg);
    // Taken before anything is written, so the block points at the continuation marker.
    int64_t offset = out_->position();
    int64_t meta = b.GetSize();
    // The 8 prefix bytes count towards the alignment, but not towards the length stored in the
    // prefix. With 100 bytes of metadata and alignment 64, 108 rounds up to 128, so `padded` is
    // 120 and 20 zeros follow the metadata.
    int64_t padded = rt::round_up(8 + meta, options_.alignment) - 8;
    if (padded > INT32_MAX) return std::unexpected(Error::ipc("message metadata too large"));
    uint32_t prefix[2] = {kContinuation, static_cast<uint32_t>(padded)};
    VIMRA_TRY(out_->write(prefix, 8));
    VIMRA_TRY(out_->write(b.GetBufferPointer(), meta));
    VIMRA_TRY(write_zeros(padded - meta));
    VIMRA_TRY(out_->write(body.data(), static_cast<int64_t>(body.size())));
    // Unlike the stored length, the block's metadata length includes the 8 prefix bytes.
    return fb::Block(offset, static_cast<int32_t>(8 + padded), static_cast<int64_t>(body.size()));
  }

  // Writes in chunks of up to 64 bytes; a count of zero or less writes nothing.
  Result<void> write_zeros(int64_t n) {
    static const uint8_t zeros[64] = {};
    while (n > 0) {
      int64_t k = std::min<int64_t>(n, 64);
      if (auto r = out_->write(zeros, k); !r) return r;
      n -= k;
    }
    return {};
  }

  Result<void> write_schema() {
    fbs::FlatBufferBuilder b;
    auto s = detail::build_schema(b, *schema_, plan_);
    VIMRA_TRY(write_message(b, fb::MessageHeader_Schema, s.Union(), {}));
    return {};
  }

  // Writes the dictionaries a batch needs that differ from those already sent, then the
  // batch. `replace` says whether a changed dictionary may be sent again.
  Result<void> write_batch(const RecordBatch& batch, bool replace, std::vector<fb::Block>* dict_blocks,
                           std::vector<fb::Block>* batch_blocks) {
    // The plan was made from the writer's schema and is indexed by column below, so a batch with
    // other fields must be refused first.
    if (!batch.schema()->fields_equal(*schema_)) {
      return std::unexpected(Error::invalid_argument("record batch schema does not match the writer's schema"));
    }
    // All columns are flattened before anything is written: this collects the dictionaries, and an
    // unsupported column type fails with no bytes of the batch sent.
    BodyBuilder body(options_);
    std::map<int64_t, ArrayData> dicts;
    for (size_t i = 0; i < batch.num_columns(); ++i) {
      VIMRA_TRY(add_array(body, batch.column(i)->data(), plan_[i], &dicts));
    }
    for (auto& [id, values] : dicts) {
      auto it = sent_.find(id);
      if (it != sent_.end()) {
        // Compared by content, so an equal dictionary held in a different array is not sent twice.
        if (array_equals(it->second, make_array(values))) continue;
        if (!replace) {
          return std::unexpected(Error::invalid_argument(
              "Dictionary replacement detected when writing IPC file format. Arrow IPC files only support a single "
              "non-delta dictionary for a given field across all batches."));
        }
      }
      // The id was taken from this same plan during flattening, so the lookup finds it.
      const FieldInfo* info = find_dict(plan_, id);
      BodyBuilder dict_body(options_);
      FieldInfo value_info{values.type, std::nullopt, info->children};
      VIMRA_TRY(add_array(dict_body, values, value_info, nullptr));
      fbs::FlatBufferBuilder b;
      auto data = build_batch(b, values.length, dict_body, options_);
      auto header = fb::CreateDictionaryBatch(b, id, data, false);
      auto block = VIMRA_TRY(write_message(b, fb::MessageHeader_DictionaryBatch, header.Union(), dict_body.body()));
      if (dict_blocks) dict_blocks->push_back(block);
      // Recorded only after the write succeeded; later batches are compared with these values.
      sent_[id] = make_array(values);
    }
    fbs::FlatBufferBuilder b;
    auto header = build_batch(b, batch.num_rows(), body, options_);
    auto block = VIMRA_TRY(write_message(b, fb::MessageHeader_RecordBatch, header.Union(), body.body()));
    if (batch_blocks) batch_blocks->push_back(block);
    return {};
  }

  // A continuation marker with metadata length 0 tells the reader that no message follows.
  Result<void> write_end_of_stream() {
    uint32_t eos[2] = {kContinuation, 0};
    return out_->write(eos, 8);
  }

 private:
  // Searches depth first, since dictionary fields may sit inside nested types. A field without an
  // id never matches.
  static const FieldInfo* find_dict(const std::vector<FieldInfo>& infos, int64_t id) {
    for (const auto& i : infos) {
      if (i.dict_id == id) return &i;
      if (const auto* c = find_dict(i.children, id)) return c;
    }
    return nullptr;
  }

  OutputStream* out_;
  SchemaRef schema_;
  WriteOptions options_;
  std::vector<FieldInfo> plan_;
  // The values last sent for each dictionary id, kept for the writer's whole life.
  std::map<int64_t, ArrayRef> sent_;
};

// Checks the options and plans the fields before any output, so a failure here leaves `out`
// untouched. `out` is held as a plain pointer and must outlive the writer.
Result<std::unique_ptr<MessageWriter>> make_writer(OutputStream* out, SchemaRef schema, WriteOptions options) {
  if (options.alignment != 8 && options.alignment != 16 && options.alignment != 32 && options.alignment != 64) {
    return std::unexpected(Error::invalid_argument(fmt::format("IPC alignment must be 8, 16, 32 or 64, got {}", options.alignment)));
  }
  // Must run before `schema` is moved into the writer.
  auto plan = VIMRA_TRY(detail::plan_fields(*schema));
  return std::make_unique<MessageWriter>(out, std::move(schema), options, std::move(plan));
}

}  // namespace

struct StreamWriter::Impl {
  std::unique_ptr<MessageWriter> w;
  bool finished = false;
};

StreamWriter::StreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the implementation needs its complete type.
StreamWriter::~StreamWriter() = default;

Result<std::unique_ptr<StreamWriter>> StreamWriter::open(OutputStream* out, SchemaRef schema, WriteOptions options) {
  auto w = VIMRA_TRY(make_writer(out, std::move(schema), options));
  VIMRA_TRY(w->write_schema());
  auto impl = std::make_unique<Impl>();
  impl->w = std::move(w);
  return std::unique_ptr<StreamWriter>(new StreamWriter(std::move(impl)));
}

// A stream is read in order, so a changed dictionary may be sent again and replaces the earlier
// one for the batches after it. No blocks are collected, as a stream has no footer.
Result<void> StreamWriter::write(const RecordBatch& batch) {
  if (impl_->finished) return std::unexpected(Error::ipc("write after the stream was finished"));
  return impl_->w->write_batch(batch, true, nullptr, nullptr);
}

Result<void> StreamWriter::finish() {
  if (impl_->finished) return std::unexpected(Error::ipc("the stream is already finished"));
  // Set before writing, so a finish that fails cannot be repeated, nor can further batches be
  // added.
  impl_->finished = true;
  if (auto r = impl_->w->write_end_of_stream(); !r) return r;
  return impl_->w->out()->flush();
}

// The two block lists grow in write order and become the footer's index.
struct FileWriter::Impl {
  std::unique_ptr<MessageWriter> w;
  std::vector<fb::Block> dictionaries;
  std::vector<fb::Block> batches;
  bool finished = false;
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::~FileWriter() = default;

Result<std::unique_ptr<FileWriter>> FileWriter::open(OutputStream* out, SchemaRef schema, WriteOptions options) {
  auto w = VIMRA_TRY(make_writer(out, std::move(schema), options));
  // The magic, padded so the first message starts aligned.
  VIMRA_TRY(out->write(kMagic, 6));
  // make_writer has already limited the alignment to 8 or more, so the count is positive: 2 zeros
  // at 8, 58 at 64.
  VIMRA_TRY(w->write_zeros(options.alignment - 6));
  VIMRA_TRY(w->write_schema());
  auto impl = std::make_unique<Impl>();
  impl->w = std::move(w);
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

// The footer gives random access to batches, so there is no order in which a replaced dictionary
// could apply; a changed one is an error.
Result<void> FileWriter::write(const RecordBatch& batch) {
  if (impl_->finished) return std::unexpected(Error::ipc("write after the file was finished"));
  return impl_->w->write_batch(batch, false, &impl_->dictionaries, &impl_->batches);
}

// Ends the message sequence, then writes the footer, its length and the closing magic.
Result<void> FileWriter::finish() {
  if (impl_->finished) return std::unexpected(Error::ipc("the file is already finished"));
  impl_->finished = true;
  auto& w = *impl_->w;
  if (auto r = w.write_end_of_stream(); !r) return r;
  fbs::FlatBufferBuilder b;
  // The schema is repeated in the footer, from the same plan, so its dictionary ids agree with
  // those in the messages.
  auto schema = detail::build_schema(b, *w.schema(), w.plan());
  auto dicts = b.CreateVectorOfStructs(impl_->dictionaries);
  auto batches = b.CreateVectorOfStructs(impl_->batches);
  b.Finish(fb::CreateFooter(b, fb::MetadataVersion_V5, schema, dicts, batches));
  if (auto r = w.out()->write(b.GetBufferPointer(), b.GetSize()); !r) return r;
  // The length comes after the footer so that a reader can start from the end: the last 10 bytes
  // give the length and the magic, and the footer lies just before them.
  int32_t len = static_cast<int32_t>(b.GetSize());
  if (auto r = w.out()->write(&len, 4); !r) return r;
  if (auto r = w.out()->write(kMagic, 6); !r) return r;
  return w.out()->flush();
}

Result<Buffer> write_stream(const SchemaRef& schema, const std::vector<RecordBatch>& batches, WriteOptions options) {
  // Declared before the writer, which keeps a pointer to it, so it is destroyed after the writer.
  BufferOutputStream out;
  auto w = VIMRA_TRY(StreamWriter::open(&out, schema, options));
  for (const auto& b : batches) {
    VIMRA_TRY(w->write(b));
  }
  VIMRA_TRY(w->finish());
  return out.finish();
}

Result<Buffer> write_file(const SchemaRef& schema, const std::vector<RecordBatch>& batches, WriteOptions options) {
  BufferOutputStream out;
  auto w = VIMRA_TRY(FileWriter::open(&out, schema, options));
  for (const auto& b : batches) {
    VIMRA_TRY(w->write(b));
  }
  VIMRA_TRY(w->finish());
  return out.finish();
}

}  // namespace arrow::ipc
