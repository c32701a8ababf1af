/*
 * Loads posting lists from an index file and checks their shape before a search uses them. Opening
 * a reader loads the small per-token tables and settles which of two forms the file has: one row
 * per token with compressed blocks, or the older form with one row per entry and list offsets in
 * the metadata. posting_list() then reads single tokens through the cache, with positions cached
 * apart and attached to a copy on request. PostingColumns instead serves tokens out of one batch
 * that holds all rows.
 */
#include "vimra-index/scalar/inverted/posting_list.h"

#include <fmt/format.h>

#include "platform/json/value.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/json_error.h"

// g++ 12 warns falsely that the moved optional lists "may be used uninitialized".
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace vimra::index {

namespace {

// The default argument is evaluated at the call, so the error carries the caller's location.
VimraError damaged_file(std::string what, std::source_location loc = std::source_location::current()) {
  return VimraError::index("damaged posting-list file: " + std::move(what), loc);
}

// The first list value of a list column of a batch.
template <typename Child>
Result<std::shared_ptr<const Child>> first_list_value(const arrow::RecordBatch& batch, std::string_view name) {
  // Row 0 is the whole answer because the batch is expected to hold the one row of the wanted
  // token.
  auto column = arrow::downcast<arrow::ListArray>(batch.column_by_name(name));
  if (column == nullptr || column->length() < 1 || column->is_null(0)) {
    return std::unexpected(damaged_file(fmt::format("no {} list in the row", name)));
  }
  auto child = arrow::downcast<Child>(column->value(0));
  if (child == nullptr) return std::unexpected(damaged_file(fmt::format("{} of another type", name)));
  return child;
}

}  // namespace

// The batch must hold the rows of this token and no others, as posting_batch() reads them;
// token_id serves to look up the reader's tables.
Result<PostingList> PostingList::from_batch(const InvertedListReader& reader, const arrow::RecordBatch& batch,
                                            uint32_t token_id) {
  if (token_id >= reader.len()) {
    return std::unexpected(damaged_file(fmt::format("token {} of {} lists", token_id, reader.len())));
  }
  std::optional<float> max_score;
  // Files of the older form may come without maximum scores.
  if (reader.max_scores()) max_score = (*reader.max_scores())[token_id];
  if (!reader.is_legacy() && batch.column_by_name("_posting") != nullptr) {
    CompressedPostingList c;
    // The entry count comes from the file's length table, as the number of blocks does not tell
    // how full the last one is. The blocks are then checked against it.
    c.length = (*reader.lengths())[token_id];
    c.max_score = max_score.value_or(0);
    VIMRA_ASSIGN_OR_RETURN(c.blocks, first_list_value<arrow::LargeBinaryArray>(batch, "_posting"));
    VIMRA_TRY(check_posting_blocks(*c.blocks, c.length));
    if (batch.column_by_name("_position") != nullptr) {
      VIMRA_ASSIGN_OR_RETURN(c.positions, first_list_value<arrow::ListArray>(batch, "_position"));
      // A cursor finds positions by entry index, so there must be one list per entry.
      if (c.positions->length() != c.length) {
        return std::unexpected(damaged_file(fmt::format("{} position lists for {} entries", c.positions->length(), c.length)));
      }
    }
    return PostingList{std::move(c)};
  }
  PlainPostingList p;
  // In the older form each row is one entry, so the columns themselves are the list.
  p.row_ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
  p.frequencies = arrow::downcast<arrow::Float32Array>(batch.column_by_name("_frequency"));
  if (p.row_ids == nullptr || p.frequencies == nullptr) {
    return std::unexpected(damaged_file("an older-form list needs _rowid (UInt64) and _frequency (Float32)"));
  }
  p.max_score = max_score;
  if (auto pos = batch.column_by_name("_position")) {
    p.positions = arrow::downcast<arrow::ListArray>(pos);
    // Checked down to the child type here, because the cursor later reads the values as Int32.
    if (p.positions == nullptr || arrow::downcast<arrow::Int32Array>(p.positions->values()) == nullptr) {
      return std::unexpected(damaged_file("older-form positions that are not lists of Int32"));
    }
  }
  return PostingList{std::move(p)};
}

// Counts entries, not blocks: a compressed list of 300 entries gives 300 and not 3.
size_t PostingList::len() const {
  if (const auto* c = compressed()) return c->length;
  return plain()->len();
}

// The number of position lists is not compared with the entries here; posting_list() does that
// before it calls this.
void PostingList::set_positions(std::shared_ptr<const arrow::ListArray> positions) {
  if (auto* c = std::get_if<CompressedPostingList>(&list)) {
    c->positions = std::move(positions);
  } else {
    std::get<PlainPostingList>(list).positions = std::move(positions);
  }
}

namespace {

// Sums the full capacity of the buffers, even where the array uses just part of them.
uint64_t block_buffers(const CompressedPostingList& c) {
  uint64_t n = 0;
  for (const auto& b : c.blocks->data().buffers) n += static_cast<uint64_t>(b.capacity());
  return n;
}

}  // namespace

// A plain list of 100 entries weighs 248 + 800 + 400 = 1448. Positions are left out:
// posting_list() caches the lists without them.
uint64_t PostingList::cache_weight() const {
  constexpr uint64_t kFixed = 248;
  if (const auto* c = compressed()) return kFixed + 120 + block_buffers(*c);
  const auto* p = plain();
  return kFixed + 8 * static_cast<uint64_t>(p->row_ids->length()) + 4 * static_cast<uint64_t>(p->frequencies->length());
}

// Unlike cache_weight(), this includes attached positions and leaves out the fixed part.
size_t PostingList::deep_size_of_children(DeepSizeContext&) const {
  size_t n = 0;
  const arrow::ListArray* positions = nullptr;
  if (const auto* c = compressed()) {
    n = static_cast<size_t>(block_buffers(*c));
    positions = c->positions.get();
  } else {
    const auto* p = plain();
    n = 8 * static_cast<size_t>(p->row_ids->length()) + 4 * static_cast<size_t>(p->frequencies->length());
    positions = p->positions.get();
  }
  if (positions != nullptr) n += static_cast<size_t>(positions->memory_size());
  return n;
}

// Takes a batch with a row for every list of the reader, such as read_batch() gives for a file of
// the current form. The reader is kept as a plain pointer and must outlive the result.
Result<PostingColumns> PostingColumns::from_batch(const InvertedListReader& reader, const arrow::RecordBatch& batch) {
  PostingColumns c;
  c.reader_ = &reader;
  c.posting_ = arrow::downcast<arrow::ListArray>(batch.column_by_name("_posting"));
  if (c.posting_ == nullptr || static_cast<uint64_t>(c.posting_->length()) != reader.len()) {
    return std::unexpected(damaged_file(fmt::format("a _posting column of {} rows for {} lists",
                                                    c.posting_ ? c.posting_->length() : 0, reader.len())));
  }
  // The blocks of all tokens lie end to end in this child array; the offsets of posting_ mark each
  // token's share.
  c.blocks_ = arrow::downcast<arrow::LargeBinaryArray>(c.posting_->values());
  if (c.blocks_ == nullptr) return std::unexpected(damaged_file("_posting of another type"));
  if (auto positions = batch.column_by_name("_position")) {
    // Positions nest twice: a row per token holds a list per entry, and entries_ is that inner
    // level for all tokens together.
    c.position_lists_ = arrow::downcast<arrow::ListArray>(positions);
    c.entries_ = c.position_lists_ ? arrow::downcast<arrow::ListArray>(c.position_lists_->values()) : nullptr;
    // entries_ is tested first: it is null whenever position_lists_ is, which keeps the length
    // test from dereferencing null.
    if (c.entries_ == nullptr || c.position_lists_->length() != c.posting_->length()) {
      return std::unexpected(damaged_file("_position of another type or length"));
    }
  }
  return c;
}

// Hands out ranges in the shared child arrays instead of slicing a batch per token. With list
// offsets 0, 3 and 5, token 1 gets blocks 3 and 4.
Result<PostingBlockIterator> PostingColumns::iter(uint32_t token, uint64_t num_docs) const {
  if (token >= reader_->len()) return std::unexpected(damaged_file(fmt::format("token {} of {} lists", token, reader_->len())));
  const uint32_t length = (*reader_->lengths())[token];
  if (posting_->is_null(token)) return std::unexpected(damaged_file("a null posting list"));
  const int64_t first = posting_->value_offset(token), end = posting_->value_offset(token + 1);
  // Blocks are checked per token at this point, so damage in one list surfaces when that list is
  // asked for, not in from_batch().
  VIMRA_TRY(check_posting_blocks(*blocks_, first, end, length));
  int64_t first_entry = 0;
  if (entries_ != nullptr) {
    if (position_lists_->is_null(token) || position_lists_->value_length(token) != length) {
      return std::unexpected(damaged_file(fmt::format("{} position lists for {} entries",
                                                      position_lists_->value_length(token), length)));
    }
    // The positions of the token's entry i are at first_entry + i in entries_.
    first_entry = position_lists_->value_offset(token);
  }
  return PostingBlockIterator(blocks_, first, end, length, entries_, first_entry, num_docs);
}

// Parses the tables of an older-form file, which are JSON arrays in its metadata: a required start
// row per list and optional maximum scores.
Result<std::pair<std::vector<uint64_t>, std::optional<std::vector<float>>>> read_legacy_metadata(
    const arrow::Metadata& metadata, uint64_t num_rows) {
  auto it = metadata.find("offsets");
  if (it == metadata.end()) return std::unexpected(VimraError::index("offsets not found in metadata"));
  auto doc = VIMRA_TRY(json::Document::parse(it->second));
  VIMRA_ASSIGN_OR_RETURN(const std::vector<json::Value>* items, json::to_array(doc.root()));
  std::vector<uint64_t> offsets;
  offsets.reserve(items->size());
  for (const json::Value& v : *items) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t o, json::to_u64(v));
    // Offsets may repeat, which means an empty list, but may not fall or pass the row count.
    // posting_len() subtracts neighbours as unsigned numbers and would wrap otherwise. In a file
    // of 10 rows, offsets 0, 3, 3 give lists of 3, 0 and 7 entries.
    if (o > num_rows || (!offsets.empty() && o < offsets.back())) {
      return std::unexpected(damaged_file(fmt::format("offset {} after {} in a file of {} rows", o,
                                                      offsets.empty() ? 0 : offsets.back(), num_rows)));
    }
    offsets.push_back(o);
  }
  VIMRA_TRY(doc.finish());
  std::optional<std::vector<float>> max_scores;
  if (auto m = metadata.find("max_scores"); m != metadata.end()) {
    auto scores_doc = VIMRA_TRY(json::Document::parse(m->second));
    VIMRA_ASSIGN_OR_RETURN(const std::vector<json::Value>* scores, json::to_array(scores_doc.root()));
    std::vector<float> s;
    for (const json::Value& v : *scores) {
      VIMRA_ASSIGN_OR_RETURN(float f, json::to_f32(v));
      s.push_back(f);
    }
    VIMRA_TRY(scores_doc.finish());
    // Scores are looked up by token id, so each list needs one; extra scores are accepted.
    if (s.size() < offsets.size()) {
      return std::unexpected(damaged_file(fmt::format("{} maximum scores for {} lists", s.size(), offsets.size())));
    }
    max_scores = std::move(s);
  }
  return std::pair{std::move(offsets), std::move(max_scores)};
}

