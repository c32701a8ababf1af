/*
 * Turns batches of vectors into the rows and columns an IVF index stores, by a chain of steps that
 * each take a batch and return a new one. IvfTransformer's two factories build the chain and its
 * transform passes a batch through it, stopping at the first error. The steps share no object;
 * they meet in the columns, so their order matters: the partition column has to exist before the
 * range filter and the residual step read it, and the quantizing step comes last because it
 * removes the vector column. The assignment loss travels beside the rows as text in the schema
 * metadata, written by loss_text and read back by the shuffler through parse_loss_text.
 */
#include "vimra-index/vector/ivf/transformer.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/arrow/compute/take.h"
#include "platform/utf8/quoted.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/field.h"
#include "vimra-index/common/index_settings.h"
#include "vimra-index/vector/ivf/residual.h"
#include "vimra-index/vector/kmeans.h"
#include "vimra-linalg/normalize.h"

namespace vimra::index {

namespace {

std::string quoted(std::string_view s) { return utf8::debug_quoted(s); }

// Rows `keep` of the batch; the batch itself when every row stays.
Result<arrow::RecordBatch> keep_rows(const arrow::RecordBatch& batch, std::vector<uint32_t> keep, bool always_take) {
  // Comparing the counts is enough because callers push each row index at most once, in rising
  // order: as many entries as rows means exactly 0, 1, 2 and so on. With always_take the rows are
  // gathered even then.
  if (!always_take && keep.size() == static_cast<size_t>(batch.num_rows())) return batch;
  return VIMRA_TRY(arrow::compute::take_record_batch(batch, *arrow::UInt32Array::from_vector(std::move(keep))));
}

// Checks n elements from position `from` of the child array, which is an element position and not
// a vector number. Validity is not looked at, so callers rule out null elements first. With n of 0
// the answer is true.
template <typename M>
bool all_finite(const arrow::Array& values, int64_t from, int64_t n) {
  const auto& a = arrow::as<arrow::PrimitiveArray<M>>(values);
  for (int64_t i = from; i < from + n; ++i) {
    auto v = a.value(i);
    if constexpr (std::is_same_v<typename M::Native, arrow::Half>) {
      // A half float with all five exponent bits set is an infinity or a NaN: 0x7C00 and 0x7E00
      // both match the mask, while the largest finite value, 0x7BFF, leaves 0x7800 and passes.
      if ((v.bits & 0x7C00) == 0x7C00) return false;
    } else {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// Whether vector i of the list array can be indexed (the element rules of KeepFiniteVectors).
bool vector_usable(const arrow::FixedSizeListArray& vectors, int64_t i) {
  if (vectors.is_null(i)) return false;
  const arrow::Array& values = *vectors.values();
  const int64_t size = vectors.value_length();
  // value_offset gives the vector's place in the child array, so a sliced list array is read at
  // the right elements.
  const int64_t from = vectors.value_offset(i);
  for (int64_t j = from; j < from + size; ++j) {
    // Null elements are ruled out before the type switch, since all_finite would read whatever
    // number is stored in a null's slot.
    if (values.is_null(j)) return false;
  }
  switch (values.type_id()) {
    case arrow::TypeId::Float16: return all_finite<arrow::Float16Type>(values, from, size);
    case arrow::TypeId::Float32: return all_finite<arrow::Float32Type>(values, from, size);
    case arrow::TypeId::Float64: return all_finite<arrow::Float64Type>(values, from, size);
    case arrow::TypeId::Int8:
    // Integers have no NaN or infinity, so the null checks above settle these types.
    case arrow::TypeId::UInt8: return true;
    // An element type not listed makes each vector unusable, so KeepFiniteVectors drops such rows
    // instead of reporting an error. finite_vector_mask below differs: there such a type passes.
    default: return false;
  }
}

}  // namespace

// Writes the loss in a form parse_loss_text reads back to the same value, so nothing is lost
// between the partition step and the shuffler's sum.
std::string loss_text(double v) {
  // Negative zero compares equal too and is written "0" instead of "-0".
  if (v == 0.0) return "0";
  // Without a precision the fixed form is the shortest that reads back as the same value.
  char buf[512];
  // The fixed form can be long: the largest double has 309 digits, and one near 1e-308 with 17
  // significant digits takes about 326 characters. Both fit the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

// ---- Flatten ----

std::string Flatten::debug_string() const { return fmt::format("Flatten {{ column: {} }}", quoted(column_)); }

// Makes one output row per vector of a multivector row and repeats the row id for it. The result
// holds just the row id and the vectors; other columns of the batch and its schema metadata are
// not carried over. A batch without the column, or with plain vectors, is handed back whole.
Result<arrow::RecordBatch> Flatten::transform(const arrow::RecordBatch& batch) const {
  arrow::ArrayRef col = batch.column_by_name(column_);
  if (col == nullptr || col->type_id() == arrow::TypeId::FixedSizeList) return batch;
  if (col->type_id() != arrow::TypeId::List) {
    return std::unexpected(VimraError::index(
        fmt::format("Flatten: column {} is not a vector: {}", column_, col->data_type()->to_string())));
  }
  const auto& list = arrow::as<arrow::ListArray>(*col);
  if (list.values()->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(fmt::format("Flatten: the items of column {} are not vectors: {}", column_,
                                                         list.values()->data_type()->to_string())));
  }
  // The row id is the one link from a flattened vector back to its row, so a multivector batch
  // without it is refused.
  arrow::ArrayRef ids = batch.column_by_name(kRowIdColumn);
  if (ids == nullptr || ids->type_id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::index("Flatten: a multivector batch needs a UInt64 _rowid column"));
  }
  const auto& row_ids = arrow::as<arrow::UInt64Array>(*ids);
  // The vectors of the valid rows, found by their own offsets: a null list holds no vector
  // even where its offsets span some, and a sliced column starts past offset 0. (Refusing
  // such a batch, as taking the values whole would have to, fails an index build over a
  // column with null or sliced lists that the rows themselves answer.)
  std::vector<uint64_t> out_ids;
  std::vector<uint32_t> picks;
  // For rows with ids 7 and 9 whose lists span child positions 2..4 and 4..5, picks becomes 2, 3,
  // 4 and out_ids becomes 7, 7, 9. An empty list adds nothing, so its row disappears.
  for (int64_t r = 0; r < list.length(); ++r) {
    if (list.is_null(r)) continue;
    for (int64_t v = list.value_offset(r); v < list.value_offset(r) + list.value_length(r); ++v) {
      out_ids.push_back(row_ids.value(r));
      picks.push_back(static_cast<uint32_t>(v));
    }
  }
  // The picks are absolute positions in the child array, so they are taken from list.values() as
  // it stands, not from a cut of it.
  VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef vectors,
                         arrow::compute::take(*list.values(), *arrow::UInt32Array::from_vector(std::move(picks))));
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{row_id_field(), arrow::field(column_, list.values()->data_type(), true)});
  return VIMRA_TRY(arrow::RecordBatch::try_new(std::move(schema),
                                               {arrow::UInt64Array::from_vector(std::move(out_ids)), vectors}));
}

// ---- NormalizeTransformer ----

std::string NormalizeTransformer::debug_string() const {
  return fmt::format("NormalizeTransformer {{ input_column: {}, output_column: {} }}", quoted(input_column_),
                     output_column_ ? "Some(" + quoted(*output_column_) + ")" : std::string("None"));
}

// Without an output column the unit vectors replace the input under the same name, which is how
// the chain uses this step: the later steps are given that one name. With an output column both
// versions stay in the batch.
Result<arrow::RecordBatch> NormalizeTransformer::transform(const arrow::RecordBatch& batch) const {
  arrow::ArrayRef col = batch.column_by_name(input_column_);
  if (col == nullptr) {
    return std::unexpected(
        VimraError::index(fmt::format("Normalize Transform: column {} not found in RecordBatch", input_column_)));
  }
  if (col->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(fmt::format("Normalize Transform: column {} is not a vector: {}",
                                                         input_column_, col->data_type()->to_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(auto unit, linalg::normalize_vectors(arrow::as<arrow::FixedSizeListArray>(*col)));
  if (!output_column_) return VIMRA_TRY(RecordBatchExt::replace_column_by_name(batch, input_column_, unit));
  return VIMRA_TRY(
      RecordBatchExt::try_with_column(batch, arrow::field(*output_column_, unit->data_type(), true), unit));
}

// ---- KeepFiniteVectors ----

std::string KeepFiniteVectors::debug_string() const {
  return fmt::format("KeepFiniteVectors {{ column: {} }}", quoted(column_));
}

// Drops whole rows whose vector cannot be indexed. A batch without the column passes unchanged,
// and a column that is neither a vector nor a list of vectors is an error.
Result<arrow::RecordBatch> KeepFiniteVectors::transform(const arrow::RecordBatch& batch) const {
  arrow::ArrayRef col = batch.column_by_name(column_);
  if (col == nullptr) return batch;
  std::vector<uint32_t> keep;
  if (col->type_id() == arrow::TypeId::FixedSizeList) {
    const auto& vectors = arrow::as<arrow::FixedSizeListArray>(*col);
    for (int64_t i = 0; i < vectors.length(); ++i) {
      if (vector_usable(vectors, i)) keep.push_back(static_cast<uint32_t>(i));
    }
  } else if (col->type_id() == arrow::TypeId::List &&
             arrow::as<arrow::ListArray>(*col).values()->type_id() == arrow::TypeId::FixedSizeList) {
    // A multivector row stays when it holds a list and every vector of it can be indexed.
    const auto& list = arrow::as<arrow::ListArray>(*col);
    // The list offsets below index this child array directly, so v is a vector number in it and r
    // is a row of the batch.
    const auto& vectors = arrow::as<arrow::FixedSizeListArray>(*list.values());
    for (int64_t r = 0; r < list.length(); ++r) {
      if (list.is_null(r)) continue;
      // Starts true, so a row with an empty but non-null list stays. One unusable vector ends the
      // inner loop and drops the whole row, its good vectors included.
      bool ok = true;
      for (int64_t v = list.value_offset(r); ok && v < list.value_offset(r) + list.value_length(r); ++v) {
        ok = vector_usable(vectors, v);
      }
      if (ok) keep.push_back(static_cast<uint32_t>(r));
    }
  } else {
    return std::unexpected(VimraError::index(fmt::format("KeepFiniteVectors: column {} is not a fixed size list: {}",
                                                         column_, col->data_type()->to_string())));
  }
  // When nothing was dropped the batch itself comes back and the gathering is spared.
  return keep_rows(batch, std::move(keep), false);
}

// ---- PartitionTransformer ----

Result<std::shared_ptr<const PartitionTransformer>> PartitionTransformer::create(
    std::shared_ptr<const arrow::FixedSizeListArray> centroids, DistanceType distance_type, std::string column,
    std::optional<SpeedupSetting> speedup) {
  std::shared_ptr<PartitionTransformer> t(new PartitionTransformer());
  // A setting given by the caller wins; otherwise the process-wide index settings decide.
  const SpeedupSetting setting = speedup.value_or(IndexSettings::from_process().hnsw_speedup());
  // Cuts the child values to the range these centroids cover, since a sliced list array shares the
  // larger child. Four centroids of dimension 8 that start at vector 2 give offset 16 and length
  // 32.
  arrow::ArrayRef values =
      centroids->values()->slice(centroids->value_offset(0), centroids->length() * centroids->value_length());
  VIMRA_ASSIGN_OR_RETURN(t->index_, build_centroid_graph(values, static_cast<uint32_t>(centroids->value_length()),
                                                         distance_type, setting));
  // The centroids are moved in after the graph is built, because the lines above still read them
  // through the parameter. index_ may be empty at this point; transform then compares against the
  // centroids directly.
  t->centroids_ = std::move(centroids);
  t->distance_type_ = distance_type;
  t->input_column_ = std::move(column);
  return std::shared_ptr<const PartitionTransformer>(std::move(t));
}

// Reads the whole text as one decimal number, or gives nothing. Leading or trailing space, an
// empty text, a lone sign and hex are refused, and the shuffler counts a refused text as 0.0.
std::optional<double> parse_loss_text(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign is removed by hand and applied at the end:
  // "+1.5" gives 1.5 and "-2" gives -2, while "+-3" is refused by the next check.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // from_chars would take a second sign, "nan(...)" and nothing else the decimal syntax lacks;
  // hex needs its own format and white space is never skipped.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-' || rest.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0.0;
  // Comparing `end` with the end of the text is what refuses trailing characters: "1.5x" parses as
  // 1.5 but stops one character early.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (end != rest.data() + rest.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  // A magnitude past the double range reads as infinity, a tiny one as zero (or a denormal).
  if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(rest).c_str(), nullptr);
  return negative ? -v : v;
}

std::string PartitionTransformer::debug_string() const {
  // Stays None when create built no centroid graph.
  std::string index = debug::none();
  if (index_) {
    index = debug::some_text(debug::Struct("SimpleIndex")
                                 .field_text("store", index_->storage->debug_string())
                                 .field_text("index", index_->graph->debug_string())
                                 .finish());
  }
  return debug::Struct("PartitionTransformer")
      .field_text("centroids", centroids_->debug_string())
      .field_text("distance_type", linalg::debug_name(distance_type_))
      .field("input_column", input_column_)
      .field("output_column", output_column_)
      .field_text("index", index)
      .finish();
}

namespace {

arrow::Error invalid(std::string m) { return arrow::Error::invalid_argument(std::move(m)); }

}  // namespace

// Appends the id of the nearest centroid found for each vector and stores the sum of the distances
// in the schema metadata. The search goes through the centroid graph when there is one, and
// through KMeans::find_partitions otherwise. A batch that already has the partition column passes
// unchanged, so it gets no loss here.
Result<arrow::RecordBatch> PartitionTransformer::transform(const arrow::RecordBatch& batch) const {
  if (batch.column_by_name(output_column_) != nullptr) return batch;
  arrow::ArrayRef col = batch.column_by_name(input_column_);
  if (col == nullptr) {
    return std::unexpected(VimraError::index(
        fmt::format("PartitionTransformer: column {} not found in the RecordBatch", input_column_)));
  }
  if (col->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(fmt::format("PartitionTransformer: column {} is not a FixedSizeListArray: {}",
                                                         input_column_, col->data_type()->to_string())));
  }
  const size_t n = static_cast<size_t>(batch.num_rows());
  // A row left without a value becomes a null id, and the shuffler refuses a batch with null ids.
  // This is one reason the chain removes null and non-finite vectors before this step.
  std::vector<std::optional<uint32_t>> ids(n);
  double loss = 0.0;
  const auto& vectors = arrow::as<arrow::FixedSizeListArray>(*col);
  if (index_) {
    // The graph holds Float32 centroids of the centroid dimension.
    if (vectors.values()->type_id() != arrow::TypeId::Float32 || vectors.value_length() != centroids_->value_length()) {
      return std::unexpected(VimraError::from_arrow_error(invalid("Centroids and vectors have incompatible types")));
    }
    // Row r is read at r * dim, counted from the batch's first vector: with dimension 4, row 3
    // takes elements 12 to 15. The dimension check above keeps these spans aligned with the
    // vectors.
    auto values = list_values<arrow::Float32Type>(vectors);
    const size_t dim = static_cast<size_t>(vectors.value_length());
    for (size_t r = 0; r < n; ++r) {
      if (vectors.is_null(static_cast<int64_t>(r))) continue;
      // Without a hit the id stays null and the loss is not touched.
      if (auto hit = search_nearest_centroid(*index_, values.subspan(r * dim, dim))) {
        ids[r] = hit->first;
        loss += hit->second;
      }
    }
  } else {
    if (vectors.value_length() != centroids_->value_length()) {
      return std::unexpected(VimraError::from_arrow_error(invalid("Centroids and vectors have different dimensions")));
    }
    const arrow::TypeId c = centroids_->values()->type_id();
    arrow::TypeId v = vectors.values()->type_id();
    std::shared_ptr<const arrow::FixedSizeListArray> converted;
    // Int8 vectors are compared with Float32 centroids after conversion. Setting v to Float32 lets
    // them pass the pairing check below, and `converted` owns the new array for as long as `input`
    // refers to it.
    if (c == arrow::TypeId::Float32 && v == arrow::TypeId::Int8) {
      VIMRA_ASSIGN_OR_RETURN(auto f, FixedSizeListArrayExt::convert_to_floating_point(col));
      converted = std::static_pointer_cast<const arrow::FixedSizeListArray>(f);
      v = arrow::TypeId::Float32;
    }
    const auto& input = converted ? *converted : vectors;
    // Apart from that conversion, both sides must have the same element type, one of the four the
    // switch below handles.
    const bool paired = c == v && (c == arrow::TypeId::UInt8 || c == arrow::TypeId::Float16 ||
                                   c == arrow::TypeId::Float32 || c == arrow::TypeId::Float64);
    if (!paired) {
      return std::unexpected(VimraError::from_arrow_error(invalid("Centroids and vectors have incompatible types")));
    }
    const size_t dim = static_cast<size_t>(centroids_->value_length());
    // A start value, because the result type needs one; each branch of the switch assigns over it.
    arrow::Result<Assignment> a = std::unexpected(invalid(""));
    switch (c) {
      case arrow::TypeId::UInt8:
        a = KMeans::find_partitions<uint8_t>(list_values<arrow::UInt8Type>(*centroids_), list_values<arrow::UInt8Type>(input),
                                             dim, distance_type_);
        break;
      case arrow::TypeId::Float16:
        a = KMeans::find_partitions<arrow::Half>(list_values<arrow::Float16Type>(*centroids_),
                                                 list_values<arrow::Float16Type>(input), dim, distance_type_);
        break;
      case arrow::TypeId::Float32:
        a = KMeans::find_partitions<float>(list_values<arrow::Float32Type>(*centroids_),
                                           list_values<arrow::Float32Type>(input), dim, distance_type_);
        break;
      // This can only be Float64, since the pairing check let through just four types and three
      // have their own case.
      default:
        a = KMeans::find_partitions<double>(list_values<arrow::Float64Type>(*centroids_),
                                            list_values<arrow::Float64Type>(input), dim, distance_type_);
        break;
    }
    const Assignment assigned = VIMRA_TRY(std::move(a));
    for (size_t r = 0; r < n && r < assigned.membership.size(); ++r) {
      // A vector that was given no partition keeps a null id and adds nothing to the loss.
      if (!assigned.assigned(r)) continue;
      ids[r] = assigned.membership[r];
      loss += assigned.distances[r];
    }
  }
  auto ids_array = arrow::UInt32Array::from_optional(ids);
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch out,
                         RecordBatchExt::try_with_column(batch, arrow::field(output_column_, arrow::uint32(), true),
                                                         ids_array));
  // Works on a copy of the metadata, so other entries survive and an older loss is replaced.
  // Distances of 0.5 and 1.25 give the text "1.75". The sum covers all assigned rows of the batch,
  // including those PartitionFilter removes afterwards.
  arrow::Metadata meta = out.schema()->metadata();
  meta[std::string(kLossKey)] = loss_text(loss);
  return VIMRA_TRY(RecordBatchExt::with_schema_metadata(out, std::move(meta)));
}

// ---- PartitionFilter ----

std::string PartitionFilter::debug_string() const {
  return fmt::format("PartitionFilter {{ column: {}, partition_range: {}..{} }}", quoted(column_), range_.first,
                     range_.second);
}

// Keeps the rows whose partition lies in a half-open range: 2..5 keeps partitions 2, 3 and 4, and
// a range with equal ends keeps no row. The schema metadata, and so the loss, is not recomputed
// for the rows that remain.
Result<arrow::RecordBatch> PartitionFilter::transform(const arrow::RecordBatch& batch) const {
  arrow::ArrayRef col = batch.column_by_name(column_);
  if (col == nullptr) {
    return std::unexpected(
        VimraError::index(fmt::format("PartitionFilter: column {} not found in the RecordBatch", column_)));
  }
  if (col->type_id() != arrow::TypeId::UInt32) {
    return std::unexpected(VimraError::index(
        fmt::format("PartitionFilter: column {} is not UInt32: {}", column_, col->data_type()->to_string())));
  }
  std::vector<uint32_t> keep;
  auto ids = arrow::as<arrow::UInt32Array>(*col).values();
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= range_.first && ids[i] < range_.second) keep.push_back(static_cast<uint32_t>(i));
  }
  return keep_rows(batch, std::move(keep), true);
}

