#include "vimra-table/manifest_file.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "platform/rt/byte_reader.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/file_origin.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"
#include "vimra-io/frames.h"
#include "vimra-io/records.h"

namespace vimra::table_format {
namespace {

VimraError store_error(objstore::Error e) { return VimraError::io(box_error(std::move(e))); }

// The malformed-file case that a stale known size also produces.
struct NoFooter {
  std::string message;
};

// The Manifest frame of a file (length prefix included, footer excluded), with the bytes
// that hold it.
struct ManifestFrame {
  objstore::Bytes tail;
  io::JoinedBytes joined;  // filled only when the frame reaches before the tail
  std::span<const uint8_t> frame;
};

Result<uint64_t> file_size(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size) {
  if (known_size) return *known_size;
  auto meta = store.inner->head(path);
  if (!meta) return std::unexpected(store_error(std::move(meta).error()));
  return meta->size;
}

// The whole read trusts nothing of the footer: the position must leave room for a length
// prefix and the footer inside the file.
Status check_manifest_position(const FileOrigin& file, uint64_t position, uint64_t size) {
  if (position > size || size - position < 4 + kManifestFooterSize) {
    return std::unexpected(
        file.corrupt(fmt::format("Invalid format: manifest position {} does not fit a file of {} bytes", position, size)));
  }
  return {};
}

// The Manifest frame in the bytes from its position to the end of the file: it fills the
// file up to the footer, and its recorded length must say so.
Result<std::span<const uint8_t>> frame_before_footer(const FileOrigin& file, std::span<const uint8_t> part) {
  std::span<const uint8_t> frame = part.first(part.size() - kManifestFooterSize);
  // The position check left room for the length prefix.
  VIMRA_ASSIGN_OR_RETURN(const uint64_t recorded, ByteCursor(frame, file).read_at<uint32_t>(0));
  uint64_t actual = frame.size() - 4;
  if (recorded != actual) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("Invalid format: manifest length does not match. Expected {}, got {}", recorded, actual)));
  }
  return frame;
}

Result<std::variant<ManifestFrame, NoFooter>> read_frame(const io::ObjectStore& store, const Path& path,
                                                         std::optional<uint64_t> known_size) {
  VIMRA_ASSIGN_OR_RETURN(const uint64_t size, file_size(store, path, known_size));
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open_reader_once(path, size));
  uint64_t tail_start = size > kManifestReadAhead ? size - kManifestReadAhead : 0;
  auto block = reader->get_range(tail_start, size);
  if (!block) return std::unexpected(store_error(std::move(block).error()));
  // What does not hold together in the bytes of the file names it.
  const FileOrigin file(path.as_str());
  auto tail = ManifestTail::of(*std::move(block), size);
  if (!tail) return NoFooter{"Invalid format: file size is smaller than 16 bytes"};
  if (!tail->has_magic()) return NoFooter{"Invalid format: magic number does not match"};
  // The tail must be as long as was asked.
  if (tail->block().size() != size - tail_start) {
    return std::unexpected(file.corrupt(fmt::format("Invalid format: the tail of the file has {} bytes, expected {}",
                                                    tail->block().size(), size - tail_start)));
  }
  uint64_t position = tail->manifest_position();
  VIMRA_TRY(check_manifest_position(file, position, size));
  ManifestFrame out;
  std::span<const uint8_t> part;
  if (auto in_tail = tail->from(position)) {
    part = *in_tail;
  } else {
    auto front = reader->get_range(position, tail_start);
    if (!front) return std::unexpected(store_error(std::move(front).error()));
    if (front->size() != tail_start - position) {
      return std::unexpected(file.corrupt("Invalid format: the manifest is cut short"));
    }
    out.joined = io::concat_read_buffers(std::span<const uint8_t>(front->data(), front->size()),
                                         std::span<const uint8_t>(tail->block().data(), tail->block().size()));
    part = std::span<const uint8_t>(out.joined.data.get(), out.joined.size);
  }
  VIMRA_ASSIGN_OR_RETURN(out.frame, frame_before_footer(file, part));
  out.tail = tail->block();
  return out;
}

constexpr uint64_t kWholeFactsRead = 4 * kManifestReadAhead;

