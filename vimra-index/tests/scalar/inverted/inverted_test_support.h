/*
 * Turns texts, a brute-force count and a loaded index into forms that can be compared with ==. The
 * same texts and row ids, held as parallel vectors, go through doc_stream as record batches and
 * through brute_force as an Oracle, and decode brings a loaded index into that Oracle shape.
 * write_legacy_index runs the other way, from an Oracle to index files, and its conventions for
 * ids, offsets and frequencies match what decode undoes. LocalIndexDir keeps the files in a
 * temporary folder, while PrivateTmp changes the environment of the whole process for as long as
 * it lives.
 */
#pragma once
// What the full-text index tests share: a corpus of real text (the system's documentation
// in 750-character chunks), a brute-force inverted index from the same analyzer, stores
// over temporary folders, and the decoding of a loaded index into the same shape.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/local.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/stream.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/field.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra-index/scalar/inverted/index.h"

namespace vimra::index::testing {

// The first `n` chunks of 750 bytes (bad UTF-8 repaired) of the files under
// /usr/share/doc, in path order.
inline std::vector<std::string> doc_corpus(size_t n) {
  std::vector<std::string> paths;
  // With an error code the iterator does not throw: a missing folder gives an empty corpus.
  // Callers may thus get fewer than n chunks.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    const std::string p = it->path().string();
    if (p.ends_with(".gz") || p.ends_with(".png") || p.ends_with(".jpg")) continue;
    paths.push_back(p);
  }
  // Directory iteration has no defined order; sorting makes the corpus the same on each run over
  // the same files.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The cut is by bytes and can split a character, which is why each piece is repaired after
    // cutting. A file of 1600 bytes gives pieces of 750, 750 and 100 bytes.
    for (size_t at = 0; at < text.size() && out.size() < n; at += 750) out.push_back(utf8::lossy(text.substr(at, 750)));
    if (out.size() >= n) break;
  }
  return out;
}

inline arrow::SchemaRef text_schema() {
  static const arrow::SchemaRef s = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("text", arrow::utf8(), true), row_id_field()});
  return s;
}

// Documents with their row ids (null texts kept as nulls), `per_batch` rows a batch.
inline sql::SendableRecordBatchStream doc_stream(const std::vector<std::optional<std::string>>& texts,
                                                 const std::vector<uint64_t>& row_ids, size_t per_batch = 256) {
  std::vector<arrow::RecordBatch> batches;
  // per_batch must be above 0, as the loop advances by it, and row_ids needs an entry for each
  // text. 600 texts at 256 a batch make 256, 256 and 88 rows; no texts make a stream with a schema
  // and no batches.
  for (size_t at = 0; at < texts.size(); at += per_batch) {
    const size_t end = std::min(texts.size(), at + per_batch);
    std::vector<std::optional<std::string_view>> t;
    for (size_t i = at; i < end; ++i) t.push_back(texts[i] ? std::optional<std::string_view>(*texts[i]) : std::nullopt);
    std::vector<uint64_t> ids(row_ids.begin() + static_cast<int64_t>(at), row_ids.begin() + static_cast<int64_t>(end));
    batches.push_back(arrow::RecordBatch::try_new(text_schema(), {arrow::StringArray::from_optional(t),
                                                                  arrow::UInt64Array::from_vector(ids)})
                          .value());
  }
  return sql::memory_stream(text_schema(), std::move(batches));
}

// token -> row id -> positions (or a count as a one-element list when positions are off).
using Postings = std::map<std::string, std::map<uint64_t, std::vector<uint32_t>>>;
// Ordered maps make equality independent of the order in which documents, tokens or partitions
// were added.
struct Oracle {
  Postings postings;
  std::map<uint64_t, uint32_t> num_tokens;  // per row
  bool operator==(const Oracle&) const = default;
};

inline Oracle brute_force(const InvertedIndexParams& params, const std::vector<std::optional<std::string>>& texts,
                          const std::vector<uint64_t>& row_ids) {
  Oracle o;
  TextTokenizer t = build_tokenizer(params).value();
  for (size_t i = 0; i < texts.size(); ++i) {
    // A null text leaves no trace, not even a token count, whereas a text that yields no tokens is
    // recorded with 0.
    if (!texts[i]) continue;
    uint32_t n = 0;
    std::map<std::string, std::vector<uint32_t>> doc;
    t.tokenize(*texts[i], [&](Token& tok) {
      // The position comes from the tokenizer, while n counts the calls, so gaps between positions
      // do not inflate the document length.
      doc[tok.text].push_back(static_cast<uint32_t>(tok.position));
      ++n;
    });
    o.num_tokens[row_ids[i]] = n;
    for (auto& [token, positions] : doc) {
      // A token at positions 0 and 4 is stored as {0, 4}, or as {2} when positions are off.
      // Assignment replaces an earlier entry, so row ids must be distinct.
      o.postings[token][row_ids[i]] =
          params.with_position ? positions : std::vector<uint32_t>{static_cast<uint32_t>(positions.size())};
    }
  }
  return o;
}

