#pragma once
// Pull streams: `next()` gives the next item, nullopt at the end, or an error.
//
// The end ends a stream: every pull after it gives the end again, the stream's own `pull`
// is never called again, and the stream lets go of what it holds (`on_end`) at once.
//
// An error is an item. A stream ends after its first error too (AfterError::End, the
// default), so no consumer can read on past a failure by mistake and no producer has to
// remember to stop. A stream whose consumer may poll on after an error and get later items
// (the next batch, the rows it held, the next fragment) is made with AfterError::GoOn, and
// an adapter over one goes on as its inner stream does. Those streams are:
//   - a version-1 data file's read tasks (vimra/reader/v1_reader.cc): a task whose read
//     failed carries the failure, the next pieces' tasks follow;
//   - StrictBatchSizeExec (vimra-sqlplan/strict_batch_size_exec.cc): an input error passes
//     at once, the rows held before it still come out later;
//   - KNNVectorDistanceExec (vimra/exec/knn.cc): an input error or a failed distance is one
//     item, the other batches follow;
//   - TakeExec (vimra/exec/take.cc): an input error goes out at once, ahead of the batches
//     still being taken, which follow in order; a failed batch is an item in its place;
//   - VimraScanExec (vimra/exec/scan.cc): a fragment that fails to open, or a batch that fails
//     to read, is an item and the scan goes on (a failure to plan the scan is its only item);
//   - VimraPushdownScanExec (vimra/exec/pushdown_scan.cc): a failed fragment is one item in
//     its place, a failed batch one item in its place;
//   - the row-id tap (vimra/exec/row_id_tap.cc): an inner error passes, the tap polls on;
//   - the row-address node (vimra/exec/add_row_addr.cc): an input error or a failed batch is
//     one item, the batches after it follow (a failed input execution is its only item);
//   - the row-id sequence loads (vimra/dataset/row_id_load.cc): a failed load is one item, the
//     other fragments' loads go on;
//   - the format 2.0 and 2.1 decode streams (vimra-encoding/decode_stream.cc and its 2.1
//     form): a failed batch is one item; a root decoder that failed fails every later batch;
//   - the flat full-text search (vimra-index/scalar/inverted/flat.cc) and the list unnesting
//     of a label-list index (vimra-index/scalar/label_list/label_list_index.cc): an input
//     error passes unchanged and they poll on, as their input does;
//   - a filtered read's partition streams (vimra/exec/filtered_read.cc): a failed batch task is
//     one item, the batches after it follow;
//   - the background iterator over a reader and its stream form, and the re-chunking streams
//     (vimra-sqlplan/background.cc): the reader is asked again, the rows held or queued stay
//     (chunks of 0 rows are refused, and that refusal ends the stream);
//   - the plan-run stream (vimra-sqlplan/execute.cc): every item of the plan's stream is passed on;
//   - the nearest-neighbour search streams: the IVF ranking node's (vimra/exec/ann_partition.cc),
//     an index's partition search (vimra/exec/ann_search.cc) and the sub-index node's output
//     (vimra/exec/ann_sub_index.cc): a failed index or partition is an item in its place;
//   - a window made with WindowErrors::GoOn (platform/rt/window.h): each error in its place;
//   - the range take stream (vimra/fragment/take_rows.cc): a failed range is an item in its place;
//   - a data file's record-batch stream (vimra-file/reader.cc): a failed batch is an item in its
//     turn, the batches after it follow, as in an IVF index's partition reader (vimra-index/vector/ivf);
//   - the database layer's query result and timeout streams (vimradb/query.cc; a passed
//     deadline ends the timeout stream, a zero timeout fails every pull), the plain-query
//     stream that notes an unmatched filter (vimradb/native_table.cc) and its embedding
//     reader (vimradb/embeddings.cc);
//   - the SQL engine's projection and its gathering of small batches (platform/sql/exec/
//     ops_projection.cc, basic_ops.cc): as their input does; the gathering keeps the rows it
//     held before an error for later;
//   - the merge batch stream (vimra/merge_insert/classify.cc): an input error, or a batch that
//     fails to classify, is one item in that batch's place;
// Every other stream ends after its first error; a stream specified to end, ends.
//
// A stream may tell how many items are still to come (`size_hint`): a lower bound and, when
// known, an upper one; after the end, none. Unless a stream says otherwise: 0 and unknown.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rt/try.h"

namespace rt {

// What a stream does after it gave an error.
enum class AfterError { End, GoOn };

// How many items are still to come.
struct SizeHint {
  uint64_t lower = 0;
  std::optional<uint64_t> upper;
  bool operator==(const SizeHint&) const = default;
};

template <typename T, typename E>
class Stream {
 public:
  using item_type = T;
  using error_type = E;
  using result_type = std::expected<std::optional<T>, E>;

  virtual ~Stream() = default;

  result_type next() {
    if (ended_) return std::optional<T>();
    result_type r = pull();
    if (r.has_value() ? !r->has_value() : after_error_ == AfterError::End) {
      ended_ = true;
      on_end();
    }
    return r;
  }

  AfterError after_error() const { return after_error_; }
  SizeHint size_hint() const { return ended_ ? SizeHint{0, 0} : remaining(); }

 protected:
  // The next item; called only while the stream has not ended.
  virtual result_type pull() = 0;
  // Called once, right after the end (or an error that ends the stream): drop inputs, files,
  // tasks.
  virtual void on_end() {}
  // The items still to come while the stream has not ended.
  virtual SizeHint remaining() const { return {}; }
  // Set by the stream itself: by its constructor, or by an adapter once it has its inner
  // stream.
  void set_after_error(AfterError a) { after_error_ = a; }

 private:
  bool ended_ = false;
  AfterError after_error_ = AfterError::End;
};

template <typename T, typename E>
using BoxStream = std::unique_ptr<Stream<T, E>>;

// A stream whose items come from `f`; `f` is dropped when the stream ends.
template <typename T, typename E, typename F>
BoxStream<T, E> stream_from_fn(F f, AfterError after = AfterError::End) {
  struct FnStream final : Stream<T, E> {
    FnStream(F fn, AfterError a) : fn(std::move(fn)) { this->set_after_error(a); }
    std::expected<std::optional<T>, E> pull() override { return (*fn)(); }
    void on_end() override { fn.reset(); }
    std::optional<F> fn;
  };
  return std::make_unique<FnStream>(std::move(f), after);
}

// The items in order; it knows how many are left.
template <typename T, typename E>
BoxStream<T, E> stream_from_vector(std::vector<T> items) {
  struct VectorStream final : Stream<T, E> {
    explicit VectorStream(std::vector<T> v) : items(std::move(v)) {}
    std::expected<std::optional<T>, E> pull() override {
      if (i == items.size()) return std::optional<T>();
      return std::optional<T>(std::move(items[i++]));
    }
    void on_end() override { items.clear(); }
    SizeHint remaining() const override { return {items.size() - i, items.size() - i}; }
    std::vector<T> items;
    size_t i = 0;
  };
  return std::make_unique<VectorStream>(std::move(items));
}

// Every item until the end, or the first error.
template <typename T, typename E>
std::expected<std::vector<T>, E> collect(Stream<T, E>& s) {
  std::vector<T> out;
  for (;;) {
    auto item = VIMRA_TRY(s.next());
    if (!item.has_value()) return out;
    out.push_back(std::move(*item));
  }
}

}  // namespace rt