// ---- the quantizing steps ----

namespace {

// The codes appended as `output` (not nullable, no metadata) and the vectors removed.
Result<arrow::RecordBatch> swap_in_codes(const arrow::RecordBatch& batch, const std::string& input,
                                         const std::string& output, arrow::ArrayRef codes) {
  // The non-nullable field relies on each row having a code, which fits the chain because null
  // vectors were dropped before this step.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch with,
                         RecordBatchExt::try_with_column(batch, arrow::field(output, codes->data_type(), false), codes));
  return VIMRA_TRY(RecordBatchExt::drop_column(with, input));
}

}  // namespace

std::string PQTransformer::debug_string() const { return fmt::format("PQTransformer(input={}, output={})", input_, output_); }

// Replaces the vectors by their product quantization codes. If the code column is already there
// the batch comes back as it is, with the vector column still in it if it had one.
Result<arrow::RecordBatch> PQTransformer::transform(const arrow::RecordBatch& batch) const {
  if (batch.column_by_name(output_) != nullptr) return batch;
  arrow::ArrayRef col = batch.column_by_name(input_);
  if (col == nullptr) return std::unexpected(VimraError::index(fmt::format("PQ Transform: column {} not found in batch", input_)));
  if (col->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(
        fmt::format("PQ Transform: column {} is not a fixed size list, got {}", input_, col->data_type()->to_string())));
  }
  VIMRA_ASSIGN_OR_RETURN(auto codes, quantizer_.transform(*col));
  return swap_in_codes(batch, input_, output_, codes);
}

