/*
 * Answers text queries from a postings file that holds one row per trigram code, with the rows
 * whose text contains that trigram. Loading reads only the code column into a map from code to
 * file row, while posting lists are fetched one at a time through a caching reader when a search
 * needs them. A search turns its text into codes, looks up their file rows and intersects the
 * lists. Remapping rewrites the file batch by batch with new row addresses, and training and
 * updating hand their work to the builder, which merges its spill files into a new postings file.
 */
#include "vimra-index/scalar/ngram/ngram_index.h"

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-index/scalar/ngram/ngram_builder.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

Result<std::shared_ptr<const NGramPostingList>> NGramListReader::ngram_list(uint32_t row, MetricsCollector& metrics) const {
  // The key names the row alone, so the cache passed in must not be shared with another index's
  // lists. A part load is counted only when this loader runs.
  auto list = index_cache_.get_or_insert<NGramPostingList>(
      fmt::format("posting-list-{}", row), [&](std::string) -> Result<NGramPostingList> {
        metrics.record_part_load();
        // Reads one row of one column. The row is widened before the addition so that the end of
        // the range cannot wrap.
        VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch cell,
                               reader_->read_range(row, uint64_t{row} + 1, std::vector<std::string>{"posting_list"}));
        return NGramPostingList::try_from_batch(cell, frag_reuse_index_);
      });
  // Whatever failed (the read, the decoding, the cache), the caller gets IO with its text.
  if (!list) return std::unexpected(VimraError::io(box_error(std::move(list).error())));
  return list;
}

Result<std::shared_ptr<const NGramIndex>> NGramIndex::load(IndexStoreRef store,
                                                           std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                           const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto reader, store->open_index_file(kNGramPostingsFile));
  auto corrupt = [&](std::string_view why) { return std::unexpected(corrupt_index_file(*store, kNGramPostingsFile, why)); };
  const uint64_t rows = reader->num_rows();
  // Rows are addressed by 32-bit positions.
  if (rows > UINT32_MAX) return corrupt("an n-gram postings file has more rows than 32-bit positions address");
  const auto& fields = reader->schema().fields;
  auto has = [&](std::string_view name) {
    return std::any_of(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
  };
  if (!has("tokens") || !has("posting_list")) return corrupt("an n-gram postings file holds tokens and posting_list");
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader->read_range(0, rows, std::vector<std::string>{"tokens"}));
  const auto codes = arrow::downcast<arrow::UInt32Array>(batch.column_by_name("tokens"));
  if (codes == nullptr) return corrupt("n-gram tokens are not UInt32");
  std::unordered_map<uint32_t, uint32_t> tokens;
  tokens.reserve(static_cast<size_t>(rows));
  // A code maps to its position in the file, which is what the list reader takes: a column of 0,
  // 1407, 18220 maps 18220 to row 2. Should a code occur twice, the later row wins.
  for (int64_t i = 0; i < codes->length(); ++i) tokens[codes->value(i)] = static_cast<uint32_t>(i);
  // The token map's reader goes; the lists are read through a reader of their own.
  reader.reset();
  VIMRA_ASSIGN_OR_RETURN(reader, store->open_index_file(kNGramPostingsFile));
  VIMRA_ASSIGN_OR_RETURN(uint64_t parallelism, store->io_parallelism());
  auto list_reader = std::make_shared<const NGramListReader>(index_cache, std::move(reader), store, std::move(frag_reuse_index));
  // The store is moved only here, since the list reader above takes a copy and the corrupt lambda
  // refers to this variable until then.
  return std::make_shared<const NGramIndex>(std::move(tokens), std::move(list_reader), std::move(store), parallelism);
}

Result<ScalarIndexRef> load_ngram_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                        const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto index, NGramIndex::load(std::move(store), std::move(frag_reuse_index), index_cache));
  return ScalarIndexRef(std::move(index));
}

std::string NGramIndex::debug_string() const {
  // Copied into an ordered map so that the text does not depend on hash order.
  std::map<uint32_t, uint32_t> ordered(tokens_.begin(), tokens_.end());
  return debug::Struct("NGramIndex").field("tokens", ordered).field_text("list_reader", "NGramListReader").finish();
}

// Counts 8 bytes, a 32-bit code and a 32-bit row, for each hash bucket. Cached posting lists are
// not part of the figure.
size_t NGramIndex::deep_size_of_children(DeepSizeContext&) const { return tokens_.bucket_count() * 8; }