// As `read_frame`, with the bytes read into `scratch` (the frame points into it): no buffer
// is allocated once `scratch` has held a file as large. One read of the whole file up to
// 256 KiB; for a larger one, one of its last 64 KiB and, when the frame starts before them,
// one more of the frame whole.
Result<std::variant<std::span<const uint8_t>, NoFooter>> read_frame_into(const io::ObjectStore& store,
                                                                         const Path& path,
                                                                         std::optional<uint64_t> known_size,
                                                                         std::vector<uint8_t>& scratch) {
  VIMRA_ASSIGN_OR_RETURN(const uint64_t size, file_size(store, path, known_size));
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open_reader_once(path, size));
  // A file up to a few read-aheads long is read whole: its record nearly fills it, and a
  // tail read first would bring the record's last 64 KiB twice.
  const uint64_t tail_start = size > kWholeFactsRead ? size - kManifestReadAhead : 0;
  scratch.resize(static_cast<size_t>(size - tail_start));
  if (auto read = reader->read_into(tail_start, size, scratch.data()); !read) {
    return std::unexpected(store_error(std::move(read).error()));
  }
  const std::span<const uint8_t> tail(scratch);
  if (tail.size() < kManifestFooterSize) return NoFooter{"Invalid format: file size is smaller than 16 bytes"};
  if (std::memcmp(tail.last(4).data(), kManifestMagic, 4) != 0) {
    return NoFooter{"Invalid format: magic number does not match"};
  }
  const FileOrigin file(path.as_str());
  VIMRA_ASSIGN_OR_RETURN(const uint64_t position, io::read_metadata_offset(tail));
  VIMRA_TRY(check_manifest_position(file, position, size));
  if (position >= tail_start) return frame_before_footer(file, tail.subspan(static_cast<size_t>(position - tail_start)));
  scratch.resize(static_cast<size_t>(size - position));
  if (auto read = reader->read_into(position, size, scratch.data()); !read) {
    return std::unexpected(store_error(std::move(read).error()));
  }
  return frame_before_footer(file, scratch);
}

Result<std::variant<Manifest, NoFooter>> read_once(const io::ObjectStore& store, const Path& path,
                                                   std::optional<uint64_t> known_size) {
  VIMRA_ASSIGN_OR_RETURN(auto read, read_frame(store, path, known_size));
  if (auto* missing = std::get_if<NoFooter>(&read)) return std::move(*missing);
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, manifest_from_frame(std::get<ManifestFrame>(read).frame));
  return manifest;
}

// Protocol Buffers wire reading for the facts: a varint of at most ten bytes, the tenth
// at most 1, as the engine's decoder accepts them.
// Read straight from the reader's bytes: a manifest's walk reads two per fragment.
std::optional<uint64_t> wire_varint(rt::ByteReader& in) {
  const uint8_t* at = in.data() + in.position();
  const size_t n = std::min<size_t>(in.remaining(), 10);
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t byte = at[i];
    if (i == 9 && byte > 1) return std::nullopt;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      (void)in.seek(in.position() + i + 1);
      return value;
    }
  }
  return std::nullopt;
}

// Skips one field's value of wire type `wt`; groups are not written by this engine.
bool skip_wire_value(rt::ByteReader& in, uint32_t wt) {
  switch (wt) {
    case 0: return wire_varint(in).has_value();
    case 1: return in.skip(8);
    case 2: {
      auto len = wire_varint(in);
      return len && in.skip(*len);
    }
    case 5: return in.skip(4);
    default: return false;
  }
}

}  // namespace

