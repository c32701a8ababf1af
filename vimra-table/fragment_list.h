#pragma once
// A version's fragment records as a run of shared chunks that are never changed once
// made. A new version takes the chunks its change leaves alone from the version it was
// built from, so a commit costs its new records and a short chunk list, not a copy of
// every record: a table changed often keeps many versions' manifests in its cache, and a
// copy per version made that memory grow with the square of the fragments.

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "vimra-core/deep_size.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-table/fragment.h"

namespace vimra::table_format {

class FragmentSeq {
 public:
  using Chunk = std::vector<Fragment>;
  using ChunkPtr = std::shared_ptr<const Chunk>;
  // Records made by a change go into chunks of this many; a change copies about this many
  // records beside each place it changes.
  static constexpr size_t kChunkRecords = 16;

  using value_type = Fragment;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Fragment&;
  using const_reference = const Fragment&;
  using pointer = const Fragment*;
  using const_pointer = const Fragment*;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = Fragment;
    using difference_type = std::ptrdiff_t;
    using pointer = const Fragment*;
    using reference = const Fragment&;

    const_iterator() = default;

    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    reference operator[](difference_type n) const { return *(*this + n); }

    const_iterator& operator++() {
      ++index_;
      if (++at_ == end_) enter(piece_ + 1);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator--() {
      seek(index_ - 1);
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator before = *this;
      --*this;
      return before;
    }
    const_iterator& operator+=(difference_type n) {
      seek(static_cast<size_t>(static_cast<difference_type>(index_) + n));
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

    // The position in the whole list.
    size_t index() const { return index_; }

   private:
    friend class FragmentSeq;
    const_iterator(const FragmentSeq* seq, size_t index) : seq_(seq) { seek(index); }
    void seek(size_t index);
    // The first record of piece `piece`, or the end when there is none.
    void enter(size_t piece);

    const FragmentSeq* seq_ = nullptr;
    size_t piece_ = 0;
    size_t index_ = 0;
    const Fragment* at_ = nullptr;
    const Fragment* end_ = nullptr;
  };
  using iterator = const_iterator;

  class Builder;

  FragmentSeq() = default;
  // The records of one list as one chunk, shared with whoever else holds it.
  explicit FragmentSeq(ChunkPtr all);
  // As above, with the chunk's row total already summed by the caller.
  FragmentSeq(ChunkPtr all, uint64_t rows);
  explicit FragmentSeq(std::vector<Fragment> fragments);
  // Chunks in order, each with the row total of its records and all before it. Empty
  // chunks are left out.
  explicit FragmentSeq(std::vector<std::pair<ChunkPtr, uint64_t>> chunks);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Fragment& operator[](size_t i) const {
    const auto [piece, offset] = locate(i);
    return (*pieces_[piece].chunk)[offset];
  }
  // Aborts with its location past the end: positions come from the engine, not from bytes.
  const Fragment& at(size_t i) const;
  const Fragment& front() const { return (*pieces_.front().chunk).front(); }
  const Fragment& back() const { return (*pieces_.back().chunk).back(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  std::vector<Fragment> to_vector() const { return std::vector<Fragment>(begin(), end()); }

  // The rows of every record (`Fragment::num_rows`, an unknown count adding 0), and of the
  // records before record i, i <= size(). A total past 64 bits stops at the largest value.
  // Each version keeps one total per chunk, not one per record: the totals of a list
  // change with every change to it, the chunks do not.
  uint64_t rows() const { return pieces_.empty() ? 0 : pieces_.back().rows_end; }
  uint64_t rows_before(size_t i) const;

  // The chunks, in order; none is empty.
  size_t chunk_count() const { return pieces_.size(); }
  const ChunkPtr& chunk(size_t i) const { return pieces_[i].chunk; }

  friend bool operator==(const FragmentSeq& a, const FragmentSeq& b);
  friend bool operator==(const FragmentSeq& a, const std::vector<Fragment>& b);

  // The fragment ids as a bitmap, made the first time any thread asks and kept with the
  // list, so that every manifest and handle sharing the list shares it; a copy of the list
  // makes its own when asked. An id past 32 bits, which no bitmap holds, is left out (a
  // dataset refuses a list with one).
  const RoaringBitmap& id_bitmap() const;

  // The chunk list, every chunk not met before in this measurement, and the id bitmap
  // when made.
  size_t deep_size_of_children(DeepSizeContext& ctx) const;

 private:
  // A bitmap made on asking, owned here. Two threads asking at once may both make it; the
  // first one kept is the one every caller gets.
  class LazyBitmap {
   public:
    LazyBitmap() = default;
    LazyBitmap(const LazyBitmap&) {}
    LazyBitmap(LazyBitmap&& other) noexcept : made_(other.made_.exchange(nullptr)) {}
    LazyBitmap& operator=(const LazyBitmap& other) {
      if (this != &other) reset(nullptr);
      return *this;
    }
    LazyBitmap& operator=(LazyBitmap&& other) noexcept {
      if (this != &other) reset(other.made_.exchange(nullptr));
      return *this;
    }
    ~LazyBitmap() { reset(nullptr); }

    const RoaringBitmap* get() const { return made_.load(std::memory_order_acquire); }
    // `made`, or the bitmap another thread kept first.
    const RoaringBitmap& keep(std::unique_ptr<RoaringBitmap> made) const;

   private:
    void reset(RoaringBitmap* to) { delete made_.exchange(to); }
    mutable std::atomic<RoaringBitmap*> made_{nullptr};
  };

  struct Piece {
    ChunkPtr chunk;
    size_t end = 0;         // the records of this chunk and all before it
    uint64_t rows_end = 0;  // their rows
  };
  // The piece holding record i and its place there; i < size().
  std::pair<size_t, size_t> locate(size_t i) const;
  size_t piece_begin(size_t piece) const { return piece == 0 ? 0 : pieces_[piece - 1].end; }
  uint64_t piece_rows_begin(size_t piece) const { return piece == 0 ? 0 : pieces_[piece - 1].rows_end; }
  // The rows of the piece's own records.
  uint64_t piece_rows(size_t piece) const;

  std::vector<Piece> pieces_;
  size_t size_ = 0;
  LazyBitmap ids_;
};

// Makes a list from runs of other lists and new records. A run covering a whole chunk
// takes that chunk itself; the records of partly covered and small chunks are copied into
// new chunks of up to kChunkRecords, so the chunk count stays within about four per
// kChunkRecords records whatever the history of changes.
class FragmentSeq::Builder {
 public:
  // Records [begin, end) of `from`; end <= from.size().
  void append(const FragmentSeq& from, size_t begin, size_t end);
  void append(const FragmentSeq& from) { append(from, 0, from.size()); }
  void push_back(Fragment fragment);
  size_t size() const { return size_ + (held_ ? held_->size() : 0) + pending_.size(); }
  FragmentSeq finish() &&;

 private:
  void share(const ChunkPtr& chunk, uint64_t rows);
  void place_held();
  void flush_pending();
  void add_piece(ChunkPtr chunk, uint64_t rows);

  std::vector<Piece> pieces_;
  size_t size_ = 0;
  uint64_t rows_ = 0;
  uint64_t held_rows_ = 0;
  uint64_t pending_rows_ = 0;
  // The last whole chunk taken, not yet placed: records pushed right after it are added to
  // a copy of it while it has room, so appends one by one do not leave a chunk each.
  // While it is held, `pending_` is empty.
  ChunkPtr held_;
  std::vector<Fragment> pending_;
};

// A shared, never-changed fragment list, as a manifest and a scan hold it: null or a
// list. Made from a standard vector of records without copying them.
class FragmentList {
 public:
  FragmentList() = default;
  FragmentList(std::nullptr_t) {}  // NOLINT: a list handle may be null, as a shared handle
  FragmentList(std::shared_ptr<const std::vector<Fragment>> fragments);  // NOLINT
  FragmentList(std::shared_ptr<std::vector<Fragment>> fragments)        // NOLINT
      : FragmentList(std::shared_ptr<const std::vector<Fragment>>(std::move(fragments))) {}
  explicit FragmentList(FragmentSeq seq) : seq_(std::make_shared<const FragmentSeq>(std::move(seq))) {}
  // With the records' row total already summed by the caller.
  FragmentList(std::shared_ptr<const std::vector<Fragment>> fragments, uint64_t rows);

  const FragmentSeq& operator*() const { return *seq_; }
  const FragmentSeq* operator->() const { return seq_.get(); }
  const FragmentSeq* get() const { return seq_.get(); }
  explicit operator bool() const { return seq_ != nullptr; }

  // The same list object, not equal records.
  friend bool operator==(const FragmentList& a, const FragmentList& b) { return a.seq_ == b.seq_; }
  friend bool operator==(const FragmentList& a, std::nullptr_t) { return a.seq_ == nullptr; }

  // Cache weight: the list and every chunk not met before in this measurement (the list and
  // each chunk may be shared with other versions: each weighing counts them once).
  size_t deep_size_of_children(DeepSizeContext& ctx) const;

 private:
  std::shared_ptr<const FragmentSeq> seq_;
};

// A chunk for records filled in once and never changed after, as a decode makes them.
// Freeing a large list runs every record's destructor over memory long out of the cache;
// a chunk marked by `mark_owns_no_heap` gives its records' block back without that walk.
std::shared_ptr<std::vector<Fragment>> make_fill_once_chunk();
// Tells a chunk made by `make_fill_once_chunk` that none of its records owns a heap block
// (`Fragment::owns_no_heap` of each); they may not change after. Any other chunk is left
// as it is.
void mark_owns_no_heap(const std::shared_ptr<std::vector<Fragment>>& chunk);
// Whether the chunk gives its records' block back without running their destructors.
bool releases_without_destructors(const FragmentSeq::ChunkPtr& chunk);

// As the overload over a span: the version every data file of the fragments has.
Result<std::optional<VimraFileVersion>> infer_storage_version(const FragmentSeq& fragments);

}  // namespace vimra::table_format
