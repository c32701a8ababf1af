#include "vimra/exec/take.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <set>
#include <span>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/window.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-io/object_store.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/exec/io_metrics.h"
#include "vimra/fragment/query_opened_files.h"

namespace vimra {

namespace {


bool has_column(const arrow::Schema& s, std::string_view name) { return s.field_with_name(name) != nullptr; }

// A row whose row column is null (a deleted row read with deletions kept) takes nothing, so
// every taken top-level column can hold nulls whatever the dataset declares.
Field nullable_copy(Field f) {
  f.nullable = true;
  return f;
}

arrow::SchemaRef make_nullable_fields(const arrow::Schema& s) {
  arrow::Fields fields;
  for (const auto& f : s.fields()) fields.push_back(f->is_nullable() ? f : f->with_nullable(true));
  return std::make_shared<const arrow::Schema>(std::move(fields), s.metadata());
}

// The schema with every field nullable: a pure function of the schema, which for a take is
// its reader's output schema, the same object query after query. The last few are kept per
// thread with the schema they were made from (held, so its address is no other's while
// kept): made for each batch they were a field list, a field per non-nullable column and a
// schema, ~4 allocations of peer_queries_bench's point lookup.
arrow::SchemaRef with_nullable_fields(const arrow::SchemaRef& s) {
  using Made = std::pair<arrow::SchemaRef, arrow::SchemaRef>;
  thread_local RecentValues<Made, 8> kept;
  if (const Made* found = kept.find([&](const Made& m) { return m.first == s || *m.first == *s; })) {
    return found->second;
  }
  arrow::SchemaRef made = make_nullable_fields(*s);
  kept.put(Made{s, made});
  return made;
}

// The output holds every input column in input order (a struct the input carries in part
// gains the missing children, in the dataset's child order), then the taken top-level
// columns in dataset order; the metadata is the dataset schema's.
sql::Result<arrow::SchemaRef> take_output_schema(const Schema& base, const Projection& working,
                                                 const Schema& working_schema, const arrow::Schema& input) {
  std::set<int32_t> seen;
  arrow::Fields out;
  out.reserve(input.num_fields() + working_schema.fields.size());
  for (const auto& f : input.fields()) {
    auto converted = Field::try_from_arrow(*f);
    if (!converted) {
      std::string text =
          fmt::format("TakeExec input column {} has no engine field: {}", f->name(), converted.error().to_string());
      return std::unexpected(
          sql::SqlError::carrying(sql::SqlErrorKind::Internal, std::move(text), std::move(converted).error()));
    }
    const Field* in_dataset = base.field(f->name());
    if (in_dataset == nullptr) {
      out.push_back(f);
      continue;
    }
    seen.insert(in_dataset->id);
    auto remainder = in_dataset->project_by_projection(working.field_ids, working.blob_handling);
    if (!remainder) {
      out.push_back(f);
      continue;
    }
    out.push_back(converted->merge_ordered_by(*remainder, *in_dataset).to_arrow_field());
  }
  for (const auto& f : working_schema.fields) {
    if (!seen.contains(f.id)) out.push_back(nullable_copy(f).to_arrow_field());
  }
  return std::make_shared<const arrow::Schema>(std::move(out), base.metadata);
}

// What try_new works out from the dataset schema, the asked projection and the input's
// schema: a pure function of the three, asked again by every query of the same shape (each
// plan builds its takes, and the optimizer rebuilds them when it merges two). The last few
// are kept per thread, keyed by the schemas' values, so a handle moved to another version
// or a changed input never meets another's set-up.
struct TakeSetup {
  Schema base;
  FieldIdSet field_ids;
  bool with_row_id = false;
  bool with_row_addr = false;
  BlobProjectionMode blob_handling;
  arrow::SchemaRef input;
  // The working projection's parts and the schemas made from it.
  FieldIdSet working_ids;
  bool working_row_id = false;
  bool working_row_addr = false;
  std::shared_ptr<const Schema> schema_to_take;
  arrow::SchemaRef output_schema;

