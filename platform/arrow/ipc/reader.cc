/*
 * Turns Arrow IPC bytes, either a sequential stream or a whole file with a footer, into record
 * batches. Both readers cut the input into a verified `Message` and pass it to the same decoders:
 * `read_batch` for rows and `read_dictionary` for dictionary values. These walk the schema's field
 * tree with `read_array`, which takes nodes and buffers from one `BodyReader` in exactly the order
 * they were written. The schema has to be known before anything else is decoded, and a dictionary
 * has to be stored before an array that refers to its id. The stream reader updates its
 * dictionaries as messages arrive, while the file reader loads them all on opening.
 */
#include <fmt/format.h>

#include <cstring>
#include <map>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/ipc/ipc.h"
#include "platform/arrow/ipc/metadata.h"
#include "platform/rt/byte_reader.h"
#include "platform/rt/try.h"

namespace arrow::ipc {
namespace {

namespace fbs = flatbuffers;
using detail::FieldInfo;

using detail::kContinuation;
using detail::kMagic;
// No node may claim more rows than this; it keeps row counts far from overflow when
// they are multiplied by value widths.
constexpr int64_t kMaxLength = int64_t{1} << 40;

Error corrupt(const std::string& why) { return Error::ipc(why); }

// A verified message and the body that follows it.
struct Message {
  std::vector<uint8_t> meta;  // owns the flatbuffer bytes (8-aligned by the allocator)
  // Points into the heap block owned by `meta`. Moving a Message keeps it valid, but a copy would
  // still point at the source's bytes.
  const fb::Message* msg = nullptr;
  Buffer body;
};

// Verification has to come before any accessor runs, because flatbuffer accessors follow offsets
// without checking them. The returned pointer refers to `data`, which must outlive it.
Result<const fb::Message*> verify_message(const uint8_t* data, int64_t len) {
  fbs::Verifier v(data, static_cast<size_t>(len));
  if (!v.VerifyBuffer<fb::Message>(nullptr)) return std::unexpected(corrupt("Unable to get root as message: invalid flatbuffer"));
  const auto* m = fb::GetMessage(data);
  // The enum counts from zero, so the error adds one: V3 is stored as 2 and reported as version 3.
  if (m->version() < fb::MetadataVersion_V4) {
    return std::unexpected(corrupt(fmt::format("metadata version {} is not supported", static_cast<int>(m->version()) + 1)));
  }
  if (m->body_length() < 0) return std::unexpected(corrupt("negative message body length"));
  return m;
}

// A verified vector of structs, copied out. The verifier checks only that a vector's length
// is 4-aligned, so another writer's (or a crafted) file may put 8-byte structs at 4 mod 8;
// reading them in place would be a misaligned access.
template <typename T>
std::vector<T> copy_structs(const fbs::Vector<const T*>* v) {
  std::vector<T> out(v == nullptr ? 0 : v->size());
  // An absent vector and an empty one both give an empty result, and the guard keeps memcpy from
  // being handed null pointers for them.
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), v->Data(), out.size() * sizeof(T));
  return out;
}

// Reads the body buffers of one record batch, in order, with their checks.
class BodyReader {
 public:
  // Keeps a pointer to the batch table and a reference to the options, so the message metadata and
  // the caller's options must outlive the reader.
  BodyReader(const fb::RecordBatch* rb, Buffer body, const ReadOptions& options) : rb_(rb), body_(std::move(body)), options_(options) {}

