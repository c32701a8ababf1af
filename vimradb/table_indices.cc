/*
 * Turns a request for an index into checked engine parameters, reads the engine's statistics text
 * back into typed records, and computes table-wide figures. Creation runs resolve_index_request
 * first and takes write access only once that has succeeded, so a refused request never reaches
 * the engine's create call. Listing and statistics each take a read guard on the dataset and
 * decode JSON, the listing leniently and the single-index path strictly. The wait loop holds no
 * guard of its own: it polls through the table's listing and statistics calls. Nothing is cached
 * between calls, so each one reads the dataset again.
 */
#include "vimradb/table_indices.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/rt/blocking.h"
#include "platform/utf8/quoted.h"
#include "vimra-core/tasks.h"
#include "vimra-index/vector/build_params.h"
#include "vimra-file/file_version.h"
#include "vimra-io/object_store.h"
#include "vimra/fragment/fragment.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/dataset/index_list.h"
#include "vimra/index_ops/index_statistics.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimradb/database.h"

namespace vimradb {

using arrow::DataType;
using arrow::TypeId;
using vimra::VimraError;
using vimra::index::IndexType;
using vimra::index::ScalarIndexType;

namespace {

bool is_vector_item(TypeId id) {
  return id == TypeId::Float16 || id == TypeId::Float32 || id == TypeId::Float64 || id == TypeId::UInt8;
}

bool is_int_or_utf8(const DataType& t) { return t.is_integer() || t.id() == TypeId::Utf8; }

std::string type_text(const DataType& t) { return t.to_string(); }

}  // namespace

// Recurses through List layers until it meets a FixedSizeList or something else.
// List<List<FixedSizeList<Float32>>> is accepted, while List<Float32> is refused because the
// recursion ends on a plain Float32. Acceptance here doesn't mean a dimension can be derived:
// ivf_pq_dimension and hnsw_rule take fewer shapes.
bool is_vector_column(const DataType& type) {
  if (type.id() == TypeId::FixedSizeList) return is_vector_item(type.field()->data_type()->id());
  if (type.id() == TypeId::List) return is_vector_column(*type.field()->data_type());
  return false;
}

// An allow list: a type not named here, such as a list or a struct, is refused. It also decides
// what an Auto request may fall back to, so adding a type changes both explicit BTree requests and
// Auto.
bool is_btree_column(const DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::FixedSizeBinary:
    case TypeId::Utf8: return true;
    default: return false;
  }
}

bool is_bitmap_column(const DataType& type) { return is_int_or_utf8(type); }

// Looks one level down only, so the element itself must be an integer or Utf8. A FixedSizeList of
// UInt8 satisfies both this and is_vector_column; an Auto request for such a column becomes a
// vector index, because LabelList has to be asked for by name.
bool is_label_list_column(const DataType& type) {
  if (type.id() != TypeId::List && type.id() != TypeId::FixedSizeList) return false;
  return is_int_or_utf8(*type.field()->data_type());
}

bool is_full_text_column(const DataType& type) {
  if (type.is_utf8()) return true;
  if (type.id() == TypeId::List || type.id() == TypeId::LargeList) return type.field()->data_type()->is_utf8();
  return false;
}

uint32_t square_root_partitions(uint64_t rows) {
  double root = std::sqrt(static_cast<double>(rows));
  // Converting a double outside the uint32_t range is undefined, and the largest row counts get
  // there: 2^64 - 1 rounds to 2^64 as a double, whose root is 2^32, one past the maximum.
  root = std::clamp(root, 0.0, 4294967295.0);
  const auto n = static_cast<uint32_t>(root);
  // An empty table has root 0 and still gets one partition. 10 rows give 3, and 1,000,000 rows
  // give 1000.
  return std::max<uint32_t>(n, 1);
}

