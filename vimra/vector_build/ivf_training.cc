/*
 * Produces the IVF model of a vector column and the training samples that k-means and the
 * quantizers learn from. load_or_build_ivf settles whether a model is reused, retrained or trained
 * anew; training draws a sample, normalises it for Cosine, drops non-finite vectors and runs
 * k-means. Sampling reads the whole column when it is small, picks single rows when the column is
 * not nullable, and otherwise reads random blocks of rows until enough valid vectors have arrived.
 * Changing the number or order of random draws changes the sample that a fixed seed gives.
 */
#include "vimra/vector_build/ivf_training.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/sql/expr.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra/dataset/record_batch_stream.h"
#include "vimra/fragment/take_rows.h"
#include "vimra/exec/knn.h"
#include "vimra/scan/scanner.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-linalg/normalize.h"

namespace vimra {

using linalg::DistanceType;

// Gives the caller's centroids as a finished model, or none when there are none or `retrain` is
// set; in the latter case train_ivf_model_on_sample starts k-means from them. They must be exactly
// `num_partitions` rows of `dim` values.
Result<std::optional<index::IvfModel>> given_ivf_model(uint64_t dim, const IvfBuildParams& params) {
  if (!params.centroids || params.retrain) return std::nullopt;
  const auto& centroids = *params.centroids;
  const uint64_t values = static_cast<uint64_t>(centroids.length()) * static_cast<uint64_t>(centroids.value_length());
  const uint64_t expected = params.num_partitions * dim;
  if (values != expected) {
    return std::unexpected(VimraError::index(fmt::format("IVF centroids length mismatch: {} != {}", values, expected)));
  }
  // The count alone would let 8 rows of 4 pass for 4 rows of 8, an index of the wrong
  // dimension.
  if (static_cast<uint64_t>(centroids.value_length()) != dim ||
      static_cast<uint64_t>(centroids.length()) != params.num_partitions) {
    return std::unexpected(VimraError::index(
        fmt::format("IVF centroids shape mismatch: {} rows of {} values, expected {} rows of {}", centroids.length(),
                    centroids.value_length(), params.num_partitions, dim)));
  }
  return index::IvfModel::create(params.centroids, std::nullopt);
}

// Cosine vectors are normalised before the finite test, so a row that normalising leaves
// non-finite is dropped too. The result can be shorter than the sample, even empty.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> usable_training_vectors(
    std::shared_ptr<const arrow::FixedSizeListArray> sample, DistanceType distance_type) {
  if (distance_type == DistanceType::Cosine) {
    sample = VIMRA_TRY(linalg::normalize_vectors(*sample));
  }
  auto mask = index::finite_vector_mask(*sample);
  auto kept = VIMRA_TRY(arrow::compute::filter(*sample, *mask));
  return std::static_pointer_cast<const arrow::FixedSizeListArray>(kept);
}