  // Has to run before the first `next_node` or `next_buffer`. Until then both lists are empty and
  // every request would fail as if the batch were too short.
  Result<void> init() {
    if (rb_->nodes() == nullptr || rb_->buffers() == nullptr) return std::unexpected(corrupt("record batch without nodes or buffers"));
    nodes_ = copy_structs(rb_->nodes());
    buffers_ = copy_structs(rb_->buffers());
    if (const auto* c = rb_->compression()) {
      if (c->method() != fb::BodyCompressionMethod_BUFFER) return std::unexpected(corrupt("unknown body compression method"));
      switch (c->codec()) {
        case fb::CompressionType_LZ4_FRAME: codec_ = Codec::Lz4Frame; break;
        case fb::CompressionType_ZSTD: codec_ = Codec::Zstd; break;
        default:
          return std::unexpected(Error::not_yet_implemented(
              fmt::format("IPC body compression codec {} is not supported", static_cast<int>(c->codec()))));
      }
    }
    return {};
  }

  // Hands out the (length, null count) of the next array in pre-order. The bounds checked here are
  // what later size calculations on the length rely on.
  Result<std::pair<int64_t, int64_t>> next_node() {
    if (node_ >= nodes_.size()) return std::unexpected(corrupt("record batch has fewer field nodes than its schema needs"));
    const auto* n = &nodes_[node_++];
    if (n->length() < 0 || n->length() > kMaxLength || n->null_count() < 0 || n->null_count() > n->length()) {
      return std::unexpected(corrupt(fmt::format("invalid field node: length {}, null count {}", n->length(), n->null_count())));
    }
    return std::pair{n->length(), n->null_count()};
  }

  // The next buffer. `needed` is the most bytes the array can use (negative: unknown);
  // a compressed buffer may not expand past it.
  // `align` is what the values need: 16 for 16-byte values such as decimal128.
  Result<Buffer> next_buffer(int64_t needed, size_t align = 8) {
    if (buffer_ >= buffers_.size()) return std::unexpected(corrupt("record batch has fewer buffers than its schema needs"));
    const auto* b = &buffers_[buffer_++];
    // The signs are checked first because the casts to unsigned would turn a negative offset or
    // length into a huge positive one.
    if (b->offset() < 0 || b->length() < 0 ||
        !rt::range_within(static_cast<uint64_t>(b->offset()), static_cast<uint64_t>(b->length()),
                          static_cast<uint64_t>(body_.size()))) {
      return std::unexpected(corrupt(fmt::format("buffer at offset {} of length {} lies outside the body of {} bytes",
                                                 b->offset(), b->length(), body_.size())));
    }
    Buffer raw = body_.slice(b->offset(), b->length());
    // With a codec set, each non-empty buffer starts with an 8-byte uncompressed length. An empty
    // buffer has no prefix and falls through to the plain path.
    if (codec_ && raw.size() > 0) {
      auto prefix = rt::ByteReader(raw.data(), static_cast<size_t>(raw.size())).read<int64_t>();
      if (!prefix) return std::unexpected(corrupt("compressed buffer shorter than its length prefix"));
      int64_t declared = *prefix;
      // A prefix of -1 marks a buffer stored without compression in a compressed batch. Skipping
      // the prefix moves the start by 8 bytes, so data that was 16-aligned no longer is, and
      // `aligned` then copies it when 16 is asked for.
      if (declared == -1) return aligned(raw.slice(8), align);
      if (declared < 0) return std::unexpected(corrupt(fmt::format("invalid uncompressed buffer length {}", declared)));
      int64_t limit = options_.max_decompressed_buffer;
      // The declared size comes from the input, so it is capped before anything is allocated. The
      // slack admits writers that pad their buffers: 128 needed bytes allow at most 192, or less
      // if the option's limit is lower. With an unknown need only the option applies.
      if (needed >= 0) limit = std::min(limit, bit_util::round_up_64(needed) + 64);
      if (declared > limit) {
        return std::unexpected(corrupt(fmt::format("compressed buffer claims {} bytes, more than its array can hold ({})", declared, limit)));
      }
      MutableBuffer out(declared);
      out.resize_uninitialized(declared);
      VIMRA_TRY(decompress(*codec_, {raw.data() + 8, static_cast<size_t>(raw.size() - 8)},
                          {out.data(), static_cast<size_t>(declared)}));
      return std::move(out).finish();
    }
    return aligned(std::move(raw), align);
  }