// The presence of a _posting column decides the form. Afterwards either lengths_ or offsets_ is
// set, and the other methods branch on that.
Result<std::shared_ptr<const InvertedListReader>> InvertedListReader::try_new(std::shared_ptr<IndexReader> reader,
                                                                              VimraCache index_cache) {
  std::shared_ptr<InvertedListReader> r(new InvertedListReader());
  const Schema& schema = reader->schema();
  r->has_position_ = schema.field("_position") != nullptr;
  if (schema.field("_posting") != nullptr) {
    // Reads just these two columns for all rows; the lists themselves wait until a token is asked
    // for.
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                           reader->read_range(0, reader->num_rows(), std::vector<std::string>{"_max_score", "_length"}));
    auto scores = arrow::downcast<arrow::Float32Array>(batch.column_by_name("_max_score"));
    auto lengths = arrow::downcast<arrow::UInt32Array>(batch.column_by_name("_length"));
    // from_batch() and posting_len() index both tables by token id, so each must cover every row.
    if (scores == nullptr || lengths == nullptr || scores->length() != batch.num_rows() ||
        lengths->length() != batch.num_rows()) {
      return std::unexpected(damaged_file("_max_score must be Float32 and _length UInt32, one per row"));
    }
    r->max_scores_ = std::vector<float>(scores->values().begin(), scores->values().end());
    r->lengths_ = std::vector<uint32_t>(lengths->values().begin(), lengths->values().end());
  } else {
    VIMRA_ASSIGN_OR_RETURN(auto legacy, read_legacy_metadata(schema.metadata, reader->num_rows()));
    r->offsets_ = std::move(legacy.first);
    r->max_scores_ = std::move(legacy.second);
  }
  // Moved after its last use here, since the code above still reads through reader.
  r->reader_ = std::move(reader);
  r->index_cache_ = std::move(index_cache);
  return std::shared_ptr<const InvertedListReader>(std::move(r));
}

