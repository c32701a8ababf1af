// Stored vectors holding a NaN or an infinity: every index build leaves them out of the index
// (they have no place in a partition), so a search through any index kind never returns them,
// while a flat search computes their distance like any other row's: a NaN distance measures
// nothing and leaves the row out as the index does; an infinite one places the row by it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "vimra/index_ops/index_create.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/scan_fixtures.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra-index/vector/build_params.h"
#include "vimra-index/vector/graph/hnsw.h"

namespace vimra {
namespace {

using linalg::DistanceType;
using testing_fixtures::vector_table;

constexpr int32_t kDim = 8;
constexpr int32_t kRows = 400;
const std::set<int32_t> kNonFinite{5, 77, 150, 222};

// Row r: distinct finite values, except a NaN in rows 5 and 77, +inf in row 150, -inf in 222.
std::vector<float> vector_of(int32_t r) {
  std::vector<float> v(kDim);
  for (int32_t k = 0; k < kDim; ++k) {
    v[k] = static_cast<float>((r * 31 + k * 17) % 97) / 10.0f + 0.001f * static_cast<float>(r);
  }
  if (r == 5 || r == 77) v[2] = std::numeric_limits<float>::quiet_NaN();
  if (r == 150) v[0] = std::numeric_limits<float>::infinity();
  if (r == 222) v[7] = -std::numeric_limits<float>::infinity();
  return v;
}

struct Hit {
  int32_t id;
  float distance;
};

Result<Dataset> table(const std::string& uri) {
  return vector_table(uri, arrow::float32(), kDim, kRows,
                      [](int32_t r) { return std::optional<std::vector<float>>(vector_of(r)); }, true, kRows);
}

// The k nearest rows to row 6's vector, through the index (every partition) or flat.
std::vector<Hit> nearest(const Dataset& table, bool index, uint64_t k, DistanceType dt) {
  Scanner s(std::make_shared<const Dataset>(table));
  EXPECT_TRUE(s.project({"id"}));
  EXPECT_TRUE(s.nearest("vec", arrow::Float32Array::from_vector(vector_of(6)), k));
  s.use_index(index).metric_type(dt).minimum_nprobes(4).ef(1000);
  std::vector<Hit> out;
  for (const auto& b : testing_fixtures::scanned_batches(s)) {
    const auto& ids = arrow::as<arrow::Int32Array>(*b.column_by_name("id"));
    const auto& distances = arrow::as<arrow::Float32Array>(*b.column_by_name("_distance"));
    for (int64_t i = 0; i < ids.length(); ++i) {
      EXPECT_FALSE(distances.is_null(i));
      out.push_back({ids.value(i), distances.value(i)});
    }
  }
  return out;
}

Status build(Dataset& d, index::VectorIndexParams params) {
  return create_index(d, {"vec"}, index::IndexType::Vector, std::nullopt,
                      std::make_shared<index::VectorIndexParams>(std::move(params)), false);
}

TEST(NonFiniteVectorRows, IndexBuildsLeaveThemOutAndAFlatSearchPlacesThemByTheirDistance) {
  objstore::testing::TempDir dir;
  using namespace index;
  PQBuildParams pq;
  pq.num_sub_vectors = 2;
  struct Road {
    const char* name;
    std::vector<StageParams> stages;  // empty: the flat search
    bool every_finite_row;            // with every partition searched, each finite row comes back
  };
  const std::vector<Road> roads{
      {"flat", {}, true},
      {"IVF_FLAT", VectorIndexParams::ivf_flat(4, DistanceType::L2).stages, true},
      {"IVF_PQ", {IvfBuildParams(4), pq}, true},
      {"IVF_PQ version 1", {IvfBuildParams(4), pq}, true},
      {"IVF_SQ", {IvfBuildParams(4), SQBuildParams{}}, true},
      // A graph search may miss a node, so only what it returns is checked.
      {"IVF_HNSW_SQ", {IvfBuildParams(4), HnswBuildParams{}, SQBuildParams{}}, false},
      {"IVF_HNSW_PQ", {IvfBuildParams(4), HnswBuildParams{}, pq}, false},
  };
  std::vector<int32_t> exact;  // the finite rows in the order of their exact distance
  for (size_t i = 0; i < roads.size(); ++i) {
    const Road& road = roads[i];
    SCOPED_TRACE(road.name);
    auto d = table(dir.path() + "/t" + std::to_string(i));
    ASSERT_TRUE(d) << d.error().to_string();
    const bool flat = road.stages.empty();
    if (!flat) {
      VectorIndexParams params;
      params.stages = road.stages;
      if (std::string(road.name) == "IVF_PQ version 1") params.version = IndexFileVersion::Legacy;
      Status built = build(*d, std::move(params));
      ASSERT_TRUE(built) << built.error().to_string();
    }
    const auto hits = nearest(*d, !flat, kRows, DistanceType::L2);
    std::vector<int32_t> finite;
    for (const auto& h : hits) {
      if (!kNonFinite.contains(h.id)) {
        EXPECT_TRUE(std::isfinite(h.distance)) << h.id;
        finite.push_back(h.id);
      }
    }
    if (flat) {
      // Every row but the two whose NaN element gives a NaN distance; the two with an
      // infinite element last, at +inf.
      ASSERT_EQ(hits.size(), static_cast<size_t>(kRows) - 2);
      std::set<int32_t> last;
      for (size_t k = hits.size() - 2; k < hits.size(); ++k) {
        last.insert(hits[k].id);
        EXPECT_EQ(hits[k].distance, std::numeric_limits<float>::infinity()) << hits[k].id;
      }
      EXPECT_EQ(last, (std::set<int32_t>{150, 222}));
      exact = finite;
      continue;
    }
    EXPECT_EQ(finite.size(), hits.size()) << "an index returned a row whose vector is not finite";
    if (road.every_finite_row) {
      EXPECT_EQ(finite.size(), static_cast<size_t>(kRows) - kNonFinite.size());
    }
    if (std::string(road.name) == "IVF_FLAT") {
      EXPECT_EQ(finite, exact);
    }
  }

  // With the other distances an infinite distance may come first on the flat road (a dot
  // product with +inf); the NaN of inf / inf under Cosine leaves the row out. The index never
  // returns them, and the flat answer's finite rows are among the index's nearest.
  for (DistanceType dt : {DistanceType::Dot, DistanceType::Cosine}) {
    SCOPED_TRACE(static_cast<int>(dt));
    auto d = table(dir.path() + "/m" + std::to_string(static_cast<int>(dt)));
    ASSERT_TRUE(d) << d.error().to_string();
    const auto flat = nearest(*d, false, 10, dt);
    ASSERT_TRUE(build(*d, VectorIndexParams::ivf_flat(4, dt)));
    const auto indexed = nearest(*d, true, 10, dt);
    ASSERT_EQ(flat.size(), 10u);
    ASSERT_EQ(indexed.size(), 10u);
    std::set<int32_t> index_ids;
    for (const auto& h : indexed) {
      EXPECT_FALSE(kNonFinite.contains(h.id)) << h.id;
      index_ids.insert(h.id);
    }
    EXPECT_EQ(std::any_of(flat.begin(), flat.end(), [](const Hit& h) { return h.id == 150; }),
              dt == DistanceType::Dot);
    for (const auto& h : flat) {
      EXPECT_FALSE(std::isnan(h.distance)) << h.id;
      if (kNonFinite.contains(h.id)) {
        EXPECT_FALSE(std::isfinite(h.distance)) << h.id;
      } else {
        EXPECT_TRUE(index_ids.contains(h.id)) << h.id;
      }
    }
  }
}

}  // namespace
}  // namespace vimra