  // Meant to be called once the last array has been read, since it compares both cursors with the
  // ends of their lists.
  Result<void> finish() const {
    // Extra nodes or buffers mean the schema and the data disagree.
    if (node_ != nodes_.size() || buffer_ != buffers_.size()) {
      return std::unexpected(corrupt("record batch has more field nodes or buffers than its schema needs"));
    }
    return {};
  }

 private:
  // Typed access needs aligned data; a body laid out by another writer may not be.
  static Buffer aligned(Buffer b, size_t align) {
    // Copies only when the address is not a multiple of `align`; otherwise the result stays a view
    // of the message body.
    if (reinterpret_cast<uintptr_t>(b.data()) % align == 0) return b;
    return Buffer::copy_from(b.data(), b.size());
  }

  const fb::RecordBatch* rb_;
  std::vector<fb::FieldNode> nodes_;
  std::vector<fb::Buffer> buffers_;
  Buffer body_;
  const ReadOptions& options_;
  // Empty when the batch is not compressed, in which case buffers carry no length prefix.
  std::optional<Codec> codec_;
  // The two cursors only move forward and are shared by the whole recursive walk. A type that
  // takes one buffer too many or too few shifts every array after it.
  fbs::uoffset_t node_ = 0;
  fbs::uoffset_t buffer_ = 0;
};

using Dictionaries = std::map<int64_t, ArrayData>;

// Declared ahead of its definition for the reader and the recursive descent into children.
Result<ArrayData> read_array(BodyReader& body, const FieldInfo& info, const Dictionaries& dicts);

// The end of the values the offsets point to, for sizing the values buffer; the offsets
// themselves are checked when the array is validated.
template <typename O>
int64_t last_offset(const Buffer& offsets, int64_t length) {
  // The offsets hold length + 1 entries, so entry `length` is the last one. For 3 rows with 32-bit
  // offsets 0, 2, 2, 7, it reads at byte 12 and returns 7. A buffer too short for that entry, such
  // as an empty one for zero rows, gives 0, as does a negative offset.
  auto v = rt::ByteReader(offsets.data(), static_cast<size_t>(offsets.size()))
               .read_at<O>(static_cast<uint64_t>(length) * sizeof(O));
  return !v || *v < 0 ? 0 : static_cast<int64_t>(*v);
}