// Integer division rounds down and the floor of 1 covers small tables. 1,000,000 rows of dimension
// 768 make 768,000,000, which divides to 0 and so yields 1; 10,000,000 such rows yield 6.
uint32_t hnsw_partitions(uint64_t rows, uint64_t dimension) {
  const auto n = static_cast<uint32_t>(rows * dimension / 1'280'000'000ull);
  return std::max<uint32_t>(n, 1);
}

// Tries the coarser split first: 768 gives 48, 24 is no multiple of 16 and gives 3 through the
// second test, and 100 divides by neither and gives 1.
uint32_t sub_vectors_for_dimension(uint64_t dimension) {
  if (dimension % 16 == 0) return static_cast<uint32_t>(dimension / 16);
  if (dimension % 8 == 0) return static_cast<uint32_t>(dimension / 8);
  return 1;
}

// Unwraps at most one List. A deeper nesting passes is_vector_column but ends in the error here,
// so an IVF PQ request on such a column has to name its own sub-vector count.
Result<uint64_t> ivf_pq_dimension(const DataType& type) {
  if (type.id() == TypeId::FixedSizeList) return static_cast<uint64_t>(type.fixed_size());
  if (type.id() == TypeId::List && type.field()->data_type()->id() == TypeId::FixedSizeList) {
    return static_cast<uint64_t>(type.field()->data_type()->fixed_size());
  }
  return std::unexpected(VimraDBError::vimra(VimraError::index(fmt::format(
      "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but {}", type_text(type)))));
}

namespace {

Result<uint64_t> all_rows(BaseTable& table) { return table.count_rows(std::nullopt); }

// A count given by the caller is returned as it stands and the table's rows are not counted; the
// row count is paid for only when the value has to be derived.
Result<uint32_t> sqrt_rule(BaseTable& table, std::optional<uint32_t> given) {
  if (given) return *given;
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, all_rows(table));
  return square_root_partitions(rows);
}

VimraDBError not_fixed_size_list(const std::string& name) {
  return VimraDBError::schema(fmt::format("Column '{}' is not a FixedSizeList", name));
}

// Deriving the count needs the vector dimension, which is read only from a top-level
// FixedSizeList. A List of FixedSizeList therefore works with the HNSW kinds only when the
// partition count is given. The type is tested before the rows are counted, so a refusal costs no
// count.
Result<uint32_t> hnsw_rule(BaseTable& table, const arrow::Field& field, std::optional<uint32_t> given) {
  if (given) return *given;
  if (field.data_type()->id() != TypeId::FixedSizeList) return std::unexpected(not_fixed_size_list(field.name()));
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, all_rows(table));
  return hnsw_partitions(rows, static_cast<uint64_t>(field.data_type()->fixed_size()));
}

std::shared_ptr<const vimra::index::IndexParams> scalar(ScalarIndexType kind) {
  return std::make_shared<vimra::ScalarIndexParams>(kind);
}

}  // namespace

// Dispatches on the alternative's position in IndexKind::Variant: 5 is IVF flat, 6 IVF PQ, 7 IVF
// HNSW PQ and 8 IVF HNSW SQ. Reordering or inserting alternatives in that variant shifts these
// numbers without a compile error, so the literals here must move with it.
std::shared_ptr<const vimra::index::IndexParams> vector_index_params(const ResolvedIndexRequest::Vector& v) {
  using vimra::index::HnswBuildParams;
  using vimra::index::IvfBuildParams;
  using vimra::index::PQBuildParams;
  using vimra::index::VectorIndexParams;
  VectorIndexParams params;
  switch (v.kind) {
    case 5:
      params = VectorIndexParams::ivf_flat(v.num_partitions, v.distance_type);
      break;
    case 6:
      // resolve_index_request fills the sub-vector count for kinds 6 and 7, so the fallback of 1
      // applies only to a Vector assembled elsewhere without one.
      params = VectorIndexParams::ivf_pq(v.num_partitions, 8, v.num_sub_vectors.value_or(1), v.distance_type,
                                         v.pq_max_iters);
      break;
    // The HNSW kinds share the IVF and HNSW stages and differ in the last one. Only 7 takes the PQ
    // stage; any other value that reaches this branch is built as SQ.
    default: {
      IvfBuildParams ivf(v.num_partitions);
      ivf.max_iters = v.ivf_max_iters;
      ivf.sample_rate = v.ivf_sample_rate;
      HnswBuildParams hnsw;
      hnsw.max_level = 7;
      hnsw.m = v.m;
      hnsw.ef_construction = v.ef_construction;
      hnsw.prefetch_distance = 2;
      if (v.kind == 7) {
        PQBuildParams pq;
        pq.num_sub_vectors = v.num_sub_vectors.value_or(1);
        pq.num_bits = 8;
        pq.max_iters = 50;
        pq.kmeans_redos = 1;
        pq.sample_rate = 256;
        params = VectorIndexParams::ivf_hnsw_pq(v.distance_type, std::move(ivf), hnsw, std::move(pq));
      } else {
        params = VectorIndexParams::ivf_hnsw_sq(v.distance_type, std::move(ivf), hnsw, v.sq_sample_rate);
      }
    }
  }
  params.version = vimra::index::IndexFileVersion::V3;
  // Returned as pointer to const: the version has to be set before this point, since holders of
  // the result can no longer change it.
  return std::make_shared<const VectorIndexParams>(std::move(params));
}

