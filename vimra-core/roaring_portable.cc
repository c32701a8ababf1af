/*
 * Keeps sets of 32-bit integers in CRoaring bitmaps and turns them, and 64-bit sets split by their
 * upper half, into portable bytes and back. Writing lists the library's containers, computes sizes
 * from cardinalities, then stores header and data, choosing array or bitmap form by cardinality
 * alone. Reading parses the header, then read_body checks each container and appends it to a
 * bitmap that a guard owns until everything has passed. Set operations reach the library through
 * raw() or made(), so a bitmap that holds none can still be read. The 64-bit map stores or reads
 * one 32-bit bitmap after another and relies on the byte count each one reports.
 */
#include "vimra-core/roaring_portable.h"

#include <fmt/format.h>

#include "platform/rt/byte_reader.h"
#include "platform/rt/try.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vimra {
namespace {

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// One container for each possible value of the upper 16 bits.
constexpr uint32_t kMaxContainers = 65536;
constexpr uint32_t kMaxArray = 4096;  // larger containers are bitmaps
// One bit for each of the 65,536 values a container can cover: 65,536 / 8 bytes.
constexpr size_t kBitmapBytes = 8192;
// In the form with runs, the offset table is there only from this many containers on.
constexpr uint32_t kNoOffsetThreshold = 4;

// Turns the null that CRoaring returns for a failed allocation into an exception, so callers can
// use the result without a test.
roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

RoaringError unexpected_end() {
  return {RoaringError::Kind::UnexpectedEnd, "failed to fill whole buffer"};
}
RoaringError invalid(std::string message) {
  return {RoaringError::Kind::Invalid, std::move(message)};
}

using rt::load_le;
using rt::store_le;

// The checked reads of the shared byte reader, with this format's error for running out.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : in_(bytes) {}
  size_t pos() const { return in_.position(); }
  // The pointer goes into the input bytes and owns nothing. Since the length is checked here,
  // callers load from the n bytes without further bounds checks.
  RoaringResult<const uint8_t*> take(size_t n) {
    auto s = in_.take(n);
    if (!s) return std::unexpected(unexpected_end());
    return s->data();
  }
  template <typename T>
  RoaringResult<T> read() {
    auto v = in_.read<T>();
    if (!v) return std::unexpected(unexpected_end());
    return *v;
  }

 private:
  rt::ByteReader in_;
};


// One container of a bitmap as the library holds it.
struct RawContainer {
  // A borrowed view: `c` belongs to the bitmap, so a list of these must not be used after the
  // bitmap is changed or freed.
  uint16_t key;
  uint32_t cardinality;
  const void* c;
  uint8_t type;
};

std::vector<RawContainer> raw_containers(const roaring_bitmap_t* r) {
  const roaring_array_t& ra = r->high_low_container;
  std::vector<RawContainer> out;
  out.reserve(static_cast<size_t>(ra.size));
  for (int32_t i = 0; i < ra.size; ++i) {
    uint8_t type = ra.typecodes[i];
    // A container may sit behind a copy-on-write wrapper. Unwrapping also replaces `type` with the
    // inner container's code, which the cardinality call and the writers' switches depend on.
    const void* c = container_unwrap_shared(ra.containers[i], &type);
    int card = container_get_cardinality(c, type);
    out.push_back({ra.keys[i], static_cast<uint32_t>(card), c, type});
  }
  return out;
}

// The stored size follows from the cardinality, not from the container's form in memory: 3 values
// take 6 bytes, 4,096 take 8,192, and 4,097 switch to the bitmap, also 8,192. The sizing, the
// offsets and the choice of writer must agree on this limit.
size_t data_size(uint32_t cardinality) {
  return cardinality <= kMaxArray ? 2 * size_t{cardinality} : kBitmapBytes;
}