std::optional<ManifestFacts> manifest_facts_of_record(std::span<const uint8_t> record) {
  ManifestFacts out;
  // The Timestamp record's fields as the generated parser merges repeated occurrences:
  // the last value of each field counts.
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool has_timestamp = false;
  std::string transaction_file;  // the last occurrence counts, as for the other fields
  rt::ByteReader in(record);
  while (!in.at_end()) {
    auto key = wire_varint(in);
    if (!key || *key >> 32 != 0) return std::nullopt;
    const auto field = static_cast<uint32_t>(*key >> 3);
    const auto wt = static_cast<uint32_t>(*key & 7);
    if (field == 0) return std::nullopt;
    if (field == 3) {
      if (wt != 0) return std::nullopt;
      auto v = wire_varint(in);
      if (!v) return std::nullopt;
      out.version = *v;
    } else if (field == 7) {
      if (wt != 2) return std::nullopt;
      auto len = wire_varint(in);
      if (!len) return std::nullopt;
      auto body = in.take(*len);
      if (!body) return std::nullopt;
      has_timestamp = true;
      rt::ByteReader ts(*body);
      while (!ts.at_end()) {
        auto k = wire_varint(ts);
        if (!k || *k >> 32 != 0) return std::nullopt;
        const auto f = static_cast<uint32_t>(*k >> 3);
        const auto w = static_cast<uint32_t>(*k & 7);
        if (f == 0) return std::nullopt;
        if (f == 1 || f == 2) {
          if (w != 0) return std::nullopt;
          auto v = wire_varint(ts);
          if (!v) return std::nullopt;
          if (f == 1) {
            seconds = static_cast<int64_t>(*v);
          } else {
            nanos = static_cast<int32_t>(static_cast<uint32_t>(*v));
          }
        } else if (!skip_wire_value(ts, w)) {
          return std::nullopt;
        }
      }
    } else if (field == 12) {
      if (wt != 2) return std::nullopt;
      auto len = wire_varint(in);
      if (!len) return std::nullopt;
      auto body = in.take(*len);
      if (!body) return std::nullopt;
      transaction_file.assign(reinterpret_cast<const char*>(body->data()), body->size());
      if (!utf8::is_valid(transaction_file)) return std::nullopt;
    } else if (!skip_wire_value(in, wt)) {
      return std::nullopt;
    }
  }
  if (!transaction_file.empty()) out.transaction_file = std::move(transaction_file);
  if (has_timestamp) {
    __int128 ns = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
    out.timestamp_ns = static_cast<unsigned __int128>(ns);
  }
  return out;
}

Result<std::optional<ManifestFacts>> read_manifest_facts(const io::ObjectStore& store, const Path& path,
                                                         std::optional<uint64_t> known_size) {
  std::vector<uint8_t> scratch;
  return read_manifest_facts(store, path, known_size, scratch);
}

Result<std::optional<ManifestFacts>> read_manifest_facts(const io::ObjectStore& store, const Path& path,
                                                         std::optional<uint64_t> known_size,
                                                         std::vector<uint8_t>& scratch) {
  VIMRA_ASSIGN_OR_RETURN(auto read, read_frame_into(store, path, known_size, scratch));
  auto* frame = std::get_if<std::span<const uint8_t>>(&read);
  if (frame == nullptr) return std::optional<ManifestFacts>();
  return manifest_facts_of_record(frame->subspan(4));
}

