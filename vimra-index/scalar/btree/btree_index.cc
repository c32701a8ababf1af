/*
 * Answers queries over sorted values kept in pages: an in-memory lookup picks the pages a query
 * can touch, each is read, checked against that lookup, cached and searched, and the row ids found
 * are united into one exact answer. Search, estimate and prewarm meet in the index cache, where a
 * page has the same key for all three. An estimate may also leave one page's answer behind a mutex
 * for the search that follows. Training writes the pages first, noting each one's first and last
 * value and null count, then the lookup with the batch size that a later load needs to find the
 * page borders again.
 */
#include "vimra-index/scalar/btree/btree_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/ord.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/window.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-index/scalar/orderable.h"
#include "vimra-index/scalar/scalar_support.h"
#include "vimra-sqlplan/background.h"

namespace vimra::index {

namespace {

// This text has to agree with the "page-" family that pages_ is built on: an entry inserted here
// as "page-12" is probed there by the digits "12" alone.
std::string page_key(uint32_t page) { return fmt::format("page-{}", page); }

// At least 1 even if the CPU count comes back as 0. A width of 1 makes search run its pages in
// place, without a window.
size_t window_width() { return std::max<size_t>(1, get_num_compute_intensive_cpus()); }

// Rounds up without first adding to `rows`, so it cannot overflow: 10 rows in batches of 4 give 2
// + 1 = 3 pages, 8 rows give 2, none give 0. `batch_size` must not be 0, which load refuses.
uint64_t page_count(uint64_t rows, uint64_t batch_size) { return rows / batch_size + (rows % batch_size != 0 ? 1 : 0); }

}  // namespace

Result<std::shared_ptr<IndexReader>> LazyPageReader::get() const {
  // Page tasks of one search or prewarm call this concurrently. The reader sits in the shared
  // State, so a const method can fill it in for them all.
  std::lock_guard lock(state_->mu);
  if (state_->reader == nullptr) {
    VIMRA_ASSIGN_OR_RETURN(state_->reader, store_->open_index_file(kBTreePageDataFile));
  }
  return state_->reader;
}

// The body reads lookup_, not the parameter, which has been moved from by then. The pointers put
// into bounds_ stay good because lookup_ is const and lives as long as the index. pages_ is made
// from index_cache_, so index_cache_ must stay declared before it.
BTreeIndex::BTreeIndex(BTreeLookup lookup, VimraCache index_cache, IndexStoreRef store,
                       std::shared_ptr<const BTreeSubIndex> sub_index, uint64_t batch_size,
                       std::shared_ptr<const FragReuseIndex> frag_reuse_index, arrow::DataTypeRef value_type)
    : lookup_(std::make_shared<const BTreeLookup>(std::move(lookup))),
      index_cache_(std::move(index_cache)),
      pages_(index_cache_.key_family<BTreePage>("page-")),
      store_(std::move(store)),
      sub_index_(std::move(sub_index)),
      batch_size_(batch_size),
      frag_reuse_index_(std::move(frag_reuse_index)),
      value_type_(std::move(value_type)) {
  // A tree key is the min shared by its records, so several pages can point at one min while each
  // has a max of its own.
  for (const auto& [min, records] : lookup_->tree()) {
    for (const PageRecord& r : records) bounds_[r.page_number] = PageBounds{&min, &r.max, false};
  }
  // Runs after the loop above, whose assignments would reset the flag. A page not in the tree gets
  // its entry here with min and max left null, which is how check_page and estimate_answer
  // recognise a page of nulls alone.
  for (uint32_t page : lookup_->null_pages()) bounds_[page].has_nulls = true;
}

namespace {

// Kinds whose stored order is one a comparison of neighbours can check: floats are left out,
// since -0.0 and 0.0 (and NaNs) may be stored in either order.
bool order_is_checkable(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Float16:
    case arrow::TypeId::Float32:
    case arrow::TypeId::Float64: return false;
    default: return true;
  }
}

// The first row from `from` on whose value is below the one before it, if any; values from
// `from - 1` on are valid. Typed for the common kinds, where the check costs little beside
// decoding the page; the general comparison elsewhere.
template <typename A>
std::optional<int64_t> first_out_of_order_in(const arrow::Array& values, int64_t from) {
  const auto& a = static_cast<const A&>(values);
  // `from` must be at least 1, since row i - 1 is read. With two leading nulls, [null, null, 3, 5,
  // 4] is scanned from 3: 5 after 3 passes, 4 after 5 returns row 4. Equal neighbours pass, as a
  // column may repeat a value.
  for (int64_t i = from; i < a.length(); ++i) {
    if (a.value(i) < a.value(i - 1)) return i;
  }
  return std::nullopt;
}

std::optional<int64_t> first_out_of_order(const arrow::Array& values, int64_t from) {
  switch (values.type_id()) {
    case arrow::TypeId::Int8: return first_out_of_order_in<arrow::Int8Array>(values, from);
    case arrow::TypeId::Int16: return first_out_of_order_in<arrow::Int16Array>(values, from);
    case arrow::TypeId::Int32: return first_out_of_order_in<arrow::Int32Array>(values, from);
    case arrow::TypeId::Int64: return first_out_of_order_in<arrow::Int64Array>(values, from);
    case arrow::TypeId::UInt8: return first_out_of_order_in<arrow::UInt8Array>(values, from);
    case arrow::TypeId::UInt16: return first_out_of_order_in<arrow::UInt16Array>(values, from);
    case arrow::TypeId::UInt32: return first_out_of_order_in<arrow::UInt32Array>(values, from);
    case arrow::TypeId::UInt64: return first_out_of_order_in<arrow::UInt64Array>(values, from);
    case arrow::TypeId::Date32: return first_out_of_order_in<arrow::Date32Array>(values, from);
    case arrow::TypeId::Date64: return first_out_of_order_in<arrow::Date64Array>(values, from);
    case arrow::TypeId::Utf8: return first_out_of_order_in<arrow::StringArray>(values, from);
    case arrow::TypeId::LargeUtf8: return first_out_of_order_in<arrow::LargeStringArray>(values, from);
    default: break;
  }
  // Both sides are the same array, so a pair of row numbers compares two rows of this page.
  auto compare = arrow::compute::make_comparator(values, values);
  if (!compare) return std::nullopt;
  for (int64_t i = from; i < values.length(); ++i) {
    if ((*compare)(i - 1, i) > 0) return i;
  }
  return std::nullopt;
}

// A value that cannot be converted or compared counts as different, so check_page reports a
// corrupt page instead of passing on a conversion error.
bool same_value(const OrderableScalarValue& key, const arrow::Array& values, int64_t i) {
  auto value = sql::ScalarValue::from_array(values, i);
  if (!value) return false;
  auto order = key.compare(OrderableScalarValue(std::move(*value)));
  return order && *order == std::strong_ordering::equal;
}

}  // namespace