std::string SQTransformer::debug_string() const { return fmt::format("SQTransformer(input={}, output={})", input_, output_); }

// Unlike PQTransformer, this has no early return for a batch that already holds codes: the input
// column must be present, and its elements must be floating point.
Result<arrow::RecordBatch> SQTransformer::transform(const arrow::RecordBatch& batch) const {
  arrow::ArrayRef col = batch.column_by_name(input_);
  if (col == nullptr) return std::unexpected(VimraError::index(fmt::format("SQ Transform: column {} not found in batch", input_)));
  if (col->type_id() != arrow::TypeId::FixedSizeList) return std::unexpected(VimraError::index("input column is not vector type"));
  const auto& elem = *arrow::as<arrow::FixedSizeListArray>(*col).values()->data_type();
  if (!elem.is_floating()) return std::unexpected(VimraError::index("unsupported data type: " + elem.to_string()));
  VIMRA_ASSIGN_OR_RETURN(auto codes, quantizer_.transform(*col));
  return swap_in_codes(batch, input_, output_, codes);
}

std::string FlatTransformer::debug_string() const {
  return fmt::format("FlatTransformer {{ input_column: {} }}", quoted(input_column_));
}

Result<arrow::RecordBatch> FlatTransformer::transform(const arrow::RecordBatch& batch) const {
  arrow::ArrayRef col = batch.column_by_name(input_column_);
  if (col == nullptr) {
    return std::unexpected(VimraError::index(fmt::format("FlatTransform: column {} not found in batch", input_column_)));
  }
  // Dropping first and appending after amounts to a rename that moves the vectors to the end of
  // the batch. `col` keeps a reference, so the data outlives the drop.
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch without, RecordBatchExt::drop_column(batch, input_column_));
  // Nullability follows the data of this batch. In the chain null vectors are already gone, so the
  // field comes out non-nullable for each batch.
  return VIMRA_TRY(RecordBatchExt::try_with_column(
      without, arrow::field(std::string(kFlatColumn), col->data_type(), col->null_count() > 0), col));
}