Result<nlohmann::json> NGramIndex::statistics() const {
  // Counts the distinct codes in the file, including code 0 when null texts were filed under it.
  return nlohmann::json{{"num_ngrams", static_cast<uint64_t>(tokens_.size())}};
}

// Collects the fragments from the posting lists themselves, so it loads the list of every code,
// one after another. Code 0 is among them, so a fragment known only by its null texts is included.
Result<RoaringBitmap> NGramIndex::calculate_included_frags() const {
  RoaringBitmap fragments;
  NoOpMetricsCollector none;
  for (const auto& [code, row] : tokens_) {
    VIMRA_ASSIGN_OR_RETURN(auto list, list_reader_->ngram_list(row, none));
    for (const auto& [fragment, offsets] : list->rows.bitmaps()) {
      if (!offsets.is_empty()) fragments.add(fragment);
    }
  }
  return fragments;
}

Result<SearchResult> NGramIndex::search(const AnyQuery& query, MetricsCollector& metrics) const {
  const auto* q = dynamic_cast<const TextQuery*>(&query);
  if (q == nullptr) return std::unexpected(VimraError::invalid_input("Query is not a TextQuery"));
  // Without a trigram the index narrows nothing: every row stays a candidate.
  if (q->text().size() < 3) return SearchResult::at_least({});
  // The analyzer keeps working state, so each search has its own copy: one shared by the
  // index would be written by concurrent searches at once.
  NGramAnalyzer analyzer;
  std::vector<uint32_t> codes;
  analyzer.codes(q->text(), codes);
  std::vector<uint32_t> rows;
  rows.reserve(codes.size());
  bool missing = false;
  // "cafe" gives 18220 ("caf") and 15666 ("afe"), and both must be in the map. A repeated trigram,
  // as in "aaaa", looks up the same row twice, which leaves the intersection unchanged.
  for (uint32_t c : codes) {
    auto it = tokens_.find(c);
    if (it == tokens_.end()) {
      missing = true;
    } else {
      rows.push_back(it->second);
    }
  }
  // A trigram no row holds: no row holds the text.
  if (missing) return SearchResult::exact({});
  // Reached by a text long enough in bytes but without three letters or digits in a row, such as
  // "a-b". It rules nothing out, unlike a missing trigram.
  if (codes.empty()) return SearchResult::at_least({});
  std::optional<RoaringBitmap64> found;
  VIMRA_TRY(run_ordered_window<std::shared_ptr<const NGramPostingList>>(
      rows.size(), io_parallelism_, [&](size_t i) { return list_reader_->ngram_list(rows[i], metrics); },
      [&](size_t, std::shared_ptr<const NGramPostingList>&& list) -> Status {
        if (!found) {
          // This is a copy: the list is shared with the cache, and the intersections below change
          // the result in place.
          found = list->rows;
          return {};
        }
        auto& mine = found->bitmaps();
        const auto& theirs = list->rows.bitmaps();
        // Fragments missing from the other list, or left without offsets, are erased as the loop
        // goes. For example {1: 4, 9; 2: 3} with {1: 9; 3: 1} leaves {1: 9}.
        for (auto it = mine.begin(); it != mine.end();) {
          auto other = theirs.find(it->first);
          if (other == theirs.end()) {
            it = mine.erase(it);
            continue;
          }
          it->second.intersect_with(other->second);
          it = it->second.is_empty() ? mine.erase(it) : std::next(it);
        }
        return {};
      }));
  metrics.record_comparisons(rows.size());
  // A result is set here, because codes is not empty and each code found a row. It is only an
  // upper bound: "abc bcd" holds both trigrams of "abcd" but not the text itself, so candidates
  // still need checking against the query.
  return SearchResult::at_most(RowIdTreeMap::from_roaring64(std::move(*found)));
}