  bool matches(const Schema& b, const Projection& p, const arrow::SchemaRef& in) const {
    return p.with_row_id == with_row_id && p.with_row_addr == with_row_addr && p.blob_handling == blob_handling &&
           p.field_ids == field_ids && (in == input || *in == *input) && b == base;
  }
};

RecentValues<std::shared_ptr<const TakeSetup>, 8>& kept_setups() {
  thread_local RecentValues<std::shared_ptr<const TakeSetup>, 8> kept;
  return kept;
}

std::shared_ptr<const TakeSetup> find_setup(const Schema& base, const Projection& p, const arrow::SchemaRef& in) {
  const auto* found =
      kept_setups().find([&](const std::shared_ptr<const TakeSetup>& k) { return k->matches(base, p, in); });
  return found != nullptr ? *found : nullptr;
}

void keep_setup(std::shared_ptr<const TakeSetup> setup) { kept_setups().put(std::move(setup)); }

}  // namespace

// ---- TakeStream ----

sql::Result<std::shared_ptr<const FragmentReader>> TakeStream::get_fragment_reader(const std::shared_ptr<TakeStream>& self,
                                                                                   uint32_t fragment_id) {
  // The stream, which the caller holds, keeps the cell.
  ReaderCell* cell = nullptr;
  {
    std::lock_guard lock(self->mu_);
    if (!self->first_fragment_) self->first_fragment_ = fragment_id;
    if (*self->first_fragment_ == fragment_id) {
      cell = &self->first_cell_;
    } else {
      auto& slot = self->open_fragments_[fragment_id];
      if (!slot) slot = std::make_shared<ReaderCell>();
      cell = slot.get();
    }
  }
  auto reader = cell->get_or_try_init([&]() -> sql::Result<std::shared_ptr<const FragmentReader>> {
    // The first record with the id, read where it lies in the stream's dataset: no copy of
    // the dataset or the record per open.
    std::optional<FileFragment> fragment;
    for (const auto& record : *self->dataset->manifest->fragments) {
      if (record.id != fragment_id) continue;
      fragment = FileFragment::of_manifest_record(self->dataset, record);
      break;
    }
    if (!fragment) {
      return std::unexpected(sql::SqlError::execution(
          fmt::format("The input to a take operation specified fragment id {} but this fragment does not exist in the "
                      "dataset",
                      fragment_id)));
    }
    FragmentOpenOptions options;
    options.scheduler = self->scheduler;
    options.query_files = self->query_files;
    // A take of a few rows reads them on the pulling thread (V2Reader::take_all_tasks_under):
    // opened to read in place, the reader serves such takes itself. Larger takes read
    // through the scheduler's slots, as before.
    options.read_in_place = self->dataset->object_store->reads_locally();
    auto opened = VIMRA_TRY(fragment->open(*self->schema_to_take, options));
    self->fragments_opened.fetch_add(1, std::memory_order_relaxed);
    return std::make_shared<const FragmentReader>(std::move(opened));
  });
  return *VIMRA_TRY(std::move(reader));
}

namespace {

// One entry per input row: its address, or none for a row that takes nothing (a deleted
// row read with its row columns null gets null taken columns instead of another row's).
// Read by `_rowid`, a batch none of whose ids this version holds is cut to no rows.
sql::Result<std::vector<std::optional<uint64_t>>> row_addresses(const std::shared_ptr<TakeStream>& self,
                                                               arrow::RecordBatch& batch) {
  std::vector<std::optional<uint64_t>> addresses;
  addresses.reserve(static_cast<size_t>(batch.num_rows()));
  auto read_u64 = [&](const arrow::ArrayRef& column, std::string_view name) -> sql::Result<const arrow::UInt64Array*> {
    auto values = arrow::downcast<arrow::UInt64Array>(column);
    if (values == nullptr) {
      return std::unexpected(sql::SqlError::execution(fmt::format("TakeExec expects {} to be UInt64", name)));
    }
    return values.get();
  };
  if (auto addr_col = batch.column_by_name(kRowAddrColumn)) {
    auto values = VIMRA_TRY(read_u64(addr_col, kRowAddrColumn));
    for (int64_t i = 0; i < values->length(); ++i)
      addresses.push_back(values->is_null(i) ? std::nullopt : std::optional<uint64_t>(values->value(i)));
  } else if (auto id_col = batch.column_by_name(kRowIdColumn)) {
    auto values = VIMRA_TRY(read_u64(id_col, kRowIdColumn));
    auto index = VIMRA_TRY(load_row_id_index(*self->dataset));
    if (index == nullptr) {
      for (int64_t i = 0; i < values->length(); ++i)
        addresses.push_back(values->is_null(i) ? std::nullopt : std::optional<uint64_t>(values->value(i)));
    } else {
      // A batch none of whose ids this version holds takes nothing; one that holds some of
      // them fails, its taken rows not matching its own.
      size_t found = 0;
      size_t missing = 0;
      for (int64_t i = 0; i < values->length(); ++i) {
        if (values->is_null(i)) {
          addresses.push_back(std::nullopt);
          continue;
        }
        if (auto a = index->get(values->value(i))) {
          addresses.push_back(*a);
          ++found;
        } else {
          ++missing;
        }
      }
      if (missing > 0 && addresses.empty()) {
        batch = batch.slice(0, 0);
      } else if (missing > 0) {
        self->output_rows->add(found);
        self->batches_processed->add(1);
        return std::unexpected(sql::SqlError::from_arrow(arrow::Error::invalid_argument(
            fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}", batch.num_rows(),
                        addresses.size()))));
      }
    }
  } else {
    return std::unexpected(VimraError::internal("Expected option to have value").into_sql_engine_error());
  }
  return addresses;
}