// The same shape from a loaded index, every list decoded.
inline Oracle decode(const InvertedIndex& index) {
  Oracle o;
  // Partitions are merged into one result: a token found in several of them collects its rows
  // under a single key. This relies on a row id belonging to one partition only.
  for (const auto& part : index.partitions()) {
    const InvertedListReader& reader = *part->inverted_list;
    const bool pos = reader.has_position();
    // All lists are read in one go and then sliced by token; positions are requested only if the
    // file has them.
    auto batch = reader.read_batch(pos).value();
    for (size_t d = 0; d < part->docs.len(); ++d) o.num_tokens[part->docs.row_ids()[d]] = part->docs.num_tokens()[d];
    part->tokens.iter([&](std::string_view token, uint32_t id) {
      auto [start, end] = reader.posting_list_range(id);
      auto list = PostingList::from_batch(reader, batch.slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start)), id).value();
      auto& rows = o.postings[std::string(token)];
      // Compressed lists name documents by their number within the partition, which docs.row_ids()
      // translates; plain lists already hold row ids. Without positions, both branches store the
      // frequency as a one-element list, as brute_force does.
      if (const auto* c = list.compressed()) {
        PostingBlockIterator it(c->blocks, c->length, c->positions, part->docs.len());
        while (auto e = it.next().value()) {
          rows[part->docs.row_ids()[e->doc_id]] = e->positions ? *e->positions : std::vector<uint32_t>{e->frequency};
        }
      } else {
        const auto* p = list.plain();
        auto ints = p->positions ? arrow::downcast<arrow::Int32Array>(p->positions->values()) : nullptr;
        for (size_t i = 0; i < p->len(); ++i) {
          std::vector<uint32_t> v;
          if (ints) {
            // Offsets i and i + 1 bound the positions of document i in the shared values array, so
            // equal offsets mean none.
            for (int64_t k = p->positions->value_offset(static_cast<int64_t>(i));
                 k < p->positions->value_offset(static_cast<int64_t>(i) + 1); ++k)
              v.push_back(static_cast<uint32_t>(ints->value(k)));
          } else {
            // The cast drops the fraction, so a stored frequency of 2.25 reads as 2. That undoes
            // the 0.25 added by write_legacy_index.
            v.push_back(static_cast<uint32_t>(p->frequencies->value(static_cast<int64_t>(i))));
          }
          rows[p->row_ids->value(static_cast<int64_t>(i))] = v;
        }
      }
    });
  }
  return o;
}

