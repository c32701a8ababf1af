/*
 * Keeps a set of row addresses as a sorted map from fragment id to either a whole-fragment marker
 * or a bitmap of offsets, and does set algebra, enumeration and binary encoding on it. An address
 * is split once into fragment and offset, and the rest of the work happens inside that one map
 * entry. A whole entry has no bitmap, so a null bitmap pointer means "every row" throughout, and
 * counting or listing rows gives up on it. Iterators only borrow the bitmaps, so the set has to
 * stay alive and unchanged while one is in use.
 */
#include "vimra-core/row_id_tree_map.h"

#include "platform/rt/byte_reader.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/io_error.h"

namespace vimra {
namespace {

// One past the largest 32-bit offset, used as an exclusive bound, hence the 64-bit type.
constexpr uint64_t kAllOffsets = uint64_t{1} << 32;

// Replaces a whole entry when single rows have to be taken out of it, as a whole entry holds no
// bitmap to edit.
RoaringBitmap every_offset() { return RoaringBitmap::from_range(0, kAllOffsets); }


// The default argument is evaluated at the call site, so the error carries the position of the
// failed read and not of this helper.
VimraError unexpected_eof(std::source_location loc = std::source_location::current()) {
  return VimraError::from_io_error(IoError::with_kind(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"),
                                   loc);
}

VimraError write_past_end(std::source_location loc = std::source_location::current()) {
  return VimraError::from_io_error(IoError::other("failed to write whole buffer"), loc);
}

}  // namespace

std::string format_row_address(uint64_t address) {
  return "(" + std::to_string(fragment_of(address)) + ", " + std::to_string(offset_of(address)) + ")";
}

std::string format_row_addresses(std::span<const uint64_t> addresses) {
  return debug::list(addresses, [](uint64_t a) { return format_row_address(a); });
}

std::string RowIdSelection::debug_string() const {
  if (is_full()) return "Full";
  return "Partial(" + bitmap()->debug_string() + ")";
}

// ---- iteration ----

RowAddressIter::RowAddressIter(std::vector<Part> parts) : parts_(std::move(parts)) {
  // Counting up front lets size_hint() be exact before the first address is produced.
  for (const Part& p : parts_) remaining_ += p.bitmap->cardinality();
}

std::optional<uint64_t> RowAddressIter::next() {
  // A loop and not a single step, because a part may hold an empty bitmap and must then be passed
  // over.
  while (index_ < parts_.size()) {
    if (!current_) current_.emplace(*parts_[index_].bitmap);
    if (auto v = current_->next()) {
      --remaining_;
      return row_address(parts_[index_].fragment_id, *v);
    }
    current_.reset();
    ++index_;
  }
  return std::nullopt;
}

// ---- construction ----

RowIdTreeMap RowIdTreeMap::from_range(uint64_t start, uint64_t end) {
  // For start (1, 5) and end (2, 3), the last included address is (2, 2): fragment 1 gets offsets
  // 5 up to 2^32 and fragment 2 gets offsets 0 to 2.
  RowIdTreeMap map;
  if (end <= start) return map;
  // Taking the last included address keeps an end on a fragment boundary from adding an empty
  // entry: end (2, 0) gives last (1, 0xFFFFFFFF), so fragment 2 is not touched. The check above
  // rules out end being 0 here.
  uint64_t last = end - 1;
  uint32_t first_frag = fragment_of(start);
  uint32_t last_frag = fragment_of(last);
  // The counter is 64 bits wide because last_frag may be 0xFFFFFFFF; a 32-bit one would wrap to 0
  // and the loop would not end.
  for (uint64_t f = first_frag; f <= last_frag; ++f) {
    uint64_t lo = f == first_frag ? offset_of(start) : 0;
    // Inclusive, and 64-bit so that the hi + 1 below can reach 2^32 without wrapping.
    uint64_t hi = f == last_frag ? offset_of(last) : 0xFFFFFFFFu;
    map.inner_.emplace(static_cast<uint32_t>(f), RowIdSelection::partial(RoaringBitmap::from_range(lo, hi + 1)));
  }
  return map;
}

RowIdTreeMap RowIdTreeMap::from_roaring64(RoaringBitmap64 bitmap) {
  RowIdTreeMap map;
  for (auto& [fragment_id, bm] : std::move(bitmap).take_bitmaps())
    map.inner_.emplace(fragment_id, RowIdSelection::partial(std::move(bm)));
  return map;
}

RowIdTreeMap RowIdTreeMap::union_(RowIdTreeMap left, RowIdTreeMap right) {
  left.union_in_place(std::move(right));
  return left;
}

// Gathers pointers first and merges afterwards, so a fragment's bitmaps are united in one call
// instead of pair by pair. For {1: whole} and {1: {3}, 2: {4}} the result is {1: whole, 2: {4}}.
RowIdTreeMap RowIdTreeMap::union_all(std::span<const RowIdTreeMap* const> sets) {
  // Each fragment's bitmaps, borrowed; an empty list once a set selects it whole.
  struct Parts {
    bool full = false;
    std::vector<const RoaringBitmap*> bitmaps;
  };
  std::map<uint32_t, Parts> fragments;
  for (const RowIdTreeMap* set : sets) {
    for (const auto& [f, selection] : set->inner_) {
      Parts& parts = fragments[f];
      if (parts.full) continue;
      if (selection.is_full()) {
        parts.full = true;
        parts.bitmaps.clear();
      } else {
        parts.bitmaps.push_back(selection.bitmap());
      }
    }
  }
  RowIdTreeMap out;
  for (auto& [f, parts] : fragments) {
    // The source map is walked in ascending fragment id, so each new key belongs at the end and
    // the hint is right.
    out.inner_.emplace_hint(out.inner_.end(), f,
                            parts.full ? RowIdSelection::full()
                                       : RowIdSelection::partial(RoaringBitmap::union_many(parts.bitmaps)));
  }
  return out;
}

// ---- single rows ----

void RowIdTreeMap::insert(uint64_t address) {
  // An existing entry is left as it is. If it is whole, the row is already selected and the null
  // bitmap skips the add.
  auto [it, inserted] = inner_.try_emplace(fragment_of(address), RowIdSelection::partial(RoaringBitmap()));
  if (RoaringBitmap* bm = it->second.bitmap()) bm->add(offset_of(address));
}

void RowIdTreeMap::insert_bitmap(uint32_t fragment_id, RoaringBitmap bitmap) {
  inner_.insert_or_assign(fragment_id, RowIdSelection::partial(std::move(bitmap)));
}

void RowIdTreeMap::insert_fragment(uint32_t fragment_id) {
  inner_.insert_or_assign(fragment_id, RowIdSelection::full());
}

// Returns whether the row was selected before the call, which for a whole entry holds at any
// offset.
bool RowIdTreeMap::remove(uint64_t address) {
  auto it = inner_.find(fragment_of(address));
  if (it == inner_.end()) return false;
  if (it->second.is_full()) {
    // The entry turns from whole into a bitmap of 2^32 - 1 offsets, so len() can count it from now
    // on.
    RoaringBitmap rest = every_offset();
    rest.remove(offset_of(address));
    it->second = RowIdSelection::partial(std::move(rest));
    return true;
  }
  RoaringBitmap* bm = it->second.bitmap();
  bool removed = bm->remove(offset_of(address));
  // Dropping the emptied entry matters to is_empty() and to equality, which look at entries and
  // not at rows.
  if (bm->is_empty()) inner_.erase(it);
  return removed;
}

bool RowIdTreeMap::contains(uint64_t address) const {
  auto it = inner_.find(fragment_of(address));
  if (it == inner_.end()) return false;
  const RoaringBitmap* bm = it->second.bitmap();
  return bm == nullptr || bm->contains(offset_of(address));
}

// ---- whole-set queries ----

std::optional<uint64_t> RowIdTreeMap::len() const {
  uint64_t n = 0;
  for (const auto& [f, sel] : inner_) {
    const RoaringBitmap* bm = sel.bitmap();
    if (bm == nullptr) return std::nullopt;
    n += bm->cardinality();
  }
  return n;
}

std::optional<RowAddressIter> RowIdTreeMap::addresses() const {
  RowAddressIter it;
  if (!addresses_into(it)) return std::nullopt;
  return it;
}

bool RowIdTreeMap::addresses_into(RowAddressIter& out) const {
  std::vector<RowAddressIter::Part> parts;
  parts.reserve(4);
  for (const auto& [f, sel] : inner_) {
    if (const RoaringBitmap* bm = sel.bitmap()) parts.push_back({bm, f});
  }
  // Whole entries were left out of the parts, so a smaller count reveals one. An empty set passes
  // and gives an iterator that yields nothing.
  if (parts.size() != inner_.size()) return false;
  out = RowAddressIter(std::move(parts));
  return true;
}

std::vector<uint64_t> RowIdTreeMap::into_addresses() && {
  std::vector<uint64_t> out;
  for (const auto& [f, sel] : inner_) {
    const RoaringBitmap* bm = sel.bitmap();
    VIMRA_CHECK(bm != nullptr, "Size of full fragment is unknown");
    auto it = bm->iter();
    while (auto v = it.next()) out.push_back(row_address(f, *v));
  }
  inner_.clear();
  return out;
}

// ---- set algebra ----

void RowIdTreeMap::union_in_place(RowIdTreeMap other) {
  for (auto& [f, theirs] : other.inner_) {
    auto it = inner_.find(f);
    if (it == inner_.end()) {
      inner_.emplace(f, std::move(theirs));
    } else if (it->second.is_full()) {
      // stays whole
    } else if (theirs.is_full()) {
      it->second = RowIdSelection::full();
    } else {
      it->second.bitmap()->union_with(*theirs.bitmap());
    }
  }
}

// With {1: whole, 2: {5}, 3: {6}} and {1: {7}, 2: {8}}, fragment 1 becomes {7}, fragment 2 runs
// empty and is erased, and fragment 3 is erased for having no counterpart.
void RowIdTreeMap::intersect_in_place(const RowIdTreeMap& other) {
  for (auto it = inner_.begin(); it != inner_.end();) {
    auto theirs = other.inner_.find(it->first);
    if (theirs == other.inner_.end()) {
      it = inner_.erase(it);
      continue;
    }
    // A whole entry on the other side restricts nothing, so ours stays as it is, whole or not.
    if (!theirs->second.is_full()) {
      if (it->second.is_full()) {
        it->second = theirs->second;
      } else {
        it->second.bitmap()->intersect_with(*theirs->second.bitmap());
      }
    }
    // Fetched only now, since the entry may just have changed from whole to a bitmap.
    const RoaringBitmap* bm = it->second.bitmap();
    if (bm != nullptr && bm->is_empty()) {
      it = inner_.erase(it);
    } else {
      ++it;
    }
  }
}

void RowIdTreeMap::subtract_in_place(const RowIdTreeMap& other) {
  for (const auto& [f, theirs] : other.inner_) {
    auto it = inner_.find(f);
    if (it == inner_.end()) continue;
    if (theirs.is_full()) {
      inner_.erase(it);
    } else if (it->second.is_full()) {
      RoaringBitmap rest = every_offset();
      rest.subtract(*theirs.bitmap());
      it->second = RowIdSelection::partial(std::move(rest));
    } else {
      RoaringBitmap* bm = it->second.bitmap();
      bm->subtract(*theirs.bitmap());
      if (bm->is_empty()) inner_.erase(it);
    }
  }
}

// ---- encoding ----

size_t RowIdTreeMap::encoded_size() const {
  // Must mirror encode_into: 4 bytes for the count, then 8 per entry for id and length, plus the
  // bitmap. A set of one whole fragment takes 12 bytes.
  size_t size = 4;
  for (const auto& [f, sel] : inner_) {
    size += 8;
    if (const RoaringBitmap* bm = sel.bitmap()) size += bm->portable_size();
  }
  return size;
}

// Fails when the buffer is too short, by which time the earlier entries have already been written
// to it.
Status RowIdTreeMap::encode_into(std::span<uint8_t> out) const {
  size_t pos = 0;
  auto put32 = [&](uint32_t v) -> bool {
    if (out.size() - pos < 4) return false;
    rt::store_le<uint32_t>(out.data() + pos, v);
    pos += 4;
    return true;
  };
  if (!put32(static_cast<uint32_t>(inner_.size()))) return std::unexpected(write_past_end());
  for (const auto& [f, sel] : inner_) {
    if (!put32(f)) return std::unexpected(write_past_end());
    const RoaringBitmap* bm = sel.bitmap();
    if (bm == nullptr) {
      // Length 0 is free to mean "whole" because the portable format writes a header even for an
      // empty bitmap.
      if (!put32(0)) return std::unexpected(write_past_end());
      continue;
    }
    if (!put32(static_cast<uint32_t>(bm->portable_size()))) return std::unexpected(write_past_end());
    auto n = bm->write_portable(out.subspan(pos));
    if (!n) return std::unexpected(write_past_end());
    pos += *n;
  }
  return {};
}

std::vector<uint8_t> RowIdTreeMap::encode() const {
  std::vector<uint8_t> out(encoded_size());
  Status s = encode_into(out);
  // The buffer was sized by encoded_size, so a failure here means the two methods have drifted
  // apart.
  VIMRA_CHECK(s.has_value(), "encoded_size disagrees with encode_into");
  return out;
}

Result<RowIdTreeMap> RowIdTreeMap::decode_from(std::span<const uint8_t> bytes) {
  rt::ByteReader in(bytes);
  auto count = in.read<uint32_t>();
  if (!count) return std::unexpected(unexpected_eof());
  RowIdTreeMap map;
  for (uint32_t i = 0; i < *count; ++i) {
    auto fragment_id = in.read<uint32_t>();
    auto length = in.read<uint32_t>();
    if (!fragment_id || !length) return std::unexpected(unexpected_eof());
    // No body follows a zero length, so the next entry starts right here. A repeated fragment id
    // keeps its last entry.
    if (*length == 0) {
      map.inner_.insert_or_assign(*fragment_id, RowIdSelection::full());
      continue;
    }
    // Cutting out exactly the stated length keeps the bitmap reader inside its own entry and fixes
    // where the next one begins.
    auto body = in.take(*length);
    if (!body) return std::unexpected(unexpected_eof());
    auto bm = RoaringBitmap::read_portable(*body);
    if (!bm) return std::unexpected(VimraError::io(box_error(std::move(bm).error())));
    map.inner_.insert_or_assign(*fragment_id, RowIdSelection::partial(std::move(bm->bitmap)));
  }
  return map;
}

size_t RowIdTreeMap::deep_size() const {
  size_t size = 0;
  for (const auto& [f, sel] : inner_) {
    // A fixed charge per entry, with bitmaps weighed by their encoded size, so two whole fragments
    // weigh 56.
    size += 28;
    if (const RoaringBitmap* bm = sel.bitmap()) size += bm->portable_size();
  }
  return size;
}

std::string RowIdTreeMap::debug_string() const {
  return debug::Struct("RowIdTreeMap").field("inner", inner_).finish();
}

}  // namespace vimra
