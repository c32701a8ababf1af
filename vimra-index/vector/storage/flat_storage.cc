/*
 * Keeps vectors uncompressed in an Arrow batch beside their row ids and measures distances from a
 * query to them. A storage is built by checking the batch's columns, then holding shared pointers
 * to the arrays and a raw span into their values. The calculators it hands out copy the query but
 * merely point at the vectors, so whatever holds the vectors must outlive them. A float storage
 * can later give up its own column and read rows placed elsewhere, after which its methods branch
 * on `placed_`. Remapping builds a new batch and passes it through the same checks as a first
 * load.
 */
#include "vimra-index/vector/storage/flat_storage.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/compute/take.h"
#include "vimra-core/debug_format.h"
#include "platform/json/value.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {

namespace {

// Shared pointers, so the arrays outlive the batch they were looked up in.
struct Columns {
  std::shared_ptr<const arrow::UInt64Array> ids;
  std::shared_ptr<const arrow::FixedSizeListArray> vectors;
};

// Finds both columns by name, so they may stand anywhere in the batch, whereas remap_batch goes by
// position. A missing column is a Schema error, a wrong type an Index error, and the type checks
// are what make the static casts at the end valid.
Result<Columns> columns_of(const arrow::RecordBatch& batch, arrow::TypeId item) {
  arrow::ArrayRef ids = batch.column_by_name(kRowIdColumn);
  if (ids == nullptr) return std::unexpected(VimraError::schema(fmt::format("column {} not found", kRowIdColumn)));
  if (ids->type_id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::index("Row ID column is not of type UInt64"));
  }
  arrow::ArrayRef flat = batch.column_by_name("flat");
  if (flat == nullptr) return std::unexpected(VimraError::schema("column flat not found"));
  // The list type is tested first, so the cast to a fixed-size list does not run on another kind
  // of array.
  if (flat->type_id() != arrow::TypeId::FixedSizeList ||
      arrow::as<arrow::FixedSizeListArray>(*flat).values()->type_id() != item) {
    return std::unexpected(VimraError::index("flat column is not a FixedSizeList<" +
                                             std::string(item == arrow::TypeId::UInt8 ? "u8" : "f32") + "> but " +
                                             flat->data_type()->to_string()));
  }
  return Columns{std::static_pointer_cast<const arrow::UInt64Array>(ids),
                 std::static_pointer_cast<const arrow::FixedSizeListArray>(flat)};
}

}  // namespace

// In the format string a doubled brace prints one brace, and the single pair in the middle takes
// the number.
std::string FlatMetadata::to_json() const { return fmt::format(R"({{"dim":{}}})", dim); }

std::string FlatMetadata::debug_string() const { return debug::Struct("FlatMetadata").field("dim", dim).finish(); }

// The result of to_record follows the order of the name list, so rec[0] is "dim". An error from
// finish() fails the parse even though the number was already read.
json::Result<FlatMetadata> FlatMetadata::parse(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto rec = VIMRA_TRY(json::to_record(doc.root(), "struct FlatMetadata", {"dim"}));
  auto dim = VIMRA_TRY(json::to_u64(*rec[0]));
  VIMRA_TRY(doc.finish());
  return FlatMetadata{dim};
}

// Drops the reader's message and position and puts the whole input text in the error instead;
// parse keeps them.
Result<FlatMetadata> FlatMetadata::from_json(std::string_view text) {
  auto md = parse(text);
  if (!md) return std::unexpected(VimraError::index("Failed to parse index metadata: " + std::string(text)));
  return *md;
}

// Arrow's fixed-size list width is a signed 32-bit number, hence the narrowing of dim.
arrow::FieldRef FlatQuantizer::field(uint64_t dim) {
  return arrow::field("flat",
                      arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), static_cast<int32_t>(dim)),
                      true);
}

arrow::FieldRef FlatBinQuantizer::field(uint64_t dim) {
  return arrow::field("flat",
                      arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), static_cast<int32_t>(dim)),
                      true);
}

// With two fields or fewer the batch's own schema is shared, not copied. Otherwise the first two
// fields are taken by position and the schema's metadata goes with them.
arrow::SchemaRef storage_schema(const arrow::RecordBatch& batch) {
  const arrow::SchemaRef& schema = batch.schema();
  if (schema->num_fields() <= 2) return schema;
  return std::make_shared<const arrow::Schema>(arrow::Fields{schema->field(0), schema->field(1)}, schema->metadata());
}