// Reads one array and its descendants in the order the format lists them: its own node, its
// validity buffer, its other buffers, then its children. The result is unvalidated; `read_batch`
// and `read_dictionary` check it once the whole tree is built.
Result<ArrayData> read_array(BodyReader& body, const FieldInfo& info, const Dictionaries& dicts) {
  const auto& type = info.type;
  auto node = VIMRA_TRY(body.next_node());
  auto [length, null_count] = node;
  ArrayData a;
  a.type = type;
  a.length = length;
  // A Null array has a node but no buffers, not even a validity one, so it has to leave before the
  // next read.
  if (type->id() == TypeId::Null) return a;

  // The validity buffer has an entry even when there are no nulls, so it is always taken to keep
  // the cursor in step. It is kept only when the node reports nulls, and may be empty otherwise.
  auto validity = VIMRA_TRY(body.next_buffer(bit_util::ceil8(length)));
  if (null_count > 0) {
    // One bit per row: 10 rows need 2 bytes. A shorter bitmap would be read past its end.
    if (validity.size() < bit_util::ceil8(length)) {
      return std::unexpected(corrupt(fmt::format("validity buffer of {} bytes for {} rows", validity.size(), length)));
    }
    a.nulls = NullBuffer(BooleanBuffer(validity, 0, length));
  }

  // Validity lives in `a.nulls`, so the first buffer taken here becomes `a.buffers[0]`.
  auto take = [&](int64_t needed, size_t align = 8) -> Result<void> {
    auto b = VIMRA_TRY(body.next_buffer(needed, align));
    a.buffers.push_back(std::move(b));
    return {};
  };
  switch (type->id()) {
    case TypeId::Boolean:
      VIMRA_TRY(take(bit_util::ceil8(length)));
      break;
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      bool large = type->id() == TypeId::LargeBinary || type->id() == TypeId::LargeUtf8;
      int64_t width = large ? 8 : 4;
      // The offsets must be taken before the values, as the last offset is what bounds the size of
      // the values buffer.
      VIMRA_TRY(take((length + 1) * width));
      int64_t end = large ? last_offset<int64_t>(a.buffers[0], length) : last_offset<int32_t>(a.buffers[0], length);
      VIMRA_TRY(take(end));
      break;
    }
    case TypeId::List:
    case TypeId::LargeList: {
      VIMRA_TRY(take((length + 1) * (type->id() == TypeId::LargeList ? 8 : 4)));
      auto child = VIMRA_TRY(read_array(body, info.children.at(0), dicts));
      a.children.push_back(std::move(child));
      break;
    }
    case TypeId::FixedSizeList:
    case TypeId::Struct:
      // The field tree and the type are built separately, and the child arrays have to match the
      // type's fields one to one.
      if (info.children.size() != type->fields().size()) return std::unexpected(corrupt("field tree does not match type"));
      for (const auto& c : info.children) {
        auto child = VIMRA_TRY(read_array(body, c, dicts));
        a.children.push_back(std::move(child));
      }
      break;
    case TypeId::Dictionary: {
      // Only the keys are in this batch's body. The values come from the dictionary batch read
      // earlier and use no node or buffer here.
      VIMRA_TRY(take(length * *type->dictionary_key()->byte_width()));
      auto it = dicts.find(*info.dict_id);
      if (it == dicts.end()) return std::unexpected(corrupt(fmt::format("no dictionary with id {} was read", *info.dict_id)));
      // Copies the stored ArrayData, so replacing or extending the map entry later leaves arrays
      // already built with the dictionary they were read with.
      a.children.push_back(it->second);
      break;
    }
    default: {
      // Remaining types are handled by width alone. One without a fixed byte width has no known
      // buffer layout here and is refused.
      auto w = type->byte_width();
      if (!w) return std::unexpected(Error::not_yet_implemented("IPC of data type " + type->to_string()));
      VIMRA_TRY(take(length * *w, *w >= 16 ? 16 : 8));
      break;
    }
  }
  return a;
}

// Reads one record batch body into columns of the schema.
Result<RecordBatch> read_batch(const fb::RecordBatch* rb, Buffer body, const detail::ReadSchema& schema,
                               const Dictionaries& dicts, const ReadOptions& options) {
  // The header accessor returns null when the message holds another kind of header, so this check
  // also covers a wrong type.
  if (rb == nullptr) return std::unexpected(corrupt("message is not a record batch"));
  if (rb->length() < 0 || rb->length() > kMaxLength) return std::unexpected(corrupt(fmt::format("invalid record batch length {}", rb->length())));
  BodyReader reader(rb, std::move(body), options);
  VIMRA_TRY(reader.init());
  std::vector<ArrayRef> columns;
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    auto data = VIMRA_TRY(read_array(reader, schema.fields[i], dicts));
    // Nested children may have other lengths, but each top-level column must have as many rows as
    // the batch.
    if (data.length != rb->length()) {
      return std::unexpected(corrupt(fmt::format("column {} has {} rows, the batch {}", i, data.length, rb->length())));
    }
    // The buffers have so far been checked only for position and size, so a failure here is
    // reported as corrupt input with the column's index.
    auto array = try_make_array(std::move(data));
    if (!array) return std::unexpected(corrupt("invalid column " + std::to_string(i) + ": " + array.error().to_string()));
    columns.push_back(std::move(*array));
  }
  VIMRA_TRY(reader.finish());
  RecordBatchOptions o;
  // The count is given explicitly because a batch without columns has no array to take it from.
  o.row_count = rb->length();
  return RecordBatch::try_new_with_options(schema.schema, std::move(columns), o);
}