Result<index::IvfModel> train_ivf_model_on_sample(const arrow::FixedSizeListArray& sample, DistanceType distance_type,
                                                  const IvfBuildParams& params, const GeneratorSource& generators) {
  // The sample is borrowed for the call only.
  VIMRA_ASSIGN_OR_RETURN(auto vectors,
                         usable_training_vectors(std::shared_ptr<const arrow::FixedSizeListArray>(
                                                     std::shared_ptr<const arrow::FixedSizeListArray>{}, &sample),
                                                 distance_type));
  // The vectors are normalised by now, and between unit vectors the squared L2 distance is 2 -
  // 2cos, so L2 orders them as Cosine would.
  const DistanceType training = distance_type == DistanceType::Cosine ? DistanceType::L2 : distance_type;
  const uint64_t dim = static_cast<uint64_t>(vectors->value_length());
  if (dim == 0) return std::unexpected(VimraError::invalid_input("IVF training: the vectors have no elements"));
  VIMRA_CHECK(training != DistanceType::Cosine, "Cosine metric should be done by normalized L2 distance");
  const arrow::TypeId element = vectors->value_field()->data_type()->id();
  const bool float_elements = element == arrow::TypeId::Float16 || element == arrow::TypeId::Float32 ||
                              element == arrow::TypeId::Float64;
  // Int8 becomes floating point unless the metric is Hamming; UInt8 passes only with Hamming, and
  // floats pass as they are. So Int8 with Hamming, or UInt8 with L2, ends in the error below.
  if (element == arrow::TypeId::Int8 && training != DistanceType::Hamming) {
    auto converted = VIMRA_TRY(FixedSizeListArrayExt::convert_to_floating_point(vectors));
    vectors = std::static_pointer_cast<const arrow::FixedSizeListArray>(converted);
  } else if (!float_elements && !(element == arrow::TypeId::UInt8 && training == DistanceType::Hamming)) {
    return std::unexpected(VimraError::index(fmt::format("Unsupported data type {} with distance type {}",
                                                         vectors->value_field()->data_type()->debug_string(),
                                                         linalg::to_string(training))));
  }
  // The child array may hold more than this array's rows, so exactly length x dim values are cut
  // out, starting at the first row's offset: 100 rows of 8 give 800 values.
  const arrow::ArrayRef values =
      vectors->values()->slice(vectors->value_offset(0), vectors->length() * static_cast<int64_t>(dim));
  const auto initial = params.retrain ? params.centroids : nullptr;
  VIMRA_ASSIGN_OR_RETURN(index::KMeans model,
                         index::train_kmeans_model(values, initial, dim, params.num_partitions,
                                                   static_cast<uint32_t>(params.max_iters), 1, training,
                                                   params.sample_rate, generators));
  auto centroids = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(model.centroids, static_cast<int32_t>(dim)));
  return index::IvfModel::create(centroids, model.loss);
}

// Draws a uniform value in [0, range); `range` must not be 0, which would divide by zero. For
// range 10, UINT64_MAX % 10 is 5, so draws from UINT64_MAX - 5 upwards are retried and the values
// below that split evenly into blocks of 10.
uint64_t uniform_below_u64(Xoshiro256pp& rng, uint64_t range) {
  // Rejection of the top partial block keeps every value equally likely.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  for (;;) {
    const uint64_t v = rng.next_u64();
    if (v < limit) return v % range;
  }
}

SampleBins::SampleBins(uint64_t num_rows, uint64_t rows_per_bin, Xoshiro256pp rng)
    : num_rows_(num_rows),
      rows_per_bin_(rows_per_bin),
      num_bins_(num_rows / rows_per_bin + (num_rows % rows_per_bin != 0 ? 1 : 0)),
      rng_(rng) {}

// Clamping shortens the last bin: 10 rows at 4 per bin make 3 bins, and bin 2 is rows 8 and 9.
RowRange SampleBins::range(uint64_t bin) const {
  const uint64_t start = std::min(bin * rows_per_bin_, num_rows_);
  return {start, std::min(start + rows_per_bin_, num_rows_)};
}

// Hands out the prepared bins first and then, for a small sample, further random bins until each
// has been given once. The retry loop ends because it is entered only while an unseen bin remains,
// though it needs more tries as fewer are left.
std::optional<uint64_t> SampleBins::next() {
  if (pos_ < start_.size()) return start_[pos_++];
  if (!draw_more_ || seen_.size() >= num_bins_) return std::nullopt;
  for (;;) {
    const uint64_t bin = num_bins_ == 1 ? 0 : uniform_below_u64(rng_, num_bins_);
    if (seen_.insert(bin).second) return bin;
  }
}

