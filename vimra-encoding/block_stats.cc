// Statistics of data blocks: computed once right after a block is built, then only read.
#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/arrow/primitive_array.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/hashing.h"
#include "vimra-encoding/hyperloglog.h"

namespace vimra::encoding {

namespace {

using StatList = std::vector<std::pair<Stat, std::vector<uint64_t>>>;

arrow::ArrayRef u64_array(std::vector<uint64_t> v) { return arrow::UInt64Array::from_vector(std::move(v)); }

// Replaces a statistic already stored under the same key. The whole batch goes in under one
// exclusive lock, so a reader in own_stat sees none of this call's entries or the full set. The
// list is taken by value so that its vectors can be moved into the arrays.
void insert_all(const BlockInfo& info, StatList stats) {
  auto& s = info.state();
  std::unique_lock lock(s.mu);
  for (auto& [k, v] : stats) s.map[k] = u64_array(std::move(v));
}


// Chunk widths and the run count in one pass over the values.
template <typename T>
[[gnu::always_inline]] inline void widths_and_runs_body(std::span<const T> values, std::vector<uint64_t>& widths,
                                                        uint64_t& runs) {
  // A chunk's width is the bit length of the OR of its values, which equals that of the largest.
  // For the 8-bit values 1, 1, 5 the OR is 5, with five leading zeros, so the width is 3; the run
  // count is 2.
  constexpr uint64_t bits = sizeof(T) * 8;
  widths.clear();
  widths.reserve(values.size() / 1024 + 1);
  // Counts the run that the first value opens; after that, each change between neighbours adds
  // one. Empty input gives 0 runs and no widths at all.
  runs = values.empty() ? 0 : 1;
  for (size_t start = 0; start < values.size(); start += 1024) {
    size_t end = std::min(values.size(), start + 1024);
    T acc = 0;
    // At most 1023 changes a chunk: a 32-bit count keeps the vector lanes narrow.
    uint32_t changes = 0;
    // The very first value has no predecessor, so the loop starts at index 1 and that value is put
    // into the OR separately. Later chunks start at their own first value and compare it with the
    // last one of the chunk before, so a run crossing the boundary is not counted twice.
    const size_t from = start == 0 ? 1 : start;
    if (start == 0 && end > 0) acc = values[0];
    for (size_t i = from; i < end; ++i) {
      acc |= values[i];
      changes += values[i] != values[i - 1];
    }
    runs += changes;
    widths.push_back(acc == 0 ? 0 : bits - static_cast<uint64_t>(std::countl_zero(acc)));
  }
}

// The same loop compiled for AVX2 where the processor has it: the pass runs over every page
// a writer encodes, and with 16-byte vectors it took most of a fixed-width page's encode.
template <typename T>
__attribute__((target("avx2"))) void widths_and_runs_avx2(std::span<const T> values, std::vector<uint64_t>& widths,
                                                          uint64_t& runs) {
  // The body is force-inlined so that it is compiled here under this function's AVX2 target; a
  // plain call would run code built for the baseline processor.
  widths_and_runs_body(values, widths, runs);
}

template <typename T>
void widths_and_runs(std::span<const T> values, std::vector<uint64_t>& widths, uint64_t& runs) {
  if (simd_support() != SimdSupport::None) return widths_and_runs_avx2(values, widths, runs);
  widths_and_runs_body(values, widths, runs);
}

// Gives the run count alone, for 128-bit values, whose width is reported as a constant instead of
// being measured per chunk.
template <typename T>
uint64_t run_count(std::span<const T> values) {
  if (values.empty()) return 0;
  uint64_t runs = 1;
  for (size_t i = 1; i < values.size(); ++i) runs += values[i] != values[i - 1];
  return runs;
}

// Gathers the statistics in a local list and stores them in one step at the end, so a failed
// borrow of the data leaves the block's map untouched. BitWidth holds one entry per 1024 values
// for 8 to 64-bit types, and a single entry otherwise.
Status compute_fixed_width(FixedWidthDataBlock& b) {
  const uint64_t bpv = b.bits_per_value;
  StatList stats;
  stats.emplace_back(Stat::DataSize, std::vector<uint64_t>{b.data.size()});

  std::vector<uint64_t> widths;
  uint64_t runs = 0;
  std::optional<uint64_t> cardinality;
  if (b.num_values == 0) {
    // An empty block still reports one width, 0, where widths_and_runs would have left the list
    // empty. A 128-bit block also gets a cardinality of 0, so that the statistic is present for
    // that width whatever the count.
    widths = {0};
    runs = 0;
    if (bpv == 128) cardinality = 0;
  } else {
    switch (bpv) {
      case 8: {
        auto v = b.data.bytes();
        widths_and_runs<uint8_t>(v, widths, runs);
        break;
      }
      case 16: {
        VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<uint16_t>());
        widths_and_runs(v.values, widths, runs);
        break;
      }
      case 32: {
        VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<uint32_t>());
        widths_and_runs(v.values, widths, runs);
        break;
      }
      case 64: {
        VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<uint64_t>());
        widths_and_runs(v.values, widths, runs);
        break;
      }
      case 128: {
        VIMRA_ASSIGN_OR_RETURN(auto v, b.data.borrow_to_typed_slice<u128>());
        widths = {128};
        runs = run_count(v.values);
        // One hasher serves the whole block, because equal values must give equal hashes to be
        // counted once. The key is random, so the resulting estimate may differ between two runs
        // over the same data.
        auto hasher = SipHasher13::with_random_key();
        HyperLogLogPlus hll(4);
        for (const u128& x : v.values) {
          uint8_t bytes[16];
          std::memcpy(bytes, &x, 16);
          hll.insert_hash(hasher.hash(bytes));
        }
        cardinality = hll.count();
        break;
      }
      default:
        // Values of other widths are not inspected: the full width is reported, and the run count
        // is the number of values, which is the most it could be.
        widths = {bpv};
        runs = b.num_values;
        break;
    }
  }
  stats.emplace_back(Stat::BitWidth, std::move(widths));
  // Whole bytes, rounded down: 32 bits per value give 4, and 1 bit per value gives 0.
  stats.emplace_back(Stat::MaxLength, std::vector<uint64_t>{bpv / 8});
  stats.emplace_back(Stat::RunCount, std::vector<uint64_t>{runs});

  std::vector<uint64_t> entropy;
  if (b.num_values != 0) {
    // Entropy is estimated from the first 64 values at most, separately for each byte position
    // within a value, so the cost does not grow with the block.
    const uint64_t sample = std::min<uint64_t>(b.num_values, 64);
    // For values narrower than a byte this is 0, so the loop below does not run and the entropy
    // array is stored empty, as it is for a block without values.
    const uint64_t width = bpv / 8;
    auto bytes = b.data.bytes();
    for (uint64_t p = 0; p < width; ++p) {
      uint32_t counts[256] = {};
      for (uint64_t i = 0; i < sample; ++i) {
        uint64_t at = i * width + p;
        if (at < bytes.size()) ++counts[bytes[at]];
      }
      double e = 0;
      for (uint32_t c : counts) {
        if (c == 0) continue;
        // Shannon entropy in bits. If a position holds 0, 0, 1, 1 over four values, each byte has
        // q = 0.5 and e becomes 1; a constant position gives 0. Zero counts are skipped above
        // because log2(0) is not finite.
        double q = static_cast<double>(c) / static_cast<double>(sample);
        e -= q * std::log2(q);
      }
      // Stored in thousandths of a bit, truncated, since the statistics are integer arrays: 1 bit
      // becomes 1000. With 64 samples the largest possible value is 6000.
      double scaled = e * 1000.0;
      entropy.push_back(scaled <= 0 ? 0 : static_cast<uint64_t>(scaled));
    }
  }
  stats.emplace_back(Stat::BytePositionEntropy, std::move(entropy));
  // Cardinality is set just for 128-bit values; for other widths the key stays absent and own_stat
  // returns nullopt.
  if (cardinality) stats.emplace_back(Stat::Cardinality, std::vector<uint64_t>{*cardinality});
  insert_all(b.block_info, std::move(stats));
  return {};
}