// Expands any container into 1,024 little-endian 64-bit words.
void write_words(const RawContainer& rc, uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // The stored words are the container's own: one copy, no staging.
    if (rc.type == BITSET_CONTAINER_TYPE_CODE) {
      std::memcpy(out, static_cast<const bitset_container_t*>(rc.c)->array, kBitmapBytes);
      return;
    }
  }
  uint64_t words[1024] = {};
  switch (rc.type) {
    case BITSET_CONTAINER_TYPE_CODE:
      std::memcpy(words, static_cast<const bitset_container_t*>(rc.c)->array, kBitmapBytes);
      break;
    case ARRAY_CONTAINER_TYPE_CODE: {
      auto* a = static_cast<const array_container_t*>(rc.c);
      // The upper bits of a value pick the word and the lower six the bit: 70 sets bit 6 of word
      // 1.
      for (int32_t i = 0; i < a->cardinality; ++i) words[a->array[i] >> 6] |= uint64_t{1} << (a->array[i] & 63);
      break;
    }
    case RUN_CONTAINER_TYPE_CODE: {
      auto* run = static_cast<const run_container_t*>(rc.c);
      for (int32_t i = 0; i < run->n_runs; ++i) {
        uint32_t v = run->runs[i].value;
        // A run stores its length less one, so value 10 with length 4 covers 10 to 14. The 32-bit
        // counter lets the loop end after 65,535, where a 16-bit one would wrap to 0.
        uint32_t last = v + run->runs[i].length;
        for (; v <= last; ++v) words[v >> 6] |= uint64_t{1} << (v & 63);
      }
      break;
    }
    default:
      std::abort();
  }
  for (size_t i = 0; i < 1024; ++i) store_le<uint64_t>(out + 8 * i, words[i]);
}

// Writes the container's values as ascending 16-bit values.
void write_values(const RawContainer& rc, uint8_t* out) {
  // Each form in memory needs a case, since a bitset or run container with at most 4,096 values is
  // also stored as an array. The caller must leave two bytes for each value.
  switch (rc.type) {
    case BITSET_CONTAINER_TYPE_CODE: {
      const uint64_t* words = static_cast<const bitset_container_t*>(rc.c)->array;
      for (uint32_t w = 0; w < 1024; ++w) {
        uint64_t bits = words[w];
        while (bits != 0) {
          // The lowest set bit gives the next value, and `bits &= bits - 1` then clears it: bit 5
          // of word 2 is written as 133.
          store_le<uint16_t>(out, static_cast<uint16_t>(w * 64 + std::countr_zero(bits)));
          out += 2;
          bits &= bits - 1;
        }
      }
      break;
    }
    case ARRAY_CONTAINER_TYPE_CODE: {
      auto* a = static_cast<const array_container_t*>(rc.c);
      for (int32_t i = 0; i < a->cardinality; ++i) store_le<uint16_t>(out + 2 * i, a->array[i]);
      break;
    }
    case RUN_CONTAINER_TYPE_CODE: {
      auto* run = static_cast<const run_container_t*>(rc.c);
      for (int32_t i = 0; i < run->n_runs; ++i) {
        uint32_t v = run->runs[i].value;
        uint32_t last = v + run->runs[i].length;
        for (; v <= last; ++v, out += 2) store_le<uint16_t>(out, static_cast<uint16_t>(v));
      }
      break;
    }
    default:
      std::abort();
  }
}

// A container read and checked, before it is handed to the library.
struct ParsedHeader {
  uint16_t key;
  // As declared in the header, from 1 to 65,536. read_body rejects data that does not hold exactly
  // this many values.
  uint32_t cardinality;
  bool run;
};

// Hands the container over to the bitmap. The library puts it at the end without sorting, so calls
// must come in increasing key order, which read_body checks first.
void append_container(roaring_bitmap_t* r, uint16_t key, void* c, uint8_t type) {
  ra_append(&r->high_low_container, key, c, type);
}

