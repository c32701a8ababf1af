#pragma once
// Putting a stream of record batches into a dataset: new fragments written, then one
// Append or Overwrite committed as the next version (or the first, for a new dataset).
// Calls block like the store calls under them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-core/tasks.h"
#include "vimra/commit/commit_entries.h"
#include "vimra/dataset/dataset.h"
#include "vimra/transaction/transaction.h"
#include "vimra/write/write.h"

namespace vimra {

// "vimra.auto_cleanup.interval" and "vimra.auto_cleanup.older_than".
inline constexpr const char* kAutoCleanupIntervalKey = "vimra.auto_cleanup.interval";
inline constexpr const char* kAutoCleanupOlderThanKey = "vimra.auto_cleanup.older_than";

// The names of the engine's own columns (`_rowid`, `_rowaddr`, `_rowoffset`) are refused for
// a dataset's columns, whether written, added or renamed: a read that asks for row ids could
// not tell the two apart.
Status check_column_name_not_reserved(std::string_view name);

struct WriteContext {
  WriteParams params;
  objstore::Path base_path;
  io::ObjectStoreRef object_store;
  table_format::CommitHandlerRef commit_handler;
  WriteDestination destination;
  VimraFileVersion storage_version = VimraFileVersion::V2_0;

  const Dataset* dataset() const;
};

class InsertBuilder {
 public:
  explicit InsertBuilder(WriteDestination destination) : destination_(std::move(destination)) {}
  InsertBuilder& with_params(WriteParams params) {
    params_ = std::move(params);
    return *this;
  }

  // The store, base path, handler, existing dataset and storage version, and the mode
  // checks; nothing is written.
  Result<WriteContext> resolve_context() const;
  // The rows committed as the next version; the handle at that version.
  Result<Dataset> execute(BoxStream<arrow::RecordBatch> data, const Schema& schema) const;

  // The operation (and read version) of the write; the dataset's config entries on Create.
  static Result<Transaction> build_transaction(const Schema& schema, FragmentWriteResult written,
                                               const WriteContext& context);

 private:
  Status check_content(const Schema& schema, WriteContext& context) const;

  WriteDestination destination_;
  std::optional<WriteParams> params_;
};

}  // namespace vimra
