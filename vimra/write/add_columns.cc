/*
 * Adds columns to a dataset by building new fragment metadata and a merged schema, then committing
 * both in one transaction. A source of new columns can be a batch function, SQL expressions, a
 * stream, a reader or all-null columns, and each kind settles its output schema and has the names
 * checked before data is written. Expressions that are plain typed nulls may first be rewritten
 * into the all-null kind, which writes no data. Whatever the kind, field ids are assigned last, on
 * the merge of the old schema with the output schema.
 */
#include "vimra/write/add_columns.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vimra-core/arrow_error.h"
#include "vimra-core/stored_text.h"
#include "vimra-file/file_version.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/insert.h"

namespace vimra {

namespace {

// Nullability is part of the text because the comparison below tests it: "x: int32" and "x: int32
// not null" would otherwise look alike in the error.
std::string field_text(const arrow::Field& f) {
  return fmt::format("{}: {}{}", f.name(), f.data_type()->to_string(), f.is_nullable() ? "" : " not null");
}

// The batch function's promise checked batch by batch: its ids were settled from
// `output_schema`, so a batch with other fields would write ids the schema does not carry.
BatchMapper checked_against(BatchMapper function, arrow::SchemaRef output_schema) {
  // Fields are compared by position, so the same columns in another order are refused. Names,
  // types and nullability count, while metadata does not. The error lists are built just for a
  // mismatch, which keeps the usual batch cheap.
  return [function = std::move(function), output_schema](const arrow::RecordBatch& in) -> Result<arrow::RecordBatch> {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch out, function(in));
    const auto& got = out.schema()->fields();
    const auto& want = output_schema->fields();
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) {
      same = got[i]->name() == want[i]->name() && got[i]->data_type()->equals(*want[i]->data_type()) &&
             got[i]->is_nullable() == want[i]->is_nullable();
    }
    if (!same) {
      std::vector<std::string> g, w;
      for (const auto& f : got) g.push_back(field_text(*f));
      for (const auto& f : want) w.push_back(field_text(*f));
      return std::unexpected(VimraError::invalid_input(
          fmt::format("The batch function returned the columns [{}] but its output schema is [{}]",
                      fmt::join(g, ", "), fmt::join(w, ", "))));
    }
    return out;
  };
}

// Adapts a reader with arrow errors to a stream with VimraError. The reader moves into a shared
// pointer so that the closure can be copied, and it lives as long as the stream does.
BoxStream<arrow::RecordBatch> stream_from_reader(std::unique_ptr<arrow::BatchStream<arrow::Error>> reader) {
  std::shared_ptr<arrow::BatchStream<arrow::Error>> shared(std::move(reader));
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>([shared]() -> Result<std::optional<arrow::RecordBatch>> {
    return VIMRA_TRY(shared->next());
  });
}

struct PlannedExpressions {
  std::vector<std::pair<std::string, sql::PhysicalExprRef>> columns;
  arrow::SchemaRef output_schema;
  std::vector<std::string> read_columns;
};

// Plans in two passes. The first parses against the full schema, since any column may be named,
// and gathers the columns used. The second makes the physical expressions against a schema of just
// those columns, which is the shape of the batches they will run on. Planning them against the
// full schema could bind them to columns at the wrong positions.
Result<PlannedExpressions> plan_expressions(const Dataset& dataset, const ExpressionList& list) {
  const Schema& schema = dataset.manifest->schema;
  auto planner = sqlplan::FilterPlanner::make(schema.to_arrow());
  std::vector<sql::ExprRef> exprs;
  std::set<std::string> referenced;
  for (const auto& [name, text] : list.columns) {
    VIMRA_ASSIGN_OR_RETURN(auto parsed, planner->parse_expr(text));
    VIMRA_ASSIGN_OR_RETURN(auto optimized, planner->optimize_expr(parsed));
    // Names are gathered after optimising, so a column the optimiser removed is not read. The set
    // drops repeats: for "a + b" and "b * 2" it holds a and b.
    for (auto& c : sqlplan::FilterPlanner::column_names_in_expr(*optimized)) referenced.insert(std::move(c));
    exprs.push_back(std::move(optimized));
  }
  VIMRA_ASSIGN_OR_RETURN(Schema read_schema,
                         schema.project(std::vector<std::string>(referenced.begin(), referenced.end())));
  auto read_arrow = read_schema.to_arrow();
  auto read_planner = sqlplan::FilterPlanner::make(read_arrow);
  PlannedExpressions out;
  for (size_t i = 0; i < exprs.size(); ++i) {
    VIMRA_ASSIGN_OR_RETURN(auto physical, read_planner->create_physical_expr(*exprs[i]));
    // exprs was filled in the order of list.columns, so index i pairs an expression with its
    // output name.
    out.columns.emplace_back(list.columns[i].first, std::move(physical));
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::Fields fields, sql_output_fields(out.columns, *read_arrow));
  out.output_schema = std::make_shared<const arrow::Schema>(std::move(fields));
  // Top-level names are taken from the projected schema rather than from the set, so the read
  // follows the same schema the expressions were bound to.
  for (const auto& f : read_schema.fields) out.read_columns.push_back(f.name);
  return out;
}

}  // namespace

