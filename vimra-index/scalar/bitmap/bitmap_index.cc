/*
 * Holds the loaded bitmap index: an ordered map from non-null values to their row sets, with the
 * null rows kept apart in a set of their own. Loading fills both from the lookup file, and
 * searches then work on these members alone. Remapping and updating leave the loaded object as it
 * is: they carry its sets into a BitmapValueMap, and the training code writes that as a complete
 * new file in the destination store. Range queries walk the map in key order, so a key type that
 * cannot be ordered is refused at load.
 */
#include "vimra-index/scalar/bitmap/bitmap_index.h"

#include <fmt/format.h>

#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

namespace {

constexpr uint64_t kLoadRows = 2048;

// The scalar object itself plus the memory of the array that holds its value, so long texts weigh
// more than integers.
size_t scalar_size(const sql::ScalarValue& v) { return sizeof(sql::ScalarValue) + static_cast<size_t>(v.array()->memory_size()); }

// The set with every address looked up in `mapping`: mapped ones replaced, ones mapped to
// none dropped, the others kept.
Result<RowIdTreeMap> remapped(const RowIdTreeMap& rows, const RowIdMap& mapping, const IndexStore& store) {
  // A set that holds a fragment whole has no list of addresses to walk, so it gives nothing here
  // and the remap fails with the file named.
  auto addresses = rows.addresses();
  if (!addresses) {
    return std::unexpected(
        corrupt_index_file(store, kBitmapLookupFile, "a stored set selects a whole fragment, which cannot be remapped"));
  }
  std::vector<uint64_t> out;
  out.reserve(addresses->size_hint());
  while (auto a = addresses->next()) {
    // With 5 mapped to 9 and 6 mapped to none, the set {5, 6, 7} becomes {9, 7}.
    auto it = mapping.find(*a);
    if (it == mapping.end()) {
      out.push_back(*a);
    } else if (it->second) {
      out.push_back(*it->second);
    }
  }
  RowIdTreeMap result;
  insert_row_ids(result, out);
  return result;
}

}  // namespace

BitmapIndex::BitmapIndex(IndexMap index_map, RowIdTreeMap null_map, arrow::DataTypeRef value_type,
                         size_t index_map_size_bytes, IndexStoreRef store)
    : index_map_(std::move(index_map)),
      null_map_(std::move(null_map)),
      value_type_(std::move(value_type)),
      index_map_size_bytes_(index_map_size_bytes),
      store_(std::move(store)) {}

Result<std::shared_ptr<const BitmapIndex>> BitmapIndex::load(IndexStoreRef store,
                                                             std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                             const VimraCache&) {
  VIMRA_ASSIGN_OR_RETURN(auto reader, store->open_index_file(kBitmapLookupFile));
  auto corrupt = [&](std::string_view why) { return std::unexpected(corrupt_index_file(*store, kBitmapLookupFile, why)); };
  const uint64_t n = reader->num_rows();
  std::optional<arrow::DataTypeRef> value_type;
  IndexMap index_map;
  RowIdTreeMap null_map;
  size_t size_bytes = 0;
  auto check_shape = [&](const arrow::RecordBatch& batch) -> Status {
    if (batch.num_columns() < 2 || batch.column(1)->type_id() != arrow::TypeId::Binary) {
      return corrupt("a bitmap index file holds keys and their Binary row sets");
    }
    return {};
  };
  auto take_value_type = [&](const arrow::RecordBatch& batch) -> Status {
    value_type = batch.column(0)->data_type();
    // The keys go into a std::map under OrderableLess, so the type has to pass this check before
    // the first key is inserted.
    if (auto ordered = check_orderable(**value_type); !ordered) {
      return std::unexpected(corrupt_index_file(*store, kBitmapLookupFile, std::move(ordered).error()));
    }
    return {};
  };
  // An index trained on no rows is a file with a schema and no batches. The loop below would not
  // run for it, so an empty range is read just to learn the key type from column 0.
  if (n == 0) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader->read_range(0, 0, std::nullopt));
    VIMRA_TRY(check_shape(batch));
    VIMRA_TRY(take_value_type(batch));
  }
  // The last range is cut to the row count: 5000 rows are read as 0 to 2048, 2048 to 4096 and 4096
  // to 5000.
  for (uint64_t start = 0; start < n; start += kLoadRows) {
    const uint64_t end = std::min(n, start + kLoadRows);
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader->read_range(start, end, std::nullopt));
    if (batch.num_rows() == 0) continue;
    VIMRA_TRY(check_shape(batch));
    // The first batch with rows names the type.
    if (!value_type) VIMRA_TRY(take_value_type(batch));
    const auto& keys = *batch.column(0);
    const auto& sets = arrow::as<arrow::BinaryArray>(*batch.column(1));
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      VIMRA_ASSIGN_OR_RETURN(sql::ScalarValue key, sql::ScalarValue::from_array(keys, i));
      const std::string_view bytes = sets.value(i);
      VIMRA_ASSIGN_OR_RETURN(RowIdTreeMap rows,
                             RowIdTreeMap::decode_from({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
      // Stored sets hold the addresses of the time the file was written. They are translated
      // before they enter the maps, so that searches need no further translation.
      if (frag_reuse_index != nullptr) {
        auto moved = frag_reuse_index->remap_row_ids_tree_map(rows);
        if (!moved) return std::unexpected(corrupt_index_file(*store, kBitmapLookupFile, std::move(moved).error()));
        rows = std::move(*moved);
      }
      // The stored length of the set is counted, before any union and whatever the translation
      // above did to it. Null rows are counted as well.
      size_bytes += scalar_size(key) + bytes.size();
      // A key met twice keeps the rows of both rather than losing the earlier row's.
      if (key.is_null()) {
        null_map.union_in_place(std::move(rows));
      } else {
        // The subscript creates an empty set for a new key, so the first row of a key and a
        // repeated one take the same path.
        index_map[OrderableScalarValue(std::move(key))].union_in_place(std::move(rows));
      }
    }
  }
  // The type is absent here when the file claims rows but every read came back empty; a file of
  // zero rows got its type above.
  if (!value_type) return std::unexpected(VimraError::internal("Expected option to have value"));
  return std::make_shared<const BitmapIndex>(std::move(index_map), std::move(null_map), std::move(*value_type),
                                             size_bytes, std::move(store));
}