// The number of lists. Rows are entries in the older form, so its offsets are counted instead.
uint64_t InvertedListReader::len() const {
  if (offsets_) return offsets_->size();
  return reader_->num_rows();
}

// Entries of one list. In the older form a list runs to the next list's offset, and the last one
// to the end of the file.
uint64_t InvertedListReader::posting_len(uint32_t token) const {
  VIMRA_CHECK(token < len(), "a token id below the list count");
  if (lengths_) return (*lengths_)[token];
  VIMRA_CHECK(offsets_.has_value(), "posting list reader is not initialized");
  const auto& o = *offsets_;
  if (static_cast<size_t>(token) + 1 < o.size()) return o[token + 1] - o[token];
  return reader_->num_rows() - o[token];
}

// The half-open row range of a token: its single row in the current form, its run of entries in
// the older one. With offsets 0, 3, 3 and 10 rows, token 2 gets rows 3 to 10, the end excluded.
std::pair<uint64_t, uint64_t> InvertedListReader::posting_list_range(uint32_t token) const {
  // Widened before adding 1, so the largest token id does not wrap to 0.
  if (!offsets_) return {token, static_cast<uint64_t>(token) + 1};
  const uint64_t start = (*offsets_)[token];
  return {start, start + posting_len(token)};
}

// Does not look at has_position_, so a caller that asks for positions has to know that the file
// holds them.
std::vector<std::string> InvertedListReader::posting_columns(bool with_position) const {
  std::vector<std::string> columns;
  if (is_legacy()) {
    columns = {"_rowid", "_frequency"};
  } else {
    columns = {"_posting"};
  }
  if (with_position) columns.emplace_back("_position");
  return columns;
}