// The tests build on each other: the page must have rows before row 0 is read, a lookup entry
// before its bounds are used, and its nulls in front before the order check may compare values.
// Each failure is reported as a corrupt page file, with the page number.
Status BTreeIndex::check_page(uint32_t page, const arrow::RecordBatch& batch) const {
  auto corrupt = [&](std::string_view why) {
    return std::unexpected(corrupt_index_file(*store_, kBTreePageDataFile, fmt::format("page {} {}", page, why)));
  };
  const arrow::ArrayRef& values = batch.column(0);
  const int64_t n = values->length();
  if (n == 0) return corrupt("holds no rows");
  auto bounds = bounds_.find(page);
  if (bounds == bounds_.end()) return corrupt("is not in the page lookup");
  const int64_t nulls = values->logical_null_count();
  if ((nulls > 0) != bounds->second.has_nulls) return corrupt("disagrees with the page lookup on its nulls");
  // The page has `nulls` nulls in all, so once the first `nulls` rows prove null, the rows from
  // `nulls` on are valid.
  for (int64_t i = 0; i < nulls; ++i) {
    if (values->is_valid(i)) return corrupt("does not hold its nulls first");
  }
  // Returns before the bounds are compared: a page of nulls alone has no entry in the tree, hence
  // no min or max to dereference.
  if (nulls == n) {
    if (bounds->second.max != nullptr) return corrupt("holds only nulls, but the page lookup gives it values");
    return {};
  }
  // These are the rows page_stats takes min and max from. A page that starts with nulls therefore
  // has a null as its min: [null, 3, 7] is held against null and 7, not 3 and 7.
  if (bounds->second.max == nullptr || !same_value(*bounds->second.min, *values, 0) ||
      !same_value(*bounds->second.max, *values, n - 1)) {
    return corrupt("does not begin and end with the page lookup's min and max");
  }
  if (order_is_checkable(values->type_id())) {
    // Starts at the second valid value, the first one with a valid neighbour before it. With a
    // single valid value the start equals the page length and nothing is compared.
    if (auto at = first_out_of_order(*values, nulls + 1)) return corrupt(fmt::format("is not sorted at row {}", *at));
  }
  return {};
}

