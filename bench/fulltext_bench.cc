// The full-text index beside SQLite's FTS5 and plain references, same data in the same run.
// Corpus: the files under /usr/share/doc in 750-character chunks; a seeded Zipf corpus of
// 1M documents for the load. Each line prints ours, the reference and the ratio.
// FULLTEXT_BENCH_ROWS limits the documentation rows, FULLTEXT_BENCH_ZIPF_DOCS the Zipf
// documents, FULLTEXT_BENCH_CASE (build, codec, analyzer, load, fuzzy, search, flat) runs one
// case, FULLTEXT_BENCH_SET (one, two-term OR, two-term AND, phrase) one query set of the search.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/local.h"
#include "platform/sql/exec/stream.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-index/scalar/inverted/bitpack.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/scalar/inverted/fuzzy.h"
#include "vimra-index/scalar/inverted/index.h"
#include "bench/doc_chunks.h"

using namespace vimra;
using namespace vimra::index;
using Clock = std::chrono::steady_clock;

namespace {

// Runs up to seven cases, each timing this index's code and a reference on the same input and
// printing their ratio. main loads the documentation chunks once and hands them to the cases that
// need text; the codec and load cases generate their own data from fixed seeds. A case that needs
// an index builds it in its own Scratch folder, which goes away when the case returns, so any case
// can run alone and in any order. A failed build, load or search of the index ends the process
// instead of printing a figure.
double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  // Only an unset variable gives the fallback. Text that does not start with a number parses as 0,
  // which is then used as the value.
  return v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

bool run_case(const char* name) {
  const char* only = std::getenv("FULLTEXT_BENCH_CASE");
  // The name must match exactly; a name that fits no case leaves only the corpus line printed.
  return only == nullptr || std::string_view(only) == name;
}

sql::SendableRecordBatchStream stream_of(const std::vector<std::string>& docs) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("text", arrow::utf8(), true), row_id_field()});
  std::vector<arrow::RecordBatch> batches;
  // Row ids are the positions in docs, running on across batches: 10,000 documents become batches
  // of 4,096, 4,096 and 1,808 rows, the last starting at id 8,192. All batches are copied here
  // before the stream is returned, so a caller that calls this within a timed span, as bench_build
  // does, counts the copying too.
  for (size_t at = 0; at < docs.size(); at += 4096) {
    const size_t end = std::min(docs.size(), at + 4096);
    std::vector<std::string> part(docs.begin() + static_cast<int64_t>(at), docs.begin() + static_cast<int64_t>(end));
    std::vector<uint64_t> ids(end - at);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = at + i;
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_strings(part),
                                                           arrow::UInt64Array::from_vector(ids)}).value());
  }
  return sql::memory_stream(schema, std::move(batches));
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fulltext-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    path = ::mkdtemp(tmpl.data());
    // The local file system, as a dataset on disk and the build's scratch folder use it.
    store = io::ObjectStore::local().value();
  }
  // Locals are destroyed in reverse order, so an index declared after its Scratch is gone before
  // its files are. A SQLite handle has no destructor and must be closed by hand before this runs.
  ~Scratch() { std::filesystem::remove_all(path); }
  std::shared_ptr<VimraIndexStore> index(const std::string& name) const {
    // Each call makes a new uncached store on the named subfolder, so data written through one
    // store is read back from disk through the next.
    return std::make_shared<VimraIndexStore>(store, objstore::Path::from(path + "/" + name), VimraCache::no_cache());
  }
  std::string path;
  io::ObjectStoreRef store;
};

