/*
 * Converts stored manifest records to the in-memory manifest and back, and answers questions about
 * one: row offsets, field ids, commit time, writer age, cache weight. Reading moves the plain
 * fields and fragments out of the message, sums the row counts, then passes the half-built
 * manifest to finish_manifest, which reads its flags and version, so those must be set before; the
 * first error ends the read without a manifest. Writing builds the record without fragments first
 * and then appends them. The look-ups in encoded fragments are binary searches that rely on the
 * order their lists were built in.
 */
#include "vimra-table/manifest.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "vimra-table/manifest_file.h"

#include "platform/rt/decimal.h"
#include "vimra-file/schema_message.h"

namespace vimra::table_format {

namespace pb = vimra::table;

DataStorageFormat DataStorageFormat::of(VimraFileVersion version) {
  // A value outside the cases below keeps this name. The aliases are resolved here, so the stored
  // text is a number and never the word for Stable or Next.
  std::string_view name = "2.0";
  switch (version) {
    case VimraFileVersion::Legacy: name = "0.1"; break;
    case VimraFileVersion::V2_0:
    case VimraFileVersion::Stable: name = "2.0"; break;
    case VimraFileVersion::V2_1:
    case VimraFileVersion::Next: name = "2.1"; break;
  }
  return {"vimra", std::string(name)};
}

// Reached from RowOffsets::add when the sum overflows; the fragment named is the one whose rows
// did not fit, not necessarily a large one.
Status detail::RowOffsets::too_many_rows(const Fragment& f) {
  return std::unexpected(VimraError::io_from_message(
      fmt::format("Invalid format: the rows of the fragments up to fragment {} exceed 64 bits", f.id)));
}

// Fragments of 10, 5 and 7 live rows give 0, 10, 15, 22: the last entry is the row count of the
// whole list, and an empty list gives a single 0. Stops at the first bad fragment, where the
// member of Manifest with the same name cannot fail.
Result<std::vector<uint64_t>> fragment_row_offsets(const FragmentSeq& fragments) {
  std::vector<uint64_t> out;
  out.reserve(fragments.size() + 1);
  out.push_back(0);
  detail::RowOffsets offsets;
  for (const Fragment& f : fragments) {
    VIMRA_TRY(offsets.add(f));
    out.push_back(offsets.total());
  }
  return out;
}

std::vector<uint64_t> Manifest::fragment_row_offsets() const {
  std::vector<uint64_t> out{0};
  // A null list counts as an empty one, so the answer still has its leading 0.
  if (!fragments) return out;
  out.reserve(fragments->size() + 1);
  // One walk: the totals of the records in list order, stopping at the largest value.
  uint64_t total = 0;
  for (const Fragment& f : *fragments) {
    // Once the total is at the largest value, adding 0 leaves it there and adding more overflows
    // and sets it again, so the entries never go down. An unknown count adds 0 and repeats the
    // entry before it.
    if (__builtin_add_overflow(total, f.num_rows().value_or(0), &total)) total = UINT64_MAX;
    out.push_back(total);
  }
  return out;
}

Result<Manifest> detail::finish_manifest(Manifest out, FragmentSeq fragments,
                                         std::optional<DataStorageFormat> stored_format,
                                         const vimra::file::Schema& schema_message) {
  // With this flag set, a single fragment without row id metadata refuses the whole manifest;
  // without the flag, missing metadata is accepted.
  if ((out.reader_feature_flags & kFeatureStableRowIds) != 0) {
    for (const Fragment& f : fragments) {
      if (!f.row_id_meta) return std::unexpected(VimraError::internal("All fragments must have row ids"));
    }
  }
  if (stored_format) {
    out.data_storage_format = std::move(*stored_format);
  } else {
    // The inference walks the fragments, so it has to run before they are moved into the manifest
    // below. Its error, such as for files of mixed versions, ends the conversion.
    VIMRA_ASSIGN_OR_RETURN(std::optional<VimraFileVersion> inferred, infer_storage_version(fragments));
    if (!inferred) {
      // Nothing to infer from: the writer flag decides. With bit 4 set the format becomes Stable,
      // recorded as "2.0"; without it Legacy, recorded as "0.1".
      inferred = (out.writer_feature_flags & kFeatureReserved4) != 0 ? VimraFileVersion::Stable
                                                                      : VimraFileVersion::Legacy;
    }
    out.data_storage_format = DataStorageFormat::of(*inferred);
  }
  out.fragments = FragmentList(std::move(fragments));

  VIMRA_ASSIGN_OR_RETURN(out.schema, datafile::schema_from_message(schema_message));
  // Every later use of a field takes its type for granted: a stored type text that does not
  // read back makes the manifest damaged here, not a stop in planning.
  // Children first, so that the field named is the one whose own text is wrong.
  const std::vector<const Field*> fields = out.schema.fields_pre_order();
  // Walking the pre-order list backwards puts each child ahead of its parent: a struct a with
  // child b is listed as a, b and checked as b, a.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    const Field* f = *it;
    if (auto type = f->check_data_type(); !type) {
      return std::unexpected(
          VimraError::corrupt_file(fmt::format("manifest of version {}", out.version), box_error(std::move(type).error()))
              .with_context(fmt::format("field \"{}\" (id {}) has the type \"{}\", which cannot be read", f->name,
                                        f->id, f->logical_type.text())));
    }
  }
  return out;
}