// Depth-first search that also reaches dictionaries nested in other fields. Fields without a
// dictionary have an empty `dict_id`, which never equals an id. The result points into `infos`.
const FieldInfo* find_dict(const std::vector<FieldInfo>& infos, int64_t id) {
  for (const auto& i : infos) {
    if (i.dict_id == id) return &i;
    if (const auto* c = find_dict(i.children, id)) return c;
  }
  return nullptr;
}

// Decodes one dictionary batch and stores it under its id. `dicts` is changed only after every
// check has passed, so a failed batch leaves the earlier dictionary in place.
Result<void> read_dictionary(const fb::DictionaryBatch* db, Buffer body, const detail::ReadSchema& schema,
                             Dictionaries& dicts, const ReadOptions& options) {
  if (db == nullptr || db->data() == nullptr) return std::unexpected(corrupt("dictionary batch without data"));
  const FieldInfo* field = find_dict(schema.fields, db->id());
  if (field == nullptr) return std::unexpected(corrupt(fmt::format("dictionary id {} is not in the schema", db->id())));
  const auto& rb = db->data();
  if (rb->length() < 0 || rb->length() > kMaxLength) return std::unexpected(corrupt("invalid dictionary length"));
  BodyReader reader(rb, std::move(body), options);
  VIMRA_TRY(reader.init());
  // The batch holds the values, not the keys, so the field is described again with the value type
  // and no id. The children stay, since nested values still need them, and dictionaries inside
  // them must already be in `dicts`.
  FieldInfo value{field->type->dictionary_value(), std::nullopt, field->children};
  auto data = VIMRA_TRY(read_array(reader, value, dicts));
  VIMRA_TRY(reader.finish());
  if (data.length != rb->length()) return std::unexpected(corrupt("dictionary length does not match its batch"));
  // Checked in full before storing, because many later arrays may share this dictionary.
  if (auto r = data.validate_full(); !r) return std::unexpected(corrupt("invalid dictionary: " + r.error().to_string()));
  auto it = dicts.find(db->id());
  // A delta goes after the existing values so that old keys keep their meaning: with 3 values
  // stored and 2 added, the new ones get keys 3 and 4. A delta for an id not yet seen is stored as
  // its first dictionary, and a non-delta replaces what was there.
  if (db->is_delta() && it != dicts.end()) {
    auto merged = VIMRA_TRY(compute::concat(std::vector<ArrayRef>{make_array(it->second), make_array(std::move(data))}));
    it->second = merged->data();
  } else {
    dicts[db->id()] = std::move(data);
  }
  return {};
}

// Reads exactly n bytes, or fails.
Result<void> read_exact(InputStream& in, void* out, int64_t n, const char* what) {
  // There is no retry loop: a short count is taken as the end of the input, so `read` has to fill
  // the request whenever the bytes exist.
  auto got = VIMRA_TRY(in.read(out, n));
  if (got != n) return std::unexpected(corrupt(fmt::format("unexpected end of stream while reading {}", what)));
  return {};
}