// The addresses the rows take, in address order.
struct WantedRows {
  std::vector<uint64_t> wanted;
  // How many rows of the batch take something.
  size_t taking = 0;
  // The position in the batch of each row that takes something, in batch order; left empty
  // when every row does (the positions are then the batch's own).
  std::vector<uint32_t> wanted_rows;
  // Puts rows taken in address order back in batch order; null when the orders agree.
  std::shared_ptr<const arrow::UInt32Array> restore;
};

sql::Result<WantedRows> wanted_rows_of(const std::vector<std::optional<uint64_t>>& addresses) {
  // Rows that take something, with their position in the batch. The lists are made at their
  // length, and the positions only when a row takes nothing: grown row by row they were
  // ~12 allocations of a re-rank's 20-row take, and a point lookup's row made both.
  WantedRows out;
  out.taking = static_cast<size_t>(
      std::count_if(addresses.begin(), addresses.end(), [](const auto& a) { return a.has_value(); }));
  std::vector<uint64_t>& wanted = out.wanted;
  wanted.reserve(out.taking);
  const bool every_row = out.taking == addresses.size();
  if (!every_row) out.wanted_rows.reserve(out.taking);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i]) {
      wanted.push_back(*addresses[i]);
      if (!every_row) out.wanted_rows.push_back(static_cast<uint32_t>(i));
    }
  }

  if (!std::is_sorted(wanted.begin(), wanted.end())) {
    // The order of a stable sort, by address then position: a sort of positions in place,
    // where an array of the addresses and the sort's array of indices cost ~7 allocations.
    // Equal addresses take the same row, so the rows come out the same in any order of them.
    std::vector<uint32_t> perm(wanted.size());
    std::iota(perm.begin(), perm.end(), uint32_t{0});
    std::sort(perm.begin(), perm.end(), [&](uint32_t a, uint32_t b) {
      return wanted[a] < wanted[b] || (wanted[a] == wanted[b] && a < b);
    });
    std::vector<uint64_t> sorted(wanted.size());
    std::vector<uint32_t> inverse(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
      sorted[i] = wanted[perm[i]];
      inverse[perm[i]] = static_cast<uint32_t>(i);
    }
    wanted = std::move(sorted);
    out.restore = arrow::UInt32Array::from_vector(std::move(inverse));
  }
  return out;
}

// One take per fragment run of the batch.
struct Group {
  uint32_t fragment_id = 0;
  std::vector<uint32_t> offsets;
};

// The sorted addresses, grouped by fragment.
std::vector<Group> fragment_groups(const std::vector<uint64_t>& wanted) {
  std::vector<Group> groups;
  for (uint64_t address : wanted) {
    auto fragment_id = static_cast<uint32_t>(address >> 32);
    if (groups.empty() || groups.back().fragment_id != fragment_id) groups.push_back(Group{fragment_id, {}});
    groups.back().offsets.push_back(static_cast<uint32_t>(address));
  }
  return groups;
}