// The values must be ascending and distinct, and n at most 4,096; nothing is checked here. The
// header's cardinality is at least 1, so n is not zero when read_body calls.
void append_array(roaring_bitmap_t* r, uint16_t key, const uint16_t* values, uint32_t n) {
  array_container_t* a = array_container_create_given_capacity(static_cast<int32_t>(n));
  if (a == nullptr) throw std::bad_alloc();
  std::memcpy(a->array, values, 2 * size_t{n});
  a->cardinality = static_cast<int32_t>(n);
  append_container(r, key, a, ARRAY_CONTAINER_TYPE_CODE);
}

// The cardinality is stored as given, not counted again, so it must equal the number of set bits
// in `words`.
void append_bitset(roaring_bitmap_t* r, uint16_t key, const uint64_t* words, uint32_t card) {
  bitset_container_t* b = bitset_container_create();
  if (b == nullptr) throw std::bad_alloc();
  std::memcpy(b->array, words, kBitmapBytes);
  b->cardinality = static_cast<int32_t>(card);
  append_container(r, key, b, BITSET_CONTAINER_TYPE_CODE);
}

// Frees a partly built bitmap when reading fails.
struct BitmapGuard {
  roaring_bitmap_t* r;
  ~BitmapGuard() {
    if (r != nullptr) roaring_bitmap_free(r);
  }
  // Gives up ownership, leaving null so that the destructor frees nothing.
  roaring_bitmap_t* release() { return std::exchange(r, nullptr); }
};

// Reads the containers back to back in header order and returns the position after the last. On an
// error the containers appended so far stay in `r`, which the caller's guard frees.
RoaringResult<size_t> read_body(Reader& in, const std::vector<ParsedHeader>& headers,
                                roaring_bitmap_t* r) {
  std::vector<uint16_t> values;
  uint64_t words[1024];
  uint32_t prev_key = 0;
  for (size_t i = 0; i < headers.size(); ++i) {
    const ParsedHeader& h = headers[i];
    // The first container is exempt because prev_key starts at 0, which is itself a valid key.
    if (i > 0 && h.key <= prev_key) return std::unexpected(invalid("container keys out of order or repeated"));
    prev_key = h.key;
    if (h.run) {
      auto nr = VIMRA_TRY(in.read<uint16_t>());
      uint32_t n_runs = nr;
      // Each run is two 16-bit numbers: its first value and its length less one.
      auto runs = VIMRA_TRY(in.take(4 * size_t{n_runs}));
      uint64_t total = 0;
      // Starts below zero so that a first run may begin at value 0.
      int64_t prev_last = -1;
      for (uint32_t k = 0; k < n_runs; ++k) {
        uint32_t start = load_le<uint16_t>(runs + 4 * k);
        uint32_t len = load_le<uint16_t>(runs + 4 * k + 2);
        // A run whose last value would pass 65,535.
        if (start + len > 0xFFFF) return std::unexpected(invalid("invalid data"));
        // Runs that merely touch are accepted: after a run over 0 to 4, one starting at 5 passes
        // and one starting at 4 fails.
        if (static_cast<int64_t>(start) <= prev_last)
          return std::unexpected(invalid("runs out of order or overlapping"));
        prev_last = start + len;
        total += len + 1;
      }
      // Must come before the expansion below: append_array copies exactly h.cardinality values out
      // of `values`, so the runs have to yield that many. A container with no runs fails here too,
      // since the declared count is at least 1.
      if (total != h.cardinality)
        return std::unexpected(invalid("run container cardinality differs from the declared one"));
      // Runs are expanded rather than kept, so a bitmap built here has only array and bitset
      // containers. A single run of 300 values becomes an array of 300.
      if (h.cardinality <= kMaxArray) {
        values.clear();
        for (uint32_t k = 0; k < n_runs; ++k) {
          uint32_t start = load_le<uint16_t>(runs + 4 * k);
          uint32_t len = load_le<uint16_t>(runs + 4 * k + 2);
          for (uint32_t v = start; v <= start + len; ++v) values.push_back(static_cast<uint16_t>(v));
        }
        append_array(r, h.key, values.data(), h.cardinality);
      } else {
        // `words` is shared by all containers of this call, so bits of an earlier one would leak
        // in without clearing. The bitmap branch below overwrites every word and needs no
        // clearing.
        std::fill(std::begin(words), std::end(words), 0);
        for (uint32_t k = 0; k < n_runs; ++k) {
          uint32_t start = load_le<uint16_t>(runs + 4 * k);
          uint32_t len = load_le<uint16_t>(runs + 4 * k + 2);
          for (uint32_t v = start; v <= start + len; ++v) words[v >> 6] |= uint64_t{1} << (v & 63);
        }
        append_bitset(r, h.key, words, h.cardinality);
      }
    } else if (h.cardinality <= kMaxArray) {
      auto data = VIMRA_TRY(in.take(2 * size_t{h.cardinality}));
      values.resize(h.cardinality);
      for (uint32_t k = 0; k < h.cardinality; ++k) {
        values[k] = load_le<uint16_t>(data + 2 * k);
        // The library searches arrays by bisection, so the values must strictly ascend. Repeats
        // and descents are told apart only for the message.
        if (k > 0 && values[k] == values[k - 1])
          return std::unexpected(invalid(fmt::format("Duplicate element found at index: {}", k)));
        if (k > 0 && values[k] < values[k - 1])
          return std::unexpected(invalid(fmt::format("An element was out of order at index: {}", k)));
      }
      append_array(r, h.key, values.data(), h.cardinality);
    } else {
      auto data = VIMRA_TRY(in.take(kBitmapBytes));
      uint64_t count = 0;
      for (size_t w = 0; w < 1024; ++w) {
        words[w] = load_le<uint64_t>(data + 8 * w);
        // Counts the bits while loading, because append_bitset takes the declared cardinality at
        // its word.
        count += static_cast<uint64_t>(std::popcount(words[w]));
      }
      if (count != h.cardinality)
        return std::unexpected(invalid(fmt::format("Expected cardinality was {} but was {}", h.cardinality, count)));
      append_bitset(r, h.key, words, h.cardinality);
    }
  }
  return in.pos();
}

}  // namespace

