// Opening a table's vector indices: the version in the tail of index.idx, the kind named in
// its metadata against the column's type, the cache that answers a second opening without a
// read, the uuid that must name one folder, and the seam the version-1 layouts plug into.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra-table/self_describing.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/index_ops/index_optimize.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimra/tests/ann_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::FlatIndex;
using index::FlatQuantizer;

// Overwrites bytes [size - 8, size - 4) of a file with (major, minor).
void set_tail_version(const std::string& path, uint16_t major, uint16_t minor) {
  const auto size = std::filesystem::file_size(path);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - 8));
  const char bytes[4] = {static_cast<char>(major & 0xFF), static_cast<char>(major >> 8),
                         static_cast<char>(minor & 0xFF), static_cast<char>(minor >> 8)};
  f.write(bytes, 4);
}

class VectorIndexOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    t.create(200, 8, 100);
    uuid = t.add_index<FlatIndex, FlatQuantizer>("vec_idx", 4);
    text = uuid_to_string(uuid);
  }
  Result<index::VectorSearchIndexRef> open(const std::string& id) { return t.dataset->open_vector_index("vec", id, metrics); }
  std::string refusal(const std::string& id) {
    auto r = open(id);
    return r ? std::string() : r.error().to_string();
  }

  AnnTable t;
  Uuid uuid;
  std::string text;
  index::testing::CountingMetrics metrics;
};

TEST_F(VectorIndexOpen, TailVersionPicksTheRoad) {
  struct Case {
    uint16_t major, minor;
    std::string expect;
  };
  const std::string path = t.file_path(uuid, "index.idx");
  // Refusals first: a refused opening caches nothing, so the last case opens from files.
  for (const Case& c : std::vector<Case>{
           {2, 0, "unsupported index version (maybe need to upgrade your vimra version)"},
           {2, 1, "unsupported index version"},
           {0, 4, "unsupported index version"},
           // A current-format file under a version-1 tail is no version-1 index either.
           {0, 0, "*"},
           {0, 1, "*"},
           {0, 2, "*"},
           {0, 3, ""},
       }) {
    SCOPED_TRACE(fmt::format("({}, {})", c.major, c.minor));
    set_tail_version(path, c.major, c.minor);
    const std::string got = refusal(text);
    if (c.expect.empty()) {
      EXPECT_EQ(got, "");
    } else if (c.expect == "*") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    }
  }
  EXPECT_EQ(metrics.indices, 1u);
}

TEST_F(VectorIndexOpen, LegacyLayoutsGoThroughTheRegisteredOpener) {
  const std::string path = t.file_path(uuid, "index.idx");
  set_tail_version(path, 0, 2);
  std::vector<std::string> seen;
  set_legacy_vector_index_opener([&](const LegacyVectorIndexRequest& r) -> Result<index::VectorSearchIndexRef> {
    seen.push_back(fmt::format("{}.{} {} {} {}", r.major, r.minor, r.column, r.uuid, r.tail.size() >= 8));
    return std::unexpected(VimraError::index("legacy opener reached"));
  });
  EXPECT_NE(refusal(text).find("legacy opener reached"), std::string::npos);
  set_legacy_vector_index_opener(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"0.2 vec " + text + " true"});
  // Without an opener the version-1 roads read the file, which is no version-1 pair.
  EXPECT_FALSE(refusal(text).empty());
  EXPECT_EQ(metrics.indices, 0u);
}

TEST_F(VectorIndexOpen, ShortFileAndUnsafeUuidsAreRefused) {
  {
    std::ofstream f(t.file_path(uuid, "index.idx"), std::ios::binary | std::ios::trunc);
    f.write("\x01\x02\x03\x04\x05", 5);
  }
  EXPECT_NE(refusal(text).find("does not have sufficient data, len: 5, bytes: b\"\\x01\\x02\\x03\\x04\\x05\""), std::string::npos);
  // The uuid becomes a folder name: only its canonical form is taken.
  for (const std::string& bad : {std::string("../x"), std::string("../") + text, text + "/..", std::string(""),
                                [&] {
                                  std::string upper = text;
                                  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
                                  return upper;
                                }()}) {
    auto r = open(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid index uuid " + bad);
  }
}

TEST_F(VectorIndexOpen, CacheHitReadsNothingAndRecordsNoLoad) {
  auto first = open(text);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(metrics.indices, 1u);
  EXPECT_EQ((*first)->index_type(), index::IndexType::IvfFlat);
  // With the files gone a second opening can only come from the cache.
  std::filesystem::remove_all("/" + t.index_dir(uuid).as_str());
  auto second = open(text);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->get(), second->get());
  // It weighs the index's deep size and 24 in the cache.
  EXPECT_EQ(VimraCache::measure(CachedVectorIndex{*first}), (*first)->deep_size_of() + 24);
  // Opened without knowing the kind, it is found in the cache too, not looked for on disk.
  auto generic = open_generic_index(*t.dataset, "vec", text, metrics);
  ASSERT_TRUE(generic) << generic.error();
  EXPECT_EQ(generic->get(), static_cast<const index::Index*>(first->get()));
  EXPECT_EQ(metrics.indices, 1u);
  EXPECT_EQ(vector_index_cache_prefix(text, std::nullopt), text);
  EXPECT_EQ(text.size(), 36u);
  const std::string with_reuse = vector_index_cache_prefix(text, uuid);
  EXPECT_EQ(with_reuse.size(), 73u);
  EXPECT_EQ(with_reuse, text + "-" + text);
}