namespace {

// A length prefix as the record's encoder writes it.
void append_varint(std::string& out, uint64_t v) {
  uint8_t bytes[10];  // the longest varint of 64 bits
  const uint8_t* end = google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(v, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

// Where the record's fragments go among its other fields: behind the schema fields (field
// 1), which lead an encoded record as every other field is in field-number order.
size_t fragments_position(std::string_view record) {
  rt::ByteReader in(reinterpret_cast<const uint8_t*>(record.data()), record.size());
  size_t at = 0;
  while (!in.at_end()) {
    auto key = wire_varint(in);
    if (!key || *key != ((1u << 3) | 2)) break;
    auto len = wire_varint(in);
    if (!len || !in.take(*len)) break;
    at = in.position();
  }
  return at;
}

constexpr char kFragmentKey = static_cast<char>((2u << 3) | 2);

// The fragment's record as the Manifest record holds it, key and length in front.
void append_encoded(std::string& out, const Fragment& f) {
  const std::string one = f.to_protobuf().SerializeAsString();
  out.push_back(kFragmentKey);
  append_varint(out, one.size());
  out.append(one);
}

// Whether a chunk's records past 32 bits leave it; the caller refuses it then, as the
// record holding them.
bool piece_full(const EncodedFragments::Piece& piece) {
  return piece.fields.size() > static_cast<size_t>(std::numeric_limits<int>::max());
}

// The fields of a chunk's records, as the Manifest record holds them: each reused from
// `hint` when a fragment there with its id is the same, else encoded.
std::shared_ptr<const EncodedFragments::Piece> encode_chunk(const FragmentSeq::Chunk& chunk,
                                                            const EncodedFragments* hint) {
  auto piece = std::make_shared<EncodedFragments::Piece>();
  piece->ends.reserve(chunk.size());
  for (const Fragment& f : chunk) {
    std::optional<std::pair<std::string_view, const Fragment*>> before;
    if (hint != nullptr) before = hint->find(f.id);
    if (before && (before->second == &f || *before->second == f)) {
      piece->fields.append(before->first);
    } else {
      append_encoded(piece->fields, f);
    }
    if (piece_full(*piece)) break;
    piece->ends.push_back(static_cast<uint32_t>(piece->fields.size()));
  }
  return piece;
}

// Reads past the fragment record at `in` (its key in one byte, as the next record's is: a
// longer form of it is a longer record): whether its bytes are those encoding `f` makes as
// far as its length tells (the length in its shortest form, the body as long as that
// encoding); nothing when the bytes there are not a record.
std::optional<bool> next_record_as_encoded(rt::ByteReader& in, const Fragment& f) {
  if (in.read<uint8_t>() != static_cast<uint8_t>(kFragmentKey)) return std::nullopt;
  const size_t length_at = in.position();
  auto length = wire_varint(in);
  if (!length || !in.skip(*length)) return std::nullopt;
  const bool shortest_length =
      in.position() - *length - length_at == google::protobuf::io::CodedOutputStream::VarintSize64(*length);
  return shortest_length && f.encoded_size() == *length;
}

// The piece of a chunk decoded from the records at `place`: each record's bytes as read
// when they are the ones encoding its fragment makes (read with its fields in order and
// exactly as long as that encoding), the others encoded. Nothing when the bytes there are
// not the chunk's records one after another.
std::shared_ptr<const EncodedFragments::Piece> piece_as_read(const FragmentSeq::Chunk& chunk,
                                                             const FragmentRecordsRead::Chunk& place,
                                                             std::span<const uint8_t> record) {
  if (!place.found || place.begin > record.size()) return nullptr;
  auto piece = std::make_shared<EncodedFragments::Piece>();
  piece->ends.reserve(chunk.size());
  rt::ByteReader in(record.subspan(place.begin));
  // Most often every record of the chunk is taken as read: their bytes, one run of the
  // record, are then copied once (record by record, the first commit after an open spent
  // 0.67 ms on a manifest of 2,000 fragments, 0.51 ms so).
  if (place.read_otherwise.empty()) {
    for (size_t i = 0; i < chunk.size(); ++i) {
      const std::optional<bool> as_encoded = next_record_as_encoded(in, chunk[i]);
      if (!as_encoded) return nullptr;
      // A record to encode again, or a piece past the record's largest length: record by
      // record below.
      if (!*as_encoded || in.position() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        piece->ends.clear();
        in = rt::ByteReader(record.subspan(place.begin));
        break;
      }
      piece->ends.push_back(static_cast<uint32_t>(in.position()));
    }
    if (piece->ends.size() == chunk.size()) {
      const auto bytes = in.slice_at(0, in.position());
      if (!bytes) return nullptr;
      piece->fields.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      return piece;
    }
  }
  auto otherwise = place.read_otherwise.begin();
  for (size_t i = 0; i < chunk.size(); ++i) {
    const Fragment& f = chunk[i];
    const size_t start = in.position();
    const std::optional<bool> as_encoded = next_record_as_encoded(in, f);
    if (!as_encoded) return nullptr;
    const bool in_order = otherwise == place.read_otherwise.end() || *otherwise != i;
    if (!in_order) ++otherwise;
    if (in_order && *as_encoded) {
      const auto bytes = in.slice_at(start, in.position() - start);
      if (!bytes) return nullptr;
      piece->fields.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    } else {
      append_encoded(piece->fields, f);
    }
    if (piece_full(*piece)) break;
    piece->ends.push_back(static_cast<uint32_t>(piece->fields.size()));
  }
  return piece;
}

// The encodings of the list's records: the pieces of the chunks it shares with `hint` taken
// as they are, those of the chunks `read` holds made from the bytes read, the others
// encoded.
Result<std::shared_ptr<const EncodedFragments>> encode_fragments(const FragmentList& list,
                                                                 const EncodedFragments* hint,
                                                                 const FragmentRecordsRead* read = nullptr) {
  auto made = std::make_shared<EncodedFragments>();
  made->fragments = list;
  const FragmentSeq& fragments = *list;
  made->pieces.reserve(fragments.chunk_count());
  uint64_t last_id = 0;
  // The chunks of `read` are in list order: the next one to meet.
  size_t next_read = 0;
  for (size_t c = 0; c < fragments.chunk_count(); ++c) {
    const FragmentSeq::Chunk* chunk = fragments.chunk(c).get();
    std::shared_ptr<const EncodedFragments::Piece> piece;
    if (const EncodedFragments::ChunkPiece* shared = hint != nullptr ? hint->piece_of(chunk) : nullptr) {
      piece = shared->piece;
    }
    if (piece == nullptr && read != nullptr && next_read < read->chunks.size() &&
        read->chunks[next_read].chunk == chunk) {
      piece = piece_as_read(*chunk, read->chunks[next_read++], read->record);
    }
    if (piece == nullptr) piece = encode_chunk(*chunk, hint);
    if (made->ids_ascend) {
      made->ids_ascend = (c == 0 || last_id <= chunk->front().id) &&
                         std::is_sorted(chunk->begin(), chunk->end(),
                                        [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
      last_id = chunk->back().id;
    }
    made->size += piece->fields.size();
    // Refused here: the manifest reader refuses a record past 2^31-1 bytes, so a larger one
    // would be written and never read again.
    if (made->size > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "a record of more than {} bytes is larger than the {} bytes a manifest reader accepts", made->size,
          std::numeric_limits<int>::max())));
    }
    made->by_chunk.emplace_back(chunk, static_cast<uint32_t>(c));
    made->pieces.push_back({chunk, std::move(piece)});
  }
  std::sort(made->by_chunk.begin(), made->by_chunk.end(),
            [](const auto& a, const auto& b) { return std::less<>()(a.first, b.first); });
  return made;
}

// The Manifest record, with the encodings of the fragments it was written with: a fragment
// equal to one `manifest.encoded_fragments` was made from is written with that record. The
// bytes are those of encoding `manifest.to_protobuf()`.
Result<uint64_t> write_manifest_record(io::Writer& writer, Manifest& manifest) {
  const std::string rest = manifest.to_protobuf_without_fragments().SerializeAsString();
  const EncodedFragments* hint = manifest.encoded_fragments.get();
  std::shared_ptr<const EncodedFragments> encoded;
  if (hint != nullptr && hint->fragments == manifest.fragments) {
    // The very list the encodings were made from (a version that changed no fragment):
    // they serve as they are, and the two versions share them.
    encoded = manifest.encoded_fragments;
  } else {
    VIMRA_ASSIGN_OR_RETURN(encoded, encode_fragments(manifest.fragments, hint));
  }
  const size_t len = rest.size() + encoded->size;
  // Refused here: the manifest reader refuses a record past 2^31-1 bytes, so a larger one
  // would be written and never read again.
  if (len > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("a record of {} bytes is larger than the {} bytes a manifest reader accepts", len,
                    std::numeric_limits<int>::max())));
  }
  // The fragments go behind the schema fields, each piece written as it is held.
  const size_t split = fragments_position(rest);
  const auto bytes = [](std::string_view text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  uint64_t position = writer.tell();
  VIMRA_TRY(io::detail::write_length(writer, static_cast<uint32_t>(len)));
  VIMRA_TRY(io::detail::write_framed_bytes(writer, bytes(std::string_view(rest).substr(0, split))));
  for (const EncodedFragments::ChunkPiece& p : encoded->pieces) {
    if (!p.piece->fields.empty()) VIMRA_TRY(io::detail::write_framed_bytes(writer, bytes(p.piece->fields)));
  }
  VIMRA_TRY(io::detail::write_framed_bytes(writer, bytes(std::string_view(rest).substr(split))));
  manifest.encoded_fragments = std::move(encoded);
  return position;
}

}  // namespace