// Separates two cases: an empty map means compute_stat has not run, which fails the check, while a
// missing key in a filled map means this kind of block does not record the statistic. The shared
// lock lets several readers in at once.
std::optional<arrow::ArrayRef> own_stat(const BlockInfo& info, Stat stat) {
  auto& s = info.state();
  std::shared_lock lock(s.mu);
  VIMRA_CHECK(!s.map.empty(), "get_stat should be called after statistics are computed.");
  auto it = s.map.find(stat);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

// One pass that checks the offsets and finds the longest value.
template <typename O>
Status variable_width_values(std::span<const O> offsets, std::span<const uint8_t> data, uint64_t& max_length) {
  max_length = 0;
  if (offsets.size() < 2) return {};
  // The offsets are unsigned, so a backwards step wraps to a huge length instead of a negative
  // one. That is harmless because longest is not handed out until the checks below have passed.
  // Offsets 0, 3, 3, 7 give lengths 3, 0, 4 and a longest of 4.
  O prev = offsets[0];
  O longest = 0;
  bool backwards = false;
  for (size_t i = 1; i < offsets.size(); ++i) {
    const O b = offsets[i];
    backwards |= b < prev;
    longest = std::max<O>(longest, static_cast<O>(b - prev));
    prev = b;
  }
  // Offsets a caller's array got wrong are an error, not a stop: they may come from outside.
  if (backwards || static_cast<uint64_t>(offsets.back()) > data.size() ||
      static_cast<uint64_t>(offsets.front()) > data.size()) {
    // The first pass keeps one flag and no position; this second walk finds the offending pair for
    // the message. It runs on faulty input alone, and each condition that leads here implies at
    // least one pair that it rejects.
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
      const O a = offsets[i], b = offsets[i + 1];
      if (b < a || static_cast<uint64_t>(b) > data.size())
        return std::unexpected(VimraError::invalid_input(
            fmt::format("Variable-width offsets {} and {} do not lie within {} bytes of values", a, b, data.size())));
    }
  }
  max_length = static_cast<uint64_t>(longest);
  return {};
}