Result<std::shared_ptr<const BTreeIndex>> BTreeIndex::load(IndexStoreRef store,
                                                           std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                                           const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto reader, store->open_index_file(kBTreePageLookupFile));
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, reader->read_range(0, reader->num_rows(), std::nullopt));
  const uint64_t batch_size = batch_size_from_metadata(reader->schema().metadata);
  // The batch size places every page in the data file and is the divisor in page_count, so 0 has
  // to be stopped before an index exists.
  if (batch_size == 0) {
    return std::unexpected(corrupt_index_file(*store, kBTreePageLookupFile, "a btree's batch_size is 0"));
  }
  auto lookup = lookup_from_batch(batch);
  if (!lookup) return std::unexpected(corrupt_index_file(*store, kBTreePageLookupFile, std::move(lookup).error()));
  // The type of the lookup's first column becomes the type query values are keyed in and the type
  // the sub-index is built for. Read only after lookup_from_batch has accepted the batch.
  const arrow::DataTypeRef value_type = batch.column(0)->data_type();
  return std::make_shared<const BTreeIndex>(std::move(*lookup), index_cache, std::move(store),
                                            std::make_shared<const FlatIndexMetadata>(value_type), batch_size,
                                            std::move(frag_reuse_index), value_type);
}

Result<ScalarIndexRef> load_btree_index(IndexStoreRef store, std::shared_ptr<const FragReuseIndex> frag_reuse_index,
                                        const VimraCache& index_cache) {
  VIMRA_ASSIGN_OR_RETURN(auto index, BTreeIndex::load(std::move(store), std::move(frag_reuse_index), index_cache));
  return ScalarIndexRef(std::move(index));
}

std::string BTreeIndex::debug_string() const {
  return debug::Struct("BTreeIndex")
      .field_text("page_lookup", lookup_->debug_string())
      .field_text("index_cache", index_cache_.debug_string())
      .field_text("store", store_->debug_string())
      .field_text("sub_index", sub_index_->debug_string())
      .field("batch_size", batch_size_)
      .field_text("frag_reuse_index", frag_reuse_index_ ? "Some(FragReuseIndex)" : "None")
      .finish();
}

// Visits go by address, so a store or lookup shared with something already measured adds nothing.
// Cached pages are left out, as each BTreePage reports its own weight to the cache.
size_t BTreeIndex::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = 0;
  if (ctx.first_visit(lookup_.get())) n += sizeof(BTreeLookup) + lookup_->deep_size_of_children(ctx);
  if (ctx.first_visit(store_.get())) n += store_->self_size() + store_->deep_size_of_children(ctx);
  return n;
}

Result<nlohmann::json> BTreeIndex::statistics() const {
  const auto& tree = lookup_->tree();
  // Keys in order: "max", "min", "num_pages".
  nlohmann::json out = nlohmann::json::object();
  // The tree can be empty while the index has pages, when they hold nulls alone. The text "N/A"
  // then stands in for both values, since there is no first or last key to read.
  out["min"] = tree.empty() ? "N/A" : tree.begin()->first.value().to_string();
  out["max"] = tree.empty() ? "N/A" : tree.rbegin()->first.value().to_string();
  out["num_pages"] = static_cast<uint32_t>(tree.size());
  return out;
}

// Always reads the file; cached_page_index is the way in that looks at the cache first. The steps
// run in a fixed order: check the page as stored, remap its row ids, then build the page index.
Result<ScalarIndexRef> BTreeIndex::load_page(uint32_t page, const LazyPageReader& reader,
                                             MetricsCollector& metrics) const {
  metrics.record_part_load();
  VIMRA_ASSIGN_OR_RETURN(auto file, reader.get());
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, file->read_record_batch(page, batch_size_));
  // Values and row ids make two columns. A batch with fewer skips the check, is never marked
  // sorted, and is left for load_subindex to take or refuse.
  const bool checked = batch.num_columns() >= 2;
  // Has to come before the remap: the lookup describes the page as written, and a remap that
  // dropped rows could change its first or last value or its null count.
  if (checked) VIMRA_TRY(check_page(page, batch));
  // A page whose order was checked is searched for one value by bisection.
  const bool sorted = checked && order_is_checkable(batch.column(0)->type_id());
  if (frag_reuse_index_ != nullptr) {
    // Column 1 holds the row ids; column 0, the values, is what the lookup and the sorted flag are
    // about.
    auto remapped = frag_reuse_index_->remap_row_ids_record_batch(batch, 1);
    if (!remapped) return std::unexpected(corrupt_index_file(*store_, kBTreePageDataFile, std::move(remapped).error()));
    batch = std::move(*remapped);
  }
  auto loaded = sub_index_->load_subindex(std::move(batch));
  if (!loaded) return std::unexpected(corrupt_index_file(*store_, kBTreePageDataFile, std::move(loaded).error()));
  // The remap keeps the rows' order, so the page stays sorted.
  if (const auto* flat = dynamic_cast<const FlatScalarIndex*>(loaded->get()); flat != nullptr && sorted) {
    // Wraps the same data again with the sorted flag set. Float pages and page indexes of another
    // class are returned as load_subindex made them.
    return ScalarIndexRef(std::make_shared<const FlatScalarIndex>(flat->data(), true));
  }
  return std::move(*loaded);
}