// A bitmap is made at its first change: a default or moved-from one holds none and reads as
// the one shared empty bitmap, so that moving a bitmap (into a map, out of a result) costs no
// allocation.
const roaring_bitmap_t* RoaringBitmap::empty_raw() {
  // Made once, on first use, and not freed. It must not be stored in `r_`, since the destructor
  // would free it for every other reader.
  static const roaring_bitmap_t* const empty = checked(roaring_bitmap_create());
  return empty;
}

// Methods that change the bitmap come through here, so the shared empty one is not written to. If
// the allocation throws, `r_` stays null.
roaring_bitmap_t* RoaringBitmap::made() {
  if (r_ == nullptr) r_ = checked(roaring_bitmap_create());
  return r_;
}

RoaringBitmap::RoaringBitmap() : r_(nullptr) {}

// Delegating first makes the object count as constructed, so if an add throws, the destructor runs
// and frees the bitmap.
RoaringBitmap::RoaringBitmap(std::initializer_list<uint32_t> values) : RoaringBitmap() {
  for (uint32_t v : values) add(v);
}

RoaringBitmap::RoaringBitmap(const RoaringBitmap& other)
    : r_(other.r_ == nullptr ? nullptr : checked(roaring_bitmap_copy(other.r_))) {}

RoaringBitmap::RoaringBitmap(RoaringBitmap&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}

RoaringBitmap& RoaringBitmap::operator=(const RoaringBitmap& other) {
  if (this != &other) {
    // Copies before freeing, so a failed allocation leaves this bitmap as it was.
    roaring_bitmap_t* copy = other.r_ == nullptr ? nullptr : checked(roaring_bitmap_copy(other.r_));
    if (r_ != nullptr) roaring_bitmap_free(r_);
    r_ = copy;
  }
  return *this;
}