Result<ScalarIndexRef> load_bitmap_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                         const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto index, BitmapIndex::load(std::move(store), std::move(frag_reuse_index), index_cache));
  return ScalarIndexRef(std::move(index));
}

std::string BitmapIndex::debug_string() const {
  std::string map = "{";
  bool first = true;
  for (const auto& [k, rows] : index_map_) {
    if (!first) map += ", ";
    first = false;
    map += k.debug_string() + ": " + rows.debug_string();
  }
  map += "}";
  return debug::Struct("BitmapIndex")
      .field_text("index_map", map)
      .field_text("null_map", null_map_.debug_string())
      .field_text("value_type", value_type_->debug_string())
      .field("index_map_size_bytes", index_map_size_bytes_)
      .field_text("store", store_->debug_string())
      .finish();
}

size_t BitmapIndex::deep_size_of_children(DeepSizeContext& ctx) const {
  // This size already includes the bytes of the null rows, so null_map_ is not added a second
  // time.
  size_t n = index_map_size_bytes_;
  if (ctx.first_visit(store_.get())) n += store_->self_size() + store_->deep_size_of_children(ctx);
  return n;
}

Result<nlohmann::json> BitmapIndex::statistics() const {
  return nlohmann::json{{"num_bitmaps", static_cast<uint64_t>(index_map_.size())}};
}

Result<RoaringBitmap> BitmapIndex::calculate_included_frags() const {
  RoaringBitmap fragments;
  auto add = [&](const RowIdTreeMap& rows) {
    for (const auto& [f, selection] : rows.inner()) {
      // A fragment entry whose bitmap is empty holds no row and does not count. The whole-fragment
      // test comes first because such a selection is not described by a bitmap.
      if (selection.is_full() || !selection.bitmap()->is_empty()) fragments.add(f);
    }
  };
  for (const auto& [k, rows] : index_map_) add(rows);
  add(null_map_);
  return fragments;
}

