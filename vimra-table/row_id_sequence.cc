#include "vimra-table/row_id_sequence.h"

#include <algorithm>

namespace vimra::table_format {

uint64_t RowIdSequence::len() const {
  uint64_t n = 0;
  for (const auto& s : segments_) n += s.len();
  return n;
}

void RowIdSequence::extend(RowIdSequence other) {
  auto& theirs = other.segments_;
  if (!segments_.empty() && !theirs.empty()) {
    auto* last = std::get_if<U64Segment::Range>(&segments_.back().kind());
    auto* first = std::get_if<U64Segment::Range>(&theirs.front().kind());
    if (last != nullptr && first != nullptr && last->end == first->start) {
      segments_.back() = U64Segment::range(last->start, first->end);
      segments_.insert(segments_.end(), std::make_move_iterator(theirs.begin() + 1),
                       std::make_move_iterator(theirs.end()));
      return;
    }
  }
  segments_.insert(segments_.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
}

std::vector<uint64_t> RowIdSequence::to_vector() const {
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(len()));
  for_each([&](uint64_t v) {
    out.push_back(v);
    return true;
  });
  return out;
}

std::optional<uint64_t> RowIdSequence::Selector::get(uint64_t position) {
  const auto& segs = seq_->segments_;
  if (position < first_) {
    // A position before the current segment: walk again from the front. A descending
    // selection thus gets its ids instead of stopping the process, as "Selection is not
    // sorted" would: no caller's unordered positions can bring the program down.
    segment_ = 0;
    first_ = 0;
    segment_len_.reset();
  }
  while (segment_ < segs.size()) {
    if (!segment_len_) segment_len_ = segs[segment_].len();
    if (position - first_ < *segment_len_) return segs[segment_].get(position - first_);
    first_ += *segment_len_;
    segment_len_.reset();
    ++segment_;
  }
  return std::nullopt;
}

size_t RowIdSequence::select_into(std::span<const RowRange> ranges,
                                  std::span<uint64_t> out) const {
  size_t written = 0;
  size_t segment = 0;
  uint64_t first = 0;
  uint64_t seg_len = segments_.empty() ? 0 : segments_[0].len();
  for (auto [a, b] : ranges) {
    if (a < first) {
      // A range before the current segment: walk again from the front.
      segment = 0;
      first = 0;
      seg_len = segments_.empty() ? 0 : segments_[0].len();
    }
    b = std::min<uint64_t>(b, a + (out.size() - written));
    while (a < b) {
      while (segment < segments_.size() && a - first >= seg_len) {
        first += seg_len;
        if (++segment < segments_.size()) seg_len = segments_[segment].len();
      }
      if (segment >= segments_.size()) return written;
      const auto& seg = segments_[segment];
      uint64_t local = a - first;
      uint64_t take = std::min(b - a, seg_len - local);
      uint64_t* dst = out.data() + written;
      if (auto* r = std::get_if<U64Segment::Range>(&seg.kind())) {
        // The common case, a run of a plain range: no lookup per id.
        uint64_t id = r->start + local;
        for (uint64_t k = 0; k < take; ++k) dst[k] = id + k;
      } else {
        for (uint64_t k = 0; k < take; ++k) dst[k] = *seg.get(local + k);
      }
      written += static_cast<size_t>(take);
      a += take;
    }
  }
  return written;
}

void RowIdSequence::select_ranges(std::span<const RowRange> ranges,
                                  std::vector<uint64_t>& out) const {
  uint64_t total = 0;
  for (auto [a, b] : ranges) total += b > a ? b - a : 0;
  total = std::min(total, len());
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(total));
  out.resize(at + select_into(ranges, std::span<uint64_t>(out).subspan(at)));
}

std::vector<uint64_t> RowIdSequence::select(std::span<const uint64_t> positions) const {
  std::vector<uint64_t> out;
  out.reserve(positions.size());
  Selector sel(*this);
  for (uint64_t p : positions)
    if (auto id = sel.get(p)) out.push_back(*id);
  return out;
}

std::vector<RowRange> RowIdSequence::mask_to_offset_ranges(const RowIdMask& mask) const {
  std::vector<RowRange> out;
  uint64_t base = 0;
  for (const auto& seg : segments_) {
    std::optional<RowRange> run;  // open run within this segment
    auto add = [&](uint64_t pos) {
      if (run && run->end == pos) {
        run->end = pos + 1;
      } else {
        if (run) out.push_back(*run);
        run = RowRange{pos, pos + 1};
      }
    };
    const auto& kind = seg.kind();
    uint64_t start = 0, end = 0;
    bool ranged = true;
    if (auto* r = std::get_if<U64Segment::Range>(&kind)) {
      start = r->start, end = r->end;
    } else if (auto* h = std::get_if<U64Segment::RangeWithHoles>(&kind)) {
      start = h->start, end = h->end;
    } else if (auto* b = std::get_if<U64Segment::RangeWithBitmap>(&kind)) {
      start = b->start, end = b->end;
    } else {
      ranged = false;
    }
    if (ranged && start < end) {
      // Narrow the whole range by the mask's lists first, then map the survivors back.
      auto ids = RowIdTreeMap::from_range(start, end);
      if (mask.allow_list) ids.intersect_in_place(*mask.allow_list);
      if (mask.block_list) ids.subtract_in_place(*mask.block_list);
      if (auto* h = std::get_if<U64Segment::RangeWithHoles>(&kind)) {
        for (size_t i = 0, n = h->holes.len(); i < n; ++i) ids.remove(h->holes.at(i));
      }
      auto it = ids.addresses();
      // from_range never makes whole-fragment entries and intersecting keeps that.
      if (auto* b = std::get_if<U64Segment::RangeWithBitmap>(&kind)) {
        // Ids come ascending: count set bits from the previous id on, not from the start.
        uint64_t bit = 0, ones = 0;
        while (auto id = it->next()) {
          uint64_t k = *id - start;
          if (!b->bitmap.get(k)) continue;
          for (; bit < k; ++bit) ones += b->bitmap.get(bit) ? 1 : 0;
          add(base + ones);
        }
      } else {
        while (auto id = it->next()) {
          if (auto pos = seg.position(*id)) add(base + *pos);
        }
      }
    } else if (!ranged) {
      uint64_t i = 0;
      seg.for_each([&](uint64_t v) {
        if (mask.selected(v)) add(base + i);
        ++i;
        return true;
      });
    }
    if (run) out.push_back(*run);
    base += seg.len();
  }
  return out;
}