RoaringBitmap& RoaringBitmap::operator=(RoaringBitmap&& other) noexcept {
  // The source takes over this object's former bitmap and frees it when it is destroyed. Assigning
  // to itself changes nothing.
  std::swap(r_, other.r_);
  return *this;
}

RoaringBitmap::~RoaringBitmap() {
  if (r_ != nullptr) roaring_bitmap_free(r_);
}

RoaringBitmap RoaringBitmap::from_range(uint64_t start, uint64_t end) {
  RoaringBitmap b;
  b.add_range(start, end);
  return b;
}

RoaringBitmap RoaringBitmap::from_values(std::span<const uint32_t> values) {
  RoaringBitmap b;
  b.add_many(values);
  return b;
}

void RoaringBitmap::add(uint32_t value) { roaring_bitmap_add(made(), value); }
bool RoaringBitmap::insert(uint32_t value) { return roaring_bitmap_add_checked(made(), value); }
void RoaringBitmap::add_many(std::span<const uint32_t> values) {
  // An empty span returns without making a bitmap.
  if (!values.empty()) roaring_bitmap_add_many(made(), values.size(), values.data());
}

void RoaringBitmap::add_range(uint64_t start, uint64_t end) {
  // Capping at 2^32 makes both casts below exact: a start at or past the cap fails the comparison,
  // and `end - 1` fits 32 bits. The library's range includes its end, so [10, 2^32) is passed as
  // 10 to 4,294,967,295.
  end = std::min<uint64_t>(end, uint64_t{1} << 32);
  if (start < end) roaring_bitmap_add_range_closed(made(), static_cast<uint32_t>(start), static_cast<uint32_t>(end - 1));
}

bool RoaringBitmap::remove(uint32_t value) { return roaring_bitmap_remove_checked(made(), value); }

void RoaringBitmap::remove_range(uint64_t start, uint64_t end) {
  end = std::min<uint64_t>(end, uint64_t{1} << 32);
  if (start < end)
    roaring_bitmap_remove_range_closed(made(), static_cast<uint32_t>(start), static_cast<uint32_t>(end - 1));
}

bool RoaringBitmap::contains(uint32_t value) const { return roaring_bitmap_contains(raw(), value); }

bool RoaringBitmap::contains_range(uint64_t start, uint64_t end) const {
  // The empty range is tested first, so it counts as contained even beyond 2^32. A non-empty range
  // reaching past 2^32 holds values no bitmap here can have.
  if (start >= end) return true;
  if (end > (uint64_t{1} << 32)) return false;
  return roaring_bitmap_contains_range(raw(), start, end);
}

uint64_t RoaringBitmap::cardinality() const { return roaring_bitmap_get_cardinality(raw()); }
bool RoaringBitmap::is_empty() const { return roaring_bitmap_is_empty(raw()); }
uint64_t RoaringBitmap::rank(uint32_t value) const { return roaring_bitmap_rank(raw(), value); }

std::optional<uint32_t> RoaringBitmap::minimum() const {
  // For an empty bitmap the library returns an ordinary number, which could be mistaken for a
  // member.
  if (is_empty()) return std::nullopt;
  return roaring_bitmap_minimum(raw());
}
std::optional<uint32_t> RoaringBitmap::maximum() const {
  if (is_empty()) return std::nullopt;
  return roaring_bitmap_maximum(raw());
}

void RoaringBitmap::union_with(const RoaringBitmap& other) { roaring_bitmap_or_inplace(made(), other.raw()); }
RoaringBitmap RoaringBitmap::union_many(std::span<const RoaringBitmap* const> bitmaps) {
  if (bitmaps.empty()) return RoaringBitmap();
  // A single input is copied without a merge. The pointers are dereferenced, so none may be null.
  if (bitmaps.size() == 1) return *bitmaps[0];
  std::vector<const roaring_bitmap_t*> raw;
  raw.reserve(bitmaps.size());
  for (const RoaringBitmap* b : bitmaps) raw.push_back(b->raw());
  return RoaringBitmap(checked(roaring_bitmap_or_many(raw.size(), raw.data())));
}
void RoaringBitmap::intersect_with(const RoaringBitmap& other) { roaring_bitmap_and_inplace(made(), other.raw()); }
void RoaringBitmap::subtract(const RoaringBitmap& other) { roaring_bitmap_andnot_inplace(made(), other.raw()); }