Result<ScalarIndexRef> BTreeIndex::cached_page_index(uint32_t page, const LazyPageReader& reader,
                                                     MetricsCollector& metrics) const {
  // A held page is found by its number's digits under the family's lead: no key text made.
  char digits[16];
  // The largest page number, 4294967295, has 10 digits, so the buffer always suffices and the
  // error code needs no look. to_chars writes no terminator, hence the explicit length.
  const auto end = std::to_chars(digits, digits + sizeof digits, page).ptr;
  if (auto held = pages_.get_held(std::string_view(digits, static_cast<size_t>(end - digits)))) return held->index;
  // The slower path, for a page the probe did not find. load_page runs inside the loader, so a
  // part load is counted when a page is really read and not on a cache hit. The loader ignores the
  // key text it is handed, having captured the page number.
  VIMRA_ASSIGN_OR_RETURN(auto cached, index_cache_.get_or_insert<BTreePage>(page_key(page), [&](std::string) -> Result<BTreePage> {
    VIMRA_ASSIGN_OR_RETURN(ScalarIndexRef index, load_page(page, reader, metrics));
    return BTreePage{std::move(index)};
  }));
  return cached->index;
}

Result<RowIdTreeMap> BTreeIndex::search_in_page(const SargableQuery& query, uint32_t page, const LazyPageReader& reader,
                                                MetricsCollector& metrics) const {
  VIMRA_ASSIGN_OR_RETURN(ScalarIndexRef index, cached_page_index(page, reader, metrics));
  VIMRA_ASSIGN_OR_RETURN(SearchResult result, index->search(query, metrics));
  // search unites these rows and labels the union exact, which holds only if every page's own
  // answer is exact.
  if (result.kind != ResultKind::Exact) {
    return std::unexpected(VimraError::internal("BTree sub-indices need to return exact results"));
  }
  return std::move(result.rows);
}

void BTreeIndex::keep_estimated_page(uint32_t page, const SargableQuery& query, RowIdTreeMap rows,
                                     size_t compared) const {
  std::lock_guard lock(estimated_mu_);
  // There is one slot per index: a new estimate replaces an answer nobody has taken, so what is
  // kept stays bounded by one page's rows.
  estimated_.emplace(EstimatedPage{page, query, std::move(rows), compared});
}

std::optional<RowIdTreeMap> BTreeIndex::take_estimated_page(uint32_t page, const SargableQuery& query,
                                                            MetricsCollector& metrics) const {
  // Declared outside the locked block so that the answer outlives the lock, and the metrics call
  // below is made without holding it.
  std::optional<EstimatedPage> kept;
  {
    std::lock_guard lock(estimated_mu_);
    // A search for another page or query leaves the slot alone, so the search it was kept for can
    // still take it.
    if (!estimated_ || estimated_->page != page || !estimated_->query.dyn_eq(query)) return std::nullopt;
    kept = std::move(estimated_);
    // Moving from an optional leaves it engaged with a moved-from value. Without this reset a
    // second search could match the slot and take an emptied answer.
    estimated_.reset();
  }
  // The search of the page counts as it did when the estimate searched it.
  metrics.record_comparisons(kept->compared);
  return std::move(kept->rows);
}