Result<SearchResult> BitmapIndex::search(const AnyQuery& query, MetricsCollector& metrics) const {
  // The query arrives as the general type; one of another family is an input error rather than an
  // empty answer.
  const auto* q = dynamic_cast<const SargableQuery*>(&query);
  if (q == nullptr) return std::unexpected(VimraError::invalid_input("a bitmap index answers sargable queries only"));
  if (q->kind() == SargableQuery::Kind::FullTextSearch) {
    return std::unexpected(VimraError::not_supported("full text search is not supported for bitmap indexes"));
  }
  // Query values are keyed as the map's values before any lookup.
  VIMRA_ASSIGN_OR_RETURN(QueryKeys keys, QueryKeys::of(*q, value_type_));
  auto rows_of = [&](const OrderableScalarValue& k) -> const RowIdTreeMap* {
    // Loading puts null keys into null_map_ and not into index_map_, so a null among the query
    // values has to be sent there.
    if (k.is_null()) return &null_map_;
    auto it = index_map_.find(k);
    return it == index_map_.end() ? nullptr : &it->second;
  };
  RowIdTreeMap out;
  switch (q->kind()) {
    // Already refused above; the case is here to complete the switch.
    case SargableQuery::Kind::FullTextSearch: break;
    case SargableQuery::Kind::IsNull:
      metrics.record_comparisons(1);
      out = null_map_;
      break;
    case SargableQuery::Kind::Equals:
      metrics.record_comparisons(1);
      // A value the column does not hold leaves the result empty, which is still an exact answer.
      if (const RowIdTreeMap* rows = rows_of(keys.values[0])) out = *rows;
      break;
    case SargableQuery::Kind::IsIn:
      metrics.record_comparisons(keys.values.size());
      for (const auto& k : keys.values) {
        // The sets are united, so a value listed twice adds no row twice.
        if (const RowIdTreeMap* rows = rows_of(k)) out.union_in_place(*rows);
      }
      break;
    case SargableQuery::Kind::Range: {
      const auto& lower = keys.lower;
      const auto& upper = keys.upper;
      // An open end keeps begin or end. Null rows are not in this map, so even a range open on
      // both sides leaves them out.
      auto first = index_map_.begin();
      auto last = index_map_.end();
      if (lower) {
        // The walk covers first up to but not including last. With keys 1, 3 and 5, the range from
        // 3 included to 5 excluded starts at lower_bound(3), which is key 3, and stops at
        // lower_bound(5), which is key 5, so key 3 alone is found. From 3 excluded to 5 included
        // it starts at key 5 and stops at the end.
        first = q->lower().kind == RangeBound::Kind::Included ? index_map_.lower_bound(*lower) : index_map_.upper_bound(*lower);
      }
      if (upper) {
        last = q->upper().kind == RangeBound::Kind::Included ? index_map_.upper_bound(*upper) : index_map_.lower_bound(*upper);
      }
      // An inverted range (or equal ends, one excluded) holds no key; its iterators must
      // not be walked.
      const bool inverted = lower && upper &&
                            (OrderableLess{}(*upper, *lower) ||
                             (!OrderableLess{}(*lower, *upper) && (q->lower().kind == RangeBound::Kind::Excluded ||
                                                                   q->upper().kind == RangeBound::Kind::Excluded)));
      // The keys' sets are borrowed and united in one pass, none copied into an accumulator.
      std::vector<const RowIdTreeMap*> found;
      if (!inverted) {
        for (auto it = first; it != last; ++it) found.push_back(&it->second);
      }
      metrics.record_comparisons(found.size());
      out = RowIdTreeMap::union_all(found);
      break;
    }
  }
  return SearchResult::exact(std::move(out));
}

Result<RowIdTreeMap> BitmapIndex::search_exact(const AnyQuery& query, MetricsCollector& metrics) const {
  VIMRA_ASSIGN_OR_RETURN(SearchResult result, search(query, metrics));
  // A caller that takes bare rows has no way to see that an answer is inexact, so the kind is
  // checked before it is dropped.
  if (result.kind != ResultKind::Exact) {
    return std::unexpected(VimraError::internal("Label list sub-index should return exact results"));
  }
  return std::move(result.rows);
}

// All sets are translated before the file is opened for writing, so a set that cannot be remapped
// ends the call with nothing written to the destination.
Status BitmapIndex::remap(const RowIdMap& mapping, const IndexStore& destination) const {
  BitmapValueMap map(value_type_);
  for (const auto& [k, rows] : index_map_) {
    VIMRA_ASSIGN_OR_RETURN(RowIdTreeMap moved, remapped(rows, mapping, *store_));
    VIMRA_TRY(map.insert(k.value(), std::move(moved)));
  }
  VIMRA_ASSIGN_OR_RETURN(RowIdTreeMap moved_nulls, remapped(null_map_, mapping, *store_));
  // The null key goes in even when it has no rows. The new file therefore has at least one row,
  // and its reader meets the key type in an ordinary batch.
  VIMRA_TRY(map.insert(sql::ScalarValue::null_of(value_type_), std::move(moved_nulls)));
  return write_bitmap_index(std::move(map), destination);
}

Status BitmapIndex::update(sql::SendableRecordBatchStream new_data, const IndexStore& destination) const {
  BitmapValueMap map(value_type_);
  // The sets are copied, not moved, because this index stays usable while the new file is built.
  for (const auto& [k, rows] : index_map_) VIMRA_TRY(map.insert(k.value(), rows));
  VIMRA_TRY(map.insert(sql::ScalarValue::null_of(value_type_), null_map_));
  // The null key inserted above makes the map non-empty even for an index without values, so the
  // training code takes its path of removing the incoming ids and then merging.
  return train_bitmap_from_stream(std::move(new_data), std::move(map), destination, /*replaced=*/true);
}

}  // namespace vimra::index
