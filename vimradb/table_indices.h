#pragma once
// The index operations of a table: creating an index over one column (the column's type
// checked against the kind, open vector counts derived from the table), listing and
// describing the indices through the engine's statistics text, prewarming one, waiting
// until named indices cover every row, and the table's storage and fragment statistics.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/json/value.h"
#include "platform/rt/clock.h"
#include "vimra-index/common/index_params.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra-linalg/distance_type.h"
#include "vimradb/dataset_wrapper.h"
#include "vimradb/error.h"

namespace vimradb {

class BaseTable;

// Vector index requests; an open count is derived from the table.
struct IvfFlatIndexBuilder {
  std::optional<uint32_t> num_partitions;
  uint32_t sample_rate = 256;
  uint32_t max_iterations = 50;
  vimra::linalg::DistanceType distance_type = vimra::linalg::DistanceType::L2;
};

struct IvfPqIndexBuilder {
  std::optional<uint32_t> num_partitions;
  std::optional<uint32_t> num_sub_vectors;
  uint32_t sample_rate = 256;
  uint32_t max_iterations = 50;
  vimra::linalg::DistanceType distance_type = vimra::linalg::DistanceType::L2;
};

struct IvfHnswPqIndexBuilder {
  std::optional<uint32_t> num_partitions;
  std::optional<uint32_t> num_sub_vectors;
  uint32_t sample_rate = 256;
  uint32_t max_iterations = 50;
  uint32_t m = 20;
  uint32_t ef_construction = 300;
  vimra::linalg::DistanceType distance_type = vimra::linalg::DistanceType::L2;
};

struct IvfHnswSqIndexBuilder {
  std::optional<uint32_t> num_partitions;
  uint32_t sample_rate = 256;
  uint32_t max_iterations = 50;
  uint32_t m = 20;
  uint32_t ef_construction = 300;
  vimra::linalg::DistanceType distance_type = vimra::linalg::DistanceType::L2;
};

// The kind of index a request asks for; the alternative's position is its code.
struct IndexKind {
  struct Auto {};
  struct BTree {};
  struct Bitmap {};
  struct LabelList {};
  struct FTS {
    vimra::index::InvertedIndexParams params;
  };
  using Variant = std::variant<Auto, BTree, Bitmap, LabelList, FTS, IvfFlatIndexBuilder, IvfPqIndexBuilder,
                               IvfHnswPqIndexBuilder, IvfHnswSqIndexBuilder>;
  Variant value = Auto{};
};

struct IndexBuilder {
  std::vector<std::string> columns;
  IndexKind index;
  bool replace = true;
};

// Column type classes over the field's Arrow type.
// A FixedSizeList of Float16/32/64 or UInt8, as the type or inside any number of Lists.
bool is_vector_column(const arrow::DataType& type);
bool is_btree_column(const arrow::DataType& type);
bool is_bitmap_column(const arrow::DataType& type);
bool is_label_list_column(const arrow::DataType& type);
bool is_full_text_column(const arrow::DataType& type);

// max(1, floor(sqrt(rows))).
uint32_t square_root_partitions(uint64_t rows);
// max(1, low 32 bits of rows x dimension / 1,280,000,000).
uint32_t hnsw_partitions(uint64_t rows, uint64_t dimension);
// dimension / 16 when it divides, else / 8 when that divides, else 1.
uint32_t sub_vectors_for_dimension(uint64_t dimension);
// The dimension of a FixedSizeList or of a List of FixedSizeList; the engine's Index error
// "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but {}"
// otherwise.
Result<uint64_t> ivf_pq_dimension(const arrow::DataType& type);

// What a request resolves to before the engine is called: the engine kind and its
// parameters. A vector kind carries the derived counts beside its parameter object.
struct ResolvedIndexRequest {
  std::string column;
  vimra::index::IndexType index_type = vimra::index::IndexType::BTree;
  std::shared_ptr<const vimra::index::IndexParams> params;
  // Vector kinds: the resolved counts and stage values.
  struct Vector {
    size_t kind = 0;  // the IndexKind alternative
    uint32_t num_partitions = 1;
    std::optional<uint32_t> num_sub_vectors;
    uint32_t ivf_max_iters = 50;
    uint32_t ivf_sample_rate = 256;
    uint32_t pq_max_iters = 50;
    uint32_t sq_sample_rate = 256;
    uint32_t m = 20;
    uint32_t ef_construction = 300;
    vimra::linalg::DistanceType distance_type = vimra::linalg::DistanceType::L2;
  };
  std::optional<Vector> vector;
};

// The vector builders' parameter object of the resolved stages: IVF (10,240 shuffle batches,
// 2 at once, no retraining), then PQ, HNSW and PQ, or HNSW and SQ; index file version 1.
std::shared_ptr<const vimra::index::IndexParams> vector_index_params(const ResolvedIndexRequest::Vector& v);

// Steps 1 to 3 of a creation: the checks and derivations, over the table's schema and (only
// when a count is derived) its row count.
Result<ResolvedIndexRequest> resolve_index_request(BaseTable& table, const IndexBuilder& request);

// The whole creation: resolve, then the engine call under write access.
Result<void> create_table_index(BaseTable& table, DatasetConsistencyWrapper& dataset, IndexBuilder request);

// The database layer's kinds of index.
enum class TableIndexType : uint8_t { IvfFlat, IvfPq, IvfHnswPq, IvfHnswSq, BTree, Bitmap, LabelList, FTS };

// "IVF_FLAT", "IVF_PQ", ..., "BTREE", "BITMAP", "LABEL_LIST", "FTS".
std::string_view to_string(TableIndexType type);
// The listing's reading: upper-cased first; "the input value {} is not a valid IndexType".
Result<TableIndexType> parse_table_index_type(std::string_view text);
// The statistics record's reading: exact names only.
json::Result<std::optional<TableIndexType>> table_index_type_from_json(const json::Value& v);

struct IndexConfig {
  std::string name;
  std::vector<std::string> columns;
  TableIndexType index_type = TableIndexType::BTree;
  bool operator==(const IndexConfig&) const = default;
};

struct IndexStatistics {
  uint64_t num_indexed_rows = 0;
  uint64_t num_unindexed_rows = 0;
  TableIndexType index_type = TableIndexType::BTree;
  std::optional<vimra::linalg::DistanceType> distance_type;
  std::optional<uint32_t> num_indices;
  std::optional<double> loss;
};

// The engine's statistics text read strictly; the errors are the InvalidInput texts of
// `index_stats`.
Result<IndexStatistics> parse_index_statistics(std::string_view text);

Result<std::vector<IndexConfig>> list_table_indices(DatasetConsistencyWrapper& dataset);
Result<std::optional<IndexStatistics>> table_index_stats(DatasetConsistencyWrapper& dataset, std::string_view name);
Result<void> prewarm_table_index(DatasetConsistencyWrapper& dataset, std::string_view name);

// The longest wait accepted: 7,200 s.
inline constexpr std::chrono::nanoseconds kMaxIndexWait = std::chrono::seconds(7200);
// "7200s", "1.5s", "250ms", "0ns": a duration as the wait's messages print it.
std::string duration_debug_text(std::chrono::nanoseconds d);
// Polls the table's listing and statistics once a second on `clock` until every name is
// listed without unindexed rows. A cancelled `cancel` ends the wait with a Runtime error: at
// once on the machine's clock, at the next tick of any other clock.
Result<void> wait_for_table_index(BaseTable& table, const std::vector<std::string>& names,
                                  std::chrono::nanoseconds timeout, rt::Clock& clock, const rt::CancelToken& cancel);

inline constexpr uint64_t kSmallFragmentRows = 100'000;

struct FragmentSummaryStats {
  uint64_t min = 0, max = 0, mean = 0, p25 = 0, p50 = 0, p75 = 0, p99 = 0;
  bool operator==(const FragmentSummaryStats&) const = default;
};

struct FragmentStatistics {
  uint64_t num_fragments = 0;
  uint64_t num_small_fragments = 0;
  FragmentSummaryStats lengths;
  bool operator==(const FragmentStatistics&) const = default;
};

struct TableStatistics {
  uint64_t total_bytes = 0;
  uint64_t num_rows = 0;
  uint64_t num_indices = 0;
  FragmentStatistics fragment_stats;
};

// The summary of fragment lengths in any order.
FragmentStatistics fragment_statistics(std::vector<uint64_t> lengths);

// count(0) .. count(n - 1) with at most `parallelism` in flight, in index order; a failed
// count is 0.
std::vector<uint64_t> counts_in_window(size_t n, size_t parallelism,
                                       const std::function<vimra::Result<uint64_t>(size_t)>& count);

// The table's storage, row, index and fragment figures. The fragments' physical row counts
// run at most the object store's I/O parallelism at a time.
Result<TableStatistics> table_statistics(BaseTable& table, DatasetConsistencyWrapper& dataset);

}  // namespace vimradb