// Settles the kind, then checks the column type against it, then derives open counts. That order
// lets a mismatched type be refused before any row count is run. On success params is set for
// every kind, while vector is set only for the vector kinds.
Result<ResolvedIndexRequest> resolve_index_request(BaseTable& table, const IndexBuilder& request) {
  if (request.columns.size() != 1) {
    return std::unexpected(VimraDBError::schema("Multi-column (composite) indices are not yet supported"));
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::SchemaRef schema, table.schema());
  auto index = VIMRA_TRY(schema->try_index_of(request.columns.front()));
  // These references point into the schema held by the local above, so they stay valid for the
  // whole function; out.column takes its own copy of the name because the result outlives it.
  const arrow::Field& field = *schema->field(index);
  const DataType& type = *field.data_type();
  const std::string& name = field.name();

  ResolvedIndexRequest out;
  out.column = name;
  // A copy, so that Auto can be replaced by a concrete kind without touching the request. The
  // get_if pointers further down point into this local.
  IndexKind::Variant kind = request.index.value;
  // Vector types are tried first, then BTree. A FixedSizeList<Float32> column becomes IVF PQ with
  // open counts that are derived below, an Int64 column becomes BTree, and a List<Utf8> column is
  // an error although LabelList or FTS would accept it when asked for explicitly.
  if (std::holds_alternative<IndexKind::Auto>(kind)) {
    if (is_vector_column(type)) {
      IvfPqIndexBuilder pq;
      pq.sample_rate = 256;
      pq.max_iterations = 50;
      pq.distance_type = vimra::linalg::DistanceType::L2;
      kind = pq;
    } else if (is_btree_column(type)) {
      kind = IndexKind::BTree{};
    } else {
      return std::unexpected(VimraDBError::invalid_input(fmt::format(
          "there are no indices supported for the field `{}` with the data type {}", name, type_text(type))));
    }
  }
  auto refuse_schema = [&](std::string_view what) {
    return std::unexpected(VimraDBError::schema(
        fmt::format("A {} index cannot be created on the field `{}` which has data type {}", what, name, type_text(type))));
  };
  // Scalar and full-text mismatches are reported as Schema errors, vector mismatches as
  // InvalidInput. Callers that tell errors apart by kind see that difference.
  auto refuse_vector = [&](std::string_view what) {
    return std::unexpected(VimraDBError::invalid_input(fmt::format(
        "An {} index cannot be created on the column `{}` which has data type {}", what, name, type_text(type))));
  };

  if (std::holds_alternative<IndexKind::BTree>(kind)) {
    if (!is_btree_column(type)) return refuse_schema("BTree");
    out.index_type = IndexType::BTree;
    out.params = scalar(ScalarIndexType::BTree);
  } else if (std::holds_alternative<IndexKind::Bitmap>(kind)) {
    if (!is_bitmap_column(type)) return refuse_schema("Bitmap");
    out.index_type = IndexType::Bitmap;
    out.params = scalar(ScalarIndexType::Bitmap);
  } else if (std::holds_alternative<IndexKind::LabelList>(kind)) {
    if (!is_label_list_column(type)) return refuse_schema("LabelList");
    out.index_type = IndexType::LabelList;
    out.params = scalar(ScalarIndexType::LabelList);
  } else if (const auto* fts = std::get_if<IndexKind::FTS>(&kind)) {
    if (!is_full_text_column(type)) return refuse_schema("FTS");
    out.index_type = IndexType::Inverted;
    out.params = std::make_shared<vimra::index::InvertedIndexParams>(fts->params);
  } else {
    ResolvedIndexRequest::Vector v;
    // Read after Auto has been replaced, so an automatic vector index carries 6 here and never 0.
    // vector_index_params chooses its branch by this value.
    v.kind = kind.index();
    if (const auto* flat = std::get_if<IvfFlatIndexBuilder>(&kind)) {
      if (!is_vector_column(type)) return refuse_vector("IVF Flat");
      VIMRA_ASSIGN_OR_RETURN(v.num_partitions, sqrt_rule(table, flat->num_partitions));
      v.distance_type = flat->distance_type;
    } else if (const auto* pq = std::get_if<IvfPqIndexBuilder>(&kind)) {
      if (!is_vector_column(type)) return refuse_vector("IVF PQ");
      VIMRA_ASSIGN_OR_RETURN(v.num_partitions, sqrt_rule(table, pq->num_partitions));
      if (pq->num_sub_vectors) {
        v.num_sub_vectors = *pq->num_sub_vectors;
      } else {
        // Only reached when the sub-vector count is open. For a column of dimension 768 this
        // stores 48.
        VIMRA_ASSIGN_OR_RETURN(uint64_t dim, ivf_pq_dimension(type));
        v.num_sub_vectors = sub_vectors_for_dimension(dim);
      }
      v.pq_max_iters = pq->max_iterations;
      v.distance_type = pq->distance_type;
    } else if (const auto* hpq = std::get_if<IvfHnswPqIndexBuilder>(&kind)) {
      if (!is_vector_column(type)) return refuse_vector("IVF HNSW PQ");
      VIMRA_ASSIGN_OR_RETURN(v.num_partitions, hnsw_rule(table, field, hpq->num_partitions));
      if (hpq->num_sub_vectors) {
        v.num_sub_vectors = *hpq->num_sub_vectors;
      } else {
        // Needed in addition to the check in hnsw_rule: when the caller gives the partition count,
        // hnsw_rule returns before looking at the type, and fixed_size() below is meaningful only
        // for a FixedSizeList.
        if (type.id() != TypeId::FixedSizeList) return std::unexpected(not_fixed_size_list(name));
        v.num_sub_vectors = sub_vectors_for_dimension(static_cast<uint64_t>(type.fixed_size()));
      }
      v.ivf_max_iters = hpq->max_iterations;
      v.ivf_sample_rate = hpq->sample_rate;
      v.m = hpq->m;
      v.ef_construction = hpq->ef_construction;
      v.distance_type = hpq->distance_type;
    } else {
      const auto& hsq = std::get<IvfHnswSqIndexBuilder>(kind);
      if (!is_vector_column(type)) return refuse_vector("IVF HNSW SQ");
      VIMRA_ASSIGN_OR_RETURN(v.num_partitions, hnsw_rule(table, field, hsq.num_partitions));
      v.ivf_max_iters = hsq.max_iterations;
      v.ivf_sample_rate = hsq.sample_rate;
      // The one sample rate of the request feeds both the IVF stage and the SQ stage.
      v.sq_sample_rate = hsq.sample_rate;
      v.m = hsq.m;
      v.ef_construction = hsq.ef_construction;
      v.distance_type = hsq.distance_type;
    }
    out.index_type = IndexType::Vector;
    out.vector = v;
    out.params = vector_index_params(v);
  }
  return out;
}

