/*
 * Builds, walks, measures and frees a fragment list kept as a sequence of shared, read-only
 * chunks. Each piece stores running totals of records and rows up to its own end, so a position is
 * found by binary search and a row total by one lookup plus at most a partial chunk. The builder
 * makes a new list by sharing whole chunks of older ones and gathering single records in a pending
 * chunk, and `finish` places whatever is still waiting. Chunks the builder fills carry their own
 * deleter, which can free the records' block without visiting each record.
 */
#include "vimra-table/fragment_list.h"

#include <algorithm>

#include "vimra-core/error.h"
#include "vimra-table/cache_keys.h"

namespace vimra::table_format {

// Any position at or past the size becomes the end: null pointers and a piece index one past the
// last. Other positions cost a `locate`, so stepping backwards or jumping is dearer than `++`,
// which stays inside the chunk.
void FragmentSeq::const_iterator::seek(size_t index) {
  index_ = index;
  if (seq_ == nullptr || index >= seq_->size_) {
    piece_ = seq_ == nullptr ? 0 : seq_->pieces_.size();
    at_ = end_ = nullptr;
    return;
  }
  const auto [piece, offset] = seq_->locate(index);
  piece_ = piece;
  const Chunk& chunk = *seq_->pieces_[piece].chunk;
  at_ = chunk.data() + offset;
  end_ = chunk.data() + chunk.size();
}

// Called by `++` once the current chunk runs out; `index_` is already advanced there. It relies on
// no chunk being empty, since `at_` must point at a record unless this is the end.
void FragmentSeq::const_iterator::enter(size_t piece) {
  piece_ = piece;
  if (piece >= seq_->pieces_.size()) {
    at_ = end_ = nullptr;
    return;
  }
  const Chunk& chunk = *seq_->pieces_[piece].chunk;
  at_ = chunk.data();
  end_ = chunk.data() + chunk.size();
}

namespace {

uint64_t rows_of(const Fragment* first, const Fragment* last) {
  uint64_t total = 0;
  for (; first != last; ++first) {
    // An unknown row count adds 0, and an overflowing sum stays at the largest value instead of
    // wrapping to a small one.
    if (__builtin_add_overflow(total, first->num_rows().value_or(0), &total)) return UINT64_MAX;
  }
  return total;
}

uint64_t add_rows(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

FragmentSeq::FragmentSeq(ChunkPtr all)
    : FragmentSeq(all, all == nullptr ? 0 : rows_of(all->data(), all->data() + all->size())) {}

FragmentSeq::FragmentSeq(ChunkPtr all, uint64_t rows) {
  if (all != nullptr && !all->empty()) {
    size_ = all->size();
    // `size_` is set above because `all` is moved from here.
    pieces_.push_back(Piece{std::move(all), size_, rows});
  }
}

// The difference of two neighbouring running totals: with totals 10 and 25, piece 1 has 15 rows.
uint64_t FragmentSeq::piece_rows(size_t piece) const {
  const uint64_t end = pieces_[piece].rows_end;
  // A total that stopped at the largest value no longer tells the piece's own rows.
  if (end != UINT64_MAX) return end - piece_rows_begin(piece);
  const Chunk& chunk = *pieces_[piece].chunk;
  return rows_of(chunk.data(), chunk.data() + chunk.size());
}

uint64_t FragmentSeq::rows_before(size_t i) const {
  VIMRA_CHECK(i <= size_);
  // The end lies in no piece, so `locate` may not be asked for it.
  if (i == size_) return rows();
  const auto [piece, offset] = locate(i);
  const Chunk& chunk = *pieces_[piece].chunk;
  return add_rows(piece_rows_begin(piece), rows_of(chunk.data(), chunk.data() + offset));
}

FragmentSeq::FragmentSeq(std::vector<std::pair<ChunkPtr, uint64_t>> chunks) {
  pieces_.reserve(chunks.size());
  for (auto& [chunk, rows_end] : chunks) {
    // Dropping an empty chunk loses no rows, as the running total of the next one already covers
    // everything before it.
    if (chunk == nullptr || chunk->empty()) continue;
    size_ += chunk->size();
    pieces_.push_back(Piece{std::move(chunk), size_, rows_end});
  }
}

FragmentSeq::FragmentSeq(std::vector<Fragment> fragments)
    : FragmentSeq(fragments.empty() ? nullptr : std::make_shared<const Chunk>(std::move(fragments))) {}

std::pair<size_t, size_t> FragmentSeq::locate(size_t i) const {
  if (pieces_.size() == 1) return {0, i};
  // The first piece whose end is above i. With ends 16 and 20, i = 16 gives piece 1, offset 0, and
  // i = 15 gives piece 0, offset 15.
  const auto it = std::upper_bound(pieces_.begin(), pieces_.end(), i,
                                   [](size_t index, const Piece& p) { return index < p.end; });
  const size_t piece = static_cast<size_t>(it - pieces_.begin());
  return {piece, i - piece_begin(piece)};
}

const Fragment& FragmentSeq::at(size_t i) const {
  VIMRA_CHECK(i < size_);
  return (*this)[i];
}

bool operator==(const FragmentSeq& a, const FragmentSeq& b) {
  // Records are compared in order, so two lists cut into different chunks can be equal. The sizes
  // go first because this `std::equal` does not check where b ends.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool operator==(const FragmentSeq& a, const std::vector<Fragment>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

const RoaringBitmap& FragmentSeq::LazyBitmap::keep(std::unique_ptr<RoaringBitmap> made) const {
  RoaringBitmap* expected = nullptr;
  // The release half publishes the finished bitmap to readers of `get`. On failure `expected`
  // holds the winner's pointer, and `made` still owns the losing bitmap and deletes it on return.
  if (made_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *made.release();
  }
  return *expected;
}

const RoaringBitmap& FragmentSeq::id_bitmap() const {
  if (const RoaringBitmap* made = ids_.get()) return *made;
  std::vector<uint32_t> ids;
  ids.reserve(size_);
  for (const Fragment& f : *this) {
    // Without the test the cast would turn id 2^32 into 0 and report a fragment that may not
    // exist.
    if (f.id <= UINT32_MAX) ids.push_back(static_cast<uint32_t>(f.id));
  }
  return ids_.keep(std::make_unique<RoaringBitmap>(RoaringBitmap::from_values(ids)));
}

size_t FragmentSeq::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = pieces_.capacity() * sizeof(Piece);
  // Weighs the bitmap only if it exists; weighing never makes it.
  if (const RoaringBitmap* ids = ids_.get()) n += sizeof(RoaringBitmap) + roaring_heap_bytes(*ids);
  // A chunk is shared by every version that left its records alone: counted once per weighing.
  for (const Piece& p : pieces_) {
    if (p.chunk == nullptr) continue;
    n += ctx.shared_block(p.chunk.get(), [&] {
      // Records that own no heap block weigh their room alone: no walk over them.
      if (releases_without_destructors(p.chunk)) return sizeof(Chunk) + p.chunk->capacity() * sizeof(Fragment);
      return sizeof(Chunk) + vimra::deep_size_of_children(*p.chunk, ctx);
    });
  }
  return n;
}

void FragmentSeq::Builder::append(const FragmentSeq& from, size_t begin, size_t end) {
  VIMRA_CHECK(begin <= end && end <= from.size());
  // Also keeps `locate` from being asked for begin == size.
  if (begin == end) return;
  for (size_t piece = from.locate(begin).first; piece < from.pieces_.size(); ++piece) {
    const size_t first = from.piece_begin(piece);
    const size_t last = from.pieces_[piece].end;
    if (first >= end) break;
    const ChunkPtr& chunk = from.pieces_[piece].chunk;
    const size_t lo = std::max(begin, first);
    const size_t hi = std::min(end, last);
    // With chunks ending at 16, 32 and 48, appending [8, 40) copies records 8 to 15, shares the
    // middle chunk, and copies 32 to 39.
    if (lo == first && hi == last) {
      share(chunk, from.piece_rows(piece));
    } else {
      for (size_t i = lo; i < hi; ++i) push_back((*chunk)[i - first]);
    }
  }
}

void FragmentSeq::Builder::share(const ChunkPtr& chunk, uint64_t rows) {
  // With chunks of 16, one of 7 records is copied and one of 8 is shared. The copying path ignores
  // `rows`, as `push_back` counts each record again.
  if (chunk->size() < kChunkRecords / 2) {
    // A small chunk would stay small, and many of them would make the chunk list the cost.
    for (const Fragment& f : *chunk) push_back(f);
    return;
  }
  // At most one of the two holds records, and either comes before the new chunk in the list.
  place_held();
  flush_pending();
  held_ = chunk;
  held_rows_ = rows;
}

void FragmentSeq::Builder::push_back(Fragment fragment) {
  if (held_ != nullptr) {
    // The held chunk may belong to other lists, so it is copied into `pending_`, never extended in
    // place. Its row total is carried over, so its records are not summed again.
    if (held_->size() < kChunkRecords) {
      pending_.reserve(kChunkRecords);
      pending_.insert(pending_.end(), held_->begin(), held_->end());
      pending_rows_ = held_rows_;
      held_ = nullptr;
    } else {
      place_held();
    }
  }
  if (pending_.empty()) pending_.reserve(kChunkRecords);
  // Counted before the move below empties the record.
  pending_rows_ = add_rows(pending_rows_, fragment.num_rows().value_or(0));
  pending_.push_back(std::move(fragment));
  if (pending_.size() >= kChunkRecords) flush_pending();
}

void FragmentSeq::Builder::place_held() {
  if (held_ != nullptr) add_piece(std::move(held_), held_rows_);
  held_ = nullptr;
}

void FragmentSeq::Builder::flush_pending() {
  if (pending_.empty()) return;
  // A last chunk made short keeps no room it will never use: the next version copies it.
  if (pending_.size() != pending_.capacity()) pending_.shrink_to_fit();
  // Marked when its records own no heap block, as a decode marks its chunks: weighing and
  // freeing it then need no walk over them.
  const bool owns_no_heap =
      std::all_of(pending_.begin(), pending_.end(), [](const Fragment& f) { return f.owns_no_heap(); });
  std::shared_ptr<Chunk> chunk = make_fill_once_chunk();
  *chunk = std::move(pending_);
  // Must come before `add_piece`, which takes the pointer away.
  if (owns_no_heap) mark_owns_no_heap(chunk);
  add_piece(std::move(chunk), pending_rows_);
  pending_ = {};
  pending_rows_ = 0;
}

void FragmentSeq::Builder::add_piece(ChunkPtr chunk, uint64_t rows) {
  // Both totals are raised first, because a piece stores them with its own records included:
  // chunks of 16 and 10 get the ends 16 and 26.
  size_ += chunk->size();
  rows_ = add_rows(rows_, rows);
  pieces_.push_back(Piece{std::move(chunk), size_, rows_});
}

FragmentSeq FragmentSeq::Builder::finish() && {
  place_held();
  flush_pending();
  FragmentSeq out;
  out.size_ = size_;
  out.pieces_ = std::move(pieces_);
  out.pieces_.shrink_to_fit();
  return out;
}

namespace {

// Lives in the shared pointer's control block, so it can still be found and its flag set after the
// chunk is made.
struct FillOnceRelease {
  bool owns_no_heap = false;

  void operator()(std::vector<Fragment>* records) const {
    if (owns_no_heap) {
      // Each record's destructor would give nothing back: the vector forgets its records
      // without them, and their block goes back as it is.
      Fragment* block = records->data();
      // `deallocate` needs the count the block was allocated with, which is the capacity and not
      // the size. Both values are read before the vector is overwritten as empty, so the `delete`
      // below finds no records to destroy.
      const size_t capacity = records->capacity();
      std::construct_at(records);
      if (block != nullptr) std::allocator<Fragment>().deallocate(block, capacity);
    }
    delete records;
  }
};

}  // namespace

std::shared_ptr<std::vector<Fragment>> make_fill_once_chunk() {
  return std::shared_ptr<std::vector<Fragment>>(new std::vector<Fragment>(), FillOnceRelease{});
}

void mark_owns_no_heap(const std::shared_ptr<std::vector<Fragment>>& chunk) {
  // `get_deleter` gives null for a chunk made another way, such as by `make_shared`. The flag is a
  // plain bool, so set it before other threads can hold the chunk.
  if (auto* release = std::get_deleter<FillOnceRelease>(chunk)) release->owns_no_heap = true;
}

bool releases_without_destructors(const FragmentSeq::ChunkPtr& chunk) {
  const auto* release = std::get_deleter<FillOnceRelease>(chunk);
  return release != nullptr && release->owns_no_heap;
}

FragmentList::FragmentList(std::shared_ptr<const std::vector<Fragment>> fragments) {
  // A null vector leaves a null handle, while an empty one makes a list with no pieces.
  if (fragments != nullptr) seq_ = std::make_shared<const FragmentSeq>(FragmentSeq(std::move(fragments)));
}

FragmentList::FragmentList(std::shared_ptr<const std::vector<Fragment>> fragments, uint64_t rows) {
  // `rows` is stored as given and not checked against the records.
  if (fragments != nullptr) seq_ = std::make_shared<const FragmentSeq>(FragmentSeq(std::move(fragments), rows));
}

size_t FragmentList::deep_size_of_children(DeepSizeContext& ctx) const {
  if (seq_ == nullptr) return 0;
  // Copies of a manifest share the list itself.
  return ctx.shared_block(seq_.get(), [&] { return sizeof(FragmentSeq) + seq_->deep_size_of_children(ctx); });
}

}  // namespace vimra::table_format