// The readers of the groups' fragments, obtained one after another in group (ascending
// fragment) order.
sql::Result<std::vector<std::shared_ptr<const FragmentReader>>> group_readers(const std::shared_ptr<TakeStream>& self,
                                                                              const std::vector<Group>& groups) {
  std::vector<std::shared_ptr<const FragmentReader>> readers;
  readers.reserve(groups.size());
  for (const Group& g : groups) readers.push_back(VIMRA_TRY(TakeStream::get_fragment_reader(self, g.fragment_id)));
  return readers;
}

// One group's rows, taken from its fragment's reader through the stream's scheduler.
sql::Result<arrow::RecordBatch> take_group_rows(const std::shared_ptr<TakeStream>& self,
                                                const std::shared_ptr<const FragmentReader>& reader,
                                                std::vector<uint32_t> offsets, uint32_t hint) {
  return VIMRA_TRY(FragmentReader::take_as_batch(reader, std::move(offsets), hint, self->scheduler));
}

// The rows of every group, taken from its fragment, in group order: every take at once.
sql::Result<std::vector<arrow::RecordBatch>> take_groups(const std::shared_ptr<TakeStream>& self, std::vector<Group> groups,
                                                         std::vector<std::shared_ptr<const FragmentReader>> readers,
                                                         uint32_t hint) {
  auto take_group = [self, hint](std::shared_ptr<const FragmentReader> reader,
                                 std::vector<uint32_t> offsets) -> sql::Result<arrow::RecordBatch> {
    return take_group_rows(self, reader, std::move(offsets), hint);
  };
  // The first group's take runs on this task while the others run on the pool (this task
  // would only wait for them, and a hand-off fewer is a wake of a sleeping worker fewer);
  // one fragment has nothing to run beside it.
  if (groups.empty()) return std::vector<arrow::RecordBatch>();
  std::vector<rt::Future<sql::Result<arrow::RecordBatch>>> takes;
  takes.reserve(groups.size());
  std::vector<rt::Future<sql::Result<arrow::RecordBatch>>> others;
  others.reserve(groups.size() - 1);
  for (size_t i = 1; i < groups.size(); ++i) {
    others.push_back(
        rt::spawn([take_group, reader = std::move(readers[i]), offsets = std::move(groups[i].offsets)]() mutable {
          return take_group(std::move(reader), std::move(offsets));
        }));
  }
  takes.push_back(rt::Future<sql::Result<arrow::RecordBatch>>::ready(
      take_group(std::move(readers[0]), std::move(groups[0].offsets))));
  for (auto& f : others) takes.push_back(std::move(f));
  std::vector<arrow::RecordBatch> taken;
  taken.reserve(takes.size());
  std::optional<sql::SqlError> first_error;
  // Every take is waited for, so no task outlives the batch; the first error in fragment
  // order fails it.
  const auto join_error = join_error_map<sql::SqlError>();
  for (auto& f : takes) {
    auto r = f.get();
    if (first_error) continue;
    if (!r) {
      first_error = join_error(std::move(r).error());
    } else if (!*r) {
      first_error = std::move(*r).error();
    } else {
      taken.push_back(std::move(**r));
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return taken;
}

// The taken rows in batch order, with nullable columns; rows of the batch without an
// address get nulls.
sql::Result<arrow::RecordBatch> joined_in_batch_order(const std::shared_ptr<TakeStream>& self,
                                                      std::span<const arrow::RecordBatch> taken,
                                                      const WantedRows& wanted, size_t batch_rows) {
  const std::vector<uint32_t>& wanted_rows = wanted.wanted_rows;
  const std::shared_ptr<const arrow::UInt32Array>& restore = wanted.restore;
  arrow::SchemaRef taken_schema =
      taken.empty() ? projection_output_schema(*self->schema_to_take) : taken.front().schema();
  // One fragment's rows are the joined rows as they are: the concatenation of one batch is
  // a slice of each of its columns, ~25 allocations of a point lookup of every column.
  auto joined = taken.empty()       ? arrow::RecordBatch::new_empty(taken_schema)
                : taken.size() == 1 ? taken.front()
                                    : VIMRA_TRY(arrow::compute::concat_batches(
                                          taken_schema, std::vector<arrow::RecordBatch>(taken.begin(), taken.end())));
  if (restore) joined = VIMRA_TRY(RecordBatchExt::take_by_indices(joined, *restore));
  joined = VIMRA_TRY(joined.with_schema(with_nullable_fields(joined.schema())));
  if (wanted.taking != batch_rows) {
    // Spread the taken rows over the batch; rows without an address get nulls.
    std::vector<std::optional<uint32_t>> spread(batch_rows);
    for (size_t i = 0; i < wanted_rows.size(); ++i) spread[wanted_rows[i]] = static_cast<uint32_t>(i);
    auto indices = arrow::UInt32Array::from_optional(spread);
    joined = VIMRA_TRY(arrow::compute::take_record_batch(joined, *indices));
  }
  return joined;
}

}  // namespace

sql::Result<arrow::RecordBatch> TakeStream::map_batch(const std::shared_ptr<TakeStream>& self,
                                                      const arrow::RecordBatch& input_batch, uint64_t ordinal) {
  sql::ScopedTimer planning(self->elapsed_compute);
  const auto hint = static_cast<uint32_t>(ordinal);
  arrow::RecordBatch batch = input_batch;

  auto addresses = VIMRA_TRY(row_addresses(self, batch));
  auto wanted = VIMRA_TRY(wanted_rows_of(addresses));
  std::vector<arrow::RecordBatch> taken_groups;
  std::optional<arrow::RecordBatch> taken_one;
  if (!wanted.wanted.empty() && (wanted.wanted.front() >> 32) == (wanted.wanted.back() >> 32)) {
    // Every row in one fragment (the addresses are sorted), as a point lookup's or a re-rank's
    // rows mostly are: its one take runs here with no list of groups, readers, tasks and
    // results around it, which the form below made for it (~6 allocations of
    // peer_queries_bench's point lookup; 440 to 428 with the kept nullable schema and the first
    // fragment's cell). The same reader, rows and errors either way.
    const auto fragment_id = static_cast<uint32_t>(wanted.wanted.front() >> 32);
    std::vector<uint32_t> offsets(wanted.wanted.size());
    for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<uint32_t>(wanted.wanted[i]);
    auto reader = VIMRA_TRY(get_fragment_reader(self, fragment_id));
    planning.stop();
    taken_one = VIMRA_TRY(take_group_rows(self, reader, std::move(offsets), hint));
  } else {
    std::vector<Group> groups = fragment_groups(wanted.wanted);
    auto readers = VIMRA_TRY(group_readers(self, groups));
    planning.stop();
    taken_groups = VIMRA_TRY(take_groups(self, std::move(groups), std::move(readers), hint));
  }
  std::span<const arrow::RecordBatch> taken =
      taken_one ? std::span<const arrow::RecordBatch>(&*taken_one, 1) : std::span<const arrow::RecordBatch>(taken_groups);
  if (taken.empty() && wanted.taking == addresses.size()) {
    // No rows at all (an empty batch, or none of the ids found).
    return arrow::RecordBatch::new_empty(self->output_schema);
  }

  sql::ScopedTimer joining(self->elapsed_compute);
  auto joined = VIMRA_TRY(joined_in_batch_order(self, taken, wanted, addresses.size()));
  self->output_rows->add(static_cast<uint64_t>(joined.num_rows()));
  self->batches_processed->add(1);
  return VIMRA_TRY(RecordBatchExt::merge_with_schema(batch, joined, *self->output_schema));
}

// ---- TakeExec ----

TakeExec::TakeExec(std::shared_ptr<const Dataset> dataset, Projection output_projection,
                   std::shared_ptr<const Schema> schema_to_take, arrow::SchemaRef output_schema,
                   sql::ExecutionPlanRef input, sql::PlanProperties properties)
    : dataset_(std::move(dataset)),
      output_projection_(std::move(output_projection)),
      schema_to_take_(std::move(schema_to_take)),
      output_schema_(std::move(output_schema)),
      input_(std::move(input)),
      properties_(std::move(properties)),
      batch_parallelism_(get_num_compute_intensive_cpus()) {}

sql::Result<std::optional<std::shared_ptr<const TakeExec>>> TakeExec::try_new(std::shared_ptr<const Dataset> dataset,
                                                                              sql::ExecutionPlanRef input,
                                                                              Projection projection) {
  const arrow::SchemaRef in_schema = input->schema();
  const Schema& base = projection.schema_source->schema();
  std::shared_ptr<const TakeSetup> setup = find_setup(base, projection, in_schema);
  if (setup == nullptr) {
    Projection working = projection;
    const bool input_has_row_id = has_column(*in_schema, kRowIdColumn);
    const bool input_has_row_addr = has_column(*in_schema, kRowAddrColumn);
    if (input_has_row_id) working.with_row_id = false;
    if (input_has_row_addr) working.with_row_addr = false;

    // The engine's refusal reaches the SQL layer as an execution error holding its text.
    auto carried = VIMRA_TRY(base.project_by_schema(*in_schema, MissingMode::Skip, false));
    for (const Field* f : carried.fields_pre_order()) {
      if (f->id >= 0) {
        working.field_ids.erase(f->id);
      } else if (f->name == kRowIdColumn) {
        working.with_row_id = false;
      } else if (f->name == kRowAddrColumn) {
        working.with_row_addr = false;
      }
    }
    auto made = std::make_shared<TakeSetup>();
    if (!working.field_ids.empty() && (input_has_row_addr || input_has_row_id) && !working.with_row_id &&
        !working.with_row_addr) {
      Schema working_schema = working.to_schema();
      made->output_schema = VIMRA_TRY(take_output_schema(base, working, working_schema, *in_schema));
      made->schema_to_take = std::make_shared<const Schema>(std::move(working_schema));
    }
    made->base = base;
    made->field_ids = projection.field_ids;
    made->with_row_id = projection.with_row_id;
    made->with_row_addr = projection.with_row_addr;
    made->blob_handling = projection.blob_handling;
    made->input = in_schema;
    made->working_ids = std::move(working.field_ids);
    made->working_row_id = working.with_row_id;
    made->working_row_addr = working.with_row_addr;
    setup = made;
    keep_setup(std::move(made));
  }

  if (setup->working_ids.empty()) return std::nullopt;
  if (!has_column(*in_schema, kRowAddrColumn) && !has_column(*in_schema, kRowIdColumn)) {
    return std::unexpected(
        sql::SqlError::plan("TakeExec requires the input plan to have a column named '_rowaddr' or '_rowid'"));
  }
  if (setup->working_row_id || setup->working_row_addr) {
    // Reachable from caller options (a search asked for row addresses it does not carry):
    // a refusal, not a stop.
    Projection working = projection;
    working.field_ids = setup->working_ids;
    working.with_row_id = setup->working_row_id;
    working.with_row_addr = setup->working_row_addr;
    return std::unexpected(VimraError::invalid_input(
        "Take should not be used to insert row_id / row_addr: " + working.debug_string()).into_sql_engine_error());
  }

  const auto& in_props = input->properties();
  sql::PlanProperties properties(sql::EquivalenceProperties(setup->output_schema), in_props.partitioning,
                                 in_props.emission_type, in_props.boundedness);
  return std::make_shared<const TakeExec>(std::move(dataset), std::move(projection), setup->schema_to_take,
                                          setup->output_schema, std::move(input), std::move(properties));
}

std::shared_ptr<const TakeExec> TakeExec::with_batch_parallelism(size_t n) const {
  auto copy = std::make_shared<TakeExec>(dataset_, output_projection_, schema_to_take_, output_schema_, input_,
                                         properties_);
  copy->batch_parallelism_ = n == 0 ? 1 : n;
  return copy;
}

sql::Result<sql::ExecutionPlanRef> TakeExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(sql::SqlError::internal("TakeExec wrong number of children"));
  auto rebuilt = VIMRA_TRY(try_new(dataset_, children[0], output_projection_));
  if (!rebuilt) return children[0];
  if ((*rebuilt)->batch_parallelism_ == batch_parallelism_) return *rebuilt;
  return (*rebuilt)->with_batch_parallelism(batch_parallelism_);
}

