/*
 * Takes an insert from its destination to a committed version. The destination is first resolved
 * into a context holding the store, commit handler, storage version and effective write mode. The
 * content check then validates the schema and may adjust the context's params, so it has to run
 * before the files are written. The written fragments become a transaction, and the commit
 * publishes it with the same context. Later steps read the context's params, not the builder's
 * own.
 */
#include "vimra/write/insert.h"

#include <fmt/format.h>

#include "platform/rt/duration_text.h"
#include "vimra-core/field.h"
#include "vimra-core/stored_text.h"
#include "vimra-file/file_version.h"
#include "vimra-io/object_writer.h"
#include "vimra-table/commit_handler_selection.h"
#include "vimra-table/feature_flags.h"
#include "vimra/write/text_check.h"

namespace vimra {

namespace {

// 6 GiB for the index cache and 1 GiB for metadata, used only when the destination is a URI that
// has to be opened here.
constexpr uint64_t kIndexCacheBytes = 6ull << 30;
constexpr uint64_t kMetadataCacheBytes = 1ull << 30;

}  // namespace

// The match is exact and case-sensitive. Column renames call this too, so a name refused on insert
// is also refused there.
Status check_column_name_not_reserved(std::string_view name) {
  if (name == kRowIdColumn || name == kRowAddrColumn || name == "_rowoffset") {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("The column {} is a reserved name and cannot be used in a Vimra dataset", name)));
  }
  return {};
}

// Null means the destination is still a URI, which the later steps read as "this write creates the
// dataset".
const Dataset* WriteContext::dataset() const {
  auto* d = std::get_if<std::shared_ptr<const Dataset>>(&destination);
  return d == nullptr ? nullptr : d->get();
}

Result<WriteContext> InsertBuilder::resolve_context() const {
  WriteContext ctx;
  ctx.params = params_.value_or(WriteParams{});
  WriteParams& p = ctx.params;
  // An open dataset brings its own store, base path and commit handler, so the store options and
  // handler in the params are not consulted here.
  if (auto* given = std::get_if<std::shared_ptr<const Dataset>>(&destination_)) {
    ctx.object_store = (*given)->object_store;
    ctx.base_path = (*given)->base;
    ctx.commit_handler = (*given)->commit_handler;
    ctx.destination = *given;
  } else {
    const std::string& uri = std::get<std::string>(destination_);
    // The store first, then the commit handler: when both fail, the store's error is the one.
    auto registry = p.session ? p.session->store_registry : io::ObjectStoreRegistry::make_default();
    auto [store, base] = VIMRA_TRY(io::resolve_uri(registry, uri, p.store_params.value_or(io::ObjectStoreParams{})));
    auto handler = VIMRA_TRY(table_format::choose_commit_handler(uri, p.commit_handler, p.store_params));
    ctx.object_store = std::move(store);
    ctx.base_path = std::move(base);
    ctx.commit_handler = handler;
    ReadParams read;
    read.index_cache_size_bytes = kIndexCacheBytes;
    read.metadata_cache_size_bytes = kMetadataCacheBytes;
    read.session = p.session;
    read.store_options = p.store_params;
    // Loading and the later commit go through the same handler.
    read.commit_handler = handler;
    DatasetBuilder loader = DatasetBuilder::from_uri(uri);
    loader.apply_read_params(read);
    auto existing = loader.load();
    // Nothing there yet: the write creates the dataset.
    if (!existing && (existing.error().kind() == VimraError::Kind::DatasetNotFound ||
                      existing.error().kind() == VimraError::Kind::NotFound)) {
      ctx.destination = uri;
    } else {
      // Any other load error is returned from here. Were it taken for absence, a table that merely
      // failed to open would be treated as one to create.
      ctx.destination = std::make_shared<const Dataset>(VIMRA_TRY(std::move(existing)));
    }
  }
  const Dataset* dataset = ctx.dataset();
  // Only an overwrite may choose a new storage version. Any other write to an existing dataset
  // keeps the manifest's version, whatever the params ask for, and a new dataset falls back to
  // V2_0.
  if (dataset != nullptr && p.mode == WriteMode::Overwrite && p.data_storage_version) {
    ctx.storage_version = *p.data_storage_version;
  } else if (dataset != nullptr) {
    ctx.storage_version = VIMRA_TRY(datafile::parse_file_version(dataset->manifest->data_storage_format.version));
  } else {
    ctx.storage_version = p.data_storage_version.value_or(VimraFileVersion::V2_0);
  }
  // An append or overwrite with nothing there becomes a create, so the transaction is built by the
  // create branch, cleanup settings included.
  if (dataset == nullptr && p.mode != WriteMode::Create) p.mode = WriteMode::Create;
  if (dataset != nullptr && p.mode == WriteMode::Create) {
    return std::unexpected(VimraError::dataset_already_exists(dataset->uri));
  }
  return ctx;
}

