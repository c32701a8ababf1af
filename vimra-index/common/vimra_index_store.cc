#include "vimra-index/common/vimra_index_store.h"

#include <fmt/format.h>

#include <system_error>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/objstore_error.h"
#include "vimra-file/reader.h"
#include "vimra-core/temp_dir.h"
#include "vimra-file/writer.h"
#include "vimra-index/common/legacy_index_reader.h"

namespace vimra::index {

namespace {

bool encoded_in_segment(unsigned char c) {
  if (c < 0x20 || c >= 0x7f) return true;
  switch (c) {
    case '"': case '#': case '%': case '*': case '/': case '<': case '>': case '?': case '[': case '\\':
    case ']': case '^': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

objstore::PathPart index_file_segment(std::string_view name) {
  if (name == "." || name == "..") return objstore::PathPart::from(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (encoded_in_segment(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Never empty of meaning: an empty name is no segment at all.
  if (out.empty()) return objstore::PathPart::from(name);
  auto part = objstore::PathPart::parse(out);
  VIMRA_CHECK(part.has_value(), "an encoded file name is one path segment");
  return *std::move(part);
}

// ---- the 2.x writer and reader ----

namespace {

class V2IndexWriter final : public IndexWriter {
 public:
  explicit V2IndexWriter(std::unique_ptr<datafile::V2FileWriter> writer) : writer_(std::move(writer)) {}

  Result<uint64_t> write_record_batch(arrow::RecordBatch batch) override {
    const uint64_t position = writer_->tell();
    VIMRA_TRY(writer_->write_batch(batch));
    return position;
  }
  Status finish() override {
    VIMRA_TRY(writer_->finish());
    return {};
  }
  Status finish_with_metadata(std::map<std::string, std::string> metadata) override {
    for (auto& [key, value] : metadata) writer_->put_schema_metadata(key, std::move(value));
    return finish();
  }

 private:
  std::unique_ptr<datafile::V2FileWriter> writer_;
};

// Column numbers by field id, as the whole-schema projection numbers them.
void number_columns(const std::vector<Field>& fields, encoding::VimraFileVersion version, uint32_t& next,
                    std::map<uint32_t, uint32_t>& out) {
  for (const Field& f : fields) {
    if (f.is_packed_struct()) {
      out[static_cast<uint32_t>(f.id)] = next++;
      continue;
    }
    if (!(encoding::is_v2_1_or_later(version) && !f.children.empty())) out[static_cast<uint32_t>(f.id)] = next++;
    number_columns(f.children, version, next, out);
  }
}

class V2IndexReader final : public IndexReader {
 public:
  explicit V2IndexReader(std::shared_ptr<datafile::FileReader> reader) : reader_(std::move(reader)) {}

  Result<arrow::RecordBatch> read_record_batch(uint64_t batch, uint64_t batch_size) const override {
    const uint64_t rows = num_rows();
    // Saturating: a batch number past the end reads nothing rather than wrapping around.
    const unsigned __int128 start128 = static_cast<unsigned __int128>(batch) * batch_size;
    const uint64_t start = start128 > rows ? rows : static_cast<uint64_t>(start128);
    const uint64_t end = std::min<uint64_t>(rows, start + std::min<uint64_t>(batch_size, rows - start));
    return read_range(start, end, std::nullopt);
  }

  Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                        const std::optional<std::vector<std::string>>& columns) const override {
    const Schema& file_schema = schema();
    if (start >= end) return arrow::RecordBatch::new_empty(file_schema.to_arrow());
    datafile::ReaderProjection projection;
    if (!columns) {
      projection = datafile::ReaderProjection::from_whole_schema(file_schema, reader_->version());
    } else {
      std::map<uint32_t, uint32_t> column_of;
      uint32_t next = 0;
      number_columns(file_schema.fields, reader_->version(), next, column_of);
      VIMRA_ASSIGN_OR_RETURN(Schema projected, file_schema.project(*columns));
      VIMRA_ASSIGN_OR_RETURN(projection,
                             datafile::ReaderProjection::by_field_ids(reader_->version(), projected, column_of));
    }
    // One batch for any range the file can hold in one; longer ranges come in pieces,
    // joined below.
    constexpr uint32_t kBatch = UINT32_MAX;
    VIMRA_ASSIGN_OR_RETURN(auto stream,
                           reader_->read_stream_with_projection(io::ReadBatchParams::range(start, end), kBatch, 1,
                                                                std::move(projection)));
    VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, rt::collect(*stream.stream));
    if (batches.size() == 1) return std::move(batches.front());
    if (batches.empty()) return arrow::RecordBatch::new_empty(stream.schema);
    return VIMRA_TRY(arrow::compute::concat_batches(stream.schema, batches));
  }

  Result<uint32_t> num_batches(uint64_t batch_size) const override {
    if (batch_size == 0) return std::unexpected(VimraError::invalid_input("The batch size must be at least 1"));
    const uint64_t rows = num_rows();
    return static_cast<uint32_t>(rows / batch_size + (rows % batch_size != 0 ? 1 : 0));
  }

  uint64_t num_rows() const override { return reader_->num_rows(); }
  const Schema& schema() const override { return *reader_->metadata()->file_schema; }

 private:
  std::shared_ptr<datafile::FileReader> reader_;
};

}  // namespace

// ---- the store ----

VimraIndexStore::VimraIndexStore(io::ObjectStoreRef object_store, objstore::Path index_dir, VimraCache metadata_cache)
    : object_store_(std::move(object_store)), index_dir_(std::move(index_dir)), metadata_cache_(std::move(metadata_cache)) {}

Result<std::shared_ptr<io::ScanScheduler>> VimraIndexStore::scheduler() const {
  std::lock_guard lock(scheduler_mu_);
  if (scheduler_ == nullptr) {
    VIMRA_ASSIGN_OR_RETURN(io::SchedulerConfig config, io::SchedulerConfig::for_store(*object_store_));
    VIMRA_ASSIGN_OR_RETURN(scheduler_, io::ScanScheduler::make(object_store_, config));
  }
  return scheduler_;
}

std::string VimraIndexStore::debug_string() const {
  // The scheduler is made on the first open, but it shows nothing beyond the store it reads:
  // the description is the same before and after.
  const std::string store = object_store_->debug_string();
  return fmt::format(
      "VimraIndexStore {{ object_store: {}, index_dir: \"{}\", metadata_cache: {}, scheduler: ScanScheduler {{ "
      "object_store: {} }} }}",
      store, index_dir_.as_str(), metadata_cache_.debug_string(), store);
}

size_t VimraIndexStore::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = 0;
  if (ctx.first_visit(object_store_.get())) n += sizeof(io::ObjectStore) + object_store_->scheme.capacity();
  if (ctx.first_visit(metadata_cache_.store_identity())) n += sizeof(VimraCache) + metadata_cache_.size_bytes();
  return n;
}

Result<uint64_t> VimraIndexStore::io_parallelism() const { return io::get_io_parallelism(*object_store_); }

Result<std::unique_ptr<IndexWriter>> VimraIndexStore::new_index_file(std::string_view name,
                                                                     const arrow::SchemaRef& schema) const {
  const objstore::Path path = file_path(name);
  VIMRA_ASSIGN_OR_RETURN(Schema engine_schema, Schema::try_from_arrow(*schema));
  VIMRA_ASSIGN_OR_RETURN(auto object, object_store_->create(path));
  VIMRA_ASSIGN_OR_RETURN(auto writer, datafile::V2FileWriter::try_new(std::move(object), std::move(engine_schema), {}));
  return std::unique_ptr<IndexWriter>(std::make_unique<V2IndexWriter>(std::move(writer)));
}

Result<std::shared_ptr<IndexReader>> VimraIndexStore::open_index_file(std::string_view name) const {
  const objstore::Path path = file_path(name);
  VIMRA_ASSIGN_OR_RETURN(auto scheduler, this->scheduler());
  VIMRA_ASSIGN_OR_RETURN(uint64_t size, object_store_->size(path));
  VIMRA_ASSIGN_OR_RETURN(auto file, scheduler->open_file(path, 0, size));
  // The footer and metadata are read on every open, never taken from the cache: a file of
  // the same name may have been replaced by a copy or a rename since.
  auto metadata = datafile::FileReader::load_cached_metadata(*file, VimraCache::no_cache());
  if (!metadata) {
    const VimraError& e = metadata.error();
    if (e.kind() == VimraError::Kind::VersionConflict && e.major_version() == 0 && e.minor_version() == 2) {
      return open_legacy_index_file(object_store_, path, metadata_cache_);
    }
  }
  auto loaded = VIMRA_TRY(std::move(metadata));
  auto io = std::make_shared<datafile::VimraEncodingsIo>(std::move(file));
  VIMRA_ASSIGN_OR_RETURN(auto reader, datafile::FileReader::from_cached_metadata(std::move(io), path.as_str(),
                                                                               std::nullopt,
                                                                               std::make_shared<const encoding::DecoderPlugins>(),
                                                                               std::move(loaded),
                                                                               metadata_cache_, {}));
  return std::shared_ptr<IndexReader>(std::make_shared<V2IndexReader>(std::move(reader)));
}

bool VimraIndexStore::same_storage(const io::ObjectStore& a, const io::ObjectStore& b) {
  if (a.inner == b.inner) return true;
  // Two memory stores are two separate maps whatever they are called.
  if (a.scheme != b.scheme || a.scheme == "memory") return false;
  return a.inner->display() == b.inner->display();
}

// Within one storage the file is copied by the store client, byte for byte, not rewritten
// through its rows 4,096 at a time: the same rows (the layout is the source's).
// scalar_index_bench copies a 64 MB file so in 30 ms, beside 18 ms for cp and 36 ms for cp
// and sync.
Status VimraIndexStore::copy_index_file(std::string_view name, const IndexStore& destination) const {
  const objstore::Path path = file_path(name);
  if (const auto* dest = dynamic_cast<const VimraIndexStore*>(&destination);
      dest != nullptr && same_storage(*object_store_, *dest->object_store_)) {
    auto copied = object_store_->inner->copy(path, dest->file_path(name));
    if (!copied && copied.error().kind() == objstore::ErrorKind::NotFound) {
      return std::unexpected(VimraError::not_found(path.as_str()));
    }
    VIMRA_TRY(std::move(copied));
    return {};
  }
  // Another kind of store, or storage this store's client cannot reach: through the rows.
  constexpr uint64_t kChunk = 4096;
  VIMRA_ASSIGN_OR_RETURN(auto reader, open_index_file(name));
  VIMRA_ASSIGN_OR_RETURN(auto writer, destination.new_index_file(name, reader->schema().to_arrow()));
  const uint64_t rows = reader->num_rows();
  for (uint64_t start = 0; start < rows; start += kChunk) {
    VIMRA_ASSIGN_OR_RETURN(auto batch, reader->read_range(start, std::min(rows, start + kChunk), std::nullopt));
    VIMRA_TRY(writer->write_record_batch(std::move(batch)));
  }
  return writer->finish();
}

// One rename of the store client, not a copy under the new name and then a delete of the
// old: the same file under the new name, without reading or writing its bytes (a copy of a
// 64 MB file alone takes 30 ms in scalar_index_bench).
Status VimraIndexStore::rename_index_file(std::string_view name, std::string_view new_name) const {
  const objstore::Path from = file_path(name);
  auto renamed = object_store_->inner->rename(from, file_path(new_name));
  if (!renamed && renamed.error().kind() == objstore::ErrorKind::NotFound) {
    return std::unexpected(VimraError::not_found(from.as_str()));
  }
  VIMRA_TRY(std::move(renamed));
  return {};
}

Status VimraIndexStore::delete_index_file(std::string_view name) const {
  VIMRA_TRY(object_store_->inner->delete_object(file_path(name)));
  return {};
}

// ---- the scratch store ----

namespace {

struct ScratchStore {
  ScratchStore(TempDir d, io::ObjectStoreRef local)
      : dir(std::move(d)), store(std::move(local), objstore::Path::from(dir.path().string()), VimraCache::no_cache()) {}
  TempDir dir;
  VimraIndexStore store;
};

}  // namespace

Result<VimraIndexStoreRef> scratch_index_store() {
  VIMRA_ASSIGN_OR_RETURN(TempDir dir, TempDir::make(".tmp"));
  VIMRA_ASSIGN_OR_RETURN(io::ObjectStoreRef local, io::ObjectStore::local());
  auto holder = std::make_shared<ScratchStore>(std::move(dir), std::move(local));
  return VimraIndexStoreRef(holder, &holder->store);
}

}  // namespace vimra::index