// Groups rows into bins of about one storage block, so that a random pick reads neighbouring rows
// together; a row wider than the block gets its own bin. For 1,000,000 rows of 512 bytes, a
// 4096-byte block and a hint of 65,536, a bin is 8 rows and there are 125,000 bins. As 5 x 65,536
// = 327,680 is below the row count, 8,192 starting bins are drawn.
SampleBins random_sample_bins(uint64_t num_rows, uint64_t sample_size_hint, uint64_t block_size, uint64_t row_width,
                              const GeneratorSource& generators) {
  const uint64_t rows_per_bin = std::max<uint64_t>(1, block_size / std::max<uint64_t>(1, row_width));
  SampleBins bins(num_rows, rows_per_bin, generators ? generators() : Xoshiro256pp::from_os_random());
  const uint64_t n = bins.num_bins_;
  const bool small = sample_size_hint <= UINT64_MAX / 5 && 5 * sample_size_hint < num_rows;
  if (small) {
    // Reservoir sampling of min(k, n) distinct starting bins.
    const uint64_t k = std::min(sample_size_hint / rows_per_bin, n);
    bins.start_.reserve(k);
    for (uint64_t i = 0; i < n; ++i) {
      if (i < k) {
        bins.start_.push_back(i);
      } else {
        // Bin i enters with probability k / (i + 1) and evicts a random earlier one, which leaves
        // every bin equally likely to be among the k.
        const uint64_t j = uniform_below_u64(bins.rng_, i + 1);
        if (j < k) bins.start_[j] = i;
      }
    }
    // Without this, next() could draw a starting bin again and sample the same rows twice.
    bins.seen_.insert(bins.start_.begin(), bins.start_.end());
    bins.draw_more_ = true;
  } else {
    bins.start_.resize(n);
    for (uint64_t i = 0; i < n; ++i) bins.start_[i] = i;
    // Fisher-Yates shuffle from the back; all bins are listed here, so next() needs no further
    // draws.
    for (uint64_t i = n; i > 1; --i) std::swap(bins.start_[i - 1], bins.start_[uniform_below_u64(bins.rng_, i)]);
  }
  return bins;
}

