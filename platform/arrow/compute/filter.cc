#include "platform/arrow/compute/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/arrow/compute/take.h"

namespace arrow::compute {

namespace {

// The mask with nulls folded in, as bits starting at a byte boundary.
BooleanBuffer effective_mask(const BooleanArray& mask) {
  BooleanBuffer bits = mask.values();
  if (mask.nulls()) bits = bits & mask.nulls()->inner();
  if (bits.offset() % 8 != 0) bits = bits.compact();
  return bits;
}

// Bits [base, base + nb) of a byte-aligned bitmap as one word, zero above nb.
inline uint64_t load_bits(const uint8_t* p, int64_t base, int nb) {
  uint64_t w = 0;
  if (nb == 64) {
    std::memcpy(&w, p + base / 8, 8);  // a fixed size compiles to one load
    return w;
  }
  std::memcpy(&w, p + base / 8, static_cast<size_t>((nb + 7) / 8));
  return w & ((uint64_t{1} << nb) - 1);
}

// Calls f(start, end) for each run of set bits, a word at a time.
template <typename F>
void for_each_run(const BooleanBuffer& bits, F&& f) {
  const uint8_t* p = bits.data() + bits.offset() / 8;
  const int64_t n = bits.len();
  int64_t run_start = -1;
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    const uint64_t w = load_bits(p, base, nb);
    int pos = 0;
    while (pos < nb) {
      if (run_start < 0) {
        uint64_t x = w >> pos;
        if (x == 0) break;
        pos += __builtin_ctzll(x);
        run_start = base + pos;
      } else {
        uint64_t x = ~w >> pos;
        if (x == 0) break;  // the run goes on into the next word
        pos += __builtin_ctzll(x);
        if (pos > nb) pos = nb;
        f(run_start, base + pos);
        run_start = -1;
      }
    }
  }
  if (run_start >= 0) f(run_start, n);
}

template <typename F>
void for_each_set(const BooleanBuffer& bits, F&& f) {
  const uint8_t* p = bits.data() + bits.offset() / 8;
  const int64_t n = bits.len();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w;
    std::memcpy(&w, p + i / 8, 8);
    while (w != 0) {
      f(i + __builtin_ctzll(w));
      w &= w - 1;
    }
  }
  for (; i < n; ++i)
    if (bit_util::get_bit(p, i)) f(i);
}

struct W16 {
  uint64_t a, b;
};
struct W32 {
  uint64_t a, b, c, d;
};

// Branch-free compaction: every value is written, the cursor moves only for selected
// rows. `dst` needs one spare slot past the selected count.
template <typename T>
void compact(const T* src, const BooleanBuffer& bits, T* dst) {
  const uint8_t* p = bits.data() + bits.offset() / 8;
  const int64_t n = bits.len();
  int64_t pos = 0;
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    const uint64_t w = load_bits(p, base, nb);
    if (w == 0) continue;
    if (nb == 64 && w == ~uint64_t{0}) {
      std::memcpy(dst + pos, src + base, 64 * sizeof(T));
      pos += 64;
      continue;
    }
    for (int k = 0; k < nb; ++k) {
      dst[pos] = src[base + k];
      pos += static_cast<int64_t>((w >> k) & 1);
    }
  }
}

std::optional<NullBuffer> filter_nulls(const Array& values, const BooleanBuffer& mask, int64_t count) {
  if (!values.nulls()) return std::nullopt;
  BooleanBufferBuilder b(count);
  const auto& nb = values.nulls()->inner();
  for_each_run(mask, [&](int64_t s, int64_t e) { b.append_bits(nb.data(), nb.offset() + s, e - s); });
  return NullBuffer::from_bits(b.finish());
}

}  // namespace