// Resolution reads the schema and perhaps the row count through the table, and finishes before
// write access is requested. The guard is then held through the engine call and the handling of
// its failure.
Result<void> create_table_index(BaseTable& table, DatasetConsistencyWrapper& dataset, IndexBuilder request) {
  VIMRA_ASSIGN_OR_RETURN(ResolvedIndexRequest resolved, resolve_index_request(table, request));
  auto guard = VIMRA_TRY(dataset.get_mut());
  auto s = vimra::create_index(*guard, {resolved.column}, resolved.index_type, std::nullopt, resolved.params,
                               request.replace);
  // Runs while the write guard is still held and before the error is moved out on the next line;
  // swapping the two would return to the caller without it.
  if (!s) DatasetConsistencyWrapper::catch_up_after(guard.ref(), s.error());
  VIMRA_TRY(std::move(s));
  return {};
}

// ---- kinds ----

namespace {

// Indexed by the numeric value of TableIndexType, in both directions: to_string reads by position
// and parse_table_index_type turns a position back into the enum. The order must match the enum's
// declaration exactly.
constexpr std::array<std::string_view, 8> kTexts = {"IVF_FLAT", "IVF_PQ", "IVF_HNSW_PQ", "IVF_HNSW_SQ",
                                                    "BTREE",    "BITMAP", "LABEL_LIST",  "FTS"};

struct JsonName {
  std::string_view name;
  TableIndexType type;
};
// Names accepted in the strict JSON reading, matched with their case. The order is visible to
// users, because the unknown-variant message lists the names as they stand here, and the array
// size has to be raised along with any new entry.
constexpr std::array<JsonName, 17> kJsonNames = {{
    {"IVF_FLAT", TableIndexType::IvfFlat},     {"IvfFlat", TableIndexType::IvfFlat},
    {"IVF_PQ", TableIndexType::IvfPq},         {"IvfPq", TableIndexType::IvfPq},
    {"IVF_HNSW_PQ", TableIndexType::IvfHnswPq}, {"IvfHnswPq", TableIndexType::IvfHnswPq},
    {"IVF_HNSW_SQ", TableIndexType::IvfHnswSq}, {"IvfHnswSq", TableIndexType::IvfHnswSq},
    {"BTREE", TableIndexType::BTree},          {"BTree", TableIndexType::BTree},
    {"BITMAP", TableIndexType::Bitmap},        {"Bitmap", TableIndexType::Bitmap},
    {"LABEL_LIST", TableIndexType::LabelList}, {"LabelList", TableIndexType::LabelList},
    {"FTS", TableIndexType::FTS},              {"INVERTED", TableIndexType::FTS},
    {"Inverted", TableIndexType::FTS},
}};

}  // namespace

// A value outside the enum's range makes at() throw std::out_of_range instead of reading past the
// table.
std::string_view to_string(TableIndexType type) { return kTexts.at(static_cast<size_t>(type)); }

Result<TableIndexType> parse_table_index_type(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF, which bytes of non-ASCII text would be where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < kTexts.size(); ++i) {
    if (upper == kTexts[i]) return static_cast<TableIndexType>(i);
  }
  // Upper-casing "LabelList" yields no underscore, so the table's LABEL_LIST would miss it.
  // INVERTED is a second name for FTS.
  if (upper == "LABELLIST") return TableIndexType::LabelList;
  if (upper == "INVERTED") return TableIndexType::FTS;
  return std::unexpected(VimraDBError::invalid_input(fmt::format("the input value {} is not a valid IndexType", text)));
}