namespace {

VimraError sample_error(std::string text) { return VimraError::index("Sample training data: " + std::move(text)); }

Xoshiro256pp fresh(const GeneratorSource& generators) {
  return generators ? generators() : Xoshiro256pp::from_os_random();
}

// Reservoir sampling over row offsets: for n = 3 of m = 5 it starts with 0, 1, 2, then row 3
// replaces a slot if a draw from 0 to 3 is below 3, and row 4 likewise from 0 to 4. The offsets
// can come out unsorted. It does not look at nulls, so the caller uses it only for non-nullable
// columns.
Result<arrow::RecordBatch> random_rows(const Dataset& dataset, std::shared_ptr<const Schema> projection, uint64_t n,
                                       const GeneratorSource& generators) {
  VIMRA_ASSIGN_OR_RETURN(uint64_t m, dataset.count_rows());
  std::vector<uint64_t> offsets;
  offsets.reserve(std::min(n, m));
  Xoshiro256pp rng = fresh(generators);
  for (uint64_t i = 0; i < m; ++i) {
    if (i < n) {
      offsets.push_back(i);
    } else {
      const uint64_t k = uniform_below_u64(rng, i + 1);
      if (k < n) offsets[k] = i;
    }
  }
  return dataset.take(offsets, std::move(projection));
}

// The valid vectors of the kept columns in column and row order, the first n of them, as
// one column copied once: what interleaving the recorded (batch, row) pairs gives, since the
// pairs are every valid row in that order. Only for fixed-size lists of fixed-width items
// without null items; none for anything else, which is interleaved. vector_index_bench's
// training sample (65,536 of 1,000,000 nullable rows x 128) takes 0.043-0.047 s so, beside
// 0.061-0.066 s interleaved and 0.007 s for a pread of its bytes.
std::optional<arrow::ArrayRef> gather_valid_vectors(const std::vector<arrow::ArrayRef>& columns, uint64_t n) {
  if (columns.empty() || columns[0]->data_type()->id() != arrow::TypeId::FixedSizeList) return std::nullopt;
  const arrow::DataTypeRef& type = columns[0]->data_type();
  switch (type->field()->data_type()->id()) {
    case arrow::TypeId::Int8:
    case arrow::TypeId::UInt8:
    case arrow::TypeId::Int16:
    case arrow::TypeId::UInt16:
    case arrow::TypeId::Float16:
    case arrow::TypeId::Int32:
    case arrow::TypeId::UInt32:
    case arrow::TypeId::Float32:
    case arrow::TypeId::Int64:
    case arrow::TypeId::UInt64:
    case arrow::TypeId::Float64: break;
    default: return std::nullopt;
  }
  const auto item_width = type->field()->data_type()->byte_width();
  if (!item_width) return std::nullopt;
  const int64_t size = type->fixed_size();
  if (size <= 0) return std::nullopt;
  // Each column must pass, since the copy takes only value bytes: a null item would lose its mark,
  // and another type would be misread.
  for (const auto& c : columns) {
    const auto& d = c->data();
    if (!c->data_type()->equals(*type) || d.children.size() != 1 || d.children[0].null_count() != 0 ||
        d.children[0].buffers.empty()) {
      return std::nullopt;
    }
  }
  const int64_t row_bytes = size * *item_width;
  // The cap of INT64_MAX / row_bytes keeps the byte count below from overflowing when n is very
  // large.
  const int64_t want = static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX / static_cast<uint64_t>(row_bytes)));
  int64_t valid = 0;
  for (const auto& c : columns) valid += c->length() - c->null_count();
  arrow::MutableBuffer out(std::min(valid, want) * row_bytes);
  int64_t rows = 0;
  for (const auto& c : columns) {
    if (rows >= want) break;
    const auto& d = c->data();
    const auto& child = d.children[0];
    const uint8_t* base = child.buffers[0].data() + child.offset * *item_width;
    // Runs of valid rows are copied whole.
    for (int64_t r = 0; r < d.length && rows < want;) {
      if (d.is_null(r)) {
        ++r;
        continue;
      }
      // The run stops at a null, at the end of the column or when `want` is reached: for valid,
      // valid, null, valid and want = 3 it copies rows 0 and 1, then row 3.
      int64_t e = r + 1;
      while (e < d.length && rows + (e - r) < want && !d.is_null(e)) ++e;
      // Two offsets apply: `base` already skips the child's offset, counted in items, and d.offset
      // shifts the list rows. With 128 Float32 items a row is 512 bytes, so row 3 of a list array
      // with offset 2 starts 2,560 bytes after `base`.
      out.extend(base + (d.offset + r) * row_bytes, (e - r) * row_bytes);
      rows += e - r;
      r = e;
    }
  }
  arrow::ArrayData values;
  values.type = type->field()->data_type();
  values.length = rows * size;
  values.buffers = {std::move(out).finish()};
  arrow::ArrayData lists;
  lists.type = type;
  lists.length = rows;
  lists.children = {std::move(values)};
  return arrow::make_array(std::move(lists));
}