Result<uint64_t> write_manifest_sections(io::Writer& writer, Manifest& manifest,
                                         const std::optional<std::vector<IndexMetadata>>& indices) {
  if (indices) {
    vimra::table::IndexSection section;
    for (const IndexMetadata& index : *indices) *section.add_indices() = index.to_proto();
    VIMRA_ASSIGN_OR_RETURN(uint64_t at, io::write_protobuf(writer, section));
    manifest.index_section = at;
  } else {
    // A position copied from an earlier manifest points into that file, not this one.
    manifest.index_section.reset();
  }
  return write_manifest_record(writer, manifest);
}

Result<io::WriteResult> write_manifest(const io::ObjectStore& store, Manifest& manifest,
                                       std::optional<std::vector<IndexMetadata>> indices, const Path& path) {
  VIMRA_ASSIGN_OR_RETURN(std::unique_ptr<io::ObjectWriter> writer, store.create(path));
  // A legacy-format manifest keeps the values of its dictionary fields in front of it, as a
  // version-1 file does.
  if (has_legacy_dictionaries(manifest)) VIMRA_TRY(datafile::v1::write_schema_dictionaries(*writer, manifest.schema));
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, write_manifest_sections(*writer, manifest, indices));
  VIMRA_TRY(io::write_magics(*writer, static_cast<int64_t>(position), kManifestMajorVersion, kManifestMinorVersion,
                             {reinterpret_cast<const uint8_t*>(kManifestMagic), 4}));
  return writer->shutdown();
}