TEST_F(VectorIndexOpen, KindTableAgainstTheColumn) {
  struct Case {
    std::string record;
    std::string expect;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"type":"ivf_pq","distance_type":"l2"})", "Unsupported index type: ivf_pq"},
           {R"({"type":"IVF_BOGUS","distance_type":"l2"})", "Unsupported index type: IVF_BOGUS"},
           {R"({"type":"IVF_FLAT"})", "missing field `distance_type`"},
           {"", "Index Metadata not found"},
           {R"({"type":"IVF_FLAT","distance_type":"l2"})", ""},
       }) {
    SCOPED_TRACE(c.record);
    // A fresh index per case: the file metadata cache remembers a file it has read.
    uuid = t.add_index<FlatIndex, FlatQuantizer>("vec_idx", 4);
    text = uuid_to_string(uuid);
    t.rewrite(uuid, "index.idx", [&](arrow::Metadata& m) {
      if (c.record.empty()) {
        m.erase("vimra:index");
      } else {
        m["vimra:index"] = c.record;
      }
    });
    const std::string got = refusal(text);
    if (c.expect.empty()) {
      EXPECT_EQ(got, "");
    } else if (c.expect == "*") {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_NE(got.find(c.expect), std::string::npos) << got;
    }
  }
}

TEST(VectorIndexOpenColumns, ElementTypesAndADroppedColumn) {
  // IVF_FLAT takes floats with the float quantizer, bytes with the binary one, nothing else.
  for (const arrow::DataTypeRef& element : {arrow::float32(), arrow::uint8(), arrow::int8()}) {
    SCOPED_TRACE(element->to_string());
    AnnTable t;
    t.create(100, 8, 100, 5, element);
    const Uuid id = t.add_index<FlatIndex, FlatQuantizer>("vec_idx", 2);
    index::NoOpMetricsCollector none;
    auto r = t.dataset->open_vector_index("vec", uuid_to_string(id), none);
    if (element->id() == arrow::TypeId::Int8) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find("is not supported for FLAT index"), std::string::npos) << r.error();
      EXPECT_NE(r.error().to_string().find(t.dataset->manifest->schema.to_arrow()->field(1)->data_type()->to_string()),
                std::string::npos)
          << r.error();
    } else if (element->id() == arrow::TypeId::UInt8) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(std::dynamic_pointer_cast<const index::IvfFlatBinIndex>(*r), nullptr);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(std::dynamic_pointer_cast<const index::IvfFlatIndex>(*r), nullptr);
    }
  }
  // An index whose column left the schema is refused whatever its files hold.
  AnnTable t;
  t.create(100, 8, 100);
  const Uuid id = t.add_index<FlatIndex, FlatQuantizer>("vec_idx", 2);
  index::NoOpMetricsCollector none;
  auto r = t.dataset->open_vector_index("gone", uuid_to_string(id), none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Column gone does not exist in the schema"), std::string::npos) << r.error();
}

// Rows appended with no vector are not indexed when the index takes in the new fragment:
// a null vector has no place among the partitions.
TEST(VectorIndexOptimize, NullVectorsOfNewFragmentsStayOutOfTheMergedIndex) {
  AnnTable t;
  t.values = index::testing::clustered(300, t.dim, 12, 3, 0.08f);
  auto no_vector = [](int32_t r) { return r >= 200 && r % 3 == 0; };
  auto made = vector_table(
      t.uri(), arrow::float32(), t.dim, 300,
      [&](int32_t r) -> std::optional<std::vector<float>> {
        if (no_vector(r)) return std::nullopt;
        return std::vector<float>(t.row(r).begin(), t.row(r).end());
      },
      true, 100);
  ASSERT_TRUE(made) << made.error();
  t.dataset = std::make_shared<const Dataset>(std::move(*made));
  t.add_index<FlatIndex, FlatQuantizer>("vec_idx", 4, DistanceType::L2, std::vector<uint32_t>{0, 1});
  Dataset d = *t.dataset;
  ASSERT_TRUE(optimize_indices(d));
  auto merged = load_indices_by_name(d, "vec_idx");
  ASSERT_TRUE(merged) << merged.error();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->front().fragment_bitmap, (RoaringBitmap{0, 1, 2}));
  // A vector index's record keeps the vector kinds' format version.
  EXPECT_EQ(merged->front().index_version, 1);
  index::NoOpMetricsCollector none;
  auto opened = d.open_vector_index("vec", uuid_to_string(merged->front().uuid), none);
  ASSERT_TRUE(opened) << opened.error();
  int32_t with_vector = 0;
  for (int32_t r = 0; r < 300; ++r) with_vector += no_vector(r) ? 0 : 1;
  EXPECT_EQ((*opened)->num_rows(), static_cast<uint64_t>(with_vector));
}

