// The inputs an index search takes its filter from.

#include <algorithm>

#include "platform/sql/exec/ops_projection.h"
#include "vimra-core/sql_error.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/scalar_index_exec.h"
#include "vimra/scan/scanner.h"

namespace vimra {

Result<PrefilterSource> Scanner::build_prefilter_source(const FilterPlan& filter_plan, const RoaringBitmap& required,
                                                       bool narrow_always) const {
  if (!filter_plan.index_query && !filter_plan.refine_expr && !narrow_always) return PrefilterSource{};
  // The version's fragments in manifest order; required ids naming none are ignored.
  auto kept = std::make_shared<std::vector<table_format::Fragment>>();
  for (const auto& f : *dataset_->manifest->fragments) {
    if (required.contains(static_cast<uint32_t>(f.id))) kept->push_back(f);
  }
  // The index answer alone is the filter's rows only when it is exact, leaves nothing to
  // the rows and covers every required fragment of the version. It answers for the whole
  // version, so a scan of listed fragments reads its rows instead, over those fragments only.
  if (filter_plan.index_query && !filter_plan.refine_expr && filter_plan.skip_recheck && !fragments_) {
    VIMRA_ASSIGN_OR_RETURN(RoaringBitmap covered, index_fragments_covered(*filter_plan.index_query, *dataset_));
    const bool all_covered = std::all_of(kept->begin(), kept->end(), [&](const table_format::Fragment& f) {
      return covered.contains(static_cast<uint32_t>(f.id));
    });
    if (all_covered) {
      return PrefilterSource{PrefilterSource::Kind::ScalarIndexQuery,
                             std::make_shared<const ScalarIndexExec>(dataset_, *filter_plan.index_query),
                             filter_plan.full_expr};
    }
  }
  Projection ids = empty_projection(dataset_);
  ids.with_row_id = true;
  VIMRA_ASSIGN_OR_RETURN(ScanSourcePlan source,
                         build_scan_source(filter_plan, std::move(ids), false, std::move(kept), std::nullopt, true));
  // A scan of version-1 fragments also carries the filter's columns: only the row ids leave.
  const arrow::SchemaRef schema = source.plan->schema();
  if (schema->num_fields() == 1 && schema->field(0)->name() == kRowIdColumn) return PrefilterSource{PrefilterSource::Kind::FilteredRowIds, std::move(source.plan), nullptr};
  VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef id, sql::physical_col(std::string(kRowIdColumn), *schema));
  VIMRA_ASSIGN_OR_RETURN(auto only_ids,
                         sql::ProjectionExec::try_new({{std::move(id), std::string(kRowIdColumn)}}, std::move(source.plan)));
  return PrefilterSource{PrefilterSource::Kind::FilteredRowIds, std::move(only_ids), nullptr};
}

RoaringBitmap Scanner::scan_fragment_ids() const {
  RoaringBitmap out;
  const auto& fragments = fragments_ ? *fragments_ : *dataset_->manifest->fragments;
  for (const auto& f : fragments) out.add(static_cast<uint32_t>(f.id));
  return out;
}

}  // namespace vimra