// Compares through raw(), so a bitmap not yet made equals one that was emptied.
bool RoaringBitmap::operator==(const RoaringBitmap& other) const { return roaring_bitmap_equals(raw(), other.raw()); }

std::vector<uint32_t> RoaringBitmap::to_vector() const {
  std::vector<uint32_t> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(raw(), out.data());
  return out;
}

// The lower 32 bits of `high` should be zero, since the parts are joined by OR: high = 2^33 and
// value 5 give 8,589,934,597.
void RoaringBitmap::compose_into(uint64_t high, uint64_t* out) const {
  // The values come out of the bitmap a block at a time and are widened straight into `out`.
  roaring_uint32_iterator_t it;
  roaring_init_iterator(raw(), &it);
  uint32_t block[1024];
  for (;;) {
    // Advances the iterator past what it copied. A count of 0 marks the end, so an empty bitmap
    // writes nothing.
    const uint32_t got = roaring_read_uint32_iterator(&it, block, 1024);
    if (got == 0) break;
    for (uint32_t i = 0; i < got; ++i) *out++ = high | block[i];
  }
}

std::string RoaringBitmap::debug_string() const {
  uint64_t n = cardinality();
  // Above 16 values the bitmap cannot be empty, so both bounds can be dereferenced.
  if (n > 16) {
    return "RoaringBitmap<" + std::to_string(n) + " values between " + std::to_string(*minimum()) + " and " +
           std::to_string(*maximum()) + ">";
  }
  std::string out = "RoaringBitmap<[";
  auto it = iter();
  bool first = true;
  while (auto v = it.next()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(*v);
  }
  return out + "]>";
}

RoaringBitmap::Iter::Iter(const RoaringBitmap& bitmap) { roaring_init_iterator(bitmap.raw(), &it_); }

std::optional<uint32_t> RoaringBitmap::Iter::next() {
  if (!it_.has_value) return std::nullopt;
  // The iterator already stands on a value once initialised, so the value is read before
  // advancing.
  uint32_t v = it_.current_value;
  roaring_advance_uint32_iterator(&it_);
  return v;
}

std::vector<RoaringBitmap::ContainerInfo> RoaringBitmap::containers() const {
  std::vector<ContainerInfo> out;
  for (const RawContainer& rc : raw_containers(raw())) out.push_back({rc.key, rc.cardinality});
  return out;
}

size_t RoaringBitmap::container_count() const { return static_cast<size_t>(raw()->high_low_container.size); }

size_t RoaringBitmap::portable_size() const {
  // Four bytes of cookie and four of container count; each container then adds four of key and
  // cardinality, four of offset, and its data. The set {1, 2, 3} takes 8 + 8 + 6 = 22 bytes.
  size_t size = 8;
  for (const RawContainer& rc : raw_containers(raw())) size += 8 + data_size(rc.cardinality);
  return size;
}

