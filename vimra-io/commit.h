#pragma once
// The create-only manifest commit: the manifest is written into a private in-memory store,
// read back whole, and sent to its final path with one put that succeeds only if nothing
// is there yet. A concurrent writer that committed the same version first makes the put
// fail, which is reported as a commit conflict.

#include <functional>
#include <optional>
#include <string>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"

namespace vimra::io {

struct ConditionalPutCommitted {
  Path path;
  uint64_t size = 0;
  std::optional<std::string> e_tag;
};

struct ConditionalPutFailure {
  // true: the version was taken (object exists or precondition failed); no error.
  bool conflict = false;
  std::optional<VimraError> error;
  static ConditionalPutFailure commit_conflict() { return {true, std::nullopt}; }
  static ConditionalPutFailure other(VimraError e) { return {false, std::move(e)}; }
};

// Writes one manifest file at `path` of `store`.
using ManifestWriteFn = std::function<Result<void>(const ObjectStore& store, const Path& path)>;

std::expected<ConditionalPutCommitted, ConditionalPutFailure> conditional_put_commit(
    const ObjectStore& store, const Path& final_path, const ManifestWriteFn& write_manifest);

}  // namespace vimra::io