// Rows keep their relative order. With ids 10, 11, 12 and a map of 10 to 20 and 11 to none, the
// kept positions are 0 and 2 and the new ids 20 and 12.
Result<arrow::RecordBatch> remap_batch(const arrow::RecordBatch& batch, const RowIdMap& map,
                                       const arrow::SchemaRef& schema) {
  // The column count is tested first because column(0) and column(1) are read by position from
  // here on.
  if (batch.num_columns() < 2 || batch.column(0)->type_id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::index("a storage batch holds its UInt64 row ids and its vectors as its first two columns"));
  }
  const auto& ids = arrow::as<arrow::UInt64Array>(*batch.column(0));
  const size_t n = static_cast<size_t>(ids.length());
  // The two lists grow together: new_ids[j] belongs to the row that stood at kept[j]. A push to
  // one without the other would pair ids with the wrong vectors.
  std::vector<uint32_t> kept;
  std::vector<uint64_t> new_ids;
  kept.reserve(n);
  new_ids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = ids.value(static_cast<int64_t>(i));
    auto it = map.find(r);
    // There are three outcomes: an id the map lacks stays as it is, one with a value is replaced,
    // and one mapped to an empty optional matches neither branch, which drops the row.
    if (it == map.end()) {
      kept.push_back(static_cast<uint32_t>(i));
      new_ids.push_back(r);
    } else if (it->second) {
      kept.push_back(static_cast<uint32_t>(i));
      new_ids.push_back(*it->second);
    }
  }
  auto taken = VIMRA_TRY(arrow::compute::take(*batch.column(1), *arrow::UInt32Array::from_vector(std::move(kept))));
  // Two arrays are passed, so `schema` must describe exactly these two columns, as the one from
  // storage_schema does.
  return VIMRA_TRY(arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(new_ids)), taken}));
}

// ---- float calculator ----

FlatDistCalculator::FlatDistCalculator(std::span<const float> vectors, size_t dim, std::span<const float> query,
                                       DistanceType distance_type)
    : query_(query.begin(), query.end()), vectors_(vectors), dim_(dim) {
  // Runs in the body, after the initialisers, because the choice reads query_ and dim_.
  choose_kernels(distance_type);
}

// Takes over raw pointers and the stride, not the rows, so the run and both index tables must
// outlive the calculator. A non-null position_of_ marks this mode, and vectors_ stays empty.
// position_of_ leads from row to place in the run, row_of_ from place back to row.
FlatDistCalculator::FlatDistCalculator(const PlacedRows& rows, size_t dim, std::span<const float> query,
                                       DistanceType distance_type)
    : query_(query.begin(), query.end()),
      dim_(dim),
      placed_base_(rows.base),
      placed_stride_(rows.stride),
      position_of_(rows.position_of),
      row_of_(rows.row_of),
      placed_len_(rows.len) {
  choose_kernels(distance_type);
}

// Sets either cos_ or fn_. distance_of_vector tests cos_ first and calls fn_ otherwise, so a new
// case must fill one of them.
void FlatDistCalculator::choose_kernels(DistanceType distance_type) {
  const linalg::KernelTable& k = linalg::kernels();
  switch (distance_type) {
    case DistanceType::Dot:
      fn_ = k.dot_f32;
      // The pairwise kernel gives the plain product, and this flag makes the distance 1 minus it:
      // a product of 0.25 becomes 0.75, so larger products come out nearer.
      dot_ = true;
      break;
    case DistanceType::Cosine:
      cos_ = k.cos_f32;
      // The cosine kernel expects the query's norm as an argument, so the norm kernel is kept
      // beside it.
      norm_fn_ = k.norm_f32;
      break;
    default:
      fn_ = k.l2_f32;
      // The gathering kernel is given a single dimension for query and vectors, so it is set just
      // when the two agree. Without it, distances_of_vectors goes vector by vector.
      if (query_.size() == dim_) gather_ = k.l2_gather_f32;
      break;
  }
}

// Does not compare the query's length with dim; FlatFloatStorage::dist_calculator does that before
// calling.
Result<FlatDistCalculator> FlatDistCalculator::create(std::span<const float> vectors, size_t dim,
                                                      const arrow::Array& query, DistanceType distance_type) {
  if (distance_type == DistanceType::Hamming) return std::unexpected(VimraError::not_supported("not yet implemented"));
  if (query.type_id() != arrow::TypeId::Float32) {
    return std::unexpected(VimraError::index("Unsupported data type: " + query.data_type()->to_string()));
  }
  return FlatDistCalculator(vectors, dim, arrow::as<arrow::Float32Array>(query).values(), distance_type);
}