namespace {

// One output partition: a task per input batch, at most N held (running or finished and
// not yet handed out), results in input order; an input error goes out at once, ahead of the
// batches still being taken, and the stream goes on. At the end the scheduler's totals go
// into the I/O counters once.
class TakeOutputStream final : public sql::RecordBatchStream {
 public:
  TakeOutputStream(arrow::SchemaRef schema, std::shared_ptr<sql::RecordBatchStream> input, size_t n,
                   std::shared_ptr<TakeStream> shared, IoMetrics io, std::shared_ptr<sql::BaselineMetrics> baseline)
      : schema_(std::move(schema)),
        input_(std::move(input)),
        n_(std::max<size_t>(n, 1)),
        shared_(std::move(shared)),
        io_(std::move(io)),
        baseline_(std::move(baseline)) {
    set_after_error(rt::AfterError::GoOn);
  }
  ~TakeOutputStream() override { finish(); }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  using Taken = rt::Future<sql::Result<arrow::RecordBatch>>;
  // One batch's take, run once: by its task or, when no pool thread has begun it by the
  // time its result is wanted, by the consumer.
  struct Job {
    Job(std::shared_ptr<TakeStream> s, arrow::RecordBatch b, uint64_t o)
        : shared(std::move(s)), batch(std::move(b)), ordinal(o) {}
    sql::Result<arrow::RecordBatch> run() const { return TakeStream::map_batch(shared, batch, ordinal); }
    std::shared_ptr<TakeStream> shared;
    arrow::RecordBatch batch;
    uint64_t ordinal;
    std::atomic<bool> claimed{false};
  };
  struct Held {
    std::shared_ptr<Job> job;
    Taken task;
  };