Result<SearchResult> BTreeIndex::search(const AnyQuery& query, MetricsCollector& metrics) const {
  const auto* q = dynamic_cast<const SargableQuery*>(&query);
  if (q == nullptr) return std::unexpected(VimraError::invalid_input("a btree index answers sargable queries only"));
  // Query values are keyed as the lookup's values before any lookup, so that no comparison
  // inside the ordered map can meet a value of another kind.
  if (q->kind() == SargableQuery::Kind::FullTextSearch) {
    return std::unexpected(
        VimraError::invalid_input("full text search is not supported for BTree index, build a inverted index for it"));
  }
  // A query value that cannot be keyed in the index's type is an error here, while estimate_answer
  // turns the same case into an estimate of no rows.
  VIMRA_ASSIGN_OR_RETURN(QueryKeys keys, QueryKeys::of(*q, value_type_));
  std::vector<uint32_t> pages;
  // This choice only narrows what is read. Each chosen page is still searched with the whole
  // query, so a page holding both matching and other rows is fine here.
  switch (q->kind()) {
    case SargableQuery::Kind::IsNull: pages = lookup_->pages_with_nulls(); break;
    case SargableQuery::Kind::Equals: pages = lookup_->pages_for_value(keys.values[0]); break;
    case SargableQuery::Kind::Range:
      // A null pointer stands for an open end of the range.
      pages = lookup_->pages_for_range(keys.lower ? &*keys.lower : nullptr, keys.upper ? &*keys.upper : nullptr);
      break;
    case SargableQuery::Kind::IsIn: pages = lookup_->pages_for_values(keys.values); break;
    // Refused above; the case is listed to keep the switch complete.
    case SargableQuery::Kind::FullTextSearch: break;
  }
  RowIdTreeMap rows;
  if (pages.empty()) return SearchResult::exact(std::move(rows));
  // Opens nothing yet: a search whose pages all come from the cache never touches the page file.
  LazyPageReader reader(store_);
  const size_t width = window_width();
  // Pages already cached are searched in place: a task per page would cost more than the
  // search of the page. (A window of `width` page searches gives the same rows; in place,
  // scalar_kinds_bench's BTreeIndex::search over 1,000,000 cached rows takes 0.011 ms for an
  // equality and 0.012-0.013 ms for a 0.1% range, beside SQLite's 0.165-0.168 ms.)
  // The check counts no lookup: each page's search counts its own. A one-page search (or a
  // window of one) is searched in place whether or not its page is cached, so it asks nothing.
  const bool in_place = width == 1 || pages.size() == 1 ||
                        std::all_of(pages.begin(), pages.end(), [&](uint32_t p) {
                          // Only steers the choice of path. A page that leaves the cache between
                          // this look and its search is simply loaded again by search_in_page.
                          return index_cache_.peek<BTreePage>(page_key(p)) != nullptr;
                        });
  if (in_place) {
    // The first page's rows become the answer as they are: a union into the empty answer
    // copied their one fragment's entry (an allocation of a point lookup's ~440).
    bool first = true;
    auto add = [&](RowIdTreeMap found) {
      if (first) {
        rows = std::move(found);
        first = false;
      } else {
        rows.union_in_place(std::move(found));
      }
    };
    for (uint32_t page : pages) {
      // Looking on this path alone is enough: an estimate keeps an answer only when its query had
      // a single candidate page, and a search over one page always runs in place.
      if (auto estimated = take_estimated_page(page, *q, metrics)) {
        add(std::move(*estimated));
        continue;
      }
      VIMRA_ASSIGN_OR_RETURN(RowIdTreeMap found, search_in_page(*q, page, reader, metrics));
      add(std::move(found));
    }
    return SearchResult::exact(std::move(rows));
  }
  // Page loads and comparisons reach the collector as they happen (its additions are
  // atomic), also for pages whose answers the search never takes.
  VIMRA_TRY(run_ordered_window<RowIdTreeMap>(
      pages.size(), width, [&](size_t i) { return search_in_page(*q, pages[i], reader, metrics); },
      [&](size_t, RowIdTreeMap&& found) -> Status {
        // Each task returns a map of its own, and the shared `rows` is changed nowhere but in this
        // callback.
        rows.union_in_place(std::move(found));
        return {};
      }));
  return SearchResult::exact(std::move(rows));
}