// FTS5 over the documents: insert every row, then optimize. The database file's size.
std::pair<double, uint64_t> fts5_build(const std::vector<std::string>& docs, const std::string& file,
                                       const char* options) {
  // A table t left in the file would make the CREATE below fail. Removing a file that does not
  // exist is not an error.
  std::filesystem::remove(file);
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // No rollback journal and no syncing, so the reference's time is not spent on durability.
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
  const std::string create = std::string("CREATE VIRTUAL TABLE t USING fts5(x, ") + options + ")";
  sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr);
  auto t0 = Clock::now();
  // One transaction around all the rows; otherwise each INSERT would commit by itself.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(x) VALUES (?)", -1, &insert, nullptr);
  for (const auto& d : docs) {
    // SQLITE_STATIC makes SQLite use the document's bytes without copying them, which holds
    // because docs outlives the statement.
    sqlite3_bind_text(insert, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  // FTS5 reads an insert into the column named like the table as a command; this one merges the
  // index into a single b-tree. It is inside the timed span, as our own merge is.
  sqlite3_exec(db, "INSERT INTO t(t) VALUES('optimize')", nullptr, nullptr, nullptr);
  const double s = seconds(t0);
  // Runs after the time is taken: it only drops free pages, so that the file size returned is that
  // of the data.
  sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return {s, std::filesystem::file_size(file)};
}

void bench_build(const std::vector<std::string>& docs) {
  Scratch scratch;
  const auto [fts_s, fts_bytes] = fts5_build(docs, scratch.path + "/fts.db", "tokenize='porter unicode61 remove_diacritics 2'");
  // detail=none stores no positions, so this file is the size reference for our index without
  // them. Its time is not used: both of our variants are compared with the time of the first
  // build.
  const auto [fts_none_s, fts_none_bytes] =
      fts5_build(docs, scratch.path + "/fts_none.db", "tokenize='porter unicode61 remove_diacritics 2', detail=none");
  (void)fts_none_s;
  const char* only_positions = std::getenv("FULLTEXT_BENCH_POSITIONS");
  for (bool positions : {false, true}) {
    // With the variable set to "1" only the pass with positions runs; with any other value only
    // the one without. Unset, both run.
    if (only_positions != nullptr && (std::string_view(only_positions) == "1") != positions) continue;
    InvertedIndexParams params;
    params.with_position = positions;
    FtsBuildLimits all = FtsBuildLimits::from_settings().value();
    FtsBuildLimits one = all;
    // The same limits but for the shard count, so the second build shows the cost on a single
    // shard.
    one.num_shards = 1;
    auto t0 = Clock::now();
    const std::string name = positions ? "pos" : "nopos";
    {
      // The inner block ends the builder's life before ours_all is read, so tearing it down counts
      // as build time.
      auto builder = InvertedIndexBuilder::create(params, nullptr, {}, all).value();
      if (!builder.build_inverted_index(stream_of(docs))) std::abort();
      const double workers = seconds(t0);
      if (!builder.merge_inverted_partitions(*scratch.index(name))) std::abort();
      std::printf("  %zu workers %.2f s (%zu partitions), merge %.2f s\n", static_cast<size_t>(all.num_shards), workers,
                  builder.new_partition_ids().size(), seconds(t0) - workers);
    }
    const double ours_all = seconds(t0);
    t0 = Clock::now();
    // Written to a folder of its own, so that dir_bytes below measures only the index of the first
    // build.
    if (!build_index_from_stream(stream_of(docs), *scratch.index(name + "1"), params, one)) std::abort();
    const double ours_one = seconds(t0);
    const uint64_t bytes = dir_bytes(scratch.path + "/" + name);
    const uint64_t ref_bytes = positions ? fts_bytes : fts_none_bytes;
    std::printf("build %s: %zu shards %.2f s, 1 shard %.2f s, FTS5 %.2f s: %.3fx and %.3fx of FTS5's time (goals <= 0.15, <= 1.0)\n",
                positions ? "with positions" : "without positions", static_cast<size_t>(all.num_shards), ours_all,
                ours_one, fts_s, ours_all / fts_s, ours_one / fts_s);
    std::printf("bytes %s: ours %.1f MB, FTS5 %s %.1f MB: %.3fx (goal <= %.1f)\n", positions ? "with positions" : "without positions",
                bytes / 1e6, positions ? "default" : "detail=none", ref_bytes / 1e6, static_cast<double>(bytes) / ref_bytes,
                positions ? 1.6 : 1.2);
  }
}

void bench_codec() {
  constexpr size_t kBlocks = 1 << 16;  // 8M values
  std::mt19937 rng(3);
  std::vector<uint32_t> values(kBlocks * 128);
  uint32_t doc = 0;
  // Strictly rising values with gaps of 1 to 40, like the document ids of a posting list. The last
  // is at most 8,388,608 * 40, about 336 million, so 32 bits do not overflow.
  for (auto& v : values) v = (doc += 1 + rng() % 40);
  // Room for the worst case: each block has a 4-byte first value, a 1-byte width and 128 values of
  // w bits, which is 16 * w bytes, at most 512. At w = 6 a block takes 5 + 96 = 101 bytes.
  std::vector<uint8_t> packed(kBlocks * (5 + 16 * 32));
  std::vector<size_t> offsets(kBlocks);
  std::vector<uint32_t> deltas(128);
  auto t0 = Clock::now();
  size_t at = 0;
  for (size_t b = 0; b < kBlocks; ++b) {
    // Blocks differ in length, so the later loops can find a block only through this offset.
    offsets[b] = at;
    delta_encode(values.data() + 128 * b, deltas.data());
    const uint32_t w = packed_width(deltas.data());
    // The first value is kept unpacked because delta_decode needs it to turn the differences back
    // into values.
    std::memcpy(packed.data() + at, values.data() + 128 * b, 4);
    packed[at + 4] = static_cast<uint8_t>(w);
    pack(deltas.data(), w, packed.data() + at + 5);
    at += 5 + 16 * w;
  }
  const double enc = seconds(t0);
  t0 = Clock::now();
  for (size_t b = 0; b < kBlocks; ++b) {
    delta_encode(values.data() + 128 * b, deltas.data());
    const uint32_t w = packed_width(deltas.data());
    // Writes over the payloads of the first pass, with the same widths and offsets. The decoding
    // below therefore reads what the scalar packer wrote, so both packers must produce the same
    // layout.
    pack_scalar(deltas.data(), w, packed.data() + offsets[b] + 5);
  }
  const double enc_ref = seconds(t0);
  std::vector<uint32_t> out(values.size());
  // Each starts above any real time, and the best of five rounds is kept, so that a disturbed
  // round does not count.
  double dec = 1e9, dec_ref = 1e9, copy = 1e9;
  for (int round = 0; round < 5; ++round) {
    t0 = Clock::now();
    for (size_t b = 0; b < kBlocks; ++b) {
      const uint8_t* p = packed.data() + offsets[b];
      uint32_t first;
      std::memcpy(&first, p, 4);
      unpack(p + 5, p[4], out.data() + 128 * b);
      // Works in place: unpack leaves the differences in out, and this turns them into the values.
      delta_decode(first, out.data() + 128 * b);
    }
    dec = std::min(dec, seconds(t0));
    t0 = Clock::now();
    std::memcpy(out.data(), values.data(), values.size() * 4);
    copy = std::min(copy, seconds(t0));
  }
  t0 = Clock::now();
  for (size_t b = 0; b < kBlocks; ++b) {
    const uint8_t* p = packed.data() + offsets[b];
    unpack_scalar(p + 5, p[4], out.data() + 128 * b);
  }
  dec_ref = seconds(t0);
  const double n = static_cast<double>(values.size());
  // Rates are the inverse of times, so each ratio has the reference's time on top: a decode of 10
  // ms beside a copy of 6 ms prints 0.60x.
  std::printf("codec decode: %.2fG values/s, memcpy of the decoded bytes %.2fG values/s (%.2fx, goal >= 0.5), scalar %.2fG/s (%.1fx, goal >= 4)\n",
              n / dec / 1e9, n / copy / 1e9, copy / dec, n / dec_ref / 1e9, dec_ref / dec);
  std::printf("codec encode: %.2fG values/s (goal >= 0.8), scalar %.2fG/s (%.1fx, goal >= 4)\n", n / enc / 1e9,
              n / enc_ref / 1e9, enc_ref / enc);
}

void bench_analyzer(const std::vector<std::string>& docs) {
  uint64_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  auto t = build_tokenizer(InvertedIndexParams()).value();
  size_t tokens = 0;
  auto t0 = Clock::now();
  // The callback only counts, so the time is that of producing the tokens, not of storing them.
  for (const auto& d : docs) t.tokenize(d, [&](Token&) { ++tokens; });
  const double ours = seconds(t0);
  Scratch scratch;
  const auto [fts_s, fts_bytes] = fts5_build(docs, scratch.path + "/fts.db", "tokenize='porter unicode61 remove_diacritics 2'");
  (void)fts_bytes;
  // The FTS5 time covers inserting, committing and optimizing, not its tokenizer alone. Both sides
  // see the same bytes, so the ratio of speeds is fts_s / ours.
  std::printf("analyzer: %.1f MB/s (%zu tokens), FTS5 inserting the same text %.1f MB/s: %.2fx (goal >= 3)\n",
              bytes / ours / 1e6, tokens, bytes / fts_s / 1e6, fts_s / ours);
}

void bench_load() {
  const size_t n_docs = env_size("FULLTEXT_BENCH_ZIPF_DOCS", 1000000);
  // Zipf(1.1) over 200,000 words, 30 words a document.
  std::mt19937_64 rng(17);
  const size_t vocab = 200000;
  std::vector<double> cdf(vocab);
  double sum = 0;
  // Running sums, not divided by the total; drawing from 0 to sum instead gives the same
  // distribution. The first entries are 1 and about 1.47.
  for (size_t i = 0; i < vocab; ++i) cdf[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), 1.1));
  std::uniform_real_distribution<double> u(0, sum);
  std::vector<std::string> docs(n_docs);
  for (auto& d : docs) {
    for (int w = 0; w < 30; ++w) {
      // The first entry not below the draw is the word: a draw of 1.2 passes 1 and stops at 1.47,
      // giving "w1". Draws stay below sum, the last entry, so the result is within the vocabulary.
      const size_t k = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
      d += "w" + std::to_string(k) + " ";
    }
  }
  Scratch scratch;
  auto t0 = Clock::now();
  if (!build_index_from_stream(stream_of(docs), *scratch.index("zipf"), InvertedIndexParams(), FtsBuildLimits::from_settings().value()))
    std::abort();
  const double build = seconds(t0);
  double load = 1e9, read = 1e9;
  // Loading and plain reading alternate over the same files, and each keeps its best round, so
  // both are measured under similar conditions.
  for (int round = 0; round < 3; ++round) {
    t0 = Clock::now();
    auto index = InvertedIndex::load(scratch.index("zipf"), nullptr, VimraCache::no_cache());
    if (!index) std::abort();
    load = std::min(load, seconds(t0));
    t0 = Clock::now();
    std::vector<char> buf(1 << 20);
    for (const auto& e : std::filesystem::directory_iterator(scratch.path + "/zipf")) {
      std::FILE* f = std::fopen(e.path().c_str(), "rb");
      // The contents are dropped: only the time to bring the bytes into memory matters, as the
      // lower bound for a load.
      while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
      }
      std::fclose(f);
    }
    read = std::min(read, seconds(t0));
  }
  // The indexes of the timed rounds are already destroyed, so one more is loaded to measure its
  // size in memory.
  auto index = InvertedIndex::load(scratch.index("zipf"), nullptr, VimraCache::no_cache()).value();
  const double per_doc = static_cast<double>(index->deep_size_of()) / static_cast<double>(n_docs);
  std::printf("load of %zu documents (built in %.1f s): %.1f ms, a read of the index files %.1f ms: %.2fx (goal <= 2), "
              "goal <= 100 ms; %.1f bytes per document in memory (goal 12)\n",
              n_docs, build, load * 1e3, read * 1e3, load / read, per_doc);
}

