#include "vimra-core/deletion.h"

#include <algorithm>

#include "vimra-core/debug_format.h"
#include "vimra-core/error.h"

namespace vimra {

std::optional<uint32_t> DeletedOffsetIter::next() {
  if (it_) return it_->next();
  if (pos_ < sorted_.size()) return sorted_[pos_++];
  return std::nullopt;
}

size_t DeletionVector::len() const {
  switch (form()) {
    case Form::Empty:
      return 0;
    case Form::Set:
      return set()->size();
    case Form::Bitmap:
      return bitmap()->cardinality();
  }
  return 0;
}

bool DeletionVector::contains(uint32_t offset) const {
  switch (form()) {
    case Form::Empty:
      return false;
    case Form::Set:
      return set()->contains(offset);
    case Form::Bitmap:
      return bitmap()->contains(offset);
  }
  return false;
}

uint32_t DeletionVector::deleted_up_to(uint32_t x) const {
  switch (form()) {
    case Form::Empty:
      return 0;
    case Form::Set:
      return static_cast<uint32_t>(std::count_if(set()->begin(), set()->end(), [x](uint32_t v) { return v <= x; }));
    case Form::Bitmap:
      return static_cast<uint32_t>(bitmap()->rank(x));
  }
  return 0;
}

bool DeletionVector::contains_range(uint32_t n) const {
  if (n == 0) return true;
  switch (form()) {
    case Form::Empty:
      return false;
    case Form::Set:
      for (uint32_t i = 0; i < n; ++i) {
        if (!set()->contains(i)) return false;
      }
      return true;
    case Form::Bitmap:
      return bitmap()->contains_range(0, n);
  }
  return false;
}

DeletedOffsetIter DeletionVector::into_sorted_iter() && {
  DeletedOffsetIter out;
  switch (form()) {
    case Form::Empty:
      break;
    case Form::Set: {
      OffsetSet& s = std::get<OffsetSet>(value_);
      out.sorted_.reserve(std::max<size_t>(4, s.size()));
      out.sorted_.assign(s.begin(), s.end());
      std::sort(out.sorted_.begin(), out.sorted_.end());
      break;
    }
    case Form::Bitmap:
      out.bitmap_ = std::move(std::get<std::shared_ptr<RoaringBitmap>>(value_));
      out.it_.emplace(*out.bitmap_);
      break;
  }
  value_ = std::monostate{};
  return out;
}

DeletedOffsetIter DeletionVector::to_sorted_iter() const {
  if (form() == Form::Bitmap) {
    DeletedOffsetIter out;
    out.bitmap_ = std::get<std::shared_ptr<RoaringBitmap>>(value_);
    out.it_.emplace(*out.bitmap_);
    return out;
  }
  return DeletionVector(*this).into_sorted_iter();
}

std::vector<uint32_t> DeletionVector::to_sorted_vector() const {
  if (const RoaringBitmap* b = bitmap()) return b->to_vector();
  std::vector<uint32_t> out;
  DeletedOffsetIter it = to_sorted_iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

void DeletionVector::set_to_bitmap_if_over() {
  OffsetSet& s = std::get<OffsetSet>(value_);
  if (s.size() <= kThreshold) return;
  std::vector<uint32_t> sorted(s.begin(), s.end());
  std::sort(sorted.begin(), sorted.end());
  value_ = std::make_shared<RoaringBitmap>(RoaringBitmap::from_values(sorted));
}

uint64_t DeletionVector::cache_weight() const {
  constexpr uint64_t kRecord = 64;
  switch (form()) {
    case Form::Empty:
      return kRecord;
    case Form::Set: {
      // What the table holds before it grows: its buckets times the load it allows.
      const OffsetSet& s = *set();
      const auto room = static_cast<uint64_t>(static_cast<double>(s.bucket_count()) * s.max_load_factor());
      return kRecord + 4 * std::max<uint64_t>(room, s.size());
    }
    case Form::Bitmap:
      // Weighed as the containers of its stored form, whatever form they have in memory,
      // so that a bitmap read from a file weighs what it did when it was written.
      return kRecord + bitmap()->portable_size();
  }
  return kRecord;
}

size_t DeletionVector::deep_size() const { return static_cast<size_t>(cache_weight()); }

std::string DeletionVector::debug_string() const {
  switch (form()) {
    case Form::Empty:
      return "NoDeletions";
    case Form::Set:
      return "Set(" + debug::of(to_sorted_vector()) + ")";
    case Form::Bitmap:
      return "Bitmap(" + bitmap()->debug_string() + ")";
  }
  return "";
}

bool DeletionVector::operator==(const DeletionVector& other) const {
  if (form() != other.form()) return false;
  switch (form()) {
    case Form::Empty:
      return true;
    case Form::Set:
      return *set() == *other.set();
    case Form::Bitmap:
      return *bitmap() == *other.bitmap();
  }
  return false;
}

// Bisection for the physical offset m that is not deleted and has exactly
// `position` live rows before it, starting from the guess that no row was
// deleted since the previous answer.
uint32_t LiveRowMapper::physical_offset(uint32_t position) {
  const DeletionVector& dv = *deletions_;
  // The search never looks below `floor_`, which is only sound for positions
  // that do not decrease; an earlier position starts the search afresh.
  if (position < last_position_) {
    floor_ = 0;
    last_gap_ = 0;
  }
  last_position_ = position;
  uint32_t mid = position + last_gap_;
  uint32_t right = position + static_cast<uint32_t>(dv.len());
  while (true) {
    uint32_t c = position + dv.deleted_up_to(mid);
    if (mid == c && !dv.contains(mid)) {
      last_gap_ = mid - position;
      return mid;
    }
    if (mid < c) {
      VIMRA_CHECK(floor_ != mid + 1, "row offset bisection made no progress");
      floor_ = mid + 1;
    } else {
      right = mid;
    }
    mid = floor_ + (right - floor_) / 2;
  }
}

}  // namespace vimra
