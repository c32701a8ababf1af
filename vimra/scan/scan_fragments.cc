// The scanner's whole-fragment scans and its split of fragments by index coverage.
#include <fmt/format.h>

#include "vimra/dataset/index_lookup.h"
#include "vimra/exec/scan.h"
#include "vimra/exec/scan_settings.h"
#include "vimra/scan/scanner.h"

namespace vimra {

Result<std::shared_ptr<const VimraScanExec>> Scanner::build_scan_exec(
    bool with_row_id, bool with_row_address, bool with_make_deletions_null, std::shared_ptr<const Schema> projection,
    table_format::FragmentList fragments, std::optional<RowRange> range,
    bool ordered) const {
  VimraScanConfig config;
  VIMRA_ASSIGN_OR_RETURN(uint64_t batch_rows, effective_batch_size());
  // Cut to 32 bits as the filtered read cuts the same setting: the scan node refuses more.
  config.batch_size = batch_size_for_reader(batch_rows);
  config.batch_readahead = static_cast<size_t>(batch_readahead_);
  if (fragment_readahead_) config.fragment_readahead = static_cast<size_t>(*fragment_readahead_);
  // The process default is checked even when the scanner sets its own budget: a malformed
  // variable is reported the same way whichever is used.
  VIMRA_ASSIGN_OR_RETURN(uint64_t default_budget, settings_.io_buffer_size());
  config.io_buffer_size = io_buffer_size_.value_or(default_budget);
  config.with_row_id = with_row_id;
  config.with_row_address = with_row_address;
  config.with_make_deletions_null = with_make_deletions_null;
  config.ordered_output = ordered;
  return VimraScanExec::try_new(dataset_, std::move(fragments), range, std::move(projection), config, settings_);
}

Result<std::pair<std::vector<table_format::Fragment>, std::vector<table_format::Fragment>>>
Scanner::split_fragments_by_index_coverage(const ScalarIndexExpr& query,
                                           const table_format::FragmentSeq& fragments) const {
  VIMRA_ASSIGN_OR_RETURN(RoaringBitmap covered_ids, index_fragments_covered(query, *dataset_));
  std::pair<std::vector<table_format::Fragment>, std::vector<table_format::Fragment>> out;
  out.first.reserve(fragments.size());
  out.second.reserve(fragments.size());
  for (const auto& f : fragments) {
    (covered_ids.contains(static_cast<uint32_t>(f.id)) ? out.first : out.second).push_back(f);
  }
  return out;
}

}  // namespace vimra