// An index of the single-partition layout: older-form lists of row ids with float
// frequencies and Int32 positions, documents sorted by row id.
inline void write_legacy_index(const IndexStore& store, const InvertedIndexParams& params, const Oracle& o) {
  std::vector<std::string> tokens;
  // A token's id is its rank in the map, and the offsets below are written in the same walk order,
  // so id i belongs to offset i. The map also supplies the ascending order that loading a token
  // file requires.
  for (const auto& [t, rows] : o.postings) tokens.push_back(t);
  std::vector<uint32_t> ids(tokens.size());
  std::iota(ids.begin(), ids.end(), 0);
  auto token_batch = arrow::RecordBatch::try_new(
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_token", arrow::utf8(), false),
                                                          arrow::field("_token_id", arrow::uint32(), false)}),
      {arrow::StringArray::from_strings(tokens), arrow::UInt32Array::from_vector(ids)}).value();
  auto tw = store.new_index_file("tokens.vimra", token_batch.schema()->with_metadata({{"tokenizer", params.to_json()}})).value();
  // ASSERT_TRUE needs a function returning void. A failure leaves only this helper, and the
  // calling test goes on unless it checks for it.
  ASSERT_TRUE(tw->write_record_batch(token_batch));
  ASSERT_TRUE(tw->finish());
  std::vector<uint64_t> rows;
  std::vector<float> freqs;
  arrow::ListBuilder<arrow::Int32Builder> positions(arrow::Int32Builder(), arrow::field("item", arrow::int32(), true));
  std::string offsets = "[", scores = "[";
  for (const auto& [t, list] : o.postings) {
    // The row count is taken before the list's own rows are added, so it is the list's start:
    // lists of 2, 1 and 3 rows give [0,2,3]. A length above 1 means something already follows the
    // bracket, so a comma is due.
    offsets += (offsets.size() > 1 ? "," : "") + std::to_string(rows.size());
    // Each list gets the same fixed maximum, not one computed from its frequencies; the reader
    // needs as many scores as offsets.
    scores += (scores.size() > 1 ? "," : "") + std::string("1.5");
    for (const auto& [row, pos] : list) {
      rows.push_back(row);
      // With positions the frequency is their number; without them pos[0] already is the count.
      // The added quarter makes the stored float fractional, so a reader has to cope with
      // non-integers.
      freqs.push_back(params.with_position ? static_cast<float>(pos.size()) : static_cast<float>(pos[0]) + 0.25f);
      for (uint32_t p : pos) positions.values().append_value(static_cast<int32_t>(p));
      // Closes the list made of the values just appended; it must run once for each row to keep
      // this column as long as the others.
      positions.append(true);
    }
  }
  arrow::Fields fields{arrow::field("_rowid", arrow::uint64(), false), arrow::field("_frequency", arrow::float32(), false)};
  std::vector<arrow::ArrayRef> columns{arrow::UInt64Array::from_vector(rows), arrow::Float32Array::from_vector(freqs)};
  if (params.with_position) {
    fields.push_back(arrow::field("_position", arrow::list(arrow::field("item", arrow::int32(), true)), false));
    columns.push_back(positions.finish());
  }
  auto schema = std::make_shared<const arrow::Schema>(fields, arrow::Metadata{{"offsets", offsets + "]"}, {"max_scores", scores + "]"}});
  auto iw = store.new_index_file("invert.vimra", schema).value();
  ASSERT_TRUE(iw->write_record_batch(arrow::RecordBatch::try_new(schema, columns).value()));
  ASSERT_TRUE(iw->finish());
  DocSet docs;
  // Walking the map appends documents by ascending row id, including those that have no tokens and
  // so appear in no list.
  for (const auto& [row, n] : o.num_tokens) docs.append(row, n);
  auto db = docs.to_batch().value();
  auto dw = store.new_index_file("docs.vimra", db.schema()).value();
  ASSERT_TRUE(dw->write_record_batch(db));
  ASSERT_TRUE(dw->finish());
}

// An index store over a folder of its own.
class LocalIndexDir {
 public:
  LocalIndexDir() {
    store_ = io::build_store({.inner = std::make_shared<objstore::LocalFileSystem>(dir_.path()),
                              .scheme = "file-object-store",
                              .block_size = 4096,
                              .io_parallelism = 8})
                 .value();
  }
  // A store over the sub-folder `name`.
  std::shared_ptr<VimraIndexStore> store(const std::string& name = "index") const {
    // Each call makes a new store object over the same folder with no cache, so files written
    // through one are read back from disk through another.
    return std::make_shared<VimraIndexStore>(store_, objstore::Path::from(name), VimraCache::no_cache());
  }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  size_t file_count(const std::string& name) const {
    size_t n = 0;
    std::error_code ec;
    // A folder that does not exist counts as 0 files, because the error ends the loop before the
    // first step. Sub-folders are counted as entries but not entered.
    for (auto it = std::filesystem::directory_iterator(path(name), ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
      ++n;
    return n;
  }

 private:
  // Declared before store_, so it is destroyed after it and the folder outlives the store's own
  // reference.
  objstore::testing::TempDir dir_;
  io::ObjectStoreRef store_;
};

// Points the process's temporary folder (TMPDIR) at a folder of its own while it lives,
// so a test sees every scratch folder the code under test leaves.
class PrivateTmp {
 public:
  PrivateTmp() {
    const char* old = std::getenv("TMPDIR");
    // The value is copied at once, because the pointer from getenv may become invalid when setenv
    // changes the variable. An empty optional records that TMPDIR was not set.
    if (old != nullptr) old_ = old;
    // This affects the whole process, and setenv can race with threads reading the environment, so
    // create the object before starting such threads.
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmp() {
    // An unset variable is restored as unset, not as empty. The body runs before dir_ is
    // destroyed, so TMPDIR no longer names the folder when its owner goes.
    if (old_) {
      setenv("TMPDIR", old_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // The scratch folders (".tmp" and six characters) in it.
  size_t entries() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      // Four characters of prefix and six more make 10; entries with other names are not counted.
      if (name.size() == 10 && name.starts_with(".tmp")) ++n;
    }
    return n;
  }

 private:
  objstore::testing::TempDir dir_;
  std::optional<std::string> old_;
};

}  // namespace vimra::index::testing