// Each file's distance is read on its own: index.idx gives the index's, auxiliary.idx the
// storage's, and the two are not compared.
TEST_F(VectorIndexOpen, EachFileKeepsItsOwnDistance) {
  t.rewrite(uuid, "auxiliary.idx", [](arrow::Metadata& m) { m["distance_type"] = "cosine"; });
  auto opened = open(text);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->metric_type(), DistanceType::L2);
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

// A version 0.2 index.idx whose type is not IVF_HNSW_PQ/SQ opens through the extension the
// session registered under (Vector, type), or is refused.
struct NotVector final : IndexExtension {
  const VectorIndexExtension* as_vector() const override { return nullptr; }
};
struct Loader final : IndexExtension, VectorIndexExtension {
  index::VectorSearchIndexRef answer;
  mutable std::string asked;
  const VectorIndexExtension* as_vector() const override { return this; }
  Status create_index(const Dataset&, const std::string&, const std::string&, const index::IndexParams&) const override {
    return {};
  }
  Result<index::VectorSearchIndexRef> load_index(const Dataset&, const std::string& column, const std::string& uuid,
                                                 io::ReaderRef reader) const override {
    asked = column + " " + uuid + (reader ? " reader" : "");
    return answer;
  }
};

TEST_F(VectorIndexOpen, OtherTypesOfTheVersion02RoadOpenThroughSessionExtensions) {
  auto flat = open(text);
  ASSERT_TRUE(flat) << flat.error();
  auto loader = std::make_shared<Loader>();
  loader->answer = *flat;
  auto& extensions = t.dataset->session->index_extensions;
  extensions[index_extension_key(index::IndexType::Vector, "NOT_VECTOR")] =
      std::static_pointer_cast<IndexExtension>(std::make_shared<NotVector>());
  extensions[index_extension_key(index::IndexType::Vector, "MY_KIND")] = std::static_pointer_cast<IndexExtension>(loader);
  // A scalar extension of the same name is not looked at.
  extensions[index_extension_key(index::IndexType::BTree, "SCALAR_ONLY")] = std::static_pointer_cast<IndexExtension>(loader);
  struct Case {
    std::string type;
    VimraError::Kind kind;
    std::string message;  // empty: opens
  };
  uint8_t n = 0xA0;
  for (const Case& c : std::vector<Case>{
           {"UNKNOWN_KIND", VimraError::Kind::Index, "Unsupported index type: UNKNOWN_KIND"},
           {"SCALAR_ONLY", VimraError::Kind::Index, "Unsupported index type: SCALAR_ONLY"},
           {"NOT_VECTOR", VimraError::Kind::Internal, "unable to cast index extension to vector"},
           {"MY_KIND", VimraError::Kind::Index, ""}}) {
    SCOPED_TRACE(c.type);
    Uuid id{};
    id.fill(n++);
    const std::string id_text = uuid_to_string(id);
    // A version-1 data file (footer 0.2) holding one batch and the type's record.
    Schema schema = Schema::try_from_arrow(arrow::Schema({arrow::field("x", arrow::int32(), false)})).value();
    auto w = table_format::v1_file_writer(*t.dataset->object_store, t.index_dir(id).child("index.idx"), schema).value();
    w.add_metadata("vimra:index", R"({"distance_type":"l2","type":")" + c.type + R"("})");
    auto batch = arrow::RecordBatch::try_new(arrow::schema({arrow::field("x", arrow::int32(), false)}),
                                             {arrow::Int32Array::from_vector(std::vector<int32_t>{1})})
                     .value();
    ASSERT_TRUE(w.write(std::span<const arrow::RecordBatch>(&batch, 1)));
    ASSERT_TRUE(w.finish());
    auto r = open(id_text);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->get(), flat->get());
      EXPECT_EQ(loader->asked, "vec " + id_text + " reader");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vimra