// The hint is ignored: the result has one entry per row, indexed by row and not sorted.
std::vector<float> FlatDistCalculator::distance_all(size_t) const {
  if (position_of_ != nullptr) {
    // Placed rows: measured in the run's own order, one pass over it, each distance put at
    // its row. The pairwise kernel (or its gathering member) gives the bits the batch
    // members give.
    std::vector<float> out(placed_len_);
    constexpr size_t kStep = 64;
    uint32_t steps[kStep];
    // The offsets 0 to 63 stay the same for every block, since the base address moves on instead.
    for (size_t i = 0; i < kStep; ++i) steps[i] = static_cast<uint32_t>(i);
    float found[kStep];
    for (size_t at = 0; at < placed_len_; at += kStep) {
      // The last block may be short: 130 rows are measured as 64, 64 and 2.
      const size_t m = std::min(kStep, placed_len_ - at);
      distances_of_vectors(placed_base_ + at * placed_stride_, placed_stride_, steps, m, found);
      // Turns a place in the run back into a row: if place 5 holds row 2, its distance goes to
      // out[2].
      for (size_t i = 0; i < m; ++i) out[row_of_[at + i]] = found[i];
    }
    return out;
  }
  // A dimension of 0 counts as no vectors, which avoids dividing by zero.
  const size_t n = dim_ == 0 ? 0 : vectors_.size() / dim_;
  std::vector<float> out(n);
  if (n == 0) return out;
  // The batch members give each vector the bits its pairwise kernel gives.
  const linalg::KernelTable& k = linalg::kernels();
  if (cos_ != nullptr) {
    // The query's norm is computed once for the whole batch here, not once per vector.
    k.cos_batch_f32(query_.data(), query_.size(), k.norm_f32(query_.data(), query_.size()), vectors_.data(), dim_,
                    n, out.data());
  } else if (dot_) {
    k.dot_batch_f32(query_.data(), query_.size(), vectors_.data(), dim_, n, out.data());
  } else if (query_.size() == dim_) {
    k.l2_batch_f32(query_.data(), vectors_.data(), dim_, n, out.data());
  } else {
    // Reached for L2 when the query's length differs from dim_, because the batch kernel takes one
    // dimension for both sides.
    for (size_t i = 0; i < n; ++i) out[i] = distance(static_cast<uint32_t>(i));
  }
  return out;
}

// ---- float storage ----

Result<FlatFloatStorage> FlatFloatStorage::create(std::shared_ptr<const arrow::FixedSizeListArray> vectors,
                                                  DistanceType distance_type) {
  std::vector<uint64_t> ids(static_cast<size_t>(vectors->length()));
  // A row's id equals its position here.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      row_id_field(), arrow::field("flat", vectors->data_type(), true)});
  auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids)), vectors}));
  // Going through try_from_batch applies its checks on item type and distance type to these
  // vectors too.
  return try_from_batch(batch, FlatMetadata{static_cast<uint64_t>(vectors->value_length())}, distance_type);
}

Result<FlatFloatStorage> FlatFloatStorage::try_from_batch(const arrow::RecordBatch& input, const FlatMetadata& metadata,
                                                          DistanceType distance_type,
                                                          FragReuseIndexRef frag_reuse_index) {
  // Refused here, not only at the query: a graph's calculators from stored vectors would
  // otherwise measure a Hamming storage by L2.
  if (distance_type == DistanceType::Hamming) return std::unexpected(VimraError::not_supported("not yet implemented"));
  // Comes before the column lookup, so the ids and vectors kept below are those of the resulting
  // batch.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, with_frag_reuse(input, frag_reuse_index));
  auto cols = VIMRA_TRY(columns_of(batch, arrow::TypeId::Float32));
  FlatFloatStorage s;
  s.metadata_ = metadata;
  s.batch_ = batch;
  s.distance_type_ = distance_type;
  s.row_ids_ = cols.ids;
  s.vectors_ = cols.vectors;
  // Row offsets are computed from the column's list width, not from metadata.dim, which is kept
  // for printing and for remap.
  s.dim_ = static_cast<size_t>(cols.vectors->value_length());
  // A view into the array that vectors_ holds, so it is valid just as long as that array is.
  s.values_ = list_values<arrow::Float32Type>(*cols.vectors);
  return s;
}