// ---- the chain ----

namespace {

// Steps 1 to 5, shared by every chain: flatten, normalise for Cosine, keep indexable
// vectors, assign partitions by `assign`, cut to the range.
Status common_steps(IvfTransformer& chain, const std::shared_ptr<const arrow::FixedSizeListArray>& centroids,
                    DistanceType distance_type, DistanceType assign, const std::string& column,
                    const std::optional<std::pair<uint32_t, uint32_t>>& range) {
  chain.centroids = centroids;
  // Has to be first: the steps after it work on one vector per row, and the partition step rejects
  // a list column.
  chain.transformers.push_back(std::make_shared<const Flatten>(column));
  if (distance_type == DistanceType::Cosine) chain.transformers.push_back(std::make_shared<const NormalizeTransformer>(column));
  // Placed after normalising, so the values checked are the ones that get assigned and encoded,
  // and before the assignment, so that unusable vectors never reach it.
  chain.transformers.push_back(std::make_shared<const KeepFiniteVectors>(column));
  VIMRA_ASSIGN_OR_RETURN(auto part, PartitionTransformer::create(centroids, assign, column));
  chain.transformers.push_back(std::move(part));
  // Cutting right after the assignment spares the residual and quantizing steps the rows outside
  // the range.
  if (range) chain.transformers.push_back(std::make_shared<const PartitionFilter>(std::string(kPartitionIdColumn), *range));
  return {};
}

// For two unit vectors the squared L2 distance is 2 - 2cos, so a cosine of 0.5 gives 1 and a
// cosine of 1 gives 0: the nearest under one is the nearest under the other. This holds because
// the chain normalises for Cosine before it assigns.
DistanceType assignment_distance(DistanceType t) { return t == DistanceType::Cosine ? DistanceType::L2 : t; }

}  // namespace

