// Format 2.0 page encoding throughput, each beside its reference in the same run:
// - one page of 1 Mi values through create_encode_task to its buffers (Int32, Float32, Utf8 of
//   distinct 8-64-byte strings) beside memcpy of the same bytes. Goal: Int32 and Float32 at
//   least 0.4x memcpy's byte rate, Utf8 at least 0.2x.
// - BitpackedForNonNegArrayEncoder::encode on 1,000,000 UInt32 at widths 1, 7, 16, 31 beside
//   fastlanes_pack_u32 looped over the same values. Goal: at least 0.9x the kernel's rate.
// Bytes are the page's input value bytes throughout.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/fastlanes/fastlanes.h"
#include "vimra-encoding/field_encoder.h"

namespace {

using namespace vimra::encoding;

// Input arrays are built once per benchmark, then encoded repeatedly, either as a full page
// through the encoding strategy or through the bit-packing encoder alone. Each path is paired with
// a plain loop over equal data, a memcpy or the packing kernel. The pairs are comparable because
// fixed seeds regenerate identical input and both sides report the input size, not the encoded
// size.
constexpr int64_t kPageValues = 1 << 20;

// 0 gives Int32 and 1 gives Float32; any other value gives strings.
arrow::ArrayRef page_array(int which) {
  std::mt19937 rng(7);
  if (which == 0) {
    std::vector<int32_t> v(kPageValues);
    for (auto& x : v) x = static_cast<int32_t>(rng());
    return arrow::Int32Array::from_vector(std::move(v));
  }
  if (which == 1) {
    std::vector<float> v(kPageValues);
    for (auto& x : v) x = static_cast<float>(rng()) / 7.0f;
    return arrow::Float32Array::from_vector(std::move(v));
  }
  std::vector<std::string> v(kPageValues);
  for (int64_t i = 0; i < kPageValues; ++i) {
    // Lengths run from 8 to 64. The longest prefix, "1048575-", is 8 characters, so it always
    // fits, and the row number in it makes every string distinct.
    size_t len = 8 + rng() % 57;
    std::string s = std::to_string(i) + "-";
    while (s.size() < len) s += static_cast<char>('a' + rng() % 26);
    v[i] = s.substr(0, std::max(len, s.size()));
  }
  return arrow::StringArray::from_strings(v);
}

// Adds up the first two buffers. For strings these are the offsets and the characters, so the
// 1,048,577 offsets of 4 bytes count as input as well.
int64_t value_bytes(const arrow::ArrayRef& a) {
  const auto& d = a->data();
  int64_t n = d.buffers[0].size();
  if (d.buffers.size() > 1) n += d.buffers[1].size();
  return n;
}

// Strategy and field are set up once, while creating the task and running it are both timed. The
// array is passed by shared reference, so its values aren't copied on the way in.
void BM_EncodePage(benchmark::State& state) {
  auto array = page_array(static_cast<int>(state.range(0)));
  auto strategy = std::make_shared<CoreArrayEncodingStrategy>(VimraFileVersion::V2_0);
  auto field = *vimra::Field::try_from_arrow(*arrow::field("c", array->data_type()));
  for (auto _ : state) {
    auto task = create_encode_task({array}, field, strategy, 0);
    auto page = task->get();
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * value_bytes(array));
}

void BM_MemcpyPage(benchmark::State& state) {
  auto array = page_array(static_cast<int>(state.range(0)));
  const auto& d = array->data();
  // The output is sized by value_bytes, which counts at most two buffers, while the loop copies
  // every buffer. An array type with more would overrun it.
  std::vector<uint8_t> out(static_cast<size_t>(value_bytes(array)));
  for (auto _ : state) {
    size_t at = 0;
    for (const auto& b : d.buffers) {
      std::memcpy(out.data() + at, b.data(), static_cast<size_t>(b.size()));
      at += static_cast<size_t>(b.size());
    }
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler treat the copied bytes as read, so the memcpy can't be dropped as a dead
    // store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * value_bytes(array));
}

// Not a multiple of the chunk size: with 1,024 values per chunk it makes 976 full chunks and a
// last one of 576.
constexpr size_t kBitpackValues = 1000000;

// Seeding with the width gives encoder and kernel the same values. The width must stay below 32,
// or the shift for the mask is undefined.
std::vector<uint32_t> bitpack_values(unsigned width) {
  std::mt19937 rng(width);
  std::vector<uint32_t> v(kBitpackValues);
  const uint32_t mask = (1u << width) - 1;
  for (auto& x : v) x = rng() & mask;
  return v;
}

void BM_BitpackEncode(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(0));
  auto values = bitpack_values(width);
  BitpackedForNonNegArrayEncoder enc(width, arrow::uint32());
  arrow::Buffer bytes = arrow::Buffer::copy_from(values.data(), static_cast<int64_t>(values.size() * 4));
  for (auto _ : state) {
    uint32_t counter = 0;
    // encode consumes its block, so each iteration wraps the same bytes in a new one. Borrowing
    // keeps a 4,000,000-byte copy out of the timing.
    DataBlock block(FixedWidthDataBlock{VimraBuffer::borrowed(bytes), 32, kBitpackValues, BlockInfo::create()});
    auto r = enc.encode(std::move(block), arrow::uint32(), counter);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBitpackValues * 4));
}

void BM_PackKernelU32(benchmark::State& state) {
  const unsigned width = static_cast<unsigned>(state.range(0));
  auto values = bitpack_values(width);
  const size_t chunks = (kBitpackValues + ELEMS_PER_CHUNK - 1) / ELEMS_PER_CHUNK;
  const size_t words = packed_words<uint32_t>(width);
  // The kernel takes whole chunks only, so the tail is filled with zeros. The byte count below
  // leaves this padding out.
  values.resize(chunks * ELEMS_PER_CHUNK, 0);
  for (auto _ : state) {
    // Allocated inside the loop, so the kernel's time includes getting and zeroing a fresh output
    // buffer.
    std::vector<uint32_t> out(chunks * words);
    for (size_t c = 0; c < chunks; ++c) {
      auto r = fastlanes_pack_u32(width, std::span<const uint32_t>(values).subspan(c * ELEMS_PER_CHUNK, ELEMS_PER_CHUNK),
                                  std::span<uint32_t>(out).subspan(c * words, words));
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBitpackValues * 4));
}

// 0 Int32, 1 Float32, 2 Utf8
BENCHMARK(BM_EncodePage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyPage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BitpackEncode)->Arg(1)->Arg(7)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackKernelU32)->Arg(1)->Arg(7)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);

}  // namespace