// JSON null means no type and is not an error. A value that is neither null nor a string fails as
// a type error, and a string outside the table as an unknown variant placed at the value's end
// position.
json::Result<std::optional<TableIndexType>> table_index_type_from_json(const json::Value& v) {
  if (v.is_null()) return std::optional<TableIndexType>();
  if (v.kind() != json::Kind::String) return std::unexpected(json::invalid_type(v, "enum IndexType"));
  for (const auto& n : kJsonNames) {
    if (v.string() == n.name) return std::optional<TableIndexType>(n.type);
  }
  std::string expected;
  for (size_t i = 0; i < kJsonNames.size(); ++i) {
    expected += (i ? ", `" : "`") + std::string(kJsonNames[i].name) + "`";
  }
  return std::unexpected(json::Error("unknown variant `" + v.string() + "`, expected one of " + expected,
                                     v.end().line, v.end().column));
}

// ---- statistics record ----

namespace {

// One element of the statistics' indices array. An empty field means the element left it out, or
// gave null for the type or the loss; parse_index_statistics decides which gaps matter.
struct Entry {
  std::optional<vimra::linalg::DistanceType> metric;
  std::optional<TableIndexType> type;
  std::optional<double> loss;
};

// A null pointer (member absent) and a JSON null both give an empty result. The upper bound passed
// to the reader is what keeps the narrowing cast from losing bits.
json::Result<std::optional<uint32_t>> optional_u32(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<uint32_t>();
  VIMRA_ASSIGN_OR_RETURN(uint64_t n, json::to_u64_at_most(*v, std::numeric_limits<uint32_t>::max(), "u32"));
  return std::optional<uint32_t>(static_cast<uint32_t>(n));
}

json::Result<Entry> decode_entry(const json::Value& v) {
  // The result is read by position, in the order the names are listed here, and an absent optional
  // member is a null pointer. Reordering the list means renumbering every fields[...] below.
  VIMRA_ASSIGN_OR_RETURN(auto fields, json::to_record_with_optional(v, "struct IndexMetadata",
                                                                    {{"metric_type", false, true},
                                                                     {"index_type", false, true},
                                                                     {"loss", false, true}}));
  Entry e;
  if (fields[0] != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(e.metric, vimra::linalg::distance_type_from_json(*fields[0]));
  }
  if (fields[1] != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(e.type, table_index_type_from_json(*fields[1]));
  }
  if (fields[2] != nullptr && !fields[2]->is_null()) {
    VIMRA_ASSIGN_OR_RETURN(double loss, json::to_f64(*fields[2]));
    e.loss = loss;
  }
  return e;
}

// The record as decoded, before the rules that span several fields are applied. It owns its
// values, so it can outlive the JSON document it was read from.
struct Impl {
  uint64_t indexed = 0;
  uint64_t unindexed = 0;
  std::vector<Entry> indices;
  std::optional<TableIndexType> type;
  std::optional<uint32_t> num_indices;
};

json::Result<Impl> decode_impl(const json::Value& v) {
  VIMRA_ASSIGN_OR_RETURN(auto fields, json::to_record_with_optional(v, "struct IndexStatisticsImpl",
                                                                    {{"num_indexed_rows", true, true},
                                                                     {"num_unindexed_rows", true, true},
                                                                     {"indices", true, true},
                                                                     {"index_type", false, true},
                                                                     {"num_indices", false, true}}));
  Impl out;
  // The first three members are dereferenced without a null test because they are declared
  // required above; the last two are optional and have to be tested.
  VIMRA_ASSIGN_OR_RETURN(out.indexed, json::to_u64(*fields[0]));
  VIMRA_ASSIGN_OR_RETURN(out.unindexed, json::to_u64(*fields[1]));
  VIMRA_ASSIGN_OR_RETURN(const std::vector<json::Value>* items, json::to_array(*fields[2]));
  for (const auto& item : *items) {
    VIMRA_ASSIGN_OR_RETURN(Entry e, decode_entry(item));
    out.indices.push_back(e);
  }
  if (fields[3] != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(out.type, table_index_type_from_json(*fields[3]));
  }
  VIMRA_ASSIGN_OR_RETURN(out.num_indices, optional_u32(fields[4]));
  return out;
}

json::Result<Impl> read_impl(std::string_view text) {
  VIMRA_ASSIGN_OR_RETURN(json::Document doc, json::Document::parse(text));
  VIMRA_ASSIGN_OR_RETURN(Impl impl, decode_impl(doc.root()));
  // Called after the record has been decoded, so a problem inside the record is reported ahead of
  // whatever finish() objects to.
  VIMRA_TRY(doc.finish());
  return impl;
}

}  // namespace

