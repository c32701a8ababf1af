// FSST compress and decompress throughput and ratio on an English text corpus (the licence
// texts of /usr/share/common-licenses, one string per line), beside zstd level 1 and LZ4 on the
// same bytes. Goals: FSST decompression at least twice as fast as zstd's, FSST ratio at least 1.8.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fsst/fsst.h"
#include "vimra-encoding/block_compression.h"

namespace {

// Puts the corpus into one flat byte buffer with offsets, once per process, and runs every codec
// over that same buffer, so their figures can be compared directly. The compression benchmarks
// time a whole-corpus call per iteration; the decompression ones compress once before the timed
// loop and then time only the decoding. Both kinds end in report(), which counts uncompressed
// bytes for the throughput whichever way the data went.
struct Corpus {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // The leading 0 makes offsets one entry longer than the list of strings: string i is
    // bytes[offsets[i], offsets[i + 1]). Lines "ab" and "cde" give 0, 2, 5.
    c.offsets.push_back(0);
    for (const auto& e : std::filesystem::directory_iterator("/usr/share/common-licenses")) {
      // Several names are symlinks to the same text; each text is taken once.
      if (e.is_symlink() || !e.is_regular_file()) continue;
      std::ifstream f(e.path(), std::ios::binary);
      for (std::string line; std::getline(f, line);) {
        c.bytes.insert(c.bytes.end(), line.begin(), line.end());
        // getline drops the line break, so it is not part of the corpus, and an empty line repeats
        // the previous offset. Offsets are 32-bit, so the whole corpus must stay below 2 GiB.
        c.offsets.push_back(int32_t(c.bytes.size()));
      }
    }
    return c;
  }();
  return c;
}

struct FsstOutput {
  std::vector<uint8_t> table = std::vector<uint8_t>(vimra::fsst::FSST_SYMBOL_TABLE_SIZE);
  std::vector<uint8_t> bytes;
  std::vector<int32_t> offsets;
};

FsstOutput fsst_compress_corpus() {
  const Corpus& c = corpus();
  FsstOutput o;
  // The buffers are sized before the call; the benchmarks later take o.bytes.size() as the
  // compressed size, which relies on the call leaving the vector at the length it wrote.
  o.bytes.resize(2 * c.bytes.size());
  o.offsets.resize(2 * c.offsets.size());
  auto r = vimra::fsst::fsst_compress(o.table, c.bytes, std::span<const int32_t>(c.offsets),
                                      o.bytes, o.offsets);
  if (!r) throw std::runtime_error(r.error().message);
  return o;
}

void report(benchmark::State& state, std::size_t compressed) {
  const Corpus& c = corpus();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.bytes.size()));
  // Above 1 means smaller output: 300,000 bytes packed into 150,000 give 2.0.
  state.counters["ratio"] = double(c.bytes.size()) / double(compressed);
  state.counters["input_bytes"] = double(c.bytes.size());
}

void BM_FsstCompress(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto o = fsst_compress_corpus();
    // The symbol table counts as output, since decompression cannot run without it.
    size = o.bytes.size() + o.table.size();
    benchmark::DoNotOptimize(o.bytes.data());
  }
  report(state, size);
}

void BM_FsstDecompress(benchmark::State& state) {
  const Corpus& c = corpus();
  auto o = fsst_compress_corpus();
  // Allocated at 8 times the packed size before timing, so the resize to 3 times inside the loop
  // fits the capacity already there.
  std::vector<uint8_t> out(8 * o.bytes.size());
  std::vector<int32_t> out_offsets(o.offsets.size());
  for (auto _ : state) {
    // The least the decoder accepts; only the part beyond the last output is zero-filled.
    out.resize(3 * o.bytes.size());
    auto r = vimra::fsst::fsst_decompress(o.table, o.bytes, std::span<const int32_t>(o.offsets),
                                          out, out_offsets);
    // The round trip is judged by the decoded length.
    if (!r || out.size() != c.bytes.size()) state.SkipWithError("FSST round trip failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, o.bytes.size() + o.table.size());
}

template <typename Compressor>
void compress_bench(benchmark::State& state, const Compressor& comp) {
  const Corpus& c = corpus();
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so later iterations reuse the memory the first one grew.
    out.clear();
    if (!comp.compress(c.bytes, out)) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, out.size());
}

template <typename Compressor>
void decompress_bench(benchmark::State& state, const Compressor& comp) {
  const Corpus& c = corpus();
  std::vector<uint8_t> packed;
  if (!comp.compress(c.bytes, packed)) state.SkipWithError("compression failed");
  std::vector<uint8_t> out;
  // Reserved up front so that the timed loop does not pay for growing the output.
  out.reserve(c.bytes.size());
  for (auto _ : state) {
    out.clear();
    if (!comp.decompress(packed, out, c.bytes.size())) state.SkipWithError("decompression failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, packed.size());
}

void BM_Zstd1Compress(benchmark::State& s) { compress_bench(s, vimra::encoding::ZstdBufferCompressor(1)); }
void BM_Zstd1Decompress(benchmark::State& s) { decompress_bench(s, vimra::encoding::ZstdBufferCompressor(1)); }
void BM_Lz4Compress(benchmark::State& s) { compress_bench(s, vimra::encoding::Lz4BufferCompressor()); }
void BM_Lz4Decompress(benchmark::State& s) { decompress_bench(s, vimra::encoding::Lz4BufferCompressor()); }

BENCHMARK(BM_FsstCompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FsstDecompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd1Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd1Decompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Decompress)->Unit(benchmark::kMillisecond);

}  // namespace