// Requires offsets that do not decrease and end within the data, because subspan does not check
// its arguments. n offsets describe n - 1 values, so fewer than two mean nothing to count. The
// result is an estimate.
template <typename O>
uint64_t variable_width_cardinality(std::span<const uint8_t> offset_bytes, std::span<const uint8_t> data) {
  const size_t n = offset_bytes.size() / sizeof(O);
  if (n < 2) return 0;
  // The writer's own offsets, checked against the values before this runs.
  const rt::LeValues<O> offsets(offset_bytes);
  auto offset = [&](size_t i) { return offsets[i]; };
  HyperLogLogPlus hll(4);
  O a = offset(0);
  for (size_t i = 1; i < n; ++i) {
    const O b = offset(i);
    hll.insert_hash(xxh3_64_with_length(data.subspan(a, b - a)));
    a = b;
  }
  return hll.count();
}

Status compute_variable_width(VariableWidthBlock& b) {
  VIMRA_CHECK(b.block_info.empty(), "compute_stat should only be called once during DataBlock construction");
  // Blocks to encode are built from Arrow arrays, whose offsets are 32 or 64 bits wide.
  VIMRA_CHECK(b.bits_per_offset == 32 || b.bits_per_offset == 64,
              "internal error: entered unreachable code: the bits_per_offset of VariableWidthBlock can only be 32 or 64");
  // Filled in by variable_width_values, which must succeed before the cardinality is computed.
  uint64_t max_length = 0;
  if (b.bits_per_offset == 32) {
    VIMRA_ASSIGN_OR_RETURN(auto off, b.offsets.borrow_to_typed_slice<uint32_t>());
    VIMRA_TRY(variable_width_values(off.values, b.data.bytes(), max_length));
  } else {
    VIMRA_ASSIGN_OR_RETURN(auto off, b.offsets.borrow_to_typed_slice<uint64_t>());
    VIMRA_TRY(variable_width_values(off.values, b.data.bytes(), max_length));
  }
  // The offsets are checked above before the values are hashed.
  const uint64_t cardinality = b.bits_per_offset == 32
                                   ? variable_width_cardinality<uint32_t>(b.offsets.bytes(), b.data.bytes())
                                   : variable_width_cardinality<uint64_t>(b.offsets.bytes(), b.data.bytes());
  // DataSize includes the offsets: three values of 7 bytes in total with four 32-bit offsets count
  // as 7 + 16 = 23.
  insert_all(b.block_info, {{Stat::DataSize, {b.data.size() + b.offsets.size()}},
                            {Stat::Cardinality, {cardinality}},
                            {Stat::MaxLength, {max_length}}});
  return {};
}