Result<IndexStatistics> parse_index_statistics(std::string_view text) {
  auto impl = read_impl(text);
  if (!impl) {
    // error text kept as a display: statistics the JSON reader refuses are InvalidInput with the reader's text
    return std::unexpected(
        VimraDBError::invalid_input("error deserializing index statistics: " + impl.error().to_string()));
  }
  // Has to come before back(), which is undefined on an empty vector.
  if (impl->indices.empty()) return std::unexpected(VimraDBError::invalid_input("index statistics is empty"));
  const Entry last = impl->indices.back();
  // The type stated for the whole record wins, and the last entry's type is used only when that
  // one is missing. Types on earlier entries are not consulted.
  std::optional<TableIndexType> type = impl->type ? impl->type : last.type;
  if (!type) return std::unexpected(VimraDBError::invalid_input("index statistics was missing index type"));
  IndexStatistics out;
  out.num_indexed_rows = impl->indexed;
  out.num_unindexed_rows = impl->unindexed;
  out.index_type = *type;
  out.distance_type = last.metric;
  out.num_indices = impl->num_indices;
  // The last entry decides whether there is a loss at all: if it has none, the result has none
  // even when earlier entries do. Earlier entries without a loss count as 0, so losses 0.5, none,
  // 0.25 give 0.25 + 0.5 = 0.75.
  if (last.loss) {
    // Negative zero is the neutral element of floating-point addition. With a single entry the sum
    // stays -0.0 and the loss comes out unchanged, even a loss of -0.0, which adding +0.0 would
    // turn into +0.0.
    double sum = -0.0;
    for (size_t i = 0; i + 1 < impl->indices.size(); ++i) sum += impl->indices[i].loss.value_or(0.0);
    out.loss = *last.loss + sum;
  }
  return out;
}

// ---- listing, statistics, prewarm ----

Result<std::vector<IndexConfig>> list_table_indices(DatasetConsistencyWrapper& dataset) {
  auto guard = VIMRA_TRY(dataset.get());
  const vimra::Dataset& ds = *guard;
  VIMRA_ASSIGN_OR_RETURN(vimra::IndexList indices, vimra::load_indices(ds));
  std::vector<IndexConfig> out;
  for (const auto& entry : *indices) {
    if (entry.name == "__vimra_frag_reuse") continue;
    // From here on, a problem with one index drops that index from the listing and doesn't fail
    // the call. Only taking the guard or loading the index list returns an error.
    auto text = vimra::index_statistics(ds, entry.name);
    if (!text) continue;
    auto doc = json::Document::parse(*text);
    if (!doc || !doc->finish() || doc->root().kind() != json::Kind::Object) continue;
    const json::Value* type_value = nullptr;
    // There is no break, so if the member appears more than once the last one counts.
    for (const auto& m : doc->root().members()) {
      if (m.name == "index_type") type_value = m.value.get();
    }
    if (type_value == nullptr || type_value->kind() != json::Kind::String) continue;
    auto type = parse_table_index_type(type_value->string());
    if (!type) continue;
    IndexConfig config{entry.name, {}, *type};
    // An index with a field id that can't be resolved to a path is left out whole, so a listed
    // index never shows a partial column list.
    bool complete = true;
    for (int32_t id : entry.fields) {
      auto path = ds.manifest->schema.field_path_by_id(id);
      if (!path || path->empty()) {
        complete = false;
        break;
      }
      // Only the leaf name is kept: a nested field a.b is listed as b.
      config.columns.push_back(path->back()->name);
    }
    if (complete) out.push_back(std::move(config));
  }
  return out;
}

Result<std::optional<IndexStatistics>> table_index_stats(DatasetConsistencyWrapper& dataset, std::string_view name) {
  // Declared outside the block so that the guard is released before the text is parsed; the parse
  // needs nothing from the dataset.
  std::string text;
  {
    auto guard = VIMRA_TRY(dataset.get());
    auto stats = vimra::index_statistics(*guard, name);
    // An unknown index is an ordinary answer, an empty optional. Every other engine error is
    // returned as an error by the line below.
    if (!stats && stats.error().kind() == VimraError::Kind::IndexNotFound) return std::optional<IndexStatistics>();
    text = VIMRA_TRY(std::move(stats));
  }
  VIMRA_ASSIGN_OR_RETURN(IndexStatistics parsed, parse_index_statistics(text));
  return std::optional<IndexStatistics>(parsed);
}

Result<void> prewarm_table_index(DatasetConsistencyWrapper& dataset, std::string_view name) {
  auto guard = VIMRA_TRY(dataset.get());
  VIMRA_TRY(vimra::prewarm_index(*guard, name));
  return {};
}

// ---- waiting ----