Status check_new_column_names(const Dataset& dataset, const arrow::Fields& new_fields) {
  // The insert's rule: a new column named as a row-id or row-address column could never be
  // read, the scan's own column of that name standing in its place.
  for (const auto& f : new_fields) {
    VIMRA_TRY(check_column_name_not_reserved(f->name()));
    // The records hold names, types and metadata keys as strings their readers refuse unless UTF-8.
    VIMRA_ASSIGN_OR_RETURN(Field field, Field::try_from_arrow(*f));
    VIMRA_TRY(check_stored_text(field));
  }
  // Compares top-level names exactly. This runs before the write in build_new_columns, so a clash
  // is reported without new data files having been made.
  for (const Field& existing : dataset.manifest->schema.fields) {
    for (const auto& f : new_fields) {
      if (f->name() == existing.name) {
        return std::unexpected(
            VimraError::invalid_input(fmt::format("Column {} already exists in the dataset", existing.name)));
      }
    }
  }
  return {};
}

// Recognises lists in which every expression is a cast of a null literal, such as "CAST(NULL AS
// INT)", and turns them into a schema of nullable fields with the cast types. A single other
// expression returns the whole source unchanged, so a mixed list is computed as usual. The test
// works on the parsed form, before optimising could fold the cast away.
Result<NewColumnSource> NullCastRewrite::rewrite(const Dataset& dataset, NewColumnSource source) const {
  const auto* list = std::get_if<ExpressionList>(&source.value);
  if (list == nullptr) return source;
  auto planner = sqlplan::FilterPlanner::make(dataset.manifest->schema.to_arrow());
  arrow::Fields fields;
  for (const auto& [name, text] : list->columns) {
    VIMRA_ASSIGN_OR_RETURN(auto parsed, planner->parse_expr(text));
    const auto* cast = parsed->as<sql::Cast>();
    const auto* literal = cast == nullptr ? nullptr : cast->expr->as<sql::Literal>();
    if (literal == nullptr || !literal->value.is_null()) return source;
    fields.push_back(arrow::field(name, cast->type, true));
  }
  return NewColumnSource{NullColumns{std::make_shared<const arrow::Schema>(std::move(fields))}};
}