// Reads random bins until at least n valid vectors have arrived or the bins run out, so a column
// with many nulls costs more reads and can give fewer than n. The caller keeps n below the row
// count, which also bounds the reserve for `picks`.
Result<arrow::RecordBatch> random_chunks(const Dataset& dataset, const std::string& column, const Field& field,
                                         std::shared_ptr<const Schema> projection, uint64_t num_rows, uint64_t n,
                                         const GeneratorSource& generators) {
  const uint64_t width = DataTypeExt::byte_width_opt(*field.data_type()).value_or(4096);
  auto bins = std::make_shared<SampleBins>(
      random_sample_bins(num_rows, n, dataset.object_store->block_size, width, generators));
  // Bins are drawn as the reader asks for ranges, not all up front; the lambda shares ownership of
  // `bins` because the stream outlasts this statement.
  auto ranges = rt::stream_from_fn<RowRange, VimraError>([bins]() -> std::expected<std::optional<RowRange>, VimraError> {
        auto bin = bins->next();
        if (!bin) return std::nullopt;
        return bins->range(*bin);
      });
  VIMRA_ASSIGN_OR_RETURN(uint64_t width_in_flight, io::get_io_parallelism(*dataset.object_store));
  auto stream = dataset.take_range_stream(std::move(ranges), std::move(projection),
                                          std::max<uint64_t>(1, width_in_flight));
  std::vector<arrow::RecordBatch> batches;
  std::vector<std::pair<size_t, size_t>> picks;
  picks.reserve(n);
  uint64_t usable = 0;
  // The count is checked after each kept batch, so that even n = 0 reads one batch: the
  // result then still has the column's type.
  for (;;) {
    auto next = stream->next();
    if (!next) return std::unexpected(std::move(next).error());
    if (!*next) break;
    arrow::RecordBatch batch = std::move(**next);
    arrow::ArrayRef vectors = batch.column_by_name(column);
    if (!vectors) return std::unexpected(sample_error("column " + column + " does not exist in return"));
    const int64_t nulls = vectors->null_count();
    // Skips empty batches as well, since 0 >= 0. `number` is therefore the index among the kept
    // batches, not among those read.
    if (nulls >= vectors->length()) continue;
    usable += static_cast<uint64_t>(vectors->length() - nulls);
    const size_t number = batches.size();
    for (int64_t r = 0; r < vectors->length(); ++r) {
      if (vectors->is_valid(r)) picks.emplace_back(number, static_cast<size_t>(r));
    }
    batches.push_back(std::move(batch));
    if (usable >= n) break;
  }
  // Reads still in flight are dropped unread with the stream.
  stream.reset();
  // gather_valid_vectors stops at n by itself; the interleaved path can overshoot with its last
  // batch and is cut to n at the end.
  if (!batches.empty() && batches[0].num_columns() == 1) {
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(batches.size());
    for (const auto& b : batches) columns.push_back(b.column(0));
    if (auto gathered = gather_valid_vectors(columns, n)) {
      return VIMRA_TRY(arrow::RecordBatch::try_new(batches[0].schema(), {std::move(*gathered)}));
    }
  }
  auto rows = interleave_batch_rows(batches, picks);
  // error text kept as a display: a sample that cannot be assembled is Index with Arrow's text
  if (!rows) return std::unexpected(sample_error(rows.error().to_string()));
  if (static_cast<uint64_t>(rows->num_rows()) > n) return rows->slice(0, static_cast<int64_t>(n));
  return std::move(*rows);
}

// The filter keeps nulls of a nullable column out of the sample. Concatenating with the stream's
// schema keeps the column in the result even when no row is left.
Result<arrow::RecordBatch> all_rows(const Dataset& dataset, const std::string& column, bool nullable) {
  Scanner scanner = dataset.scan();
  VIMRA_TRY(scanner.project({column}));
  if (nullable) scanner.set_filter_expr(sql::is_not_null(sql::col(column)));
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, scanner.into_stream());
  auto batches = VIMRA_TRY(scan_stream_item(sql::collect(*stream)));
  return VIMRA_TRY(arrow::compute::concat_batches(stream->schema(), batches));
}

}  // namespace