// Sorts the candidate pages into those the query selects whole, judged from their bounds without
// reading them, and those it selects in part. Only a few partial pages are read; beyond that they
// are weighed by arithmetic.
Result<BTreeIndex::AnswerEstimate> BTreeIndex::estimate_answer(const SargableQuery& q, MetricsCollector& metrics) const {
  AnswerEstimate estimate;
  auto keys = QueryKeys::of(q, value_type_);
  if (!keys) return estimate;
  // a after b (or equal to it, unless `strictly`); a pair that does not compare is neither.
  auto after = [](const OrderableScalarValue& a, const OrderableScalarValue& b, bool strictly) {
    auto order = a.compare(b);
    return order && (strictly ? *order > 0 : *order >= 0);
  };
  auto equal = [](const OrderableScalarValue& a, const OrderableScalarValue& b) {
    auto order = a.compare(b);
    return order && *order == 0;
  };
  std::vector<uint32_t> candidates;
  switch (q.kind()) {
    case SargableQuery::Kind::Equals:
      // Equality with a null selects no row, so no page is looked up.
      if (keys->values[0].is_null()) return estimate;
      candidates = lookup_->pages_for_value(keys->values[0]);
      break;
    case SargableQuery::Kind::IsIn: candidates = lookup_->pages_for_values(keys->values); break;
    case SargableQuery::Kind::Range:
      candidates = lookup_->pages_for_range(keys->lower ? &*keys->lower : nullptr, keys->upper ? &*keys->upper : nullptr);
      break;
    case SargableQuery::Kind::IsNull:
    case SargableQuery::Kind::FullTextSearch: return estimate;
  }
  std::vector<uint32_t> partial;
  for (uint32_t page : candidates) {
    auto b = bounds_.find(page);
    // A page without bounds holds nulls alone and adds nothing to the estimate.
    if (b == bounds_.end() || b->second.min == nullptr || b->second.max == nullptr) continue;
    const OrderableScalarValue& min = *b->second.min;
    const OrderableScalarValue& max = *b->second.max;
    bool whole = false;
    // Null rows fall outside a range or an equality, so a page with any cannot be selected whole,
    // whatever its bounds say.
    if (b->second.has_nulls) {
      whole = false;
    } else if (q.kind() == SargableQuery::Kind::Range) {
      // An excluded bound needs a strict comparison. For x > 10, a page with min 10 may lose its
      // rows equal to 10 and is partial, while min 11 makes it whole; for x >= 10, min 10 is
      // enough. A missing bound is met by every page.
      whole = (!keys->lower || after(min, *keys->lower, q.lower().kind == RangeBound::Kind::Excluded)) &&
              (!keys->upper || after(*keys->upper, max, q.upper().kind == RangeBound::Kind::Excluded));
    } else if (equal(min, max)) {
      // Reached only when min equals max, so the sorted page repeats one value. For values 3 and
      // 7, a page running from 7 to 7 is whole, while one from 7 to 8 never gets here and is
      // partial.
      whole = std::any_of(keys->values.begin(), keys->values.end(),
                          [&](const OrderableScalarValue& v) { return !v.is_null() && equal(min, v); });
    }
    if (whole) {
      // Counts a full page even for a last page with fewer rows, so the sum can run high.
      estimate.rows += batch_size_;
      if (!estimate.sample_page) estimate.sample_page = page;
    } else {
      partial.push_back(page);
    }
  }
  if (partial.size() > 4) {
    // Multiplying before halving rounds once instead of per page: 5 pages of 5 rows give 25 / 2 =
    // 12, where 5 times 2 would give 10.
    estimate.rows += partial.size() * batch_size_ / 2;
  } else {
    // Counted, not searched: the estimate needs no row ids.
    LazyPageReader reader(store_);
    for (uint32_t page : partial) {
      VIMRA_ASSIGN_OR_RETURN(ScalarIndexRef index, cached_page_index(page, reader, metrics));
      const auto* flat = dynamic_cast<const FlatScalarIndex*>(index.get());
      // Both counts matter. With one partial page beside whole ones, the following search would
      // visit several pages, and a kept answer would cover just one of them.
      if (flat != nullptr && partial.size() == 1 && candidates.size() == 1) {
        // The one page of a small answer: searched once, for the estimate and the search
        // that follows it.
        VIMRA_ASSIGN_OR_RETURN(SearchResult found, flat->search(q, metrics));
        // The length is read before the rows are moved into the slot. A map that cannot tell its
        // length is counted as a full page.
        estimate.rows += found.rows.len().value_or(batch_size_);
        keep_estimated_page(page, q, std::move(found.rows), static_cast<size_t>(flat->data().num_rows()));
        continue;
      }
      if (flat != nullptr) {
        VIMRA_ASSIGN_OR_RETURN(uint64_t n, flat->count(q, metrics));
        estimate.rows += n;
        continue;
      }
      // A page index of another class offers no count here, so its rows are collected and their
      // number taken.
      VIMRA_ASSIGN_OR_RETURN(RowIdTreeMap found, search_in_page(q, page, reader, metrics));
      estimate.rows += found.len().value_or(batch_size_);
    }
  }
  // A partial page is second choice, as its bounds do not prove that it holds a matching row.
  if (!estimate.sample_page && !partial.empty()) estimate.sample_page = partial.front();
  return estimate;
}

Result<std::shared_ptr<const arrow::UInt64Array>> BTreeIndex::page_row_ids(uint32_t page,
                                                                           MetricsCollector& metrics) const {
  LazyPageReader reader(store_);
  VIMRA_ASSIGN_OR_RETURN(ScalarIndexRef index, cached_page_index(page, reader, metrics));
  const auto* flat = dynamic_cast<const FlatScalarIndex*>(index.get());
  // A page index of another class and a page without a second column both end in the null tested
  // below. The ids come from the loaded page, so they are already remapped, unlike those of
  // stored_pages.
  auto ids = flat && flat->data().num_columns() >= 2 ? arrow::downcast<arrow::UInt64Array>(flat->data().column(1)) : nullptr;
  if (ids == nullptr) return std::unexpected(VimraError::internal("a btree page holds UInt64 row ids in column 1"));
  return ids;
}

