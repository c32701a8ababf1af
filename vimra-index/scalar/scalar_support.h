#pragma once
// Small pieces every scalar index kind uses: filling row-id sets in bulk and naming a
// damaged index file.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/sql/scalar.h"
#include "platform/rt/pool.h"
#include "vimra-core/error.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-core/tasks.h"
#include "vimra-index/common/index_store.h"

namespace vimra::index {

// Adds every row address of `ids` to `map` (fragment by fragment, not one at a time).
void insert_row_ids(RowIdTreeMap& map, std::span<const uint64_t> ids);

// One array of the values, in order, of type `type` (an empty list gives an empty array;
// dictionary values one merged dictionary).
Result<arrow::ArrayRef> scalars_to_array(const std::vector<sql::ScalarValue>& values, const arrow::DataTypeRef& type);

// The path of the index file `name` of `store` as errors name it: the object-store path
// for a store over an object store, the bare name otherwise.
std::string index_file_path(const IndexStore& store, std::string_view name);

// CorruptFile naming that file.
VimraError corrupt_index_file(const IndexStore& store, std::string_view name, std::string_view message,
                              std::source_location loc = std::source_location::current());
// The refusal `cause` of a part read from that file, as CorruptFile naming the file with
// `cause` whole as its source; a cause that is CorruptFile already names its file and is
// returned as it is.
VimraError corrupt_index_file(const IndexStore& store, std::string_view name, VimraError cause,
                              std::source_location loc = std::source_location::current());

// Runs `work(i)` (giving Result<T>) for i = 0 .. n-1 on the task pool with at most `width`
// (at least 1) in flight, and hands each result to `consume(i, T&&)` (giving Status) in
// order of i. The first error, of work or of consume, ends it: work not yet started is
// cancelled, and every task started is finished before the call returns, so the work may
// use the caller's state by reference.
template <typename T, typename Work, typename Consume>
Status run_ordered_window(size_t n, size_t width, Work&& work, Consume&& consume,
                          std::source_location loc = std::source_location::current()) {
  width = std::max<size_t>(1, width);
  std::deque<rt::Future<Result<T>>> window;
  size_t next = 0;
  auto top_up = [&] {
    while (next < n && window.size() < width) {
      const size_t i = next++;
      window.push_back(rt::spawn([&work, i]() -> Result<T> { return work(i); }));
    }
  };
  auto drain = [&]() -> Status {
    top_up();
    for (size_t i = 0; !window.empty(); ++i) {
      auto outcome = join(std::move(window.front()), loc);
      window.pop_front();
      VIMRA_TRY(consume(i, VIMRA_TRY(std::move(outcome))));
      top_up();
    }
    return {};
  };
  Status status = drain();
  for (auto& f : window) f.cancel();
  for (auto& f : window) f.wait();
  return status;
}

}  // namespace vimra::index