// For a plain vector column the result has at most `sample_size` vectors. For a List column the
// limit counts rows, and all vectors of the rows picked are returned, so the total can be above or
// below `sample_size`.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> sample_training_vectors(const Dataset& dataset,
                                                                               const std::string& column,
                                                                               uint64_t sample_size,
                                                                               const GeneratorSource& generators) {
  VIMRA_ASSIGN_OR_RETURN(uint64_t num_rows, dataset.count_rows());
  const Field* field = dataset.manifest->schema.field(column);
  if (!field) return std::unexpected(sample_error("column " + column + " does not exist in schema"));
  const arrow::DataTypeRef type = field->data_type();
  const bool multivector = type && type->id() == arrow::TypeId::List;
  // Rounded up, with 128 rows as the least: 65,536 gives 64 and so 128, while 300,000 gives 292.
  const uint64_t n = multivector ? std::max<uint64_t>(sample_size / 1030 + (sample_size % 1030 != 0 ? 1 : 0), 128)
                                 : sample_size;
  Result<arrow::RecordBatch> batch = std::unexpected(VimraError::internal("no sample read"));
  if (num_rows > n) {
    VIMRA_ASSIGN_OR_RETURN(Schema projected, dataset.manifest->schema.project({column}));
    auto projection = std::make_shared<const Schema>(std::move(projected));
    batch = field->nullable ? random_chunks(dataset, column, *field, std::move(projection), num_rows, n, generators)
                            : random_rows(dataset, std::move(projection), n, generators);
  } else {
    batch = all_rows(dataset, column, field->nullable);
  }
  arrow::ArrayRef vectors = VIMRA_TRY(std::move(batch)).column_by_name(column);
  if (!vectors) return std::unexpected(sample_error("column " + column + " does not exist in return"));
  if (vectors->data_type()->id() == arrow::TypeId::FixedSizeList) {
    return std::static_pointer_cast<const arrow::FixedSizeListArray>(vectors);
  }
  if (vectors->data_type()->id() == arrow::TypeId::List) {
    const auto& lists = static_cast<const arrow::ListArray&>(*vectors);
    arrow::ArrayRef items = lists.values();
    if (items->data_type()->id() == arrow::TypeId::FixedSizeList) {
      // The vectors of the sampled rows only, from the first row's start to the last's end.
      const int64_t start = lists.length() == 0 ? 0 : lists.value_offset(0);
      const int64_t end = lists.length() == 0 ? 0 : lists.value_offset(lists.length());
      // With offsets 6, 9, 14 the slice covers items 6 to 13, eight vectors; the whole child could
      // also hold vectors of rows outside this array.
      return std::static_pointer_cast<const arrow::FixedSizeListArray>(items->slice(start, end - start));
    }
  }
  return std::unexpected(sample_error("column " + column + " is not a FixedSizeListArray"));
}

// Centroids that can be used as given end the work before the column is read. Otherwise the sample
// is partitions x rate, for example 256 x 256 = 65,536; the division test comes first because a
// wrapped product would ask for far too small a sample.
Result<index::IvfModel> train_ivf_model(const Dataset& dataset, const std::string& column, uint64_t dim,
                                        DistanceType distance_type, const IvfBuildParams& params,
                                        const GeneratorSource& generators) {
  VIMRA_ASSIGN_OR_RETURN(std::optional<index::IvfModel> given, given_ivf_model(dim, params));
  if (given) return std::move(*given);
  if (params.sample_rate != 0 && params.num_partitions > UINT64_MAX / params.sample_rate) {
    return std::unexpected(VimraError::invalid_input("IVF training: num_partitions x sample_rate is too large"));
  }
  VIMRA_ASSIGN_OR_RETURN(auto sample, sample_training_vectors(dataset, column, params.num_partitions * params.sample_rate,
                                                              generators));
  return train_ivf_model_on_sample(*sample, distance_type, params, generators);
}

// The dataset is required even when a model is attached, because the column's dimension is looked
// up before the choice is made. An attached model takes precedence over `ivf_params`: it is
// returned as a copy, or with `retrain` supplies the partition count.
Result<index::IvfModel> load_or_build_ivf(const Dataset* dataset, const std::string& column,
                                          DistanceType distance_type, const std::optional<IvfBuildParams>& ivf_params,
                                          const std::optional<index::IvfModel>& ivf, bool retrain,
                                          const GeneratorSource& generators) {
  if (!dataset) return std::unexpected(VimraError::invalid_input("dataset not set before loading or building IVF"));
  VIMRA_ASSIGN_OR_RETURN(uint64_t dim, vector_column_dim(*dataset->manifest->schema.to_arrow(), column));
  if (!ivf) {
    if (!ivf_params) return std::unexpected(VimraError::invalid_input("IVF build params not set"));
    return train_ivf_model(*dataset, column, dim, distance_type, *ivf_params, generators);
  }
  if (retrain) {
    // Only the partition count carries over; k-means starts afresh.
    return train_ivf_model(*dataset, column, dim, distance_type, IvfBuildParams::for_retrain(ivf->num_partitions()),
                           generators);
  }
  return *ivf;
}

}  // namespace vimra