Status BTreeIndex::prewarm() const {
  LazyPageReader reader(store_);
  VIMRA_ASSIGN_OR_RETURN(auto file, reader.get());
  const uint64_t pages = page_count(file->num_rows(), batch_size_);
  return run_ordered_window<ScalarIndexRef>(
      pages, window_width(),
      [&](size_t i) {
        // Warming the cache belongs to no query, so its part loads are dropped. Each task has its
        // own collector.
        NoOpMetricsCollector none;
        // Goes straight to load_page, so a page already cached is read again too.
        return load_page(static_cast<uint32_t>(i), reader, none);
      },
      [&](size_t i, ScalarIndexRef&& page) -> Status {
        index_cache_.insert<BTreePage>(page_key(static_cast<uint32_t>(i)), std::make_shared<const BTreePage>(BTreePage{std::move(page)}));
        return {};
      });
}

Result<RoaringBitmap> BTreeIndex::calculate_included_frags() const {
  VIMRA_ASSIGN_OR_RETURN(auto file, store_->open_index_file(kBTreePageDataFile));
  VIMRA_ASSIGN_OR_RETURN(uint32_t batches, file->num_batches(batch_size_));
  // The window is as wide as the store's own I/O parallelism, not the CPU count used by search and
  // prewarm, since the tasks here only read.
  VIMRA_ASSIGN_OR_RETURN(uint64_t parallelism, store_->io_parallelism());
  RoaringBitmap fragments;
  VIMRA_TRY(run_ordered_window<arrow::RecordBatch>(
      batches, parallelism, [&](size_t i) { return file->read_record_batch(i, batch_size_); },
      [&](size_t, arrow::RecordBatch&& batch) -> Status {
        // Pages are taken as stored: no check_page and no fragment-reuse remap, so the fragments
        // are those of the row ids in the file.
        auto page = sub_index_->load_subindex(std::move(batch));
        if (!page) return std::unexpected(corrupt_index_file(*store_, kBTreePageDataFile, std::move(page).error()));
        VIMRA_ASSIGN_OR_RETURN(RoaringBitmap f, (*page)->calculate_included_frags());
        fragments.union_with(f);
        return {};
      }));
  return fragments;
}

namespace {

Result<rt::BoxStream<arrow::RecordBatch, VimraError>> open_stored_pages(const IndexStore& store, uint64_t batch_size,
                                                                       arrow::SchemaRef schema) {
  VIMRA_ASSIGN_OR_RETURN(auto opened, store.open_index_file(kBTreePageDataFile));
  std::shared_ptr<IndexReader> file = std::move(opened);
  VIMRA_ASSIGN_OR_RETURN(auto batches, file->num_batches(batch_size));
  VIMRA_ASSIGN_OR_RETURN(auto parallelism, store.io_parallelism());
  // The reads in flight own the reader, so a stream dropped early leaves nothing behind
  // that refers to it.
  auto works = rt::stream_from_fn<rt::Work<arrow::RecordBatch, VimraError>, VimraError>(
      [file, batch_size, n = batches, i = uint32_t{0}]() mutable
      -> Result<std::optional<rt::Work<arrow::RecordBatch, VimraError>>> {
        // An empty optional ends the stream; a file without batches ends it at the first pull.
        if (i == n) return std::optional<rt::Work<arrow::RecordBatch, VimraError>>();
        // `b = i++` fixes the page number when the work is made. Reading `i` inside the work
        // instead would give whatever number the counter had reached by the time it ran.
        return std::optional<rt::Work<arrow::RecordBatch, VimraError>>(
            [file, batch_size, b = i++]() { return file->read_record_batch(b, batch_size); });
      });
  // Reads overlap, up to `parallelism` at a time, yet batches come out in page order, which
  // consumers relying on sorted rows need.
  auto window =
      rt::ordered_window<arrow::RecordBatch, VimraError>(std::move(works), parallelism, join_error_map());
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [window = std::move(window), schema = std::move(schema)]() mutable
      -> Result<std::optional<arrow::RecordBatch>> {
        VIMRA_ASSIGN_OR_RETURN(auto item, window->next());
        if (!item.has_value()) return std::optional<arrow::RecordBatch>();
        // Pages come under the page schema whatever names the file gives its columns.
        auto page = VIMRA_TRY(item->with_schema(schema));
        return std::optional<arrow::RecordBatch>(std::move(page));
      });
}

}  // namespace

Result<rt::BoxStream<arrow::RecordBatch, VimraError>> BTreeIndex::stored_pages() const {
  return open_stored_pages(*store_, batch_size_, sub_index_->page_schema());
}