  sql::BatchResult pull() override {
    if (n_ == 1 && held_.empty() && !input_done_) {
      // One batch at a time: the input is asked for no other while this one is held, so it
      // is taken here as it arrives, with no task to hand it to and wait for.
      sql::BatchResult item = next_input();
      const uint64_t ordinal = ordinal_++;
      if (!item) return item;
      if (*item) return TakeStream::map_batch(shared_, **item, ordinal);
      input_done_ = true;
    }
    while (!input_done_ && held_.size() < n_) {
      sql::BatchResult item = next_input();
      const uint64_t ordinal = ordinal_++;
      if (!item) return item;
      if (!*item) {
        input_done_ = true;
        break;
      }
      // Each batch's task starts as it arrives: the input is not asked for another first,
      // which for an input that waits (a search, a slow read) would hold the first result back.
      if (held_.empty()) {
        // An input that says it holds nothing more: there is nothing to poll or overlap, and
        // the batch is taken here, where its result is awaited next.
        const auto more = input_->size_hint();
        if (more.upper && *more.upper == 0) {
          input_done_ = true;
          return TakeStream::map_batch(shared_, **item, ordinal);
        }
      }
      auto job = std::make_shared<Job>(shared_, std::move(**item), ordinal);
      Taken task = rt::spawn([job]() -> sql::Result<arrow::RecordBatch> {
        if (job->claimed.exchange(true)) return std::unexpected(sql::SqlError::internal("taken by its consumer"));
        return job->run();
      });
      if (held_.capacity() == 0) held_.reserve(n_);
      held_.push_back(Held{std::move(job), std::move(task)});
    }
    if (held_.empty()) {
      if (!totals_added_) {
        io_.add(shared_->scheduler->stats());
        totals_added_ = true;
      }
      return std::optional<arrow::RecordBatch>();
    }
    Held next = std::move(held_.front());
    held_.erase(held_.begin());
    // A task no pool thread has taken up yet is run here, where its result is awaited: a
    // lone batch (a refine's or a point lookup's take) then mostly costs no wait for a waking
    // worker (ann_search_bench's IVF_HNSW_SQ nprobe 2 refine 2, CPU a query: 242-260 us
    // waiting for the task, 192-211 us taking it here). The same batch is taken with the same
    // rows either way; the task left behind only finds the batch claimed.
    if (!next.job->claimed.exchange(true)) {
      spent_.push_back(std::move(next.task));
      std::erase_if(spent_, [](const Taken& t) { return t.is_ready(); });
      return next.job->run();
    }
    auto outcome = next.task.get();
    if (!outcome) {
      std::string text = "TakeExec batch task ended without a result: " + outcome.error().to_string();
      return std::unexpected(
          sql::SqlError::carrying(sql::SqlErrorKind::Internal, std::move(text), std::move(outcome).error()));
    }
    return std::move(*outcome);
  }