namespace {

std::string trimmed_fraction(uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    // Pads to the unit's full width before trailing zeros are cut, since leading zeros carry
    // value: 1.05 s arrives as 1 and 50,000,000, becomes "050000000", then "05", and prints as
    // "1.05s". Without the padding it would print as "1.5s".
    std::string f = fmt::format("{:0{}}", fraction, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + std::string(unit);
}

}  // namespace

std::string duration_debug_text(std::chrono::nanoseconds d) {
  // Negative durations are clamped to zero and print as "0ns"; cast directly to unsigned they
  // would become huge.
  const uint64_t total = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
  const uint64_t secs = total / 1'000'000'000ull;
  const uint64_t nanos = total % 1'000'000'000ull;
  // The largest unit with a non-zero whole part is chosen: 1,500,000 ns prints as "1.5ms" and 999
  // ns as "999ns".
  if (secs > 0) return trimmed_fraction(secs, nanos, 9, "s");
  if (nanos >= 1'000'000) return trimmed_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return trimmed_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return std::to_string(nanos) + "ns";
}

namespace {

// Sleeps on `clock` until `deadline` or until `cancel` is asked; true when it was. The
// machine's clock is waited on with the token, which wakes the wait at once; any other clock
// (a test's) is slept on whole and the token looked at after.
bool sleep_unless_cancelled(rt::Clock& clock, rt::Instant deadline, const rt::CancelToken& cancel) {
  if (cancel.is_cancelled()) return true;
  // A token that can never be cancelled has nothing to wake the wait for, so it also takes the
  // plain sleep.
  if (&clock != &rt::Clock::system() || !cancel.can_be_cancelled()) {
    clock.sleep_until(deadline);
    return cancel.is_cancelled();
  }
  rt::detail::BlockingRegion blocking;
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  // The mutex and condition variable are local and nobody notifies them. With a predicate that is
  // always false, spurious wake-ups are ignored and the wait ends only at the deadline or when the
  // stop token fires.
  woken.wait_until(lock, cancel.stop_token(), deadline, [] { return false; });
  return cancel.is_cancelled();
}

}  // namespace

Result<void> wait_for_table_index(BaseTable& table, const std::vector<std::string>& names,
                                  std::chrono::nanoseconds timeout, rt::Clock& clock, const rt::CancelToken& cancel) {
  if (timeout > kMaxIndexWait) {
    return std::unexpected(
        VimraDBError::invalid_input("timeout must be less than " + duration_debug_text(kMaxIndexWait)));
  }
  const rt::Instant start = clock.now();
  // A working copy that shrinks as indices complete. The lambdas below hold it by reference, so
  // their messages name only the indices still outstanding at that moment.
  std::vector<std::string> awaited = names;
  // Clamped at zero so that a clock that steps backwards doesn't yield a negative elapsed time.
  auto elapsed = [&] { return std::max(clock.now() - start, rt::Duration::zero()); };
  // The names still awaited, as a list of quoted names.
  auto awaited_list = [&] {
    std::string list = "[";
    for (size_t i = 0; i < awaited.size(); ++i) list += (i ? ", " : "") + utf8::debug_quoted(awaited[i]);
    return list + "]";
  };
  auto cancelled = [&] {
    return std::unexpected(VimraDBError::runtime(fmt::format("the wait for indices {} was cancelled", awaited_list())));
  };
  // With a zero or negative timeout the body never runs, and the call goes straight to the final
  // statistics check and the timeout error.
  while (elapsed() < timeout) {
    if (cancel.is_cancelled()) return cancelled();
    VIMRA_ASSIGN_OR_RETURN(std::vector<IndexConfig> listed, table.list_indices());
    // Finished names are collected first and erased after the loop, because erasing from awaited
    // while iterating over it would invalidate the iteration. A name passed twice is removed in
    // one go.
    std::vector<std::string> complete;
    for (const auto& name : awaited) {
      const bool present =
          std::any_of(listed.begin(), listed.end(), [&](const IndexConfig& c) { return c.name == name; });
      if (!present) continue;
      VIMRA_ASSIGN_OR_RETURN(std::optional<IndexStatistics> stats, table.index_stats(name));
      if (stats && stats->num_unindexed_rows == 0) complete.push_back(name);
    }
    // Tested after the listing, so an empty list of names still surfaces a listing error before it
    // succeeds.
    if (awaited.empty()) return {};
    if (!complete.empty()) {
      std::erase_if(awaited, [&](const std::string& n) {
        return std::find(complete.begin(), complete.end(), n) != complete.end();
      });
      if (awaited.empty()) return {};
    }
    // Sleeps a full second whatever is left of the timeout. With 1.5 s and instant polls, the
    // table is polled at 0 s and 1 s, and the wait ends at 2 s.
    if (sleep_unless_cancelled(clock, clock.now() + std::chrono::seconds(1), cancel)) return cancelled();
  }
  // An error from reading the statistics of an outstanding index is returned in preference to the
  // timeout. The values themselves are discarded.
  for (const auto& name : awaited) VIMRA_TRY(table.index_stats(name));
  return std::unexpected(VimraDBError::timeout(
      fmt::format("timed out waiting for indices: {} after {}", awaited_list(), duration_debug_text(timeout))));
}

// ---- table statistics ----

FragmentStatistics fragment_statistics(std::vector<uint64_t> lengths) {
  FragmentStatistics out;
  const size_t n = lengths.size();
  out.num_fragments = n;
  // Leaves all figures at 0 and protects the division and the element accesses below, which need
  // at least one length.
  if (n == 0) return out;
  std::sort(lengths.begin(), lengths.end());
  uint64_t sum = 0;
  for (uint64_t l : lengths) {
    sum += l;
    if (l < kSmallFragmentRows) ++out.num_small_fragments;
  }
  out.lengths.min = lengths.front();
  out.lengths.max = lengths.back();
  out.lengths.mean = sum / n;
  // Percentiles are picked by rank without interpolation, and each index stays below n for n of at
  // least 1. For 10, 20, 30, 40 the picks are positions 1, 2, 3 and 3, giving 20, 30, 40 and 40,
  // with a mean of 25.
  out.lengths.p25 = lengths[n / 4];
  out.lengths.p50 = lengths[n / 2];
  out.lengths.p75 = lengths[n * 3 / 4];
  out.lengths.p99 = lengths[n * 99 / 100];
  return out;
}

std::vector<uint64_t> counts_in_window(size_t n, size_t parallelism,
                                       const std::function<vimra::Result<uint64_t>(size_t)>& count) {
  std::vector<vimra::Work<uint64_t>> work;
  work.reserve(n);
  // The tasks hold count by reference and their own copy of i. That is enough because the results
  // are drained before this function returns, while the caller's function is still alive.
  for (size_t i = 0; i < n; ++i) {
    // A count that cannot be had counts as 0.
    work.push_back([&count, i]() -> vimra::Result<uint64_t> { return count(i).value_or(0); });
  }
  std::vector<uint64_t> out;
  out.reserve(n);
  // Bounded: every fragment opened at once runs out of file handles, each failed count a silent 0.
  auto window = vimra::ordered_window<uint64_t>(
      rt::stream_from_vector<vimra::Work<uint64_t>, VimraError>(std::move(work)), std::max<size_t>(parallelism, 1));
  for (;;) {
    auto item = window->next();
    // A task that dies ends the window; it and the counts after it are 0.
    if (!item || !*item) break;
    out.push_back(**item);
  }
  // Restores the promise of exactly n results when the window ended early, so position i still
  // belongs to fragment i.
  out.resize(n, 0);
  return out;
}

namespace {

// Counts are read per fragment, and the callback's references to dataset and fragments remain
// valid because counts_in_window returns only after it has finished reading.
std::vector<uint64_t> physical_lengths(const std::shared_ptr<const vimra::Dataset>& dataset, size_t parallelism) {
  const auto& fragments = *dataset->manifest->fragments;
  return counts_in_window(fragments.size(), parallelism, [&](size_t i) {
    return vimra::FileFragment(dataset, fragments[i]).physical_rows();
  });
}

}  // namespace

Result<TableStatistics> table_statistics(BaseTable& table, DatasetConsistencyWrapper& dataset) {
  TableStatistics out;
  // The row count and the index list go through the table's own calls and are fetched before this
  // function takes its guard.
  VIMRA_ASSIGN_OR_RETURN(out.num_rows, table.count_rows(std::nullopt));
  VIMRA_ASSIGN_OR_RETURN(std::vector<IndexConfig> indices, table.list_indices());
  out.num_indices = indices.size();

  auto guard = VIMRA_TRY(dataset.get());
  // FileFragment takes the dataset by shared pointer, so the guarded value is copied into one that
  // the fragment objects and counting tasks can share.
  auto shared = std::make_shared<const vimra::Dataset>(*guard);

  std::unordered_map<uint32_t, uint64_t> bytes;
  // Each schema field starts at 0 and add_field_sizes is handed the same map for each fragment, so
  // the totals accumulate across fragments.
  for (int32_t id : shared->manifest->schema.field_ids()) bytes[static_cast<uint32_t>(id)] = 0;
  VIMRA_ASSIGN_OR_RETURN(auto format, vimra::datafile::parse_file_version(
                                          shared->manifest->data_storage_format.version));
  VIMRA_ASSIGN_OR_RETURN(uint64_t parallelism, vimra::io::get_io_parallelism(*shared->object_store));
  // Sizes are not gathered for the Legacy format: the map keeps its zeros and total_bytes is 0,
  // while the row, index and fragment figures are still filled in.
  if (format != vimra::encoding::VimraFileVersion::Legacy) {
    VIMRA_ASSIGN_OR_RETURN(auto scheduler, vimra::io::ScanScheduler::make(shared->object_store,
                                                                          vimra::io::SchedulerConfig::for_read_slots(parallelism)));
    for (const auto& fragment : *shared->manifest->fragments) {
      VIMRA_TRY(vimra::FileFragment(shared, fragment).add_field_sizes(scheduler, bytes));
    }
  }
  for (const auto& [id, n] : bytes) out.total_bytes += n;
  out.fragment_stats = fragment_statistics(physical_lengths(shared, parallelism));
  return out;
}

}  // namespace vimradb