RoaringResult<size_t> RoaringBitmap::write_portable(std::span<uint8_t> out) const {
  std::vector<RawContainer> cs = raw_containers(raw());
  size_t header = 8 + 8 * cs.size();
  size_t total = header;
  for (const RawContainer& rc : cs) total += data_size(rc.cardinality);
  // Checked before the first store, so a range that is too short is left untouched.
  if (total > out.size())
    return std::unexpected(RoaringError{RoaringError::Kind::WritePastEnd, "failed to write whole buffer"});
  uint8_t* p = out.data();
  store_le<uint32_t>(p, kCookieNoRuns);
  store_le<uint32_t>(p + 4, static_cast<uint32_t>(cs.size()));
  size_t offset = header;
  for (size_t i = 0; i < cs.size(); ++i) {
    store_le<uint16_t>(p + 8 + 4 * i, cs[i].key);
    // Stored less one so that a full container of 65,536 fits 16 bits. An empty container could
    // not be expressed; it would read back as full.
    store_le<uint16_t>(p + 10 + 4 * i, static_cast<uint16_t>(cs[i].cardinality - 1));
    // Offsets count from the start of this bitmap, not of any buffer around it. Containers of 3
    // and 5,000 values give a header of 24 bytes, offsets 24 and 30, and a total of 8,222.
    store_le<uint32_t>(p + 8 + 4 * cs.size() + 4 * i, static_cast<uint32_t>(offset));
    offset += data_size(cs[i].cardinality);
  }
  offset = header;
  for (const RawContainer& rc : cs) {
    if (rc.cardinality <= kMaxArray) {
      write_values(rc, p + offset);
    } else {
      write_words(rc, p + offset);
    }
    offset += data_size(rc.cardinality);
  }
  return total;
}

std::vector<uint8_t> RoaringBitmap::to_portable() const {
  // The size comes from the same cardinalities write_portable uses, so the buffer fits exactly and
  // the result below can be dropped.
  std::vector<uint8_t> out(portable_size());
  (void)write_portable(out);
  return out;
}

RoaringResult<RoaringBitmap::Read> RoaringBitmap::read_portable(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  auto first = VIMRA_TRY(in.read<uint32_t>());
  uint32_t word = first;
  std::vector<ParsedHeader> headers;
  uint32_t count;
  bool has_runs;
  const uint8_t* run_flags = nullptr;
  if (word == kCookieNoRuns) {
    has_runs = false;
    count = VIMRA_TRY(in.read<uint32_t>());
    if (count > kMaxContainers) return std::unexpected(invalid("size is greater than supported"));
  } else if ((word & 0xFFFF) == kCookieRuns) {
    has_runs = true;
    // This form packs the count less one above the cookie: 0x0002303B means three containers. The
    // count therefore cannot pass 65,536 and needs no limit check.
    count = (word >> 16) + 1;
    // One flag bit for each container, rounded up to whole bytes: nine containers take two.
    run_flags = VIMRA_TRY(in.take((count + 7) / 8));
  } else {
    return std::unexpected(invalid("unknown cookie value"));
  }
  // The header must be all there before its count sizes anything.
  auto descs = VIMRA_TRY(in.take(4 * size_t{count}));
  // The offsets must be present but their values are ignored, because the containers are read in
  // sequence.
  if (!has_runs || count >= kNoOffsetThreshold) {
    VIMRA_TRY(in.take(4 * size_t{count}));
  }
  headers.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // has_runs is tested first because run_flags is null in the other form. The flag of container
    // 10 is bit 2 of byte 1.
    bool run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
    headers.push_back({load_le<uint16_t>(descs + 4 * i), uint32_t{load_le<uint16_t>(descs + 4 * i + 2)} + 1, run});
  }
  // read_body can fail halfway and return through VIMRA_TRY, so the guard has to own the bitmap
  // before that call.
  BitmapGuard guard{checked(roaring_bitmap_create())};
  auto end = VIMRA_TRY(read_body(in, headers, guard.r));
  return Read{RoaringBitmap(guard.release()), end};
}

// ---- 64-bit map ----

void RoaringBitmap64::add(uint64_t value) {
  // Splits the value into key and low half: 3 * 2^32 + 7 adds 7 under key 3, creating that bitmap
  // if needed.
  map_[static_cast<uint32_t>(value >> 32)].add(static_cast<uint32_t>(value));
}

bool RoaringBitmap64::remove(uint64_t value) {
  auto it = map_.find(static_cast<uint32_t>(value >> 32));
  if (it == map_.end()) return false;
  bool removed = it->second.remove(static_cast<uint32_t>(value));
  // Dropping an emptied key matters for equality and size, as both look at the keys and not just
  // the values.
  if (it->second.is_empty()) map_.erase(it);
  return removed;
}

