/*
 * Builds and reads a sorted key table packed into one byte string, with ids in a parallel array.
 * The builder appends keys in order and notes where each block starts; finishing hands its buffers
 * to the table. A cursor decodes forward, rebuilding each key from the one before it, and jumps
 * only to block starts, where a key is stored whole. Exact lookup is a seek from the first key
 * followed by a comparison.
 */
#include "vimra-index/scalar/inverted/token_table.h"

#include <fmt/format.h>

#include <algorithm>

namespace vimra::index {

namespace {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// AC 02.
void put_varint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The table writes its own bytes, so they are well formed.
uint32_t get_varint(const std::string& in, size_t& pos) {
  uint32_t v = 0;
  int shift = 0;
  for (;;) {
    const auto b = static_cast<uint8_t>(in[pos++]);
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
    shift += 7;
  }
}

}  // namespace

std::optional<std::string> SortedTokenTable::Builder::insert(std::string_view key, uint32_t id) {
  // An empty string is a legal first key, so an empty `previous_` cannot stand for "no key yet";
  // without the flag it would be refused as a duplicate.
  if (any_) {
    const int c = std::string_view(previous_).compare(key);
    if (c == 0) return fmt::format("Error inserting duplicate key: '{}'.", key);
    if (c > 0) {
      return fmt::format(
          "Error inserting out-of-order key: '{}'. (Previous key was '{}'.) Keys must be inserted in lexicographic "
          "order.",
          key, previous_);
    }
  }
  // Each 16th key shares nothing with its predecessor, so decoding can start there without any
  // earlier key.
  if (ids_.size() % kBlockKeys == 0) {
    block_offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
    put_varint(bytes_, 0);
    put_varint(bytes_, static_cast<uint32_t>(key.size()));
    bytes_.append(key);
  } else {
    // After "car", the key "cart" is stored as shared 3, length 1 and "t".
    const size_t shared = static_cast<size_t>(
        std::mismatch(previous_.begin(), previous_.end(), key.begin(), key.end()).first - previous_.begin());
    put_varint(bytes_, static_cast<uint32_t>(shared));
    put_varint(bytes_, static_cast<uint32_t>(key.size() - shared));
    bytes_.append(key.substr(shared));
  }
  ids_.push_back(id);
  previous_.assign(key);
  any_ = true;
  return std::nullopt;
}

SortedTokenTable SortedTokenTable::Builder::finish() && {
  SortedTokenTable t;
  // The table never grows again and its memory accounting counts capacity, so spare room is given
  // back first.
  bytes_.shrink_to_fit();
  block_offsets_.shrink_to_fit();
  ids_.shrink_to_fit();
  t.bytes_ = std::move(bytes_);
  t.block_offsets_ = std::move(block_offsets_);
  t.ids_ = std::move(ids_);
  return t;
}

// Returns a view into the table's bytes without building a key, which keeps the searches in `seek`
// cheap.
std::string_view SortedTokenTable::block_first(size_t block) const {
  size_t pos = block_offsets_[block];
  (void)get_varint(bytes_, pos);
  const uint32_t len = get_varint(bytes_, pos);
  return std::string_view(bytes_).substr(pos, len);
}

void SortedTokenTable::Cursor::load_block(size_t block) {
  index_ = block * kBlockKeys;
  pos_ = table_->block_offsets_[block];
  key_.clear();
  size_t shared = get_varint(table_->bytes_, pos_);
  size_t len = get_varint(table_->bytes_, pos_);
  key_.resize(shared);
  key_.append(table_->bytes_, pos_, len);
  pos_ += len;
}

void SortedTokenTable::Cursor::next() {
  ++index_;
  // At the end the cursor turns invalid before any bytes are read; `key_` still holds the last
  // key.
  if (index_ >= table_->size()) return;
  if (index_ % kBlockKeys == 0) {
    load_block(index_ / kBlockKeys);
    return;
  }
  const size_t shared = get_varint(table_->bytes_, pos_);
  const size_t len = get_varint(table_->bytes_, pos_);
  // Cutting `key_` to the shared length keeps the prefix taken from the previous key, so keys can
  // only be decoded one after another.
  key_.resize(shared);
  key_.append(table_->bytes_, pos_, len);
  pos_ += len;
}

void SortedTokenTable::Cursor::seek(std::string_view target) {
  if (!valid() || std::string_view(key_) >= target) return;
  // Most seeks are short hops: gallop forward over block first keys from the cursor's
  // block, then search the range found.
  const size_t here = index_ / kBlockKeys;
  const size_t blocks = table_->block_offsets_.size();
  size_t lo = here, step = 1, hi = here + 1;
  // The hop doubles each time: from block 0 it tests blocks 1, 3, 7 and so on, clamped to the
  // block count.
  while (hi < blocks && table_->block_first(hi) <= target) {
    lo = hi;
    step *= 2;
    hi = std::min(blocks, lo + step);
  }
  // lo: a block whose first key is <= target (or the cursor's own); hi: one whose first key
  // is > target, or the end.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (table_->block_first(mid) <= target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Reloading the cursor's own block would set it back to that block's first key.
  if (lo != here) load_block(lo);
  while (valid() && std::string_view(key_) < target) next();
}

SortedTokenTable::Cursor SortedTokenTable::begin() const {
  Cursor c(this);
  // An empty table has no block offsets to read, and its cursor is invalid from the start.
  if (!ids_.empty()) c.load_block(0);
  return c;
}

std::optional<uint32_t> SortedTokenTable::get(std::string_view key) const {
  if (ids_.empty()) return std::nullopt;
  Cursor c = begin();
  c.seek(key);
  if (c.valid() && c.key() == key) return c.id();
  return std::nullopt;
}

}  // namespace vimra::index
