/*
 * Hashes rows column by column and gives equal rows the same dense id across batches. RowInterner
 * keeps an open-addressing table of hashes and ids, a list loc_ that maps an id to a column set
 * and a row, and the column sets that hold the key values. A row's hash picks where to start in
 * the table, and the stored values then decide equality, so a hash collision costs time but not
 * correctness. Ids stay the same when the table grows or the sets are folded together.
 */
#include "platform/sql/exec/ops_rows.h"

#include <fmt/format.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/row_equal.h"
#include "platform/sql/exec/ops_common.h"

namespace sql::ops {

namespace {

// Mixed in for a null, so that nulls in the same column position hash alike.
constexpr uint64_t kNullHash = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kNestedHash = 0x5bd1e9955bd1e995ULL;

inline uint64_t combine(uint64_t h, uint64_t v) {
  // Order-dependent, so (a, b) and (b, a) differ.
  return XXH3_64bits_withSeed(&v, sizeof v, h);
}

inline uint64_t hash_bytes(const void* p, size_t n) { return XXH3_64bits(p, n); }

}  // namespace

// Folds the column into the running hashes in place, so `hashes` needs at least as many entries as
// the column has rows. Nulls come from logical_nulls, which also covers dictionary keys that point
// at a null value.
void hash_column(const arrow::Array& col, std::vector<uint64_t>& hashes) {
  const int64_t n = col.length();
  auto nulls = col.logical_nulls();
  auto is_null = [&](int64_t i) { return nulls && nulls->is_null(i); };
  const arrow::DataType& t = *col.data_type();
  const arrow::TypeId id = t.id();

  if (id == arrow::TypeId::Null) {
    for (int64_t i = 0; i < n; ++i) hashes[i] = combine(hashes[i], kNullHash);
    return;
  }
  if (id == arrow::TypeId::Boolean) {
    const auto& b = arrow::as<arrow::BooleanArray>(col);
    for (int64_t i = 0; i < n; ++i) hashes[i] = combine(hashes[i], is_null(i) ? kNullHash : (b.value(i) ? 1 : 2));
    return;
  }
  if (t.is_binary_like()) {
    for (int64_t i = 0; i < n; ++i) {
      if (is_null(i)) {
        hashes[i] = combine(hashes[i], kNullHash);
      } else {
        auto v = arrow::binary_value(col, i);
        hashes[i] = combine(hashes[i], hash_bytes(v.data(), v.size()));
      }
    }
    return;
  }
  if (id == arrow::TypeId::FixedSizeBinary || t.is_primitive()) {
    auto width = id == arrow::TypeId::FixedSizeBinary ? std::optional<int64_t>(t.fixed_size()) : t.byte_width();
    if (width && *width > 0 && !col.data().buffers.empty()) {
      // The slice offset is applied by hand: with offset 3 and width 4 the first row starts 12
      // bytes into the buffer.
      const uint8_t* base = col.data().buffers[0].data() + col.offset() * *width;
      for (int64_t i = 0; i < n; ++i) {
        hashes[i] = combine(hashes[i], is_null(i) ? kNullHash : hash_bytes(base + i * *width, static_cast<size_t>(*width)));
      }
      return;
    }
  }
  if (id == arrow::TypeId::Dictionary) {
    const auto& d = arrow::as<arrow::DictionaryArray>(col);
    // Hashes the dictionary's values once and looks them up by key. Rows with different keys but
    // equal values thus hash alike, as for keys 0 and 1 into ["x", "x"]. A key outside the
    // dictionary hashes like a null.
    std::vector<uint64_t> vh(static_cast<size_t>(d.values()->length()), 0);
    hash_column(*d.values(), vh);
    for (int64_t i = 0; i < n; ++i) {
      int64_t k = is_null(i) ? -1 : d.key(i);
      bool ok = k >= 0 && k < static_cast<int64_t>(vh.size());
      hashes[i] = combine(hashes[i], ok ? vh[static_cast<size_t>(k)] : kNullHash);
    }
    return;
  }
  // Remaining types, nested ones among them, do not have their values hashed: non-null rows add
  // the same constant, and telling them apart is left to the row comparison.
  for (int64_t i = 0; i < n; ++i) hashes[i] = combine(hashes[i], is_null(i) ? kNullHash : kNestedHash);
}

// A column must not have more than `rows` rows, since hash_column writes an entry for each row it
// has. With no columns each hash is 0.
std::vector<uint64_t> hash_rows(const std::vector<arrow::ArrayRef>& cols, int64_t rows) {
  std::vector<uint64_t> h(static_cast<size_t>(rows), 0);
  for (const auto& c : cols) hash_column(*c, h);
  return h;
}

// Marks a row if at least one of its columns is null: for the rows (1, null) and (1, 2) the result
// is true, false.
std::vector<bool> rows_with_null(const std::vector<arrow::ArrayRef>& cols, int64_t rows) {
  std::vector<bool> out(static_cast<size_t>(rows), false);
  for (const auto& c : cols) {
    auto nulls = c->logical_nulls();
    if (!nulls || nulls->null_count() == 0) continue;
    for (int64_t i = 0; i < rows; ++i)
      if (nulls->is_null(i)) out[static_cast<size_t>(i)] = true;
  }
  return out;
}

// The size starts at 1024 and doubles, so it stays a power of two and `hash & mask` is a valid
// slot. Entries are placed again by their stored hash, without reading key values, and keep their
// ids.
void RowInterner::grow_table() {
  std::vector<Entry> old = std::move(table_);
  table_.assign(old.empty() ? 1024 : old.size() * 2, Entry{});
  const size_t mask = table_.size() - 1;
  for (const Entry& e : old) {
    if (!e.used) continue;
    size_t p = e.hash & mask;
    while (table_[p].used) p = (p + 1) & mask;
    table_[p] = e;
  }
}

// Sets ids[i] to the id of row i, numbering distinct rows in order of first appearance: a batch x,
// y, x gives 0, 1, 0, and a following y, z gives 1, 2. Nulls are interned like other values.
Result<void> RowInterner::intern(const std::vector<arrow::ArrayRef>& cols, int64_t rows, std::vector<uint32_t>& ids) {
  if (!sets_.empty() && sets_.front().size() != cols.size()) {
    return std::unexpected(SqlError::internal("RowInterner: the column count changed"));
  }
  for (size_t c = 0; c < cols.size(); ++c) {
    VIMRA_TRY(check_rows(*cols[c], rows, "a key column"));
    // Rows are compared with those kept from earlier batches: they must be the same kind of value.
    if (!sets_.empty() && !same_layout(*sets_.front()[c]->data_type(), *cols[c]->data_type())) {
      return std::unexpected(SqlError::internal(fmt::format("a key column changed its type from {} to {}",
                                                            sets_.front()[c]->data_type()->to_string(),
                                                            cols[c]->data_type()->to_string())));
    }
  }
  ids.assign(static_cast<size_t>(rows), 0);
  if (rows == 0) return {};
  std::vector<uint64_t> hashes = hash_rows(cols, rows);
  bool set_added = false;
  for (int64_t i = 0; i < rows; ++i) {
    // Keeps the table at most half full, so probing always meets an unused slot and ends. With 512
    // distinct rows in 1024 slots, 513 * 2 exceeds 1024 and the table grows first. Growing must
    // precede the probe, which holds a reference into the table.
    if ((loc_.size() + 1) * 2 > table_.size()) grow_table();
    const size_t mask = table_.size() - 1;
    const uint64_t h = hashes[static_cast<size_t>(i)];
    size_t p = h & mask;
    for (;;) {
      Entry& e = table_[p];
      if (!e.used) {
        if (loc_.size() >= UINT32_MAX) return std::unexpected(SqlError::resources_exhausted("too many distinct rows"));
        // The batch's arrays are kept only once it brings a new row; a batch of known rows adds
        // nothing to sets_. Later rows of the same batch can then be compared with this one
        // through sets_.
        if (!set_added) {
          sets_.push_back(cols);
          set_added = true;
        }
        e = Entry{h, static_cast<uint32_t>(loc_.size()), true};
        loc_.emplace_back(static_cast<uint32_t>(sets_.size() - 1), static_cast<uint32_t>(i));
        ids[static_cast<size_t>(i)] = e.id;
        break;
      }
      if (e.hash == h) {
        auto [set, row] = loc_[e.id];
        bool equal = true;
        for (size_t c = 0; c < cols.size() && equal; ++c) equal = arrow::rows_equal(*sets_[set][c], row, *cols[c], i);
        if (equal) {
          ids[static_cast<size_t>(i)] = e.id;
          break;
        }
      }
      p = (p + 1) & mask;
    }
  }
  // Each kept column set holds a whole input batch; fold them together now and then so
  // that what is kept stays proportional to the distinct rows.
  if (sets_.size() > 32) return compact();
  return {};
}

size_t RowInterner::memory_size() const {
  size_t n = table_.capacity() * sizeof(Entry) + loc_.capacity() * sizeof(loc_[0]);
  for (const auto& set : sets_)
    for (const auto& c : set) n += static_cast<size_t>(c->memory_size());
  return n;
}

// Returns the distinct rows in id order, row k being the row with id k. Before a first row has
// been interned there are no columns at all.
Result<std::vector<arrow::ArrayRef>> RowInterner::columns() const {
  if (sets_.empty()) return std::vector<arrow::ArrayRef>{};
  // If the single set already lists the rows in id order, as after compact() with nothing new
  // since, its arrays are returned without being rebuilt.
  if (sets_.size() == 1 && sets_[0].size() > 0 && sets_[0][0]->length() == static_cast<int64_t>(loc_.size())) {
    bool identity = true;
    for (size_t i = 0; i < loc_.size() && identity; ++i) identity = loc_[i].first == 0 && loc_[i].second == i;
    if (identity) return sets_[0];
  }
  std::vector<std::pair<size_t, size_t>> picks;
  picks.reserve(loc_.size());
  for (auto [s, r] : loc_) picks.emplace_back(s, r);
  std::vector<arrow::ArrayRef> out;
  for (size_t c = 0; c < sets_[0].size(); ++c) {
    std::vector<arrow::ArrayRef> parts;
    parts.reserve(sets_.size());
    for (const auto& s : sets_) parts.push_back(s[c]);
    VIMRA_ASSIGN_OR_RETURN(auto a, arrow::compute::interleave(parts, picks));
    out.push_back(std::move(a));
  }
  return out;
}

// The columns are built before sets_ is cleared, so a failure leaves the interner as it was. Row i
// of the new set is id i, hence the plain renumbering of loc_; the table holds just hashes and ids
// and needs no change.
Result<void> RowInterner::compact() {
  VIMRA_ASSIGN_OR_RETURN(auto cols, columns());
  sets_.clear();
  sets_.push_back(std::move(cols));
  for (size_t i = 0; i < loc_.size(); ++i) loc_[i] = {0, static_cast<uint32_t>(i)};
  return {};
}

}  // namespace sql::ops