  sql::BatchResult next_input() { return input_->next(); }

  void on_end() override { finish(); }
  // Tasks not yet started are cancelled, started ones waited for: none outlives the stream.
  void finish() {
    for (Held& h : held_) spent_.push_back(std::move(h.task));
    held_.clear();
    rt::cancel_and_wait(spent_);
    spent_.clear();
    input_.reset();
    if (baseline_) baseline_->done();
    baseline_.reset();
  }

  arrow::SchemaRef schema_;
  std::shared_ptr<sql::RecordBatchStream> input_;
  size_t n_;
  std::shared_ptr<TakeStream> shared_;
  IoMetrics io_;
  std::shared_ptr<sql::BaselineMetrics> baseline_;
  // In input order, at most n_. A list made at the first task, where a deque made its map and
  // first chunk with the stream (2 allocations of every take stream, a point lookup's too).
  std::vector<Held> held_;
  // Tasks whose batch was taken here instead: waited for (or cancelled) at the end.
  std::vector<Taken> spent_;
  uint64_t ordinal_ = 0;
  bool input_done_ = false;
  bool totals_added_ = false;
};

}  // namespace

sql::Result<sql::SendableRecordBatchStream> TakeExec::execute(size_t partition, const sql::TaskContextRef& ctx) const {
  // Made before the input runs: the read below finds it, and keeps there the files it opens.
  std::shared_ptr<QueryOpenedFiles> query_files =
      ctx ? ctx->shared<QueryOpenedFiles>([] { return std::make_shared<QueryOpenedFiles>(); }) : nullptr;
  auto input_stream = VIMRA_TRY(input_->execute(partition, ctx));
  auto input = std::shared_ptr<sql::RecordBatchStream>(std::move(input_stream));
  // The stream's set-up (scheduler, map, metrics) waits for its first pull.
  auto make = [dataset = dataset_, schema_to_take = schema_to_take_, output_schema = output_schema_,
               metrics = metrics_, input, partition, query_files = std::move(query_files),
               n = batch_parallelism_]() -> sql::Result<sql::SendableRecordBatchStream> {
    const auto& store = dataset->object_store;
    auto parallelism = VIMRA_TRY(io::get_io_parallelism(*store));
    auto scheduler = VIMRA_TRY(io::ScanScheduler::make(store, io::SchedulerConfig::for_read_slots(parallelism)));

    auto shared = std::make_shared<TakeStream>();
    shared->dataset = dataset;
    shared->schema_to_take = schema_to_take;
    shared->output_schema = output_schema;
    shared->scheduler = std::move(scheduler);
    shared->query_files = query_files;
    shared->batches_processed = sqlplan::register_count_metric(*metrics, "batches_processed", partition);
    auto baseline = std::make_shared<sql::BaselineMetrics>(*metrics, partition);
    shared->output_rows = baseline->output_rows();
    shared->elapsed_compute = baseline->elapsed_compute();
    return std::make_unique<TakeOutputStream>(output_schema, input, n, std::move(shared),
                                              IoMetrics::registered(*metrics, partition), std::move(baseline));
  };
  // The take stream it builds reads on after an error: those above it are told so now.
  return sql::deferred_stream(output_schema_, std::move(make), rt::AfterError::GoOn);
}