Result<arrow::RecordBatch> InvertedListReader::read_batch(bool with_position) const {
  return reader_->read_range(0, reader_->num_rows(), posting_columns(with_position));
}

// Reads exactly the rows that PostingList::from_batch() expects for the token.
Result<arrow::RecordBatch> InvertedListReader::posting_batch(uint32_t token, bool with_position) const {
  auto [start, end] = posting_list_range(token);
  return reader_->read_range(start, end, posting_columns(with_position));
}

// Gets the list without positions through the cache, then adds positions if asked. The loader runs
// on a cache miss, so the metric counts loads and not calls.
Result<PostingList> InvertedListReader::posting_list(uint32_t token, bool with_positions,
                                                    MetricsCollector& metrics) const {
  auto cached = index_cache_.get_or_insert<PostingList>(fmt::format("postings-{}", token), [&](std::string) -> Result<PostingList> {
    // Counted before the read, so a failed load counts too.
    metrics.record_part_load();
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, posting_batch(token, false));
    return PostingList::from_batch(*this, batch, token);
  });
  // A failed load is an IO error carrying the failure (its text shown), but for the
  // decoder's refusal of a damaged list, which keeps its kind: the search names the file.
  if (!cached) {
    if (cached.error().kind() == VimraError::Kind::Index) return std::unexpected(std::move(cached).error());
    return std::unexpected(VimraError::io(box_error(std::move(cached).error())));
  }
  // A copy, so that attaching positions below leaves the cached list as it was. The arrays are
  // held by shared pointers and are not duplicated.
  PostingList list = **cached;
  if (with_positions) {
    // A failed load of the positions (a file without them refuses a phrase query as
    // InvalidInput) is an IO error carrying that failure.
    auto positions = read_positions(token);
    if (!positions) return std::unexpected(VimraError::io(box_error(std::move(positions).error())));
    std::shared_ptr<const arrow::ListArray> lists = std::move(*positions);
    if (list.is_compressed()) {
      // The one row of the current form holds a list per document.
      if (lists->length() != 1 || lists->is_null(0)) {
        return std::unexpected(damaged_file(fmt::format("{} position rows for list {}", lists->length(), token)));
      }
      // Unwraps the token's row to reach the lists per entry, the shape that the older form
      // already has. The child type is checked because the cursor decodes compressed values from
      // it.
      lists = arrow::downcast<arrow::ListArray>(lists->value(0));
      if (lists == nullptr || arrow::downcast<arrow::LargeBinaryArray>(lists->values()) == nullptr) {
        return std::unexpected(damaged_file("positions that are not lists of compressed values"));
      }
    } else if (arrow::downcast<arrow::Int32Array>(lists->values()) == nullptr) {
      return std::unexpected(damaged_file("older-form positions that are not lists of Int32"));
    }
    // From here both forms have one list per entry, so a single check serves both.
    if (static_cast<size_t>(lists->length()) != list.len()) {
      return std::unexpected(
          damaged_file(fmt::format("{} position lists for {} entries of list {}", lists->length(), list.len(), token)));
    }
    list.set_positions(std::move(lists));
  }
  return list;
}