namespace {

Result<Manifest> read_manifest_record(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size) {
  VIMRA_ASSIGN_OR_RETURN(auto first, read_once(store, path, known_size));
  if (auto* m = std::get_if<Manifest>(&first)) return std::move(*m);
  if (known_size) {
    // The size given was stale: once more, asking the store for it.
    VIMRA_ASSIGN_OR_RETURN(auto second, read_once(store, path, std::nullopt));
    if (auto* m = std::get_if<Manifest>(&second)) return std::move(*m);
    return std::unexpected(VimraError::io_from_message(std::get<NoFooter>(second).message));
  }
  return std::unexpected(VimraError::io_from_message(std::get<NoFooter>(first).message));
}

}  // namespace

Result<Manifest> read_manifest(const io::ObjectStore& store, const Path& path, std::optional<uint64_t> known_size) {
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest, read_manifest_record(store, path, known_size));
  // The next manifest is written from this one's schema: read without its dictionary values,
  // a commit would write it without them and lose them.
  if (has_legacy_dictionaries(manifest)) {
    VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open(path));
    VIMRA_TRY(datafile::v1::load_schema_dictionaries(manifest.schema, reader));
  }
  return manifest;
}

bool has_legacy_dictionaries(const Manifest& manifest) {
  if (manifest.data_storage_format.version != "0.1") return false;
  for (const Field* f : manifest.schema.fields_pre_order()) {
    if (f->dictionary || f->logical_type.text().starts_with("dict:")) return true;
  }
  return false;
}

std::optional<ManifestTail> ManifestTail::of(objstore::Bytes block, uint64_t file_size) {
  // Position, major and minor version, magic.
  std::span<const uint8_t> bytes(block.data(), block.size());
  auto position = io::read_metadata_offset(bytes);
  if (!position) return std::nullopt;
  bool has_magic = std::memcmp(bytes.last(4).data(), kManifestMagic, 4) == 0;
  return ManifestTail(std::move(block), file_size, *position, has_magic);
}

std::optional<std::span<const uint8_t>> ManifestTail::from(uint64_t position) const {
  return io::frame_in_tail({block_.data(), block_.size()}, file_size_, position);
}

Result<Manifest> manifest_from_frame(std::span<const uint8_t> frame, std::shared_ptr<const objstore::Block> block) {
  auto record = VIMRA_TRY(io::frame_record(frame));
  return Manifest::decode(record, std::move(block));
}

namespace {

// The bytes of a frame read in two parts, as a block a manifest can keep.
class JoinedFrameBlock final : public objstore::Block {
 public:
  JoinedFrameBlock(std::unique_ptr<uint8_t[]> bytes, size_t size) : bytes_(std::move(bytes)) {
    data_ = bytes_.get();
    capacity_ = size;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

}  // namespace

Result<Manifest> read_struct(io::Reader& reader, uint64_t position) {
  auto frame = VIMRA_TRY(io::read_frame_bytes(reader, position));
  const std::span<const uint8_t> bytes = frame.bytes();
  std::shared_ptr<const objstore::Block> block = frame.first.block();
  if (frame.joined.data) block = std::make_shared<JoinedFrameBlock>(std::move(frame.joined.data), frame.joined.size);
  return manifest_from_frame(bytes, std::move(block));
}

std::shared_ptr<const EncodedFragments> Manifest::reusable_encodings() const {
  if (encoded_fragments != nullptr || fragment_records == nullptr) return encoded_fragments;
  auto made = encode_fragments(fragment_records->fragments, nullptr, fragment_records.get());
  // A list too large for its record is refused when the manifest is written.
  return made ? *std::move(made) : nullptr;
}

}  // namespace vimra::table_format