Result<Manifest> Manifest::from_protobuf(pb::Manifest&& m) {
  Manifest out;
  if (m.has_timestamp()) {
    // Widened before multiplying, because 9'223'372'037 seconds times 1'000'000'000 already passes
    // the signed 64-bit range.
    __int128 ns = static_cast<__int128>(m.timestamp().seconds()) * 1'000'000'000 + m.timestamp().nanos();
    out.timestamp_ns = static_cast<unsigned __int128>(ns);
  }
  if (m.has_writer_version()) {
    out.writer_version = WriterVersion{std::move(*m.mutable_writer_version()->mutable_library()),
                                       std::move(*m.mutable_writer_version()->mutable_version())};
  }
  auto fragments = std::make_shared<std::vector<Fragment>>();
  fragments->reserve(static_cast<size_t>(m.fragments_size()));
  // Each fragment is moved out of the message, which therefore holds no usable fragments
  // afterwards, whether the conversion succeeds or stops midway.
  for (pb::DataFragment& f : *m.mutable_fragments()) {
    VIMRA_ASSIGN_OR_RETURN(Fragment fragment, Fragment::from_protobuf(std::move(f)));
    fragments->push_back(std::move(fragment));
  }
  out.version = m.version();
  out.version_aux_data = m.version_aux_data();
  if (m.has_index_section()) out.index_section = m.index_section();
  out.reader_feature_flags = m.reader_feature_flags();
  out.writer_feature_flags = m.writer_feature_flags();
  if (m.has_max_fragment_id()) out.max_fragment_id = m.max_fragment_id();
  out.next_row_id = m.next_row_id();
  for (auto& [k, v] : *m.mutable_config()) out.config.emplace(k, std::move(v));
  // An empty text stands for no tag, matching the writer, which stores "" for none. The
  // transaction file follows the same rule, and the blob dataset version uses 0 that way, so a tag
  // set to "" comes back as none.
  if (!m.tag().empty()) out.tag = std::move(*m.mutable_tag());
  if (!m.transaction_file().empty()) out.transaction_file = std::move(*m.mutable_transaction_file());
  if (m.blob_dataset_version() != 0) out.blob_dataset_version = m.blob_dataset_version();

  // Stays none when the record names no format, which is what makes finish_manifest infer one; an
  // empty format put here instead would be taken as stored.
  std::optional<DataStorageFormat> stored_format;
  if (m.has_data_format()) {
    stored_format = DataStorageFormat{std::move(*m.mutable_data_format()->mutable_file_format()),
                                      std::move(*m.mutable_data_format()->mutable_version())};
  }
  // The field and metadata containers are swapped into a schema message rather than copied, so `m`
  // must not be asked for them after this.
  vimra::file::Schema schema_message;
  schema_message.mutable_fields()->Swap(m.mutable_fields());
  schema_message.mutable_metadata()->swap(*m.mutable_metadata());
  detail::RowOffsets offsets;
  // Summed before finish_manifest, which does not check row counts itself. The total goes along
  // with the list, and contradictory counts are reported ahead of any fault in the schema.
  for (const Fragment& f : *fragments) VIMRA_TRY(offsets.add(f));
  return detail::finish_manifest(std::move(out), FragmentSeq(std::move(fragments), offsets.total()),
                                 std::move(stored_format), schema_message);
}

pb::Manifest Manifest::to_protobuf() const {
  pb::Manifest m = to_protobuf_without_fragments();
  // Needs a list, if only an empty one, as the default member gives; null is not taken as empty
  // here.
  for (const Fragment& f : *fragments) *m.add_fragments() = f.to_protobuf();
  return m;
}