Result<IvfTransformer> IvfTransformer::create_with_residual(std::shared_ptr<const arrow::FixedSizeListArray> centroids,
                                                            DistanceType distance_type, const std::string& column,
                                                            const ProductQuantizer& quantizer,
                                                            std::optional<std::pair<uint32_t, uint32_t>> range) {
  IvfTransformer chain;
  const DistanceType assign = assignment_distance(distance_type);
  chain.distance_type = assign;
  // Both distances are passed on purpose: the caller's one decides whether the vectors are
  // normalised, the other how partitions are found. Passing `assign` twice would lose the
  // normalising step for Cosine.
  VIMRA_TRY(common_steps(chain, centroids, distance_type, assign, column, range));
  // True for L2 and for Cosine, which was mapped to L2 above. For other distances the vectors are
  // encoded as they are. The residual step needs the partition ids, and it must precede
  // PQTransformer, which drops the vector column.
  if (assign == DistanceType::L2) {
    chain.transformers.push_back(
        std::make_shared<const ResidualTransform>(centroids, std::string(kPartitionIdColumn), column));
  }
  chain.transformers.push_back(std::make_shared<const PQTransformer>(quantizer, column, std::string(kPqCodeColumn)));
  return chain;
}

Result<IvfTransformer> IvfTransformer::create(std::shared_ptr<const arrow::FixedSizeListArray> centroids,
                                              DistanceType distance_type, const std::string& column,
                                              const Quantizer& quantizer,
                                              std::optional<std::pair<uint32_t, uint32_t>> range) {
  // Product quantization has its own chain because it may encode residuals; the chains below never
  // add that step.
  if (const auto* pq = std::get_if<ProductQuantizer>(&quantizer)) {
    return create_with_residual(std::move(centroids), distance_type, column, *pq, range);
  }
  IvfTransformer chain;
  const DistanceType assign = assignment_distance(distance_type);
  const auto* scalar = std::get_if<ScalarQuantizer>(&quantizer);
  // A scalar-quantized chain reports L2 for Cosine, while a flat chain keeps reporting Cosine,
  // although both normalise the vectors and assign them by L2.
  chain.distance_type = scalar != nullptr ? assign : distance_type;
  VIMRA_TRY(common_steps(chain, centroids, distance_type, assign, column, range));
  if (scalar != nullptr) {
    chain.transformers.push_back(std::make_shared<const SQTransformer>(*scalar, column, std::string(kSqCodeColumn)));
  } else {
    chain.transformers.push_back(std::make_shared<const FlatTransformer>(column));
  }
  return chain;
}