// Does not compute the children's statistics: each child must have had its own computed first,
// since get_stat fails its check on an empty map. Children that offer no MaxLength, such as an
// all-null block, make the struct fail with an error.
Status compute_struct(StructDataBlock& b) {
  uint64_t data_size = 0, max_length = 0;
  for (const auto& c : b.children) {
    data_size += c.data_size();
    auto stat = c.get_stat(Stat::MaxLength);
    if (!stat) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("{} DataBlock does not have `{}` statistics.", c.debug_string(), "MaxLength")));
    }
    const auto& a = arrow::as<arrow::UInt64Array>(**stat);
    if (a.length() != 1) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("{} DataBlock does not have exactly one value for `{} statistics.", c.debug_string(),
                      "MaxLength")));
    }
    // The sum of the children's maxima is an upper bound on a row's length, as the longest values
    // may sit in different rows. Maxima of 4 and 7 give 11.
    max_length += a.value(0);
  }
  insert_all(b.block_info, {{Stat::DataSize, {data_size}}, {Stat::MaxLength, {max_length}}});
  return {};
}


}  // namespace

// Nullable and fixed-size-list blocks keep no statistics of their own; the work goes to the block
// they wrap, and get_stat looks there too. Kinds not listed here succeed without recording
// anything.
Status DataBlock::compute_stat() {
  if (auto* b = get_if<FixedWidthDataBlock>()) return compute_fixed_width(*b);
  if (auto* b = get_if<VariableWidthBlock>()) return compute_variable_width(*b);
  if (auto* b = get_if<OpaqueBlock>()) {
    uint64_t n = 0;
    for (const auto& buf : b->buffers) n += buf.size();
    insert_all(b->block_info, {{Stat::DataSize, {n}}});
    return {};
  }
  if (auto* b = get_if<StructDataBlock>()) return compute_struct(*b);
  if (auto* b = get_if<NullableDataBlock>()) return b->data->compute_stat();
  if (auto* b = get_if<FixedSizeListBlock>()) return b->child->compute_stat();
  return {};
}

std::optional<arrow::ArrayRef> DataBlock::get_stat(Stat stat) const {
  if (auto* b = get_if<FixedWidthDataBlock>()) return own_stat(b->block_info, stat);
  if (auto* b = get_if<VariableWidthBlock>()) return own_stat(b->block_info, stat);
  if (auto* b = get_if<OpaqueBlock>()) return own_stat(b->block_info, stat);
  if (auto* b = get_if<StructDataBlock>()) return own_stat(b->block_info, stat);
  if (auto* b = get_if<NullableDataBlock>()) return b->data->get_stat(stat);
  // Needs no earlier compute_stat: the null count is the number of values, so the array is made on
  // demand.
  if (auto* b = get_if<AllNullDataBlock>()) {
    if (stat != Stat::NullCount) return std::nullopt;
    return u64_array({b->num_values});
  }
  if (auto* b = get_if<FixedSizeListBlock>()) {
    auto child = b->child->get_stat(stat);
    // Statistics other than MaxLength pass through unchanged and so describe the child's items,
    // not the lists.
    if (!child || stat != Stat::MaxLength) return child;
    const auto& a = arrow::as<arrow::UInt64Array>(**child);
    VIMRA_CHECK(a.length() > 0, fmt::format("Trying to access an element at index {} from a PrimitiveArray of length {}",
                                            0, a.length()));
    // A list is dimension items long: a child maximum of 4 bytes with dimension 3 gives 12.
    return u64_array({a.value(0) * b->dimension});
  }
  return std::nullopt;
}

}  // namespace vimra::encoding