sql::Result<sql::Statistics> TakeExec::partition_statistics(std::optional<size_t> partition) const {
  auto in = VIMRA_TRY(input_->partition_statistics(partition));
  auto out = sql::Statistics::new_unknown(*output_schema_);
  out.num_rows = in.num_rows;
  return out;
}

std::string TakeExec::display(sql::DisplayFormatType t) const {
  std::set<std::string> taken;
  for (const auto& f : schema_to_take_->fields) taken.insert(f.name);
  std::string cols;
  for (size_t i = 0; i < output_schema_->num_fields(); ++i) {
    const auto& name = output_schema_->field(i)->name();
    if (i > 0) cols += ", ";
    cols += taken.contains(name) ? "(" + name + ")" : name;
  }
  if (t == sql::DisplayFormatType::TreeRender) return "Take\ncolumns=" + cols;
  return "Take: columns=" + cols;
}

std::string TakeExec::debug_string() const {
  return fmt::format(
      "TakeExec {{ dataset: {}, output_projection: {}, schema_to_take: {}, output_schema: {}, input: {}, "
      "properties: {}, metrics: .. }}",
      dataset_->uri, output_projection_.debug_string(), schema_to_take_->debug_string(), output_schema_->debug_string(),
      input_->name(), properties_.partitioning.to_string());
}

}  // namespace vimra