// Each step sees the result of the one before. The first error is returned and the remaining steps
// do not run; with no steps the input batch comes back.
Result<arrow::RecordBatch> IvfTransformer::transform(const arrow::RecordBatch& batch) const {
  arrow::RecordBatch current = batch;
  for (const auto& t : transformers) {
    current = VIMRA_TRY(t->transform(current));
  }
  return current;
}

std::string_view to_string(SubIndexType t) { return t == SubIndexType::Flat ? "FLAT" : "HNSW"; }

// Matches the exact upper-case names that to_string gives, so "flat" is an error.
Result<SubIndexType> sub_index_type_from_str(std::string_view text) {
  if (text == "FLAT") return SubIndexType::Flat;
  if (text == "HNSW") return SubIndexType::Hnsw;
  return std::unexpected(VimraError::index("unknown sub index type " + std::string(text)));
}

// Gives one flag per vector, without nulls in the mask itself. A null vector or one with a null
// element is false; element types other than the three float types are judged by nulls alone.
std::shared_ptr<const arrow::BooleanArray> finite_vector_mask(const arrow::FixedSizeListArray& vectors) {
  std::vector<bool> out;
  const auto& values = *vectors.values();
  const int64_t size = vectors.value_length();
  for (int64_t i = 0; i < vectors.length(); ++i) {
    if (vectors.is_null(i)) {
      out.push_back(false);
      continue;
    }
    const int64_t from = vectors.value_offset(i);
    bool ok = true;
    for (int64_t j = from; ok && j < from + size; ++j) ok = !values.is_null(j);
    if (ok) {
      switch (values.type_id()) {
        case arrow::TypeId::Float16: ok = all_finite<arrow::Float16Type>(values, from, size); break;
        case arrow::TypeId::Float32: ok = all_finite<arrow::Float32Type>(values, from, size); break;
        case arrow::TypeId::Float64: ok = all_finite<arrow::Float64Type>(values, from, size); break;
        default: break;
      }
    }
    out.push_back(ok);
  }
  return arrow::BooleanArray::from_vector(out);
}

}  // namespace vimra::index
