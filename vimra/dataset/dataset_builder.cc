#include "vimra/dataset/dataset_builder.h"

#include "vimra-file/v1/reader.h"
#include "vimra-table/commit_handler_selection.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/manifest_load.h"
#include "vimra-table/manifest_lookup.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/tags.h"
#include "platform/rt/pool.h"

namespace vimra {

using table_format::Manifest;

DatasetBuilder DatasetBuilder::from_uri(std::string uri) {
  DatasetBuilder b;
  b.uri = std::move(uri);
  return b;
}

DatasetBuilder& DatasetBuilder::with_version(uint64_t v) {
  version = Ref::version(v);
  return *this;
}

DatasetBuilder& DatasetBuilder::with_tag(std::string name) {
  version = Ref::tag(std::move(name));
  return *this;
}

DatasetBuilder& DatasetBuilder::with_session(std::shared_ptr<Session> s) {
  session = std::move(s);
  return *this;
}

DatasetBuilder& DatasetBuilder::with_commit_handler(CommitHandlerRef h) {
  commit_handler = std::move(h);
  return *this;
}

DatasetBuilder& DatasetBuilder::with_store_params(io::ObjectStoreParams p) {
  store_params = std::move(p);
  return *this;
}

DatasetBuilder& DatasetBuilder::apply_read_params(const ReadParams& params) {
  index_cache_bytes = params.index_cache_size_bytes;
  metadata_cache_bytes = params.metadata_cache_size_bytes;
  if (params.store_options) store_params = *params.store_options;
  if (params.session) session = params.session;
  if (params.commit_handler) commit_handler = params.commit_handler;
  if (params.file_reader_options) file_reader_options = params.file_reader_options;
  return *this;
}

Result<OpenedStore> DatasetBuilder::build_object_store() const {
  // The commit handler reads the options too ("s3+ddb" its retry policy), so the
  // environment's overrides are applied before either is made.
  io::ObjectStoreParams params = io::with_environment_overrides(store_params);
  CommitHandlerRef handler = commit_handler;
  if (!handler) handler = VIMRA_TRY(table_format::commit_handler_from_url(uri, params));
  // Without a session nothing is reused between opens.
  auto registry = session ? session->store_registry : io::ObjectStoreRegistry::make_default();
  auto [store, base] = VIMRA_TRY(io::resolve_dataset_uri(registry, uri, params));
  return OpenedStore{std::move(store), std::move(base), std::move(handler)};
}

Result<Dataset> Dataset::open(std::string uri) { return DatasetBuilder::from_uri(std::move(uri)).load(); }

Result<Dataset> DatasetBuilder::load() {
  // An opened table is read or written next, and both hand their work to the shared pool:
  // its first use starts the workers it keeps idle, one after another in the background, so
  // that this happens during the open and not inside the first add's or query's time.
  (void)rt::TaskPool::global();
  auto use_session = session ? session
                             : Session::create(index_cache_bytes, metadata_cache_bytes,
                                               io::ObjectStoreRegistry::make_default());
  std::optional<Ref> ref = version;
  std::optional<Manifest> given = std::move(manifest);
  manifest.reset();
  auto opened = VIMRA_TRY(build_object_store());

  std::optional<uint64_t> wanted;
  if (ref) {
    if (const auto* n = std::get_if<uint64_t>(&ref->value)) {
      wanted = *n;
    } else {
      Tags tags(opened.store, opened.base, opened.commit_handler);
      wanted = VIMRA_TRY(tags.get_version(std::get<std::string>(ref->value)));
    }
  }

  ManifestLocation location;
  std::shared_ptr<const Manifest> shared;
  if (given) {
    location = VIMRA_TRY(
        opened.commit_handler->resolve_version_location(opened.base, given->version, opened.store->inner));
    // A legacy manifest keeps its dictionary values in its file, beside the record the
    // caller may have decoded alone.
    if (table_format::has_legacy_dictionaries(*given)) {
      auto reader = VIMRA_TRY(opened.store->open(location.path));
      VIMRA_TRY(datafile::v1::load_schema_dictionaries(given->schema, reader));
    }
    shared = std::make_shared<const Manifest>(std::move(*given));
  } else {
    if (wanted) {
      location = VIMRA_TRY(opened.commit_handler->resolve_version_location(opened.base, *wanted, opened.store->inner));
    } else {
      auto latest = opened.commit_handler->resolve_latest_location(opened.base, *opened.store);
      // Only a missing dataset says DatasetNotFound: a writer would create a new one over a dataset it failed to read.
      if (!latest && latest.error().kind() == VimraError::Kind::NotFound) {
        return std::unexpected(VimraError::dataset_not_found(opened.base.as_str(), box_error(std::move(latest).error())));
      }
      location = VIMRA_TRY(std::move(latest));
    }
    // Read from its file on every open: the manifest is not taken from the session's cache.
    shared = std::make_shared<const Manifest>(
        VIMRA_TRY(table_format::load_dataset_manifest(*opened.store, location, uri, use_session->index_cache)));
  }
  // An open reads one listing (or one directory read) and one manifest, nothing more.
  return Dataset::from_manifest(std::move(opened.store), std::move(opened.base), uri, std::move(shared),
                                std::move(location), std::move(use_session), std::move(opened.commit_handler),
                                file_reader_options);
}

}  // namespace vimra