// Reads one encapsulated message; nothing at the end-of-stream marker or a clean end.
Result<std::optional<Message>> read_message(InputStream& in) {
  uint8_t prefix[4];
  auto got = VIMRA_TRY(in.read(prefix, 4));
  // Ending between messages is a normal end even without a marker, whereas ending after 1 to 3
  // bytes is an error.
  if (got == 0) return std::nullopt;
  if (got != 4) return std::unexpected(corrupt("unexpected end of stream while reading a message length"));
  uint32_t word = rt::load_le<uint32_t>(prefix);
  int32_t len = 0;
  if (word == kContinuation) {
    VIMRA_TRY(read_exact(in, prefix, 4, "a message length"));
    len = rt::load_le<int32_t>(prefix);
  } else {
    len = static_cast<int32_t>(word);  // the form without the continuation marker
  }
  // A zero length is the end-of-stream marker, with or without the continuation word before it.
  if (len == 0) return std::nullopt;
  if (len < 0) return std::unexpected(corrupt(fmt::format("invalid message length {}", len)));
  // Compared with what is left before allocating, so a false length cannot reserve memory for
  // bytes that a source of known size does not have.
  if (auto rem = in.remaining(); rem && len > *rem) {
    return std::unexpected(corrupt(fmt::format("message length {} exceeds the {} bytes left", len, *rem)));
  }
  Message m;
  m.meta.resize(static_cast<size_t>(len));
  VIMRA_TRY(read_exact(in, m.meta.data(), len, "message metadata"));
  auto msg = VIMRA_TRY(verify_message(m.meta.data(), len));
  m.msg = msg;
  int64_t body_len = m.msg->body_length();
  if (auto rem = in.remaining(); rem && body_len > *rem) {
    return std::unexpected(corrupt(fmt::format("message body length {} exceeds the {} bytes left", body_len, *rem)));
  }
  // A source that cannot tell its remaining size gives nothing to compare with, so a fixed limit
  // of 2^34 bytes (16 GiB) applies to the body instead.
  if (!in.remaining() && body_len > (int64_t{1} << 34)) return std::unexpected(corrupt("message body too large"));
  MutableBuffer body(body_len);
  body.resize_uninitialized(body_len);
  VIMRA_TRY(read_exact(in, body.data(), body_len, "a message body"));
  m.body = std::move(body).finish();
  return m;
}

}  // namespace

struct StreamReader::Impl {
  std::unique_ptr<InputStream> in;
  ReadOptions options;
  detail::ReadSchema schema;
  // State carried from one `pull` to the next: each batch is decoded with the dictionaries as they
  // stand at its place in the stream.
  Dictionaries dicts;
  // Set at the end of the stream; after that `pull` returns nothing without touching the input
  // again.
  bool done = false;
};

StreamReader::StreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamReader::~StreamReader() = default;

// Consumes the first message, which must be the schema, so that `schema()` works before any batch
// is pulled.
Result<std::unique_ptr<StreamReader>> StreamReader::open(std::unique_ptr<InputStream> in, ReadOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->in = std::move(in);
  impl->options = options;
  auto m = VIMRA_TRY(read_message(*impl->in));
  if (!m) return std::unexpected(corrupt("stream ended before its schema"));
  if (m->msg->header_type() != fb::MessageHeader_Schema) return std::unexpected(corrupt("stream does not start with a schema"));
  impl->schema = VIMRA_TRY(detail::read_schema(m->msg->header_as_Schema()));
  return std::unique_ptr<StreamReader>(new StreamReader(std::move(impl)));
}

SchemaRef StreamReader::schema() const { return impl_->schema.schema; }

// Applies dictionary messages as it meets them and returns at the first record batch. An empty
// optional means the end of the stream, while a malformed message is an error.
Result<std::optional<RecordBatch>> StreamReader::pull() {
  while (!impl_->done) {
    auto m = VIMRA_TRY(read_message(*impl_->in));
    if (!m) {
      impl_->done = true;
      break;
    }
    const auto* msg = m->msg;
    switch (msg->header_type()) {
      case fb::MessageHeader_RecordBatch: {
        auto b = VIMRA_TRY(read_batch(msg->header_as_RecordBatch(), m->body, impl_->schema, impl_->dicts, impl_->options));
        return std::optional<RecordBatch>(std::move(b));
      }
      case fb::MessageHeader_DictionaryBatch:
        VIMRA_TRY(read_dictionary(msg->header_as_DictionaryBatch(), m->body, impl_->schema, impl_->dicts, impl_->options));
        break;
      case fb::MessageHeader_Schema: return std::unexpected(corrupt("a second schema message in the stream"));
      default: return std::unexpected(corrupt("unexpected message type in the stream"));
    }
  }
  return std::optional<RecordBatch>();
}