uint32_t distance_at_most(const std::u32string& a, const std::u32string& b, uint32_t limit) {
  // Lengths that differ by more than the limit already need that many insertions or deletions. The
  // limit + 1 returned means only "too far"; past this check the exact distance is computed, even
  // when it exceeds the limit.
  if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
  std::vector<uint32_t> row(b.size() + 1);
  // Turning an empty prefix of a into the first j characters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    uint32_t diag = row[0];
    row[0] = static_cast<uint32_t>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      // One row serves for the whole table: up saves the old value before it is overwritten, and
      // becomes the diagonal for the next column. For "ab" and "ac" the row goes from 0 1 2 to 1 0
      // 1 to 2 1 1, so the distance is 1.
      const uint32_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0u : 1u)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Decodes to code points, so that an edit counts one character: a two-byte letter such as "é" is
// one substitution, not two.
std::u32string u32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto step = utf8::decode(s, i);
    out.push_back(step.cp);
    i += step.len;
  }
  return out;
}

void bench_fuzzy(const std::vector<std::string>& docs) {
  auto t = build_tokenizer([] {
    InvertedIndexParams p;
    // No stemming and no stop word removal, so the vocabulary keeps the full spread of words that
    // occur in the text.
    p.stem = p.remove_stop_words = false;
    return p;
  }()).value();
  // A set, so each word comes once and in sorted order; the loop below adds exactly one token and
  // one posting list per word, and the two must stay in step.
  std::set<std::string> vocab;
  for (const auto& d : docs) {
    for (auto& w : tokenize_text(d, t)) vocab.insert(std::move(w));
  }
  Scratch scratch;
  PartitionBuilder b(0, false);
  for (const auto& w : vocab) {
    b.tokens.add(w);
    b.posting_lists.emplace_back(false);
    // Every word is posted in the same single document: fuzzy expansion looks only at the token
    // table, so the postings just have to be valid.
    b.posting_lists.back().add(0, PositionRecorder::count(1));
  }
  b.docs.append(0, 1);
  if (!b.write(*scratch.index("v"), 1 << 24)) std::abort();
  // Read back from the files, so the search runs on the token table as a loaded partition holds
  // it, not as the builder does.
  auto part = InvertedPartition::load(scratch.index("v"), 0, nullptr, VimraCache::no_cache()).value();
  std::vector<std::string> queries;
  size_t k = 0;
  for (const auto& w : vocab) {
    // Takes evenly spaced words, at most 200: 50,000 words give a step of 251 and 200 queries. The
    // + 1 keeps the step above zero when there are fewer than 200 words.
    if (k++ % (vocab.size() / 200 + 1) == 0) queries.push_back(w);
  }
  std::vector<std::u32string> vocab32;
  // Decoded ahead, so that the brute-force time below is spent on distances and not on UTF-8.
  for (const auto& w : vocab) vocab32.push_back(u32(w));
  for (uint32_t d : {1u, 2u}) {
    size_t found = 0, brute_found = 0;
    auto t0 = Clock::now();
    // UINT64_MAX leaves the number of matches uncapped; with a cap, the total could fall short of
    // the brute-force one it is checked against.
    for (const auto& q : queries) found += expand_tokens_fuzzy(part.tokens, {q}, d, UINT64_MAX, 0).value().size();
    const double ours = seconds(t0);
    t0 = Clock::now();
    size_t states = 0;
    // Building the automata is timed again by itself, to show how much of the time per query goes
    // into it.
    for (const auto& q : queries) states += LevenshteinAutomaton::build(q, d).value().num_states();
    const double build = seconds(t0);
    std::printf("  automata: %.3f ms a query to build, %.0f states\n", build * 1e3 / queries.size(),
                static_cast<double>(states) / queries.size());
    t0 = Clock::now();
    for (const auto& q : queries) {
      const auto q32 = u32(q);
      for (const auto& w : vocab32) brute_found += distance_at_most(q32, w, d) <= d;
    }
    const double brute = seconds(t0);
    // The check compares the total number of matches over all queries, so MISMATCH says that the
    // two searches disagree, but not on which query.
    std::printf("fuzzy distance %u over %zu tokens: %.3f ms a query, a brute-force scan %.3f ms: %.1fx (goal >= %d)%s\n", d,
                vocab.size(), ours * 1e3 / queries.size(), brute * 1e3 / queries.size(), brute / ours, d == 1 ? 50 : 10,
                found == brute_found ? "" : " MISMATCH");
  }
}


