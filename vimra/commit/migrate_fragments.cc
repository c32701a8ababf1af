/*
 * Completes fragment records by reading counts through a `FileFragment`, with one job per
 * fragment. The jobs run in a bounded window that yields results in input order, and they share
 * one copy of the dataset.
 */
#include "vimra/commit/migrate_fragments.h"

#include <algorithm>

#include "vimra-core/tasks.h"
#include "vimra-io/object_store.h"
#include "vimra/fragment/fragment.h"

namespace vimra {

using table_format::Fragment;

namespace {

Result<Fragment> migrate_fragment(const std::shared_ptr<const Dataset>& dataset, Fragment fragment, bool recompute) {
  if (recompute || !fragment.physical_rows) {
    // Without a recorded count the fragment's first data file is asked.
    Fragment probe = fragment;
    probe.physical_rows.reset();
    VIMRA_ASSIGN_OR_RETURN(uint64_t rows, FileFragment(dataset, std::move(probe)).physical_rows());
    fragment.physical_rows = rows;
  }
  if (fragment.deletion_file && (recompute || !fragment.deletion_file->num_deleted_rows)) {
    Fragment probe = fragment;
    // Clearing the count on a copy keeps a recorded number from standing in for the real one,
    // while the record itself changes only after the read succeeds.
    probe.deletion_file->num_deleted_rows.reset();
    VIMRA_ASSIGN_OR_RETURN(auto deletions, FileFragment(dataset, std::move(probe)).get_deletion_vector());
    fragment.deletion_file->num_deleted_rows = deletions ? deletions->len() : 0;
  }
  return fragment;
}

}  // namespace

Result<std::vector<Fragment>> migrate_fragments(const Dataset& dataset, std::vector<Fragment> fragments,
                                                bool recompute) {
  // Jobs hold this copy, so they do not depend on the caller's reference staying alive.
  auto shared = std::make_shared<const Dataset>(dataset);
  const uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*dataset.object_store));
  std::vector<Work<Fragment>> works;
  works.reserve(fragments.size());
  for (Fragment& f : fragments) {
    // `mutable` lets the job move its fragment out, so each job can run only once.
    works.push_back([shared, f = std::move(f), recompute]() mutable { return migrate_fragment(shared, std::move(f), recompute); });
  }
  // The floor of 1 keeps a reported parallelism of 0 from giving a window that admits no job.
  auto window = ordered_window<Fragment>(rt::stream_from_vector<Work<Fragment>, VimraError>(std::move(works)),
                                         std::max<uint64_t>(parallelism, 1));
  return rt::collect(*window);
}

}  // namespace vimra