Result<ArrayRef> filter(const Array& values, const BooleanArray& mask) {
  if (mask.length() != values.length()) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("Filter predicate of length {} is larger than target array of length {}", mask.length(),
                    values.length())));
  }
  BooleanBuffer bits = effective_mask(mask);
  const int64_t count = bits.count_set_bits();
  if (count == values.length()) return values.slice(0, values.length());
  const DataType& t = *values.data_type();
  if (t.id() == TypeId::Null) return new_null_array(values.data_type(), count);
  auto w = t.byte_width();
  if (w && t.id() != TypeId::FixedSizeList) {
    // Fixed width: copy runs of selected rows; sparse masks copy row by row.
    const uint8_t* src = values.data().buffers[0].data() + values.offset() * *w;
    MutableBuffer out;
    out.resize_uninitialized(count * *w);
    out.reserve(*w);  // the spare slot the dense path writes into
    uint8_t* dst = out.data();
    int64_t pos = 0;
    // Few selected rows: visit the set bits; otherwise compact word by word.
    bool sparse = count * 8 < values.length();
    auto copy_one = [&](int64_t i) {
      switch (*w) {
        case 4: std::memcpy(dst + pos * 4, src + i * 4, 4); break;
        case 8: std::memcpy(dst + pos * 8, src + i * 8, 8); break;
        default: std::memcpy(dst + pos * *w, src + i * *w, static_cast<size_t>(*w));
      }
      ++pos;
    };
    auto dense = [&](auto tag) {
      using T = decltype(tag);
      compact(reinterpret_cast<const T*>(src), bits, reinterpret_cast<T*>(out.data()));
    };
    if (sparse) {
      for_each_set(bits, copy_one);
    } else if (*w == 1) {
      dense(uint8_t{});
    } else if (*w == 2) {
      dense(uint16_t{});
    } else if (*w == 4) {
      dense(uint32_t{});
    } else if (*w == 8) {
      dense(uint64_t{});
    } else if (*w == 16) {
      dense(W16{});
    } else if (*w == 32) {
      dense(W32{});
    } else {
      for_each_run(bits, [&](int64_t s, int64_t e) {
        std::memcpy(dst + pos * *w, src + s * *w, static_cast<size_t>((e - s) * *w));
        pos += e - s;
      });
    }
    ArrayData d;
    d.type = values.data_type();
    d.length = count;
    d.buffers = {std::move(out).finish()};
    d.nulls = filter_nulls(values, bits, count);
    return make_array(std::move(d));
  }
  if (t.id() == TypeId::Boolean) {
    const auto& vb = as<BooleanArray>(values).values();
    BooleanBufferBuilder b(count);
    for_each_run(bits, [&](int64_t s, int64_t e) { b.append_bits(vb.data(), vb.offset() + s, e - s); });
    return BooleanArray::from_bits(b.finish(), filter_nulls(values, bits, count));
  }
  // Other layouts: gather the selected positions.
  std::vector<uint32_t> idx32;
  std::vector<int64_t> idx64;
  bool small = values.length() <= static_cast<int64_t>(UINT32_MAX);
  if (small) idx32.reserve(static_cast<size_t>(count)); else idx64.reserve(static_cast<size_t>(count));
  for_each_set(bits, [&](int64_t i) {
    if (small) idx32.push_back(static_cast<uint32_t>(i)); else idx64.push_back(i);
  });
  if (small) return take(values, *UInt32Array::from_vector(std::move(idx32)));
  return take(values, *Int64Array::from_vector(std::move(idx64)));
}

Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) {
    auto f = filter(*c, mask);
    if (!f) return std::unexpected(f.error());
    cols.push_back(*f);
  }
  if (mask.length() != batch.num_rows()) {
    return std::unexpected(Error::invalid_argument("Filter predicate length does not match the batch's row count"));
  }
  RecordBatchOptions o;
  o.row_count = effective_mask(mask).count_set_bits();
  return RecordBatch::try_new_with_options(batch.schema(), std::move(cols), o);
}

}  // namespace arrow::compute