Result<std::pair<std::vector<Fragment>, Schema>> build_new_columns(const Dataset& dataset, NewColumnSource source,
                                                                   std::optional<std::vector<std::string>> read_columns,
                                                                   const std::vector<FileFragment>& fragments,
                                                                   std::optional<uint32_t> batch_size) {
  VIMRA_ASSIGN_OR_RETURN(auto version, datafile::parse_file_version(dataset.manifest->data_storage_format.version));
  std::vector<std::unique_ptr<NewColumnSourceRewrite>> rewrites;
  // Legacy files cannot take columns that exist in the schema alone, and the all-null branch below
  // refuses them. Without this condition a null cast on such a dataset would end in that error
  // instead of being evaluated as an expression.
  if (version != VimraFileVersion::Legacy) rewrites.push_back(std::make_unique<NullCastRewrite>());
  for (const auto& r : rewrites) {
    VIMRA_ASSIGN_OR_RETURN(source, r->rewrite(dataset, std::move(source)));
  }
  std::vector<Fragment> written;
  arrow::SchemaRef output_schema;
  if (auto* function = std::get_if<BatchFunction>(&source.value)) {
    VIMRA_TRY(check_new_column_names(dataset, function->output_schema->fields()));
    output_schema = function->output_schema;
    // read_columns matters for this kind of source alone: expressions work out their own list, and
    // the other kinds read nothing through it. output_schema was copied before the function is
    // moved out, and the wrapper holds the shared schema for as long as it runs.
    VIMRA_ASSIGN_OR_RETURN(written, write_new_columns(fragments, std::move(read_columns),
                                                      checked_against(std::move(function->function), output_schema),
                                                      function->checkpoint, std::nullopt, batch_size));
  } else if (auto* list = std::get_if<ExpressionList>(&source.value)) {
    VIMRA_ASSIGN_OR_RETURN(PlannedExpressions planned, plan_expressions(dataset, *list));
    VIMRA_TRY(check_new_column_names(dataset, planned.output_schema->fields()));
    output_schema = planned.output_schema;
    auto mapper = std::make_shared<const SqlColumnsMapper>(std::move(planned.columns), output_schema);
    VIMRA_ASSIGN_OR_RETURN(
        written, write_new_columns(fragments, std::move(planned.read_columns),
                                   [mapper](const arrow::RecordBatch& b) { return mapper->map(b); }, nullptr,
                                   std::nullopt, batch_size));
  } else if (auto* stream = std::get_if<BatchStreamSource>(&source.value)) {
    VIMRA_TRY(check_new_column_names(dataset, stream->schema->fields()));
    output_schema = stream->schema;
    VIMRA_ASSIGN_OR_RETURN(written, write_new_columns_from_stream(fragments, std::move(stream->stream), output_schema,
                                                                  std::nullopt, batch_size));
  } else if (auto* reader = std::get_if<BatchReaderSource>(&source.value)) {
    // The schema must be read before the reader is moved into the stream below.
    output_schema = reader->reader->schema();
    VIMRA_TRY(check_new_column_names(dataset, output_schema->fields()));
    VIMRA_ASSIGN_OR_RETURN(written, write_new_columns_from_stream(fragments, stream_from_reader(std::move(reader->reader)),
                                                                  output_schema, std::nullopt, batch_size));
  } else {
    const auto& nulls = std::get<NullColumns>(source.value);
    VIMRA_TRY(check_new_column_names(dataset, nulls.schema->fields()));
    VIMRA_ASSIGN_OR_RETURN(Schema converted, Schema::try_from_arrow(*nulls.schema));
    if (!converted.is_all_nullable()) {
      return std::unexpected(VimraError::invalid_input("All-null columns must be nullable."));
    }
    // No file is written for all-null columns: the fragments keep their metadata as it is, and the
    // new fields appear in the merged schema alone.
    for (const auto& f : fragments) written.push_back(f.metadata());
    if (dataset.is_legacy_storage()) {
      return std::unexpected(VimraError::not_supported("Cannot add all-null columns to legacy dataset version."));
    }
    output_schema = nulls.schema;
  }
  // The merge uses the same output_schema the data was written with, so schema and files describe
  // the same columns. The highest id the manifest knows is passed on so that new fields do not
  // reuse an id already taken.
  VIMRA_ASSIGN_OR_RETURN(Schema merged, dataset.manifest->schema.merge(*output_schema));
  merged.assign_field_ids(dataset.manifest->max_field_id());
  return std::pair{std::move(written), std::move(merged)};
}

Status add_columns(Dataset& dataset, NewColumnSource source, std::optional<std::vector<std::string>> read_columns,
                   std::optional<uint32_t> batch_size) {
  // Nothing is committed until all fragments are built, so a failure here returns with the
  // dataset's version unchanged.
  auto [fragments, schema] = VIMRA_TRY(
      build_new_columns(dataset, std::move(source), std::move(read_columns), dataset.get_fragments(), batch_size));
  // The transaction names the version the fragments were built from, and carries fragments and
  // schema together so that no reader sees one without the other.
  return dataset.apply_commit(Transaction::create(dataset.version(), op::Merge{std::move(fragments), std::move(schema)}));
}

}  // namespace vimra