pb::Manifest Manifest::to_protobuf_without_fragments() const {
  pb::Manifest m;
  vimra::file::Schema s = datafile::schema_to_message(schema);
  m.mutable_fields()->Swap(s.mutable_fields());
  m.mutable_metadata()->swap(*s.mutable_metadata());
  m.set_version(version);
  m.set_version_aux_data(version_aux_data);
  if (index_section) m.set_index_section(*index_section);
  // A time of 0 leaves the field out, so that reading the record back gives 0, not recorded,
  // again. Otherwise 1'500'000'000 ns is stored as 1 second and 500'000'000 nanos.
  if (timestamp_ns != 0) {
    m.mutable_timestamp()->set_seconds(static_cast<int64_t>(timestamp_ns / 1'000'000'000));
    m.mutable_timestamp()->set_nanos(static_cast<int32_t>(timestamp_ns % 1'000'000'000));
  }
  m.set_tag(tag.value_or(""));
  m.set_reader_feature_flags(reader_feature_flags);
  m.set_writer_feature_flags(writer_feature_flags);
  if (max_fragment_id) m.set_max_fragment_id(*max_fragment_id);
  m.set_transaction_file(transaction_file.value_or(""));
  if (writer_version) {
    m.mutable_writer_version()->set_library(writer_version->library);
    m.mutable_writer_version()->set_version(writer_version->version);
  }
  m.set_next_row_id(next_row_id);
  m.mutable_data_format()->set_file_format(data_storage_format.file_format);
  m.mutable_data_format()->set_version(data_storage_format.version);
  for (const auto& [k, v] : config) (*m.mutable_config())[k] = v;
  m.set_blob_dataset_version(blob_dataset_version.value_or(0));
  return m;
}

}  // namespace vimra::table_format

namespace vimra::table_format {

size_t schema_heap_bytes(const Schema& s, DeepSizeContext& ctx) {
  // Capacity rather than size, since reserved but unused slots take heap too.
  size_t n = s.fields.capacity() * sizeof(Field);
  // A field's deep size is what it holds beyond its own record, which the line above counts.
  for (const Field& f : s.fields) n += f.deep_size();
  return n + vimra::deep_size_of_children(s.metadata, ctx);
}

size_t EncodedFragments::Piece::deep_size_of_children(DeepSizeContext& ctx) const {
  return vimra::deep_size_of_children(fields, ctx) + vimra::deep_size_of_children(ends, ctx);
}

size_t EncodedFragments::deep_size_of_children(DeepSizeContext& ctx) const {
  // The fragments are the manifest's own list, or one it shares with another; a piece is
  // weighed once however many versions share it.
  size_t n = vimra::deep_size_of_children(fragments, ctx) + pieces.capacity() * sizeof(ChunkPiece) +
             by_chunk.capacity() * sizeof(by_chunk[0]);
  // Counting a shared piece once works through `ctx`, so versions weighed together must be given
  // the same context.
  for (const ChunkPiece& p : pieces) n += vimra::deep_size_of_children(p.piece, ctx);
  return n;
}

size_t FragmentRecordsRead::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = vimra::deep_size_of_children(fragments, ctx) + chunks.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks) n += c.read_otherwise.capacity() * sizeof(uint32_t);
  // `record` is only a span and adds nothing; the bytes it views are weighed through the block
  // that owns them.
  if (block != nullptr) n += ctx.shared_block(block.get(), [&] { return block->capacity(); });
  return n;
}

std::optional<std::pair<std::string_view, const Fragment*>> EncodedFragments::find(uint64_t id) const {
  // None here means the search cannot be used, not that the id is absent; a caller cannot tell the
  // two apart from the result alone.
  if (!ids_ascend) return std::nullopt;
  // The first chunk that ends at or past the id, then the first record there with it: the
  // first of the whole list, as the ids ascend. No chunk is empty.
  auto at = std::lower_bound(pieces.begin(), pieces.end(), id,
                             [](const ChunkPiece& p, uint64_t wanted) { return p.chunk->back().id < wanted; });
  // With chunks of ids 1, 2 and 5, 7, a search for 4 skips the first chunk (its last id is 2),
  // lands on 5 in the second and gives none, as 5 is not 4. An id of 8 ends here.
  if (at == pieces.end()) return std::nullopt;
  const FragmentSeq::Chunk& chunk = *at->chunk;
  auto found = std::lower_bound(chunk.begin(), chunk.end(), id,
                                [](const Fragment& f, uint64_t wanted) { return f.id < wanted; });
  if (found == chunk.end() || found->id != id) return std::nullopt;
  // A fragment's place in its chunk is also its record's place in the piece, so both must hold the
  // same number of entries in the same order. The view and the pointer are borrowed and last only
  // as long as the piece and the chunk.
  return std::make_pair(at->piece->field(static_cast<size_t>(found - chunk.begin())), &*found);
}

const EncodedFragments::ChunkPiece* EncodedFragments::piece_of(const FragmentSeq::Chunk* chunk) const {
  // Needs `by_chunk` sorted by address in the order of std::less, which is defined for unrelated
  // pointers where the plain operator is not. Chunks match by address: an equal chunk stored
  // elsewhere is not found.
  auto at = std::lower_bound(by_chunk.begin(), by_chunk.end(), chunk,
                             [](const auto& entry, const FragmentSeq::Chunk* c) { return std::less<>()(entry.first, c); });
  if (at == by_chunk.end() || at->first != chunk) return nullptr;
  return &pieces[at->second];
}

size_t Manifest::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = schema_heap_bytes(schema, ctx);
  n += vimra::deep_size_of_children(fragments, ctx);
  n += vimra::deep_size_of_children(tag, ctx) + vimra::deep_size_of_children(transaction_file, ctx);
  n += vimra::deep_size_of_children(data_storage_format.file_format, ctx) +
       vimra::deep_size_of_children(data_storage_format.version, ctx);
  n += vimra::deep_size_of_children(config, ctx);
  // The encodings and the records read may hold the very list weighed above; passing on the same
  // `ctx` keeps it from being counted again.
  n += vimra::deep_size_of_children(encoded_fragments, ctx);
  n += vimra::deep_size_of_children(fragment_records, ctx);
  if (writer_version) {
    n += vimra::deep_size_of_children(writer_version->library, ctx) +
         vimra::deep_size_of_children(writer_version->version, ctx);
  }
  return n;
}

}  // namespace vimra::table_format

