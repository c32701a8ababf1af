/*
 * Opens a partition of a full-text index from its token, posting-list and document files, and
 * turns an opened one into a builder. One loader reads files named by partition id in sequence;
 * the other reads the fixed names of the single-partition layout in parallel tasks. Both end with
 * the same bound check, because a token's id is the index of its posting list. Conversion consumes
 * the partition: it first demands gapless token ids, then decodes the lists of either form while
 * the documents are still in place, and moves tokens and documents out last.
 */
#include "vimra-index/scalar/inverted/partition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "platform/rt/pool.h"
#include "vimra-core/json_error.h"
#include "vimra-core/tasks.h"
#include "vimra-core/debug_format.h"
#include "vimra-index/scalar/inverted/builder.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

namespace {

// A frequency of the older form as a count: the fraction dropped, saturating at both ends.
uint32_t frequency_count(float f) {
  // NaN has to be caught by name: it fails both comparisons, and casting it to an integer is
  // undefined. Zero and negative values give 0, and 2.9 gives 2.
  if (std::isnan(f) || f <= 0) return 0;
  // As a float this constant rounds up to 4294967296. The next smaller float is 4294967040, so
  // whatever gets past this test fits the cast.
  if (f >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(f);
}

// A token file's refusals are the damage of that file, named.
Result<TokenSet> load_token_set(const IndexStore& store, std::string_view name, const IndexReader& file) {
  auto tokens = TokenSet::load(file);
  // Only errors of kind Index are turned into damage of the named file; a failure of another kind,
  // such as one from reading, is passed on as it is.
  if (!tokens && tokens.error().kind() == VimraError::Kind::Index) {
    return std::unexpected(corrupt_index_file(store, name, std::move(tokens).error()));
  }
  return tokens;
}

}  // namespace

Result<InvertedPartition> InvertedPartition::load(IndexStoreRef store, uint64_t id,
                                                  std::shared_ptr<const FragReuseIndex> frag_reuse,
                                                  const VimraCache& index_cache) {
  InvertedPartition p;
  p.id = id;
  VIMRA_ASSIGN_OR_RETURN(auto tokens_file, store->open_index_file(partition_file(id, "tokens.vimra")));
  VIMRA_ASSIGN_OR_RETURN(p.tokens, load_token_set(*store, partition_file(id, "tokens.vimra"), *tokens_file));
  VIMRA_ASSIGN_OR_RETURN(auto invert_file, store->open_index_file(partition_file(id, "invert.vimra")));
  VIMRA_ASSIGN_OR_RETURN(p.inverted_list,
                         InvertedListReader::try_new(std::move(invert_file), index_cache.with_key_prefix(fmt::format("part-{}", id))));
  // Token ids index the posting lists: one beyond them is damage, not a query miss.
  if (p.tokens.len() > 0 && p.tokens.next_id() > p.inverted_list->len()) {
    return std::unexpected(VimraError::index(fmt::format(
        "partition {} has token id {} but {} posting lists", id, p.tokens.next_id() - 1, p.inverted_list->len())));
  }
  VIMRA_ASSIGN_OR_RETURN(auto docs_file, store->open_index_file(partition_file(id, "docs.vimra")));
  VIMRA_ASSIGN_OR_RETURN(p.docs, DocSet::load(*docs_file, false, frag_reuse));
  // The store is moved only now because each of the opens above still goes through it.
  p.store = std::move(store);
  return p;
}

Result<std::pair<InvertedIndexParams, TokenSet>> load_legacy_token_set(IndexStoreRef store) {
  VIMRA_ASSIGN_OR_RETURN(auto file, store->open_index_file("tokens.vimra"));
  InvertedIndexParams params;
  const auto& metadata = file->schema().metadata;
  // A missing key and an incomplete text give different results: without the key the struct's own
  // defaults hold, with a length limit of 40, while a text that omits max_token_length yields no
  // limit.
  if (auto it = metadata.find("tokenizer"); it != metadata.end()) {
    params = VIMRA_TRY(InvertedIndexParams::from_json(it->second));
  }
  VIMRA_ASSIGN_OR_RETURN(TokenSet tokens, load_token_set(*store, "tokens.vimra", *file));
  return std::pair{std::move(params), std::move(tokens)};
}

Result<std::shared_ptr<const InvertedListReader>> load_legacy_inverted_list(VimraCache cache, IndexStoreRef store) {
  VIMRA_ASSIGN_OR_RETURN(auto file, store->open_index_file("invert.vimra"));
  return InvertedListReader::try_new(std::move(file), std::move(cache));
}

Result<std::pair<InvertedIndexParams, InvertedPartition>> InvertedPartition::load_legacy(
    IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse, const VimraCache& index_cache) {
  // The tasks capture the store by value, so none of them depends on this function's parameters,
  // and moving the store further down does not affect them.
  auto tokens_task = rt::spawn([store]() { return load_legacy_token_set(store); });
  // The prefix is the one that load would use for id 0, the id this partition is given below.
  auto list_task =
      rt::spawn([store, cache = index_cache.with_key_prefix("part-0")]() { return load_legacy_inverted_list(cache, store); });
  auto docs_task = rt::spawn([store, frag_reuse]() -> Result<DocSet> {
    VIMRA_ASSIGN_OR_RETURN(auto file, store->open_index_file("docs.vimra"));
    return DocSet::load(*file, true, frag_reuse);
  });
  // All three are waited for before any failure is reported.
  auto tokens_read = join(std::move(tokens_task));
  auto list = join(std::move(list_task));
  auto docs = join(std::move(docs_task));
  // Failures are reported in a fixed order, tokens, then lists, then documents, no matter which
  // task failed first.
  auto tokens = VIMRA_TRY(std::move(tokens_read));
  InvertedPartition p;
  p.id = 0;
  p.store = std::move(store);
  p.tokens = std::move(tokens.second);
  p.inverted_list = VIMRA_TRY(std::move(list));
  p.docs = VIMRA_TRY(std::move(docs));
  // The bound can be tested only here, since the tokens and the lists come from separate tasks.
  if (p.tokens.len() > 0 && p.tokens.next_id() > p.inverted_list->len()) {
    return std::unexpected(VimraError::index(fmt::format("the index has token id {} but {} posting lists",
                                                         p.tokens.next_id() - 1, p.inverted_list->len())));
  }
  return std::pair{std::move(tokens.first), std::move(p)};
}

Status check_dense_tokens(const InvertedPartition& partition) {
  // This is stricter than the bound check at opening: with 3 lists the ids must be exactly 0, 1
  // and 2. The builder relies on it, as its lists are appended by position and a gap would leave a
  // list without a token.
  if (!partition.tokens.has_dense_ids(partition.inverted_list->len())) {
    // The list count is made signed before 1 is subtracted, so a partition without lists prints -1
    // and not a huge number.
    return std::unexpected(VimraError::index(fmt::format(
        "partition {} is damaged: its {} tokens do not have the ids 0 to {}", partition.id, partition.tokens.len(),
        static_cast<int64_t>(partition.inverted_list->len()) - 1)));
  }
  return {};
}

Result<PartitionBuilder> InvertedPartition::into_partition_builder() && {
  VIMRA_TRY(check_dense_tokens(*this));
  // The decoders refuse damaged lists as Index errors: the damage of the posting-list file.
  auto built = std::move(*this).decode_into_builder();
  if (!built && built.error().kind() == VimraError::Kind::Index) {
    // Reading store and id is still valid after the std::move above: that is only a cast, and
    // decode_into_builder moves nothing but the tokens and the documents out of the partition.
    return std::unexpected(corrupt_index_file(*store, partition_file(id, "invert.vimra"), std::move(built).error()));
  }
  return built;
}

Result<PartitionBuilder> InvertedPartition::decode_into_builder() && {
  const InvertedListReader& reader = *inverted_list;
  const bool with_position = reader.has_position();
  PartitionBuilder b(id, with_position);
  const uint64_t lists = reader.len();
  b.posting_lists.reserve(lists);
  // All posting lists arrive in one batch, with the position column only if the index keeps
  // positions. The loops below pick each token's part out of it.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader.read_batch(with_position));
  if (!reader.is_legacy()) {
    VIMRA_ASSIGN_OR_RETURN(PostingColumns columns, PostingColumns::from_batch(reader, batch));
    for (uint64_t t = 0; t < lists; ++t) {
      VIMRA_ASSIGN_OR_RETURN(PostingBlockIterator it, columns.iter(static_cast<uint32_t>(t), docs.len()));
      PostingListBuilder out(with_position);
      for (;;) {
        VIMRA_ASSIGN_OR_RETURN(auto entry, it.next());
        if (!entry) break;
        // With positions the stored frequency is not copied: the recorder takes it from the number
        // of positions, so the two agree in the builder.
        if (entry->positions) {
          out.add(entry->doc_id, PositionRecorder::position(std::move(*entry->positions)));
        } else {
          out.add(entry->doc_id, PositionRecorder::count(entry->frequency));
        }
      }
      b.posting_lists.push_back(std::move(out));
    }
  } else {
    // Older lists name rows; the documents are sorted by row id, so a row's number is its
    // place there (the last place when a row id occurs twice).
    std::unordered_map<uint64_t, uint32_t> doc_of_row;
    doc_of_row.reserve(docs.len());
    for (size_t d = 0; d < docs.len(); ++d) doc_of_row[docs.row_ids()[d]] = static_cast<uint32_t>(d);
    for (uint64_t t = 0; t < lists; ++t) {
      // The range counts rows of the whole batch, end excluded: start 10 and end 14 give a slice
      // of 4 rows from row 10.
      auto [start, end] = reader.posting_list_range(static_cast<uint32_t>(t));
      VIMRA_ASSIGN_OR_RETURN(PostingList list,
                             PostingList::from_batch(reader, batch.slice(static_cast<int64_t>(start),
                                                                         static_cast<int64_t>(end - start)),
                                                     static_cast<uint32_t>(t)));
      const PlainPostingList& p = *list.plain();
      auto int_positions = p.positions ? arrow::downcast<arrow::Int32Array>(p.positions->values()) : nullptr;
      struct Entry {
        uint32_t doc;
        uint32_t freq;
        std::vector<uint32_t> positions;
      };
      std::vector<Entry> entries;
      entries.reserve(p.len());
      for (size_t i = 0; i < p.len(); ++i) {
        auto found = doc_of_row.find(p.row_ids->value(static_cast<int64_t>(i)));
        // An unknown row fails the whole conversion; leaving the entry out would silently lose a
        // posting.
        if (found == doc_of_row.end()) {
          return std::unexpected(VimraError::index(fmt::format(
              "the index is damaged: token {} lists row {}, which it has no document for", t,
              p.row_ids->value(static_cast<int64_t>(i)))));
        }
        Entry e{found->second, frequency_count(p.frequencies->value(static_cast<int64_t>(i))), {}};
        if (int_positions != nullptr) {
          // Two neighbouring offsets bound the entry's values, the second excluded: offsets 5 and
          // 8 give the values at 5, 6 and 7. Equal offsets give an entry without positions.
          for (int64_t k = p.positions->value_offset(static_cast<int64_t>(i));
               k < p.positions->value_offset(static_cast<int64_t>(i) + 1); ++k) {
            e.positions.push_back(static_cast<uint32_t>(int_positions->value(k)));
          }
        }
        entries.push_back(std::move(e));
      }
      // Entries come in the file's order, but the builder needs ascending document numbers:
      // PostingListBuilder::remap walks the removed numbers forward only. The stable sort keeps
      // the file's order among entries of the same document.
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.doc < b.doc; });
      PostingListBuilder out(with_position);
      for (Entry& e : entries) {
        if (with_position) {
          out.add(e.doc, PositionRecorder::position(std::move(e.positions)));
        } else {
          out.add(e.doc, PositionRecorder::count(e.freq));
        }
      }
      b.posting_lists.push_back(std::move(out));
    }
  }
  // This must follow the decoding, which reads docs for the document count and the row ids.
  b.tokens = std::move(tokens);
  b.docs = std::move(docs);
  return b;
}

// The posting-list reader is held by shared pointer, yet its size is counted in full here.
size_t InvertedPartition::memory_size() const {
  return sizeof(*this) + tokens.memory_size() + docs.memory_size() + (inverted_list ? inverted_list->memory_size() : 0);
}

std::string InvertedPartition::debug_string() const {
  return debug::Struct("InvertedPartition")
      .field("id", id)
      .field_text("store", store ? store->debug_string() : "None")
      .field("tokens", tokens)
      .field_text("inverted_list", inverted_list ? inverted_list->debug_string() : "None")
      .field("docs", docs)
      .finish();
}

}  // namespace vimra::index