// Each check and the one step that can fail come before the first member is changed, so a refusal
// leaves the storage intact. Calculators and spans obtained earlier do not keep the old arrays
// alive and must not be used after a successful call.
bool FlatFloatStorage::place_rows(PlacedRows rows) {
  const size_t n = len();
  // The columns are compared by pointer: column 0 must be the very row id array and column 1 the
  // very vector array, since to_batches rebuilds them in that order. A row must span dim_ floats,
  // so 768 dimensions means 3072 bytes.
  if (placed_ || batch_.num_columns() != 2 || batch_.column(0) != row_ids_ ||
      batch_.column(1) != vectors_ || row_ids_->null_count() != 0 || vectors_->null_count() != 0 ||
      vectors_->values()->null_count() != 0 || values_.size() != n * dim_ || !rows.stand_for(n, dim_ * sizeof(float))) {
    return false;
  }
  // The row ids are copied into a buffer of their own: the read may have left them in one
  // allocation with the vectors, which would then stay held.
  const std::span<const uint64_t> ids = row_ids_->values();
  auto own_ids = arrow::UInt64Array::from_vector(std::vector<uint64_t>(ids.begin(), ids.end()));
  auto ids_only = std::make_shared<const arrow::Schema>(arrow::Fields{batch_.schema()->field(0)},
                                                        batch_.schema()->metadata());
  auto held = arrow::RecordBatch::try_new(ids_only, {own_ids});
  if (!held) return false;
  // The full schema and the item field are saved before the batch and column are let go, because
  // to_batches needs both to rebuild them.
  schema_ = batch_.schema();
  value_field_ = vectors_->value_field();
  batch_ = std::move(*held);
  row_ids_ = std::static_pointer_cast<const arrow::UInt64Array>(own_ids);
  vectors_ = nullptr;
  // Cleared along with vectors_, whose memory it viewed.
  values_ = {};
  placed_ = std::move(rows);
  return true;
}

// Returns exactly one batch in either form, which remap and debug_string rely on when they take
// the front.
std::vector<arrow::RecordBatch> FlatFloatStorage::to_batches() const {
  if (!placed_) return {batch_};
  const size_t n = len();
  std::vector<float> values(n * dim_);
  // Copies by row id, not in the run's order, so the vectors line up with row_ids_ again. With 4
  // dimensions, row 3 starts at float 12.
  for (uint32_t i = 0; i < n; ++i) std::memcpy(values.data() + static_cast<size_t>(i) * dim_, placed_->row(i), dim_ * sizeof(float));
  // No validity is passed because place_rows accepts no nulls. The row count is given outright, as
  // it could not be worked out from the values if the dimension were 0.
  auto vectors = arrow::FixedSizeListArray::try_new(value_field_, static_cast<int32_t>(dim_),
                                                    arrow::Float32Array::from_vector(std::move(values)), std::nullopt,
                                                    static_cast<int64_t>(n));
  VIMRA_CHECK(vectors.has_value(), "placed vectors rebuild as their column");
  auto batch = arrow::RecordBatch::try_new(schema_, {row_ids_, *vectors});
  VIMRA_CHECK(batch.has_value(), "placed vectors rebuild as their batch");
  return {std::move(*batch)};
}

// The result owns a column of its own, even when this storage's rows are placed; it has to be
// placed anew if that is wanted. Columns past the second are dropped.
Result<FlatFloatStorage> FlatFloatStorage::remap(const RowIdMap& map) const {
  const arrow::RecordBatch batch = to_batches().front();
  auto remapped = VIMRA_TRY(remap_batch(batch, map, storage_schema(batch)));
  return try_from_batch(remapped, metadata_, distance_type_);
}

std::string FlatFloatStorage::debug_string() const {
  if (placed_) {
    // The text of the storage the rows came from.
    auto whole = try_from_batch(to_batches().front(), metadata_, distance_type_);
    if (whole) return whole->debug_string();
  }
  return debug::Struct("FlatFloatStorage")
      .field("metadata", metadata_)
      .field_text("batch", batch_.debug_string())
      .field_text("distance_type", linalg::debug_name(distance_type_))
      .field_text("row_ids", row_ids_->debug_string())
      .field_text("vectors", vectors_->debug_string())
      .finish();
}

Result<FlatDistCalculator> FlatFloatStorage::dist_calculator(const arrow::Array& query) const {
  // Makes sure the kernels get a query as long as the stored vectors.
  if (query.length() != static_cast<int64_t>(dim_)) {
    return std::unexpected(VimraError::index(
        fmt::format("a query of {} values for vectors of {}", query.length(), dim_)));
  }
  if (placed_) {
    // Repeats the checks of create, which takes a span of vectors and so cannot serve placed rows.
    if (distance_type_ == DistanceType::Hamming) return std::unexpected(VimraError::not_supported("not yet implemented"));
    if (query.type_id() != arrow::TypeId::Float32) {
      return std::unexpected(VimraError::index("Unsupported data type: " + query.data_type()->to_string()));
    }
    return FlatDistCalculator(*placed_, dim_, arrow::as<arrow::Float32Array>(query).values(), distance_type_);
  }
  return FlatDistCalculator::create(values_, dim_, query, distance_type_);
}