sql::SendableRecordBatchStream BTreeIndex::page_data_stream() const {
  const arrow::SchemaRef schema = sub_index_->page_schema();
  // Captures the store, batch size and schema by value, not the index, so the stream may outlive
  // the index it came from.
  return sql::deferred_stream(schema, [store = store_, batch_size = batch_size_,
                                       schema]() -> sql::Result<sql::SendableRecordBatchStream> {
    auto opened = VIMRA_TRY(open_stored_pages(*store, batch_size, schema));
    // Same pages, with the error type changed from VimraError to SqlError as each pull is
    // returned.
    auto pages = rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
        [pages = std::move(opened)]() mutable -> sql::BatchResult { return VIMRA_TRY(pages->next()); });
    return sql::stream_adapter(schema, std::move(pages));
  });
}

Result<PageStatistics> page_stats(const arrow::RecordBatch& chunk) {
  const arrow::ArrayRef& values = chunk.column(0);
  // Also guards the reads below, which take row 0 and row length - 1.
  if (values->length() == 0) return std::unexpected(VimraError::internal("received an empty batch in btree training"));
  auto min = sql::ScalarValue::from_array(*values, 0);
  // error text kept as a display: a value the SQL engine cannot take is Internal, its error's text shown
  if (!min) return std::unexpected(VimraError::internal("failed to get min value from batch: " + min.error().to_string()));
  auto max = sql::ScalarValue::from_array(*values, values->length() - 1);
  // error text kept as a display: as for the min
  if (!max) return std::unexpected(VimraError::internal("failed to get max value from batch: " + max.error().to_string()));
  // First and last row serve as min and max only because the chunk is sorted. With nulls in front,
  // [null, 4, 9] gives null, 9 and one null. The page number 0 is overwritten by
  // write_btree_pages.
  return PageStatistics{std::move(*min), std::move(*max), static_cast<uint32_t>(values->logical_null_count()), 0};
}

Status write_btree_pages(std::unique_ptr<IndexWriter> pages_out, const arrow::DataTypeRef& value_type,
                         const std::function<Result<std::optional<arrow::RecordBatch>>()>& next_chunk,
                         const BTreeSubIndex& sub_index, const IndexStore& store, uint32_t page_size) {
  std::vector<PageStatistics> pages;
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> chunk, next_chunk());
    if (!chunk) break;
    VIMRA_ASSIGN_OR_RETURN(PageStatistics stats, page_stats(*chunk));
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch page, sub_index.train_page(*chunk));
    VIMRA_TRY(pages_out->write_record_batch(std::move(page)));
    // Pages are numbered in the order written, and readers find page n by that number and the
    // batch size. Each chunk but the last must therefore hold exactly `page_size` rows: with 4,
    // chunks of 4, 4 and 2 read back as written, while a short chunk in the middle would shift
    // every page after it.
    stats.page_number = static_cast<uint32_t>(pages.size());
    pages.push_back(std::move(stats));
  }
  // The page file is completed before the lookup is begun, so a failure up to here writes no
  // lookup naming pages that were never finished.
  VIMRA_TRY(pages_out->finish());
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch lookup, page_lookup_batch(pages, value_type));
  arrow::Metadata metadata = lookup.schema()->metadata();
  // Added to the metadata the lookup already carries. load reads it back through
  // batch_size_from_metadata.
  metadata[kBTreeBatchSizeKey] = std::to_string(page_size);
  const arrow::SchemaRef schema = lookup.schema()->with_metadata(std::move(metadata));
  VIMRA_ASSIGN_OR_RETURN(auto lookup_out, store.new_index_file(kBTreePageLookupFile, schema));
  // Puts the batch under the very schema the lookup file was opened with, added metadata included.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch with_metadata, lookup.with_schema(schema));
  VIMRA_TRY(lookup_out->write_record_batch(std::move(with_metadata)));
  return lookup_out->finish();
}

Status train_btree_index(TrainingSource&& source, const BTreeSubIndex& sub_index, const IndexStore& store,
                         uint32_t page_size) {
  VIMRA_ASSIGN_OR_RETURN(auto pages_out, store.new_index_file(kBTreePageDataFile, sub_index.page_schema()));
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream chunks, std::move(source).scan_ordered_chunks(page_size));
  // Taken from the stream's schema, not from a chunk, so a source without rows still yields a
  // lookup of the right type.
  const arrow::DataTypeRef value_type = chunks->schema()->field(0)->data_type();
  // `chunks` may be captured by reference because write_btree_pages pulls it to the end, or to an
  // error, before returning.
  return write_btree_pages(
      std::move(pages_out), value_type,
      [&chunks]() -> Result<std::optional<arrow::RecordBatch>> { return VIMRA_TRY(chunks->next()); }, sub_index,
      store, page_size);
}

}  // namespace vimra::index