bool RoaringBitmap64::contains(uint64_t value) const {
  auto it = map_.find(static_cast<uint32_t>(value >> 32));
  return it != map_.end() && it->second.contains(static_cast<uint32_t>(value));
}

uint64_t RoaringBitmap64::cardinality() const {
  uint64_t n = 0;
  for (const auto& [key, bm] : map_) n += bm.cardinality();
  return n;
}

bool RoaringBitmap64::is_empty() const {
  // Looks into each bitmap because a key may hold an empty one, through bitmaps() or from bytes
  // read.
  return std::all_of(map_.begin(), map_.end(), [](const auto& kv) { return kv.second.is_empty(); });
}

std::vector<uint64_t> RoaringBitmap64::to_vector() const {
  std::vector<uint64_t> out;
  // Keys and inner values both ascend, so the result is sorted. The key is widened before the
  // shift, which would otherwise lose it.
  for (const auto& [key, bm] : map_) {
    auto it = bm.iter();
    while (auto v = it.next()) out.push_back((uint64_t{key} << 32) | *v);
  }
  return out;
}

size_t RoaringBitmap64::portable_size() const {
  // Eight bytes for the count, then four for each key before its bitmap. The set {7} takes 8 + 4 +
  // 18 = 30 bytes.
  size_t size = 8;
  for (const auto& [key, bm] : map_) size += 4 + bm.portable_size();
  return size;
}

// Space is checked piece by piece, so unlike the 32-bit writer this one may have filled part of
// `out` when it fails.
RoaringResult<size_t> RoaringBitmap64::write_portable(std::span<uint8_t> out) const {
  auto past_end = [] {
    return std::unexpected(RoaringError{RoaringError::Kind::WritePastEnd, "failed to write whole buffer"});
  };
  if (out.size() < 8) return past_end();
  // Counts keys, including those with empty bitmaps, which are written as well.
  store_le<uint64_t>(out.data(), map_.size());
  size_t pos = 8;
  for (const auto& [key, bm] : map_) {
    if (out.size() - pos < 4) return past_end();
    store_le<uint32_t>(out.data() + pos, key);
    pos += 4;
    auto n = VIMRA_TRY(bm.write_portable(out.subspan(pos)));
    pos += n;
  }
  return pos;
}

std::vector<uint8_t> RoaringBitmap64::to_portable() const {
  std::vector<uint8_t> out(portable_size());
  (void)write_portable(out);
  return out;
}

RoaringResult<RoaringBitmap64::Read> RoaringBitmap64::read_portable(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  auto c = VIMRA_TRY(in.read<uint64_t>());
  uint64_t count = c;
  RoaringBitmap64 result;
  // Signed and wider than a key, so that key 0 passes as the first and the comparison holds up to
  // the largest key.
  int64_t prev_key = -1;
  for (uint64_t i = 0; i < count; ++i) {
    // Each bitmap takes at least 12 bytes, so a huge count runs out of bytes
    // here long before it costs anything.
    auto k = VIMRA_TRY(in.read<uint32_t>());
    uint32_t key = k;
    // Refused, not replaced: the later inner bitmap taking the earlier one's place would drop its rows silently.
    if (static_cast<int64_t>(key) <= prev_key) return std::unexpected(invalid("bitmap keys out of order or repeated"));
    prev_key = key;
    // The inner reader starts from its own position 0, so the bytes it reports as consumed are
    // skipped in the outer reader before the next key.
    auto rest = bytes.subspan(in.pos());
    auto bm = VIMRA_TRY(RoaringBitmap::read_portable(rest));
    (void)in.take(bm.consumed);
    // The order check has ruled out a repeated key, so this insertion takes effect.
    result.map_.emplace(key, std::move(bm.bitmap));
  }
  return Read{std::move(result), in.pos()};
}

}  // namespace vimra