// Positions have a cache key of their own, so searches without phrases do not load them. They are
// returned as stored, and posting_list() unwraps the current form.
Result<std::shared_ptr<const arrow::ListArray>> InvertedListReader::read_positions(uint32_t token) const {
  auto cached = VIMRA_TRY(index_cache_.get_or_insert<CachedPositions>(
      fmt::format("positions-{}", token), [&](std::string) -> Result<CachedPositions> {
        // Tested before the read, so that a phrase query on such a file gets this message.
        if (!has_position_) {
          return std::unexpected(VimraError::invalid_input(
              "position is not found but required for phrase queries, try recreating the index with position"));
        }
        auto [start, end] = posting_list_range(token);
        VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                               reader_->read_range(start, end, std::vector<std::string>{"_position"}));
        auto lists = arrow::downcast<arrow::ListArray>(batch.column_by_name("_position"));
        if (lists == nullptr) return std::unexpected(damaged_file("_position is not a list column"));
        return CachedPositions{std::move(lists)};
      }));
  return cached->lists;
}

// Counts the object and the capacity of its three tables, but not what the index reader or the
// cache hold.
size_t InvertedListReader::memory_size() const {
  size_t n = sizeof(*this);
  if (offsets_) n += 8 * offsets_->capacity();
  if (max_scores_) n += 4 * max_scores_->capacity();
  if (lengths_) n += 4 * lengths_->capacity();
  return n;
}

std::string InvertedListReader::debug_string() const {
  return debug::Struct("InvertedListReader").field("offsets", offsets_).field("max_scores", max_scores_).finish();
}

}  // namespace vimra::index