// The row's values are copied in as the query, so the query's length equals dim_ and L2 gets its
// gathering kernel. The id is not checked and must be below len().
FlatDistCalculator FlatFloatStorage::dist_calculator_from_id(uint32_t id) const {
  if (placed_) return FlatDistCalculator(*placed_, dim_, vector(id), distance_type_);
  return FlatDistCalculator(values_, dim_, vector(id), distance_type_);
}

// Picks the kernel by the same rules as choose_kernels and distance_of_vector. A change to a
// formula there has to be made here too, or pruning would compare distances on different scales.
float FlatFloatStorage::distance_between(uint32_t a, uint32_t b) const {
  const linalg::KernelTable& k = linalg::kernels();
  const float* x = vector(a).data();
  const float* y = vector(b).data();
  switch (distance_type_) {
    case DistanceType::Dot: return 1.0f - k.dot_f32(x, dim_, y, dim_);
    case DistanceType::Cosine: return k.cos_f32(x, dim_, k.norm_f32(x, dim_), y, dim_);
    default: return k.l2_f32(x, dim_, y, dim_);
  }
}

// ---- byte storage ----

float FlatBinDistCalculator::distance(uint32_t id) const {
  // Row id covers bytes id * dim_ up to (id + 1) * dim_: with 16 bytes per vector, row 3 is bytes
  // 48 to 63. The span does not check the range.
  return linalg::hamming(query_, vectors_.subspan(static_cast<size_t>(id) * dim_, dim_));
}

std::vector<float> FlatBinDistCalculator::distance_all(size_t) const {
  const size_t n = dim_ == 0 ? 0 : vectors_.size() / dim_;
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = distance(static_cast<uint32_t>(i));
  return out;
}

// Same steps as the float storage, with bytes as the item type. The distance type is recorded and
// passed on by remap, while the calculators measure Hamming distance whatever it says.
Result<FlatBinStorage> FlatBinStorage::try_from_batch(const arrow::RecordBatch& input, const FlatMetadata& metadata,
                                                      DistanceType distance_type, FragReuseIndexRef frag_reuse_index) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, with_frag_reuse(input, frag_reuse_index));
  auto cols = VIMRA_TRY(columns_of(batch, arrow::TypeId::UInt8));
  FlatBinStorage s;
  s.metadata_ = metadata;
  s.batch_ = batch;
  s.distance_type_ = distance_type;
  s.row_ids_ = cols.ids;
  s.vectors_ = cols.vectors;
  s.dim_ = static_cast<size_t>(cols.vectors->value_length());
  s.values_ = list_values<arrow::UInt8Type>(*cols.vectors);
  return s;
}

std::string FlatBinStorage::debug_string() const {
  return debug::Struct("FlatBinStorage")
      .field("metadata", metadata_)
      .field_text("batch", batch_.debug_string())
      .field_text("distance_type", linalg::debug_name(distance_type_))
      .field_text("row_ids", row_ids_->debug_string())
      .field_text("vectors", vectors_->debug_string())
      .finish();
}

Result<FlatBinStorage> FlatBinStorage::remap(const RowIdMap& map) const {
  // Works on batch_ directly, since byte storage has no placed form and its batch is complete.
  auto batch = VIMRA_TRY(remap_batch(batch_, map, storage_schema(batch_)));
  return try_from_batch(batch, metadata_, distance_type_);
}

Result<FlatBinDistCalculator> FlatBinStorage::dist_calculator(const arrow::Array& query) const {
  if (query.type_id() != arrow::TypeId::UInt8) {
    return std::unexpected(VimraError::index("Unsupported data type: " + query.data_type()->to_string()));
  }
  return FlatBinDistCalculator(values_, dim_, arrow::as<arrow::UInt8Array>(query).values());
}

// Copies the row's bytes into the calculator as its query, while the stored vectors are still just
// viewed.
FlatBinDistCalculator FlatBinStorage::dist_calculator_from_id(uint32_t id) const {
  return FlatBinDistCalculator(values_, dim_, values_.subspan(static_cast<size_t>(id) * dim_, dim_));
}

}  // namespace vimra::index