struct FileReader::Impl {
  Buffer file;
  ReadOptions options;
  detail::ReadSchema schema;
  Dictionaries dicts;
  // Only the positions of the batches; each one is decoded when it is asked for.
  std::vector<fb::Block> batches;
  Metadata metadata;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

namespace {

// The message of one block, read in place from the file.
Result<Message> message_at(const Buffer& file, const fb::Block& block, int64_t end) {
  // `end` is the exclusive limit a block must stay within. The body is a slice of the file, but
  // the metadata is copied, which gives the verifier aligned bytes.
  int64_t off = block.offset(), meta = block.meta_data_length(), body = block.body_length();
  rt::ByteReader in(file.data(), static_cast<size_t>(end));
  // The order matters: signs are checked before the casts, and `meta` is known to fit before it is
  // subtracted, so the unsigned difference cannot wrap. Offsets below 8 would overlap the magic
  // and its padding.
  if (off < 8 || meta < 8 || body < 0 ||
      !in.seek(static_cast<uint64_t>(off)) || in.remaining() < static_cast<uint64_t>(meta) ||
      static_cast<uint64_t>(body) > in.remaining() - static_cast<uint64_t>(meta)) {
    return std::unexpected(corrupt(fmt::format("block at offset {} (metadata {}, body {}) lies outside the file", off, meta, body)));
  }
  // Within the metadata region: the length, after the continuation marker when present.
  rt::ByteReader header(file.data() + off, static_cast<size_t>(meta));
  // A failed read becomes 0, which the length check below rejects.
  uint32_t word = header.read<uint32_t>().value_or(0);
  int32_t len = static_cast<int32_t>(word);
  if (word == kContinuation) len = header.read<int32_t>().value_or(0);
  if (len <= 0) return std::unexpected(corrupt(fmt::format("invalid message length {} in block", len)));
  auto meta_bytes = header.take(static_cast<uint64_t>(len));
  if (!meta_bytes) return std::unexpected(corrupt(fmt::format("invalid message length {} in block", len)));
  Message m;
  m.meta.assign(meta_bytes->begin(), meta_bytes->end());
  auto msg = VIMRA_TRY(verify_message(m.meta.data(), len));
  m.msg = msg;
  if (m.msg->body_length() > body) return std::unexpected(corrupt("message body is longer than its block"));
  // The body starts after the whole metadata region, padding included, not after the `len` bytes
  // just read: a block at offset 8 with 256 bytes of metadata has its body at 264. The length is
  // the message's own, which may be shorter than the block's.
  m.body = file.slice(off + meta, m.msg->body_length());
  return m;
}

}  // namespace

Result<std::unique_ptr<FileReader>> FileReader::open(Buffer file, ReadOptions options) {
  const int64_t size = file.size();
  // The smallest size counted is the magic, 2 bytes of padding, the footer length and the closing
  // magic: 18 bytes. Testing it first keeps both comparisons inside the buffer.
  if (size < 6 + 2 + 4 + 6 || std::memcmp(file.data(), kMagic, 6) != 0 || std::memcmp(file.data() + size - 6, kMagic, 6) != 0) {
    return std::unexpected(corrupt("Arrow file does not contain correct header or footer"));
  }
  // The footer length sits just before the closing magic, so 4 + 6 = 10 bytes from the end. In a
  // file of 1000 bytes with a footer length of 200, it is read at 990 and the footer covers bytes
  // 790 to 989.
  int32_t footer_len = rt::ByteReader(file.data(), static_cast<size_t>(size)).read_at<int32_t>(size - 10).value_or(0);
  // The footer may not reach back into the 8 bytes of opening magic and padding.
  if (footer_len <= 0 || footer_len > size - 10 - 8) {
    return std::unexpected(corrupt(fmt::format("The footer length {} is invalid", footer_len)));
  }
  int64_t footer_start = size - 10 - footer_len;
  // Copy the footer so the verifier sees aligned data.
  std::vector<uint8_t> footer_bytes(file.data() + footer_start, file.data() + size - 10);
  fbs::Verifier v(footer_bytes.data(), footer_bytes.size());
  if (!v.VerifyBuffer<fb::Footer>(nullptr)) return std::unexpected(corrupt("Unable to get root as footer: invalid flatbuffer"));
  const auto* footer = fbs::GetRoot<fb::Footer>(footer_bytes.data());
  auto impl = std::make_unique<Impl>();
  impl->file = file;
  impl->options = options;
  impl->schema = VIMRA_TRY(detail::read_schema(footer->schema()));
  impl->metadata = detail::read_metadata(footer->custom_metadata());
  if (footer->dictionaries() != nullptr) {
    // Dictionaries are read in footer order, so nested ones must be listed before those that use
    // them and deltas after their base. All are loaded here, so every batch sees their final state
    // whatever order batches are read in.
    for (const fb::Block& block : copy_structs(footer->dictionaries())) {
      auto m = VIMRA_TRY(message_at(file, block, footer_start));
      if (m.msg->header_type() != fb::MessageHeader_DictionaryBatch) return std::unexpected(corrupt("dictionary block holds another message"));
      VIMRA_TRY(read_dictionary(m.msg->header_as_DictionaryBatch(), m.body, impl->schema, impl->dicts, options));
    }
  }
  // Copied because `footer_bytes` is freed on return. A footer without this vector gives a file of
  // zero batches.
  impl->batches = copy_structs(footer->record_batches());
  return std::unique_ptr<FileReader>(new FileReader(std::move(impl)));
}

const SchemaRef& FileReader::schema() const { return impl_->schema.schema; }
int64_t FileReader::num_record_batches() const { return static_cast<int64_t>(impl_->batches.size()); }
const Metadata& FileReader::custom_metadata() const { return impl_->metadata; }

// Batches can be read in any order and repeatedly, since each call decodes from the file and
// leaves the reader unchanged. An index out of range is the caller's error, not corrupt input.
Result<RecordBatch> FileReader::read(int64_t i) {
  if (i < 0 || i >= num_record_batches()) {
    return std::unexpected(Error::invalid_argument(fmt::format("record batch {} of {}", i, num_record_batches())));
  }
  int64_t end = impl_->file.size() - 10;
  auto m = VIMRA_TRY(message_at(impl_->file, impl_->batches[static_cast<size_t>(i)], end));
  if (m.msg->header_type() != fb::MessageHeader_RecordBatch) return std::unexpected(corrupt("record batch block holds another message"));
  return read_batch(m.msg->header_as_RecordBatch(), m.body, impl_->schema, impl_->dicts, impl_->options);
}

// Collects every batch in memory. A failure partway returns the error alone and drops the batches
// already decoded; `read_file` does the same.
Result<std::vector<RecordBatch>> read_stream(Buffer bytes, ReadOptions options) {
  auto r = VIMRA_TRY(StreamReader::open(std::make_unique<BufferInputStream>(std::move(bytes)), options));
  std::vector<RecordBatch> out;
  while (true) {
    auto b = VIMRA_TRY(r->next());
    if (!b) break;
    out.push_back(std::move(*b));
  }
  return out;
}

Result<std::vector<RecordBatch>> read_file(Buffer bytes, ReadOptions options) {
  auto r = VIMRA_TRY(FileReader::open(std::move(bytes), options));
  std::vector<RecordBatch> out;
  for (int64_t i = 0; i < r->num_record_batches(); ++i) {
    auto b = VIMRA_TRY(r->read(i));
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace arrow::ipc