namespace vimra::table_format {

namespace {

int32_t max_id_of(const Field& f) {
  int32_t m = f.id;
  for (const Field& c : f.children) m = std::max(m, max_id_of(c));
  return m;
}

}  // namespace

Result<bool> WriterVersion::older_than(uint32_t major, uint32_t minor, uint32_t patch) const {
  // Compared as numbers from left to right, not as text: "0.9.0" is older than 0.33.0, though "9"
  // sorts after "33" as text. An equal version is not older.
  std::array<uint32_t, 3> parts{0, 0, 0};
  std::string_view rest = version;
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty()) break;  // fewer than three pieces: the rest count as 0
      rest.remove_prefix(1);    // the "." itself
    }
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    auto v = rt::parse_decimal<uint32_t>(piece);
    if (!v) return std::unexpected(VimraError::invalid_input(fmt::format("Invalid writer version: {}", version)));
    parts[i] = *v;
    // The dot stays at the front of `rest`, so an empty `rest` means the text has ended: "0.33"
    // leaves ".33", then nothing, and the patch stays 0.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot);
  }
  return parts < std::array<uint32_t, 3>{major, minor, patch};
}

Manifest Manifest::create(Schema schema, FragmentList fragments, DataStorageFormat data_storage_format,
                          std::optional<uint64_t> blob_dataset_version) {
  Manifest m;
  m.schema = std::move(schema);
  m.version = 1;
  m.writer_version = WriterVersion{std::string(kWriterLibrary), std::string(kWriterVersion)};
  m.fragments = std::move(fragments);
  m.data_storage_format = std::move(data_storage_format);
  m.blob_dataset_version = blob_dataset_version;
  return m;
}

// Data files count too, as they may list ids the schema does not have: schema ids up to 3 and a
// file listing 5 give 5. An id above the result is thus used by neither.
int32_t Manifest::max_field_id() const {
  int32_t m = -1;
  for (const Field& f : schema.fields) m = std::max(m, max_id_of(f));
  for (const Fragment& f : *fragments) {
    for (const DataFile& d : f.files) {
      for (int32_t id : d.fields) m = std::max(m, id);
    }
  }
  return m;
}

UtcDateTime Manifest::timestamp() const { return utc_of_timestamp_ns(timestamp_ns); }

UtcDateTime utc_of_timestamp_ns(unsigned __int128 timestamp_ns) {
  unsigned __int128 s = timestamp_ns / 1'000'000'000;
  uint32_t n = static_cast<uint32_t>(timestamp_ns % 1'000'000'000);
  // Whole seconds taken as a signed 64-bit number, as stored times are.
  int64_t seconds = static_cast<int64_t>(static_cast<uint64_t>(s));
  // The nanoseconds are dropped as well, so the fallback is exactly the epoch.
  if (!utc_seconds_in_range(seconds)) return UtcDateTime{0, 0};
  return UtcDateTime{seconds, n};
}

void Manifest::delete_config_keys(std::span<const std::string> keys) {
  // A key that is absent or given twice is passed over without an error.
  for (const std::string& k : keys) config.erase(k);
}

}  // namespace vimra::table_format