// Streams the postings file into the destination in windows of rows, rewriting the lists and
// leaving the codes alone. This index and its own file stay as they are.
Status NGramIndex::remap(const RowIdMap& mapping, const IndexStore& destination) const {
  VIMRA_ASSIGN_OR_RETURN(auto reader, store_->open_index_file(kNGramPostingsFile));
  VIMRA_ASSIGN_OR_RETURN(auto writer, destination.new_index_file(kNGramPostingsFile, ngram_postings_schema()));
  const uint64_t rows = reader->num_rows();
  auto corrupt = [&](std::string_view why) { return std::unexpected(corrupt_index_file(*store_, kNGramPostingsFile, why)); };
  for (uint64_t start = 0; start < rows; start += kPostingReadRows) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                           reader->read_range(start, std::min(rows, start + kPostingReadRows), std::nullopt));
    const auto cell_column = batch.column_by_name("posting_list");
    if (cell_column == nullptr) return std::unexpected(VimraError::internal("Expected option to have value"));
    const auto cells = arrow::downcast<arrow::BinaryArray>(cell_column);
    if (cells == nullptr) return corrupt("n-gram posting lists are not Binary");
    const auto token_column = batch.column_by_name("tokens");
    if (token_column == nullptr) return std::unexpected(VimraError::internal("Expected option to have value"));
    const auto tokens = arrow::downcast<arrow::UInt32Array>(token_column);
    if (tokens == nullptr) return corrupt("n-gram tokens are not UInt32");
    arrow::BinaryBuilder remapped;
    uint64_t bytes = 0;
    for (int64_t i = 0; i < cells->length(); ++i) {
      if (cells->is_null(i)) return corrupt("a posting list is null");
      const std::string_view cell = cells->value(i);
      auto list = decode_posting_list({reinterpret_cast<const uint8_t*>(cell.data()), cell.size()});
      if (!list) return std::unexpected(VimraError::io(box_error(std::move(list).error())));
      RoaringBitmap64 moved;
      for (const auto& [fragment, offsets] : list->bitmaps()) {
        auto it = offsets.iter();
        while (auto offset = it.next()) {
          const uint64_t a = row_address(fragment, *offset);
          auto m = mapping.find(a);
          // An address absent from the mapping is kept, one mapped to a new address moves there,
          // and one mapped to no value is dropped.
          if (m == mapping.end()) {
            moved.add(a);
          } else if (m->second) {
            moved.add(*m->second);
          }
        }
      }
      const std::vector<uint8_t> encoded = encode_posting_list(moved);
      bytes += encoded.size();
      // Binary offsets are 32-bit, so the batch's total is checked before the list that would pass
      // the limit is appended.
      if (bytes > static_cast<uint64_t>(INT32_MAX)) {
        return std::unexpected(VimraError::invalid_input("64 remapped posting lists take more than one batch holds"));
      }
      remapped.append_value({reinterpret_cast<const char*>(encoded.data()), encoded.size()});
    }
    // The token column is reused as read, so exactly one list must be appended per token. A list
    // that lost all its rows is therefore still written, as an empty one.
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch out, arrow::RecordBatch::try_new(ngram_postings_schema(), {tokens, remapped.finish()}));
    VIMRA_TRY(writer->write_record_batch(std::move(out)));
  }
  return writer->finish();
}

Status NGramIndex::update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const {
  return update_with(std::move(new_data), destination, IndexBuildSettings::from_process());
}

Status NGramIndex::update_with(sql::SendableRecordBatchStream new_data, const IndexStore& destination,
                               const IndexBuildSettings& settings) const {
  VIMRA_ASSIGN_OR_RETURN(uint64_t per_spill, settings.ngram_tokens_per_spill());
  VIMRA_ASSIGN_OR_RETURN(NGramIndexBuilder builder, NGramIndexBuilder::try_new(per_spill));
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, builder.train(std::move(new_data), settings));
  // Passing this index's store merges its postings with the new ones. If the new data yielded no
  // spill file, the builder copies the old postings file across instead.
  return std::move(builder).write_index(std::move(ids), destination, store_);
}

Status train_ngram_index(sql::SendableRecordBatchStream input, const IndexStore& store, const IndexBuildSettings& settings) {
  VIMRA_ASSIGN_OR_RETURN(uint64_t per_spill, settings.ngram_tokens_per_spill());
  VIMRA_ASSIGN_OR_RETURN(NGramIndexBuilder builder, NGramIndexBuilder::try_new(per_spill));
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, builder.train(std::move(input), settings));
  // No earlier index is merged in, so input without any pairs gives a postings file with the
  // schema and no rows, which loads as an empty token map.
  return std::move(builder).write_index(std::move(ids), store);
}

}  // namespace vimra::index
