/*
 * Carries out table changes against the holder and returns the version or counts they produced. An
 * update computes on a separate copy and stores the outcome with set_latest, while the column
 * changes and optimize steps work directly on the guarded dataset. When the engine's work fails,
 * its error goes to catch_up_after before it is returned to the caller.
 */
#include "vimradb/table_changes.h"

#include "vimra/write/update.h"

namespace vimradb {

Result<UpdateResult> update_table(DatasetConsistencyWrapper& holder, const UpdateRequest& request) {
  // The job works on its own copy: the holder is free for other operations meanwhile.
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const vimra::Dataset> dataset, holder.copy_for_change());
  vimra::UpdateBuilder builder(dataset);
  if (request.filter) VIMRA_TRY(builder.set_condition(*request.filter));
  for (const auto& [column, expression] : request.columns) VIMRA_TRY(builder.set(column, expression));
  VIMRA_ASSIGN_OR_RETURN(vimra::UpdateJob job, builder.build());
  auto executed = job.execute();
  // This must come before the next line, which moves the error out and returns. No guard is held
  // here, so the call goes through the holder; the functions below pass their guard's reference
  // instead.
  if (!executed) holder.catch_up_after(executed.error());
  vimra::UpdateJobResult done = VIMRA_TRY(std::move(executed));
  const uint64_t version = done.new_dataset->version();
  holder.set_latest(*done.new_dataset);
  return UpdateResult{done.rows_updated, version};
}

Result<std::shared_ptr<TableTagOps>> table_tags(DatasetConsistencyWrapper& holder) {
  VIMRA_ASSIGN_OR_RETURN(auto guard, holder.get());
  return std::make_shared<TableTagsHandle>(*guard);
}

Result<uint64_t> add_table_columns(DatasetConsistencyWrapper& holder, vimra::NewColumnSource source,
                                   std::optional<std::vector<std::string>> read_columns) {
  VIMRA_ASSIGN_OR_RETURN(auto guard, holder.get_mut());
  auto s = vimra::add_columns(*guard, std::move(source), std::move(read_columns));
  // The guard is still held, so the handle is dealt with before anyone else can take it.
  if (!s) DatasetConsistencyWrapper::catch_up_after(guard.ref(), s.error());
  VIMRA_TRY(std::move(s));
  return guard->version();
}

Result<uint64_t> alter_table_columns(DatasetConsistencyWrapper& holder, const std::vector<vimra::ColumnChange>& changes) {
  VIMRA_ASSIGN_OR_RETURN(auto guard, holder.get_mut());
  auto s = vimra::alter_columns(*guard, changes);
  if (!s) DatasetConsistencyWrapper::catch_up_after(guard.ref(), s.error());
  VIMRA_TRY(std::move(s));
  return guard->version();
}

Result<OptimizeStats> optimize_table(DatasetConsistencyWrapper& holder, const OptimizeAction& action) {
  // The guard lives inside the callback, so each step starts from whatever version the holder has
  // then, including commits made between steps.
  return optimize_in_steps(action, [&holder](const OptimizeAction& single) -> Result<OptimizeStats> {
    VIMRA_ASSIGN_OR_RETURN(auto guard, holder.get_mut());
    auto stats = optimize_dataset(*guard, single);
    // The pointer is null for errors that did not come from the engine; those are returned without
    // touching the handle.
    if (!stats && stats.error().vimra_error() != nullptr) {
      DatasetConsistencyWrapper::catch_up_after(guard.ref(), *stats.error().vimra_error());
    }
    return stats;
  });
}

}  // namespace vimradb