// Besides checking, this settles `enable_move_stable_row_ids` in the context, which both the
// writer and the commit read afterwards.
Status InsertBuilder::check_content(const Schema& schema, WriteContext& ctx) const {
  // Names and properties the records would hold and their readers refuse, before a file is written.
  VIMRA_TRY(check_stored_text(schema));
  if (ctx.params.transaction_properties) {
    for (const auto& [key, value] : *ctx.params.transaction_properties) {
      VIMRA_TRY(check_stored_text("A transaction property key", key));
      VIMRA_TRY(check_stored_text(fmt::format("The transaction property value of {}", key), value));
    }
  }
  const Dataset* dataset = ctx.dataset();
  if (dataset != nullptr && ctx.params.mode == WriteMode::Append) {
    const auto& manifest = *dataset->manifest;
    // An append follows the table's own row-id setting and overrides the one in the params.
    ctx.params.enable_move_stable_row_ids = (manifest.reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
    SchemaMatchOptions options;
    options.check_metadata = false;
    options.check_dictionary = manifest.data_storage_format.version == "0.1";
    options.check_field_ids = false;
    options.nullability = NullabilityRule::Ignore;
    // Without a blob dataset, a table of a and nullable b accepts batches of (b, a) or of a alone.
    // With one, the order must match and no column may be left out.
    options.any_field_order = !manifest.blob_dataset_version.has_value();
    options.missing_nullable_ok = !manifest.blob_dataset_version.has_value();
    VIMRA_TRY(schema.check_compatible(manifest.schema, options));
  }
  for (const auto& f : schema.fields) VIMRA_TRY(check_column_name_not_reserved(f.name));
  // One top-level blob field is enough to turn stable row ids on for a dataset being created; an
  // overwrite of an existing one keeps the param as given.
  if (dataset == nullptr && !ctx.params.enable_move_stable_row_ids) {
    for (const auto& f : schema.fields)
      if (f.storage_class == StorageClass::Blob) ctx.params.enable_move_stable_row_ids = true;
  }
  // Checked before writing, so a table whose feature flags refuse this writer gets no new data
  // files.
  if (dataset != nullptr) VIMRA_TRY(table_format::check_writer_flags(*dataset->manifest));
  return {};
}

Result<Transaction> InsertBuilder::build_transaction(const Schema& schema, FragmentWriteResult written,
                                                     const WriteContext& ctx) {
  std::vector<Fragment> fragments = std::move(written.default_fragments);
  const WriteParams& p = ctx.params;
  const Dataset* dataset = ctx.dataset();
  std::optional<Operation> operation;
  switch (p.mode) {
    case WriteMode::Create: {
      std::optional<StringMap> config;
      if (p.auto_cleanup) {
        // The parts are cast to unsigned below: a count of -1 would turn into 0 seconds and
        // 4294967295 nanoseconds.
        if (p.auto_cleanup->older_than.count() < 0) {
          return std::unexpected(
              VimraError::invalid_input("Source duration value is out of range for the target type"));
        }
        // The count is split into whole seconds and a remainder: 1'500'000'000 gives 1 and
        // 500'000'000.
        config = StringMap{
            {kAutoCleanupIntervalKey, std::to_string(p.auto_cleanup->interval)},
            {kAutoCleanupOlderThanKey,
             rt::format_duration_text(static_cast<uint64_t>(p.auto_cleanup->older_than.count() / 1'000'000'000),
                                      static_cast<uint32_t>(p.auto_cleanup->older_than.count() % 1'000'000'000))}};
      }
      // A create is committed as an overwrite too; what sets it apart is the config and, with no
      // dataset to read, a read version of 0.
      operation = op::Overwrite{std::move(fragments), schema, std::move(config)};
      break;
    }
    case WriteMode::Overwrite:
      operation = op::Overwrite{std::move(fragments), schema, std::nullopt};
      break;
    case WriteMode::Append:
      // Carries no schema, so the table's own stays in force.
      operation = op::Append{std::move(fragments)};
      break;
  }
  // The blob dataset's operation mirrors the main one: fragments alone for an append, fragments
  // and schema otherwise.
  std::optional<Operation> blobs_op;
  if (written.blob) {
    if (p.mode == WriteMode::Append) {
      blobs_op = Operation(op::Append{std::move(written.blob->first)});
    } else {
      blobs_op = Operation(op::Overwrite{std::move(written.blob->first), std::move(written.blob->second), std::nullopt});
    }
  }
  // The params' own map, shared.
  return Transaction::create(dataset != nullptr ? dataset->version() : 0, std::move(*operation), std::move(blobs_op),
                             std::nullopt, p.transaction_properties);
}

Result<Dataset> InsertBuilder::execute(BoxStream<arrow::RecordBatch> data, const Schema& schema) const {
  auto ctx = VIMRA_TRY(resolve_context());
  VIMRA_TRY(check_content(schema, ctx));
  WriteParams write_params = ctx.params;
  // The resolved version goes to the writer here and to the commit below, so the data files and
  // the manifest agree on the format.
  write_params.data_storage_version = ctx.storage_version;
  // An append to a table that is there is committed below, through the commit that syncs
  // the new data files and their folder before it publishes.
  write_params.data_files_synced_by_commit = ctx.params.mode == WriteMode::Append && ctx.dataset() != nullptr;
  // Those files are stored while the commit writes its transaction file and manifest.
  if (write_params.data_files_synced_by_commit) write_params.deferred_data_puts = std::make_shared<io::DeferredPuts>();
  // The check is lazy: each batch is tested as the writer pulls it, and a bad one fails the write
  // before any transaction is built.
  auto checked = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [in = std::move(data)]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        auto item = VIMRA_TRY(in->next());
        if (item) VIMRA_TRY(check_text_is_utf8(*item));
        return item;
      });
  // The batches are those of `schema`, which the caller made from their stream's Arrow schema.
  auto written = VIMRA_TRY(write_fragments_internal(ctx.dataset(), *ctx.object_store, ctx.base_path, schema,
                                                    arrow::with_schema<VimraError>(schema.to_arrow(), std::move(checked)),
                                                    write_params));
  auto transaction = VIMRA_TRY(build_transaction(schema, std::move(written), ctx));

  CommitBuilder commit(ctx.destination);
  commit.with_object_store(ctx.object_store).with_commit_handler(ctx.commit_handler);
  if (ctx.params.store_params) commit.with_store_params(*ctx.params.store_params);
  if (ctx.params.session) commit.with_session(ctx.params.session);
  commit.enable_v2_manifest_paths(ctx.params.enable_v2_manifest_paths)
      .use_stable_row_ids(ctx.params.enable_move_stable_row_ids)
      .with_storage_format(ctx.storage_version)
      .with_detached(false);
  CommitConfig config;
  config.num_retries = 20;
  config.skip_auto_cleanup = ctx.params.skip_auto_cleanup;
  // Taken from the same params the writer got, so the sync is left to the commit exactly when the
  // commit is told to do it.
  config.sync_appended_files = write_params.data_files_synced_by_commit;
  // The same object the writer was given, through which the commit reaches the puts that were
  // deferred; null when nothing was deferred.
  config.appended_puts = write_params.deferred_data_puts;
  commit.with_commit_config(config);
  return commit.execute(std::move(transaction));
}

}  // namespace vimra
