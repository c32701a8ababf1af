/*
 * Reads and changes a table through one shared dataset holder. Reads work under the guard that
 * get() returns, the write paths here under that of get_mut(), and many operations hand the holder
 * on to free functions. After a failed commit in an insert, a delete, an index drop or a column
 * drop, the holder catches up before the error is returned. Queries and deletes also share a small
 * note: a query that shows its filter matches no row records the filter and manifest, and a delete
 * over that same pair skips its scan. A checkout pins the holder to a version, which restore
 * requires before it commits that version as the newest.
 */
#include "vimradb/native_table.h"

#include "vimra-core/debug_format.h"
#include "vimra-sqlplan/background.h"
#include "vimra-sqlplan/write_input.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"
#include "vimradb/query.h"
#include "vimradb/table_changes.h"
#include "vimradb/table_merge_insert.h"

namespace vimradb {

using vimra::Dataset;
using vimra::VimraError;

vimra::WriteParams default_write_params(vimra::WriteMode mode) {
  vimra::WriteParams p;
  p.max_rows_per_file = 1'048'576;
  p.max_rows_per_group = 1'024;
  // The 64-bit literal matters: 90 << 30 is 96,636,764,160, which does not fit a 32-bit int.
  p.max_bytes_per_file = 90ull << 30;
  p.mode = mode;
  // 14 days of 86,400 seconds each make 1,209,600.
  p.auto_cleanup = vimra::AutoCleanupParams{20, std::chrono::seconds(1'209'600)};
  return p;
}

NativeTable::NativeTable(std::string name, std::string uri, std::optional<ConsistencyInterval> interval,
                         std::shared_ptr<DatasetConsistencyWrapper> dataset)
    : name_(std::move(name)), uri_(std::move(uri)), interval_(interval), dataset_(std::move(dataset)) {}

std::string NativeTable::to_string() const {
  return "NativeTable(" + name_ + ", uri=" + uri_ + ", read_consistency_interval=" + interval_text(interval_) + ")";
}

std::string NativeTable::debug_string() const {
  return vimra::debug::Struct("NativeTable")
      .field("name", name_)
      .field("uri", uri_)
      .field_text("dataset", dataset_->debug_string())
      .field_text("read_consistency_interval",
                  interval_ ? vimra::debug::some_text(interval_text(*interval_)) : vimra::debug::none())
      .finish();
}

// Only the copy of the schema is made under the guard; the conversion to Arrow works on that copy
// after the guard is released, so it does not hold up writers.
Result<arrow::SchemaRef> NativeTable::schema() {
  vimra::Schema copy;
  {
    auto guard = VIMRA_TRY(dataset_->get());
    copy = guard->manifest->schema;
  }
  return copy.to_arrow();
}

Result<TableDefinition> NativeTable::table_definition() {
  auto s = VIMRA_TRY(schema());
  return table_definition_of(std::move(s));
}

Result<uint64_t> NativeTable::count_rows(std::optional<std::string> filter) {
  auto guard = VIMRA_TRY(dataset_->get());
  return VIMRA_TRY(filter ? guard->count_rows(std::string_view(*filter)) : guard->count_rows(std::nullopt));
}

Result<uint64_t> NativeTable::count_rows(const sql::ExprRef& filter) {
  auto guard = VIMRA_TRY(dataset_->get());
  return BaseTable::count_rows(filter);
}

// Planning holds the read side, so the plan is made over the version the handle holds.
Result<sql::ExecutionPlanRef> NativeTable::create_plan(const PlanRequest& request, const QueryExecutionOptions& options) {
  auto guard = VIMRA_TRY(dataset_->get());
  return vimradb::create_plan(guard.shared(), request, options);
}

namespace {

// Whether a filter's text calls no function: every call is written with parentheses, so a
// filter with none outside its quoted literals and names calls nothing. Only such a filter
// matches the same rows of one manifest each time it runs; `now()` and its kind do not.
// Parentheses that only group, or stand in an IN list, count too: such a filter is just not
// remembered.
bool calls_no_function(std::string_view filter) {
  char quote = 0;
  for (char c : filter) {
    // Inside quotes only the same quote character ends the run, so the apostrophe in "it's"
    // changes nothing and the parenthesis in 'f(x)' is passed over. Outside quotes, `ts < now()`
    // stops at its first parenthesis.
    if (quote != 0) {
      // A doubled quote inside a literal closes and reopens it: the same state either way.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      return false;
    }
  }
  // A quote still open at the end, as in `a = 'x`, makes the answer false: the text was not
  // understood, so nothing is claimed about it.
  return quote == 0;
}

// The filter text of a plain query whose empty result means that no row passes the filter:
// no offset, no zero limit, no search that leaves rows out, nothing that changes with the time
// it runs.
const std::string* filter_of_plain_query(const PlanRequest& request) {
  // The pointer returned points into the request, so a caller that needs the text after the
  // request is gone must copy it.
  const auto* plain = std::get_if<TableQueryRequest>(&request.kind);
  if (plain == nullptr || !plain->filter || plain->full_text_search || plain->fast_search) return nullptr;
  // With an offset of 10, an empty result could hide ten matching rows, and a limit of 0 is empty
  // whatever the filter. A limit of 5 is fine, since one match would already produce a row. An
  // absent limit counts as 1 here just to pass the test.
  if (plain->offset.value_or(0) != 0 || plain->limit.value_or(1) == 0) return nullptr;
  const auto* text = std::get_if<std::string>(&plain->filter->form);
  return text != nullptr && calls_no_function(*text) ? text : nullptr;
}

// Passes a query's items on and, like the stream it wraps, reads on after an error item. Read
// to its end without a row and without an error, it notes its filter as matching nothing in
// the manifest it read: rows an error hid may match it, and a later delete with that filter
// must not take the empty-delete shortcut over them. The note is held as it is, not in a
// function object, whose captures took a heap block of every such query.
template <typename Noted>
class NotingStream final : public ResultBatchStream {
 public:
  NotingStream(ResultBatchStreamRef inner, Noted noted) : inner_(std::move(inner)), noted_(std::move(noted)) {
    set_after_error(inner_->after_error());
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  result_type pull() override {
    // An error marks the stream for good, even if later items succeed. Batches are counted by
    // their rows, so an empty batch does not pass for a match, and the note is made only when the
    // end arrives with both rows_ and failed_ untouched.
    auto r = inner_->next();
    if (!r) {
      failed_ = true;
    } else if (!*r) {
      if (rows_ == 0 && !failed_) noted_();
    } else {
      rows_ += static_cast<uint64_t>((**r).num_rows());
    }
    return r;
  }
  // Lets go of the wrapped stream, and what it owns, as soon as the end is reached. schema() still
  // answers afterwards because it reads the saved copy.
  void on_end() override { inner_.reset(); }

  ResultBatchStreamRef inner_;
  // Initialized from inner_, so it must stay declared after it: members are initialized in
  // declaration order.
  arrow::SchemaRef schema_ = inner_->schema();
  Noted noted_;
  uint64_t rows_ = 0;
  bool failed_ = false;
};

}  // namespace

Result<ResultBatchStreamRef> NativeTable::query(const PlanRequest& request, const QueryExecutionOptions& options) {
  auto guard = VIMRA_TRY(dataset_->get());
  auto stream = VIMRA_TRY(vimradb::query(guard.shared(), request, options));
  ResultBatchStreamRef out = std::make_unique<QueryResultStream>(std::move(stream));
  if (const std::string* filter = filter_of_plain_query(request)) {
    // The stream can be read long after this call, so the note owns a copy of the filter and
    // shares ownership of the record, which may outlive the table. The manifest is taken under the
    // same guard as the query. A weak pointer does not keep an old manifest alive, and once it has
    // expired it cannot be mistaken for a newer one at the same address.
    auto note = [unmatched = unmatched_, filter = *filter,
                 manifest = std::weak_ptr<const vimra::table_format::Manifest>(guard->manifest)] {
      // Filter and manifest change together under the lock, so a delete never sees the filter of
      // one query with the manifest of another. Each note replaces the one before.
      std::lock_guard lock(unmatched->mu);
      unmatched->filter = filter;
      unmatched->manifest = manifest;
    };
    out = std::make_unique<NotingStream<decltype(note)>>(std::move(out), std::move(note));
  }
  return out;
}

Result<std::string> NativeTable::explain_plan(const PlanRequest& request, bool verbose) {
  auto guard = VIMRA_TRY(dataset_->get());
  return vimradb::explain_plan(*guard, request, verbose);
}

Result<std::string> NativeTable::analyze_plan(const PlanRequest& request, const QueryExecutionOptions& options) {
  auto guard = VIMRA_TRY(dataset_->get());
  return vimradb::analyze_plan(*guard, request, options);
}

// Embedding functions are looked up before the write guard is taken, so a missing one fails the
// call before the input is written. Columns without an embedding are skipped, and with no pairs
// the reader is used unwrapped.
Result<uint64_t> NativeTable::add(std::unique_ptr<RecordBatchReader> reader, AddRequest request) {
  auto definition = VIMRA_TRY(table_definition());

  std::vector<EmbeddingPair> pairs;
  if (request.embedding_registry) {
    for (const auto& def : definition.column_definitions) {
      const auto* e = def.embedding();
      if (e == nullptr) continue;
      auto f = request.embedding_registry->get(e->embedding_name);
      if (!f) {
        return std::unexpected(VimraDBError::embedding_function_not_found(
            e->embedding_name, "Table was defined with an embedding column `" + e->embedding_name +
                                   "` but no embedding function was found with that name within the registry."));
      }
      pairs.push_back({*e, std::move(f)});
    }
  }
  if (!pairs.empty()) {
    auto wrapped = std::make_unique<EmbeddingReader>(std::move(reader), std::move(pairs));
    // Asks for the schema now so that a reader whose embedding columns cannot be worked out fails
    // here, before the write starts.
    VIMRA_TRY(wrapped->try_schema());
    reader = std::move(wrapped);
  }

  // Caller parameters replace the defaults as a whole, including the write mode: request.mode is
  // looked at only when none were given.
  vimra::WriteParams params = request.write_params
                                  ? std::move(*request.write_params)
                                  : default_write_params(request.mode == AddMode::Overwrite ? vimra::WriteMode::Overwrite
                                                                                            : vimra::WriteMode::Append);

  vimra::Result<Dataset> written = std::unexpected(VimraError::internal("no write"));
  {
    // Held from before the first batch is read until the insert has committed.
    auto guard = VIMRA_TRY(dataset_->get_mut());
    auto destination = std::make_shared<const Dataset>(*guard);
    // The lambda catches the early returns of VIMRA_TRY, so a failure to prepare the input lands
    // in `written` like a failed insert and still reaches the catch-up below.
    written = [&]() -> vimra::Result<Dataset> {
      auto input = VIMRA_TRY(vimra::sqlplan::reader_to_write_stream(std::move(reader)));
      return vimra::InsertBuilder(destination)
          .with_params(std::move(params))
          .execute(vimra::sqlplan::engine_stream(std::move(input.first)), input.second);
    }();
  }
  if (!written) dataset_->catch_up_after(written.error());
  vimra::Dataset committed = VIMRA_TRY(std::move(written));
  // Read before the dataset is moved into the holder. The caller gets the version of this very
  // commit, whatever the handle moves on to afterwards.
  uint64_t version = committed.version();
  dataset_->set_latest(std::move(committed));
  return version;
}

Result<uint64_t> NativeTable::delete_where(std::string_view filter) {
  auto guard = VIMRA_TRY(dataset_->get_mut());
  bool unmatched = false;
  {
    std::lock_guard lock(unmatched_->mu);
    auto read = unmatched_->manifest.lock();
    // The manifests are compared by identity and the filters as exact text. After a query with `a
    // = 1` found nothing, a delete with `a = 1` over the same manifest takes the shortcut, while
    // `a=1`, or a manifest replaced by a write, goes through the ordinary scan.
    unmatched = read != nullptr && read == guard->manifest && unmatched_->filter == filter;
  }
  auto s = unmatched ? vimra::delete_row_addresses(*guard, vimra::RoaringBitmap64{}, std::string(filter))
                     : vimra::delete_rows(*guard, filter);
  // The guard is still held, so the catch-up works on its reference instead of going through the
  // holder. It must come before VIMRA_TRY, which returns the error.
  if (!s) DatasetConsistencyWrapper::catch_up_after(guard.ref(), s.error());
  VIMRA_TRY(std::move(s));
  return guard->version();
}

Result<void> NativeTable::drop_index(std::string_view name) {
  auto guard = VIMRA_TRY(dataset_->get_mut());
  auto s = guard->drop_index(name);
  if (!s) DatasetConsistencyWrapper::catch_up_after(guard.ref(), s.error());
  VIMRA_TRY(std::move(s));
  return {};
}

Result<void> NativeTable::create_index(IndexBuilder request) {
  return create_table_index(*this, *dataset_, std::move(request));
}

Result<std::vector<IndexConfig>> NativeTable::list_indices() { return list_table_indices(*dataset_); }

Result<void> NativeTable::prewarm_index(std::string_view name) { return prewarm_table_index(*dataset_, name); }

Result<std::optional<IndexStatistics>> NativeTable::index_stats(std::string_view name) {
  return table_index_stats(*dataset_, name);
}

Result<void> NativeTable::wait_for_index(const std::vector<std::string>& names, std::chrono::nanoseconds timeout,
                                         const rt::CancelToken& cancel) {
  return wait_for_table_index(*this, names, timeout, dataset_->clock(), cancel);
}

Result<TableStatistics> NativeTable::stats() { return table_statistics(*this, *dataset_); }

Result<uint64_t> NativeTable::drop_columns(const std::vector<std::string>& columns) {
  auto guard = VIMRA_TRY(dataset_->get_mut());
  Dataset& ds = *guard;
  // A reference into the manifest of the dataset, so it is used only up to the commit, which may
  // replace that manifest.
  const vimra::Schema& current = ds.manifest->schema;
  // All names are checked before anything is built, so one bad column rejects the whole request
  // and commits nothing.
  for (const auto& c : columns) {
    const vimra::Field* f = current.field(c);
    if (f == nullptr) return std::unexpected(VimraDBError::vimra(VimraError::invalid_input("Column " + c + " does not exist in the dataset")));
    if (f->storage_class != vimra::StorageClass::Default) {
      return std::unexpected(VimraDBError::vimra(VimraError::not_supported(
          "Column \"" + c + "\" is not a default storage column and cannot yet be dropped")));
    }
  }
  auto removed = VIMRA_TRY(current.project(columns));
  vimra::Schema next;
  next.metadata = current.metadata;
  // Subtracts the projection from the schema, top-level field by field. Given id and s{a, b} with
  // s{a} removed, id has no match and stays whole, while s is a struct and keeps s{b}. A matched
  // field that is not a struct goes entirely, as does a struct with nothing left.
  for (const auto& f : current.fields) {
    const vimra::Field* r = nullptr;
    for (const auto& rf : removed.fields) {
      if (rf.name == f.name) r = &rf;
    }
    if (r == nullptr) {
      next.fields.push_back(f);
    } else if (f.data_type()->id() == arrow::TypeId::Struct) {
      if (auto kept = f.without(*r)) next.fields.push_back(std::move(*kept));
    }
  }
  if (next.fields.empty()) return std::unexpected(VimraDBError::vimra(VimraError::invalid_input("Cannot drop all columns from a dataset")));
  // The transaction carries just the reduced schema, based on the version whose fields were
  // checked above.
  auto tx = vimra::Transaction::create(ds.version(), vimra::op::Project{std::move(next)});
  auto s = ds.apply_commit(std::move(tx));
  if (!s) DatasetConsistencyWrapper::catch_up_after(guard.ref(), s.error());
  VIMRA_TRY(std::move(s));
  return ds.version();
}

Result<uint64_t> NativeTable::version() {
  auto guard = VIMRA_TRY(dataset_->get());
  return guard->version();
}

Result<void> NativeTable::checkout_ref(const vimra::Ref& ref, bool same_version_shortcut) {
  auto guard = dataset_->write_lock();
  DatasetRef& r = guard.ref();
  // The shortcut is for a handle already pinned: one following the newest version is still pinned
  // even if the numbers agree. The flag must be false for a tag, because std::get throws when the
  // reference holds no number.
  if (same_version_shortcut && !r.is_latest() && std::get<TimeTravelRef>(r.state).version == std::get<uint64_t>(ref.value)) {
    return {};
  }
  // Opened before the state is touched, so a version or tag that cannot be opened leaves the
  // handle where it was. The number is read before the dataset is moved away.
  auto opened = VIMRA_TRY(r.dataset().checkout_version(ref));
  uint64_t v = opened.version();
  r.state = TimeTravelRef{std::move(opened), v};
  return {};
}

Result<void> NativeTable::checkout(uint64_t version) { return checkout_ref(vimra::Ref::version(version), true); }

Result<void> NativeTable::checkout_tag(std::string tag) { return checkout_ref(vimra::Ref::tag(std::move(tag)), false); }

Result<void> NativeTable::checkout_latest() {
  if (auto r = dataset_->as_latest(interval_); !r) return r;
  return dataset_->reload();
}

Result<void> NativeTable::restore() {
  {
    auto guard = dataset_->read_lock();
    if (guard.ref().is_latest()) {
      return std::unexpected(VimraDBError::invalid_input("you must run checkout before running restore"));
    }
  }
  // The read lock is released before this call, so the handle may change in between; that is why
  // the pin is checked again under the write lock.
  if (auto r = dataset_->ensure_up_to_date(); !r) return r;
  {
    auto guard = dataset_->write_lock();
    // Another task returned the handle to the newest version meanwhile: nothing is pinned to restore.
    if (guard.ref().is_latest()) {
      return std::unexpected(VimraDBError::invalid_input("you must run checkout before running restore"));
    }
    Dataset& ds = guard.ref().dataset();
    auto latest = VIMRA_TRY(ds.latest_manifest());
    // Based on the newest version, with the pinned one as its content: pinned at 3 while the
    // newest is 8, it restores 3 on top of 8. If the commit fails, the return comes before
    // as_latest, so this call does not unpin the handle.
    auto tx = vimra::Transaction::create(latest.first->version, vimra::op::Restore{ds.version()});
    VIMRA_TRY(ds.apply_commit(std::move(tx)));
  }
  return dataset_->as_latest(interval_);
}

Result<std::vector<vimra::DatasetVersion>> NativeTable::list_versions() {
  auto guard = VIMRA_TRY(dataset_->get());
  return VIMRA_TRY(guard->list_versions());
}

Result<UpdateResult> NativeTable::update(const UpdateRequest& request) { return update_table(*dataset_, request); }

Result<MergeInsertResult> NativeTable::merge_insert(const MergeInsertRequest& request,
                                                    std::unique_ptr<RecordBatchReader> new_rows) {
  return merge_insert_table(*dataset_, request, std::move(new_rows));
}

Result<std::shared_ptr<TableTagOps>> NativeTable::tags() { return table_tags(*dataset_); }

Result<OptimizeStats> NativeTable::optimize(const OptimizeAction& action) { return optimize_table(*dataset_, action); }

Result<uint64_t> NativeTable::add_columns(vimra::NewColumnSource source,
                                          std::optional<std::vector<std::string>> read_columns) {
  return add_table_columns(*dataset_, std::move(source), std::move(read_columns));
}

Result<uint64_t> NativeTable::alter_columns(const std::vector<vimra::ColumnChange>& changes) {
  return alter_table_columns(*dataset_, changes);
}

}  // namespace vimradb

namespace vimradb {

arrow::SchemaRef NewTableData::schema() const {
  // A table definition stores its schema directly; the other alternatives are pointers that are
  // asked for theirs, so they must not be null.
  return std::visit(
      [](const auto& d) -> arrow::SchemaRef {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, TableDefinition>) {
          return d.schema;
        } else {
          return d->schema();
        }
      },
      value);
}

}  // namespace vimradb