void RowIdSequence::mask(std::span<const uint32_t> positions) {
  std::vector<uint32_t> sorted;
  if (!std::is_sorted(positions.begin(), positions.end())) {
    sorted.assign(positions.begin(), positions.end());
    std::sort(sorted.begin(), sorted.end());
    positions = sorted;
  }
  size_t next = 0;
  uint64_t offset = 0;
  std::vector<uint32_t> local;
  for (auto& seg : segments_) {
    uint64_t cutoff = offset + seg.len();
    local.clear();
    while (next < positions.size() && positions[next] < cutoff) {
      if (positions[next] >= offset) local.push_back(static_cast<uint32_t>(positions[next] - offset));
      ++next;
    }
    if (!local.empty()) seg.mask(local);
    offset = cutoff;
  }
  std::erase_if(segments_, [](const U64Segment& s) { return s.len() == 0; });
}

namespace {

// Elements times their width: 2, 4 or 8 bytes.
size_t array_bytes(const EncodedU64Array& a) {
  return std::visit(
      [](const auto& f) -> size_t {
        if constexpr (requires { f.values; }) {
          return f.values.size() * sizeof(uint64_t);
        } else {
          return f.offsets.size() * sizeof(f.offsets[0]);
        }
      },
      a.form());
}

}  // namespace

size_t RowIdSequence::deep_size() const {
  // The weight a cached sequence is charged: 32, 56 per segment slot, and the payload of
  // each segment (holes and arrays by element count and width, a bitmap by its bytes).
  size_t bytes = 32 + 56 * segments_.capacity();
  for (const auto& s : segments_) {
    const auto& k = s.kind();
    if (auto* h = std::get_if<U64Segment::RangeWithHoles>(&k)) bytes += array_bytes(h->holes);
    if (auto* b = std::get_if<U64Segment::RangeWithBitmap>(&k)) bytes += b->bitmap.data.size();
    if (auto* a = std::get_if<U64Segment::SortedArray>(&k)) bytes += array_bytes(a->array);
    if (auto* a = std::get_if<U64Segment::Array>(&k)) bytes += array_bytes(a->array);
  }
  return bytes;
}

RowIdTreeMap tree_map_from_sequence(const RowIdSequence& sequence) {
  RowIdTreeMap out;
  for (const auto& seg : sequence.segments()) {
    if (auto* r = std::get_if<U64Segment::Range>(&seg.kind())) {
      if (r->start < r->end) out.union_in_place(RowIdTreeMap::from_range(r->start, r->end));
      continue;
    }
    // Every other kind adds its values one by one; a bitmap shorter than its range
    // reads as clear bits past its end.
    seg.for_each([&](uint64_t v) {
      out.insert(v);
      return true;
    });
  }
  return out;
}

namespace {

// Up to `count` ids of `segment` from `start` on; a range is cut without walking its ids.
U64Segment segment_slice(const U64Segment& segment, uint64_t start, uint64_t count) {
  if (const auto* r = std::get_if<U64Segment::Range>(&segment.kind())) {
    return U64Segment::range(r->start + start, r->start + start + count);
  }
  return segment.slice(start, count);
}

}  // namespace

Result<std::vector<RowIdSequence>> cut_id_sequences(const std::vector<RowIdSequence>& sequences,
                                                    std::span<const uint64_t> lengths) {
  std::vector<const U64Segment*> run;
  for (const RowIdSequence& s : sequences)
    for (const U64Segment& segment : s.segments()) run.push_back(&segment);
  std::vector<RowIdSequence> out;
  out.reserve(lengths.size());
  size_t at = 0;
  uint64_t offset = 0;
  for (uint64_t length : lengths) {
    RowIdSequence chunk;
    uint64_t needed = length;
    while (needed > 0) {
      if (at == run.size()) {
        return std::unexpected(VimraError::invalid_input("Got too few segments for the provided chunk lengths"));
      }
      const U64Segment& segment = *run[at];
      const uint64_t remaining = segment.len() - offset;
      if (remaining > needed) {
        chunk.extend(RowIdSequence({segment_slice(segment, offset, needed)}));
        offset += needed;
        needed = 0;
      } else {
        // An empty segment is taken whole and the chunk goes on with the next one.
        if (remaining > 0) chunk.extend(RowIdSequence({segment_slice(segment, offset, remaining)}));
        ++at;
        offset = 0;
        needed -= remaining;
      }
    }
    out.push_back(std::move(chunk));
  }
  // Empty segments after the last chunk hold no id: they are not ids left over.
  while (at < run.size() && run[at]->len() == offset) {
    ++at;
    offset = 0;
  }
  if (at != run.size()) {
    return std::unexpected(VimraError::invalid_input("Got too many segments for the provided chunk lengths"));
  }
  return out;
}

}  // namespace vimra::table_format