// Query words as the text has them: lower-case ASCII words of at least three letters, no
// stop words; per chunk, in order.
std::vector<std::vector<std::string>> query_words(const std::vector<std::string>& docs) {
  InvertedIndexParams plain;
  // The words stay unstemmed because each side runs its own analyzer over the query; stemming here
  // would apply it twice.
  plain.stem = false;
  auto t = build_tokenizer(plain).value();
  std::vector<std::vector<std::string>> out;
  for (const auto& d : docs) {
    out.emplace_back();
    t.tokenize(d, [&](Token& tok) {
      const std::string& w = tok.text;
      const bool ascii = w.size() >= 3 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      // An unfit token keeps its place as an empty string. Dropping it would make its neighbours
      // look adjacent: "free", "v2", "license" must give no pair "free license" for the phrase
      // queries.
      out.back().push_back(ascii ? w : "");
    });
  }
  return out;
}

// Takes a copy, so sorting leaves the caller's order alone. With 200 values and q = 0.99 the index
// is 198, the second largest; the min keeps q = 1 inside the vector.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// One query set run by both: ours through bm25_search (query tokenizing included), FTS5
// through MATCH ... ORDER BY bm25(t), row ids and scores read. Returns ours / FTS5 in queries/s.
double time_queries(const char* what, const InvertedIndex& index, sqlite3* db,
                    const std::vector<std::vector<std::string>>& queries, Operator op, bool phrase, double goal) {
  auto params = std::make_shared<FtsSearchParams>();
  if (phrase) {
    // Phrases get no row limit here, and the phrase SQL below has no LIMIT either, so both sides
    // return every match; the other queries stop at 10 rows on both sides.
    params->phrase_slop = 0;
  } else {
    params->limit = 10;
  }
  std::vector<double> ours_ms;
  size_t ours_rows = 0, their_rows = 0;
  auto t0 = Clock::now();
  for (const auto& q : queries) {
    auto q0 = Clock::now();
    std::string terms;
    for (const auto& w : q) terms += (terms.empty() ? "" : " ") + w;
    auto tokens = std::make_shared<const std::vector<std::string>>(index.match_query_tokens(terms, 0).value());
    auto found = index.bm25_search(tokens, params, op, nullptr, std::make_shared<NoOpMetricsCollector>());
    if (!found) std::abort();
    ours_rows += found->row_ids.size();
    ours_ms.push_back(seconds(q0) * 1e3);
  }
  const double ours = seconds(t0);
  sqlite3_stmt* stmt = nullptr;
  // Prepared once, outside the timed loop; each query only binds a new MATCH expression.
  sqlite3_prepare_v2(db,
                     phrase ? "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t)"
                            : "SELECT rowid, bm25(t) FROM t WHERE t MATCH ? ORDER BY bm25(t) LIMIT 10",
                     -1, &stmt, nullptr);
  std::vector<double> their_ms;
  t0 = Clock::now();
  for (const auto& q : queries) {
    auto q0 = Clock::now();
    std::string expr;
    if (phrase) {
      // A phrase query must have exactly two words: only q[0] and q[1] are used.
      expr = "\"" + q[0] + " " + q[1] + "\"";
    } else {
      // Each word is quoted, so that FTS5 takes it as a string and not as query syntax: "free" and
      // "software" with Or become "free" OR "software". The words hold only a to z, so no quote
      // needs escaping.
      for (const auto& w : q) expr += (expr.empty() ? "\"" : op == Operator::And ? " AND \"" : " OR \"") + w + "\"";
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, as expr dies at the end of each iteration while
    // the statement lives on.
    sqlite3_bind_text(stmt, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The row id and the score are both read, so that fetching the results is part of the
      // reference's time.
      their_rows += sqlite3_column_int64(stmt, 0) >= 0;
      (void)sqlite3_column_double(stmt, 1);
    }
    // Needed before the next bind, which SQLite refuses on a statement that has been stepped and
    // not reset.
    sqlite3_reset(stmt);
    their_ms.push_back(seconds(q0) * 1e3);
  }
  const double theirs = seconds(t0);
  sqlite3_finalize(stmt);
  const double n = static_cast<double>(queries.size());
  std::printf("%s: ours %.0f q/s (mean %.3f ms, p99 %.3f ms, %zu rows), FTS5 %.0f q/s (mean %.3f ms, %zu rows): %.2fx (goal >= %.0f%s)\n",
              what, n / ours, ours / n * 1e3, percentile(ours_ms, 0.99), ours_rows, n / theirs, theirs / n * 1e3,
              their_rows, theirs / ours, goal, phrase ? "" : ", p99 <= 20 ms");
  return theirs / ours;
}

void bench_search(const std::vector<std::string>& docs) {
  Scratch scratch;
  fts5_build(docs, scratch.path + "/fts.db", "tokenize='porter unicode61 remove_diacritics 2'");
  InvertedIndexParams params;
  // Phrase queries need the positions, which FTS5 keeps by default.
  params.with_position = true;
  if (!build_index_from_stream(stream_of(docs), *scratch.index("idx"), params, FtsBuildLimits::from_settings().value())) {
    std::abort();
  }
  // The other cases load without a cache; here one of 1 GiB lets the warm pass reuse what the cold
  // pass read.
  auto index = InvertedIndex::load(scratch.index("idx"), nullptr, VimraCache::with_capacity(uint64_t{1} << 30)).value();
  sqlite3* db = nullptr;
  sqlite3_open((scratch.path + "/fts.db").c_str(), &db);
  const auto words = query_words(docs);
  // A fixed seed, so that the same corpus gives the same queries on every run.
  std::mt19937 rng(44);
  auto pick = [&]() -> const std::vector<std::string>& {
    for (;;) {
      const auto& w = words[rng() % words.size()];
      // At least two tokens, which the pair queries rely on. The loop runs until it finds such a
      // chunk, so the corpus must have one.
      if (w.size() >= 2) return w;
    }
  };
  auto word = [&]() {
    for (;;) {
      const auto& w = pick();
      const auto& x = w[rng() % w.size()];
      // Skips the empty marks that query_words leaves for unfit tokens. Returns a copy, as auto
      // drops the reference.
      if (!x.empty()) return x;
    }
  };
  std::vector<std::vector<std::string>> single, either, both, bigrams;
  while (single.size() < 200) single.push_back({word()});
  while (either.size() < 200) either.push_back({word(), word()});
  while (both.size() < 200) {
    // Two words of one chunk, so the conjunction finds rows.
    const auto& w = pick();
    const auto& a = w[rng() % w.size()];
    const auto& b = w[rng() % w.size()];
    // Equal words would make the conjunction a one-term query. A draw that fails is thrown away,
    // and the next round picks a new chunk.
    if (!a.empty() && !b.empty() && a != b) both.push_back({a, b});
  }
  while (bigrams.size() < 200) {
    const auto& w = pick();
    // The last token has no successor, so it is left out of the draw. pick() guarantees two
    // tokens, so the modulus is never zero.
    const size_t at = rng() % (w.size() - 1);
    if (!w[at].empty() && !w[at + 1].empty()) bigrams.push_back({w[at], w[at + 1]});
  }
  // Each set runs twice: first with cold caches (each side's posting data read from its
  // files on first use), then warm; the warm run is the measure.
  std::printf("match and phrase over %zu partitions, 200 queries each:\n", index->partitions().size());
  const struct {
    const char* what;
    // A reference: the table uses the four lists above without copying them, so it must not
    // outlive them.
    const std::vector<std::vector<std::string>>& queries;
    Operator op;
    bool phrase;
    double goal;
  } sets[] = {{"one term", single, Operator::Or, false, 5},
              {"two-term OR", either, Operator::Or, false, 5},
              {"two-term AND", both, Operator::And, false, 2},
              {"phrase (bigrams)", bigrams, Operator::And, true, 2}};
  const char* only = std::getenv("FULLTEXT_BENCH_SET");  // one set by the start of its name
  for (const auto& set : sets) {
    // A prefix can select more than one set: "two" runs both the OR and the AND queries, "two-term
    // A" only the latter.
    if (only != nullptr && !std::string_view(set.what).starts_with(only)) continue;
    // The order matters: the cold pass is what fills the caches for the warm one.
    for (const char* pass : {"cold", "warm"}) {
      const std::string what = std::string(set.what) + ", " + pass;
      time_queries(what.c_str(), *index, db, set.queries, set.op, set.phrase, set.goal);
    }
  }
  // Must come before the function returns, when Scratch deletes the folder that holds the database
  // file.
  sqlite3_close(db);
}

// Rows the index does not cover, scored one by one, beside the analyzer alone over the same
// text.
void bench_flat(const std::vector<std::string>& docs) {
  Scratch scratch;
  if (!build_index_from_stream(stream_of(docs), *scratch.index("idx"), InvertedIndexParams(),
                               FtsBuildLimits::from_settings().value())) {
    std::abort();
  }
  auto index = InvertedIndex::load(scratch.index("idx"), nullptr, VimraCache::no_cache()).value();
  uint64_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  std::vector<arrow::RecordBatch> batches;
  auto input = stream_of(docs);
  // Drained into memory before any timing, so the rounds measure scoring and not the making of
  // batches.
  while (auto b = input->next()) {
    if (!b->has_value()) break;
    batches.push_back(**b);
  }
  // The rows scored below are the same chunks the index was built from; the query is prepared
  // once, outside the timed part.
  const FlatBm25Query query = flat_bm25_query(*index, "text", "license software free", Operator::Or, 1.0f);
  TextTokenizer tokenizer = index->tokenizer();
  // Three rounds side by side, the best of each kept: the machine is shared.
  size_t rows = 0, tokens = 0;
  double ours = 1e30, ref = 1e30;
  // A second tokenizer, so that the reference run and the scoring run do not share one object's
  // state.
  TextTokenizer alone = index->tokenizer();
  for (int round = 0; round < 3; ++round) {
    // Reset in each round, so that the count printed is that of one pass and not the sum of three.
    rows = 0;
    auto t0 = Clock::now();
    for (const auto& b : batches) rows += static_cast<size_t>(flat_bm25_search(b, query, tokenizer).value().num_rows());
    ours = std::min(ours, seconds(t0));
    tokens = 0;
    t0 = Clock::now();
    for (const auto& d : docs) alone.tokenize(d, [&](Token&) { ++tokens; });
    ref = std::min(ref, seconds(t0));
  }
  // ref / ours is the share of the time that analysis alone would take: 0.8 means that scoring
  // adds a quarter on top of tokenizing.
  std::printf("flat: %.1f MB/s (%zu rows scored), the analyzer alone %.1f MB/s (%zu tokens): %.2fx (goal >= 0.8)\n",
              bytes / ours / 1e6, rows, bytes / ref / 1e6, tokens, ref / ours);
}

}  // namespace

int main() {
  // Loaded whichever case is chosen, even for those that make their own data. SIZE_MAX means no
  // limit on the rows.
  const auto docs = bench::doc_chunks(env_size("FULLTEXT_BENCH_ROWS", SIZE_MAX), false);
  uint64_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  std::printf("corpus: %zu rows, %.1f MB; %zu compute threads\n", docs.size(), bytes / 1e6, get_num_compute_intensive_cpus());
  if (run_case("codec")) bench_codec();
  if (run_case("analyzer")) bench_analyzer(docs);
  if (run_case("fuzzy")) bench_fuzzy(docs);
  if (run_case("build")) bench_build(docs);
  if (run_case("load")) bench_load();
  if (run_case("search")) bench_search(docs);
  if (run_case("flat")) bench_flat(docs);
  return 0;
}
