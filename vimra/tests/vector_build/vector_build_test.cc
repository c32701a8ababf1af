/*
 * Tests the entry point that builds a vector index over a table, from choosing a build path by the
 * stage list to the files left on disk. The path choice is tested directly; the other builds
 * mostly run inside a fixture that makes a small table and points TMPDIR at a private folder.
 * After each fixture test that folder must be empty, so every one of them also checks that scratch
 * files were cleaned up. The refusal tests look at the error text and often at the index folder
 * too, which shows whether a check ran before anything was written.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra/vector_build/ivf_builder.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/vector_build/vector_build.h"

namespace vimra {
namespace {

using linalg::DistanceType;
using testing_fixtures::vector_table;

// Returns the text of the source error if there is one, since that is where the messages compared
// below are found.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// Sets only the stages and the version and leaves everything else, the distance type included, at
// its default.
VectorIndexParams with_stages(std::vector<StageParams> stages, IndexFileVersion version = IndexFileVersion::V3) {
  VectorIndexParams p;
  p.stages = std::move(stages);
  p.version = version;
  return p;
}

TEST(VectorBuildPath, StageListsChooseAPathOrAreRefused) {
  const IvfBuildParams ivf(2);
  const HnswBuildParams hnsw;
  const PQBuildParams pq;
  const SQBuildParams sq;
  struct Case {
    const char* name;
    VectorIndexParams params;
    // The element type of the vectors; with IVF alone it decides between the float path and the
    // one for bytes.
    arrow::DataTypeRef element;
    std::optional<VectorBuildPath> path;  // none: the invalid-stages error
  };
  // How much of the list is checked depends on the path: after IVF and SQ a further stage is
  // ignored, but after IVF and PQ an extra SQ is refused. The legacy version changes the path for
  // IVF with PQ and has no effect on HNSW with SQ.
  const Case cases[] = {
      {"ivf float", with_stages({ivf}), arrow::float16(), VectorBuildPath::IvfFlat},
      {"ivf bytes", with_stages({ivf}), arrow::uint8(), VectorBuildPath::IvfFlatBin},
      {"ivf pq", with_stages({ivf, pq}), arrow::float32(), VectorBuildPath::IvfPq},
      {"ivf pq legacy", with_stages({ivf, pq}, IndexFileVersion::Legacy), arrow::float32(),
       VectorBuildPath::IvfPqLegacy},
      {"ivf sq, later stages unread", with_stages({ivf, sq, hnsw}), arrow::float32(), VectorBuildPath::IvfSq},
      {"hnsw flat", with_stages({ivf, hnsw}), arrow::float32(), VectorBuildPath::IvfHnswFlat},
      {"hnsw sq, legacy version ignored", with_stages({ivf, hnsw, sq}, IndexFileVersion::Legacy), arrow::float32(),
       VectorBuildPath::IvfHnswSq},
      {"hnsw pq", with_stages({ivf, hnsw, pq}), arrow::float32(), VectorBuildPath::IvfHnswPq},
      {"first stage not ivf", with_stages({pq}), arrow::float32(), std::nullopt},
      {"ivf ivf", with_stages({ivf, ivf}), arrow::float32(), std::nullopt},
      {"hnsw then hnsw", with_stages({ivf, hnsw, hnsw}), arrow::float32(), std::nullopt},
      {"pq then sq", with_stages({ivf, pq, sq}), arrow::float32(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = select_vector_build_path(c.params, *c.element);
    if (c.path) {
      ASSERT_TRUE(path) << path.error().to_string();
      EXPECT_EQ(*path, *c.path);
    } else {
      // The message repeats the whole stage list, so the expected text is made with the same
      // formatting function and not written out.
      ASSERT_FALSE(path);
      EXPECT_EQ(text_of(path.error()),
                "Build Vector Index: invalid stages: " + index::stages_debug_string(c.params.stages));
    }
  }
  auto none = select_vector_build_path(with_stages({}), *arrow::float32());
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()), "Build Vector Index: must have at least 1 stage");
  // The stage list is valid here, so the refusal comes from the element type alone.
  auto int16 = select_vector_build_path(with_stages({ivf}), *arrow::int16());
  ASSERT_FALSE(int16);
  EXPECT_EQ(text_of(int16.error()), "Build Vector Index: invalid data type: Int16");
}

// The scratch folders of every build, success or failure, are gone when the call returns.
class VectorBuildEntry : public ::testing::Test {
 protected:
  // Both temporary folders exist before this runs, as members are constructed first, so they are
  // created under the old TMPDIR and only later scratch files go into `scratch_`.
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may stop being valid once
    // setenv changes the variable.
    old_tmp_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
    // Only the first component differs between rows, so the vectors lie along one line in four
    // dimensions.
    auto t = vector_table(data_.path() + "/t", arrow::float32(), 4, 50, [](int32_t r) {
      return std::vector<float>{static_cast<float>(r), 1, 2, 3};
    });
    ASSERT_TRUE(t) << t.error().to_string();
    table_ = std::make_shared<Dataset>(std::move(*t));
  }
  void TearDown() override {
    // TearDown runs even when the test body has failed, and before `scratch_` is destroyed, so the
    // folder can still be inspected here.
    EXPECT_TRUE(std::filesystem::is_empty(scratch_.path())) << "scratch files left behind";
    // A variable that was unset before must be unset again; setting it to an empty string would
    // leave a different environment for later tests.
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The table and its indices live here, apart from the scratch folder, so the files a build is
  // meant to keep do not upset the emptiness check.
  objstore::testing::TempDir data_;
  objstore::testing::TempDir scratch_;
  std::optional<std::string> old_tmp_;
  std::shared_ptr<Dataset> table_;
};

TEST_F(VectorBuildEntry, ChecksComeBeforeAnythingIsCreated) {
  auto empty = build_vector_index(*table_, "vec", "idx", "00000000-0000-0000-0000-000000000001", with_stages({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(text_of(empty.error()), "Build Vector Index: must have at least 1 stage");
  auto missing =
      build_vector_index(*table_, "nope", "idx", "00000000-0000-0000-0000-000000000001", with_stages({IvfBuildParams(2)}));
  ASSERT_FALSE(missing);
  auto plain =
      build_vector_index(*table_, "id", "idx", "00000000-0000-0000-0000-000000000001", with_stages({IvfBuildParams(2)}));
  ASSERT_FALSE(plain);
  auto stages = with_stages({IvfBuildParams(2), SQBuildParams{}, PQBuildParams{}});
  // Removing the IVF stage leaves SQ followed by PQ, a list whose first stage is of the wrong
  // kind.
  stages.stages.erase(stages.stages.begin());
  auto not_ivf = build_vector_index(*table_, "vec", "idx", "00000000-0000-0000-0000-000000000001", stages);
  ASSERT_FALSE(not_ivf);
  // `rfind` with position 0 can only match at the start, so this is a prefix test; the printed
  // parameter values after the prefix are left open.
  EXPECT_EQ(text_of(not_ivf.error()).rfind("Build Vector Index: invalid stages: [SQ(SQBuildParams", 0), 0u);
  // A version-1 file keeps one byte per code: four-bit codes are refused before any file.
  PQBuildParams four_bits;
  four_bits.num_bits = 4;
  auto legacy = build_vector_index(*table_, "vec", "idx", "00000000-0000-0000-0000-000000000001",
                                   with_stages({IvfBuildParams(2), four_bits}, IndexFileVersion::Legacy));
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(text_of(legacy.error()).find("one byte per code"), std::string::npos);

  // The column and the stage list are judged before the settings of the stages.
  IvfBuildParams unsampled(2);
  // A sample rate of 0 is refused by itself in the next test. Getting the column error, and below
  // it the stage list error, therefore shows that those checks run first.
  unsampled.sample_rate = 0;
  auto no_column = build_vector_index(*table_, "nope", "idx", "00000000-0000-0000-0000-000000000001",
                                      with_stages({unsampled}));
  ASSERT_FALSE(no_column);
  EXPECT_EQ(text_of(no_column.error()).rfind("column nope does not exist in schema", 0), 0u) << text_of(no_column.error());
  auto no_path = build_vector_index(*table_, "vec", "idx", "00000000-0000-0000-0000-000000000001",
                                    with_stages({unsampled, IvfBuildParams(2)}));
  ASSERT_FALSE(no_path);
  EXPECT_EQ(text_of(no_path.error()).rfind("Build Vector Index: invalid stages: ", 0), 0u) << text_of(no_path.error());
}

// Stage settings no build can use are InvalidInput naming the setting, before any file of
// the index is written.
TEST_F(VectorBuildEntry, SettingsNoBuildCanUseAreRefusedBeforeAnyFile) {
  // These helpers start from parameters that are usable and let the caller spoil one setting, so
  // the error can only be about that one.
  auto ivf = [](auto change) {
    IvfBuildParams p(2);
    change(p);
    return p;
  };
  auto hnsw = [](auto change) {
    HnswBuildParams p;
    change(p);
    return p;
  };
  auto pq = [](auto change) {
    PQBuildParams p;
    // Two sub-vectors divide the table's four dimensions evenly.
    p.num_sub_vectors = 2;
    change(p);
    return p;
  };
  struct Case {
    std::vector<StageParams> stages;
    const char* error;
  };
  // Zero is tried for nearly every setting. The exceptions are `num_bits` 7, an unsupported width,
  // and the large `m`: 4294967295 is the highest 32-bit value, while the limit in the message,
  // 2147483648, is 2^31.
  const std::vector<Case> cases{
      {{ivf([](auto& p) { p.num_partitions = 0; })}, "IVF: num_partitions must be at least 1"},
      {{ivf([](auto& p) { p.sample_rate = 0; })}, "IVF: sample_rate must be at least 1"},
      {{ivf([](auto& p) { p.shuffle_partition_batches = 0; })}, "IVF: shuffle_partition_batches must be at least 1"},
      {{ivf([](auto& p) { p.shuffle_partition_concurrency = 0; })}, "IVF: shuffle_partition_concurrency must be at least 1"},
      {{IvfBuildParams(2), hnsw([](auto& p) { p.m = 4294967295u; }), SQBuildParams{}}, "HNSW: m 4294967295 is above 2147483648"},
      {{IvfBuildParams(2), hnsw([](auto& p) { p.m = 0; })}, "HNSW: m must be at least 1"},
      {{IvfBuildParams(2), hnsw([](auto& p) { p.ef_construction = 0; })}, "HNSW: ef_construction must be at least 1"},
      {{IvfBuildParams(2), hnsw([](auto& p) { p.max_level = 0; })}, "HNSW: max_level must be at least 1"},
      {{IvfBuildParams(2), pq([](auto& p) { p.num_sub_vectors = 0; })}, "PQ: num_sub_vectors must be at least 1"},
      {{IvfBuildParams(2), pq([](auto& p) { p.num_bits = 7; })}, "PQ: num_bits 7 not supported"},
      {{IvfBuildParams(2), pq([](auto& p) { p.kmeans_redos = 0; })}, "PQ: kmeans_redos must be at least 1"},
      {{IvfBuildParams(2), pq([](auto& p) { p.sample_rate = 0; })}, "PQ: sample_rate must be at least 1"},
      {{IvfBuildParams(2), SQBuildParams{.num_bits = 8, .sample_rate = 0}}, "SQ: sample_rate must be at least 1"},
  };
  // One uuid serves all the cases, because no refused build may create its folder.
  const std::string uuid = "00000000-0000-0000-0000-000000000002";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto built = build_vector_index(*table_, "vec", "idx", uuid, with_stages(c.stages));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_EQ(text_of(built.error()), c.error);
    EXPECT_FALSE(std::filesystem::exists(data_.path() + "/t/_indices/" + uuid));
  }
}

TEST_F(VectorBuildEntry, MultivectorColumnsNeedCosine) {
  // Row 0 holds vectors 0 and 1, that is (1, 2) and (3, 4), and row 1 holds only vector 2, (5, 6):
  // three vectors in two rows.
  std::vector<int32_t> offsets{0, 2, 3};
  auto vectors =
      arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector({1, 2, 3, 4, 5, 6}), 2).value();
  auto item = arrow::field("item", vectors->data_type(), true);
  auto lists = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)), vectors, std::nullopt).value();
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("mv", arrow::list(item), true)});
  auto table = InsertBuilder(data_.path() + "/mv")
                   .execute(testing_fixtures::stream_of({arrow::RecordBatch::try_new(schema, {lists}).value()}),
                            Schema::try_from_arrow(*schema).value());
  ASSERT_TRUE(table) << table.error().to_string();
  auto l2 = build_vector_index(*table, "mv", "idx", "00000000-0000-0000-0000-000000000002",
                               VectorIndexParams::ivf_flat(1, DistanceType::L2));
  ASSERT_FALSE(l2);
  EXPECT_EQ(text_of(l2.error()), "Build Vector Index: multivector type supports only cosine distance");
  // With cosine every vector of every row is indexed, here in one partition.
  auto cosine = build_vector_index(*table, "mv", "idx", "00000000-0000-0000-0000-000000000002",
                                   VectorIndexParams::ivf_flat(1, DistanceType::Cosine));
  ASSERT_TRUE(cosine) << cosine.error().to_string();
  // Opens the finished index from its folder without a cache, so the count below comes from the
  // files that were written.
  auto ix = index::IvfFlatIndex::try_new(table->object_store, table->base.child("_indices"),
                                         "00000000-0000-0000-0000-000000000002", nullptr, VimraCache::no_cache(),
                                         VimraCache::no_cache());
  ASSERT_TRUE(ix) << ix.error().to_string();
  // Counts vectors, not table rows: the table has two rows, but their lists hold three vectors.
  EXPECT_EQ((*ix)->num_rows(), 3u);
}

TEST_F(VectorBuildEntry, AFailedBuildLeavesTheIndexFolderAndNoScratch) {
  const std::string uuid = "00000000-0000-0000-0000-000000000003";
  const std::string folder = data_.path() + "/t/_indices/" + uuid;
  // Serves twice as a build that must fail, once before the index folder exists and once after a
  // good build has filled it.
  HnswBuildParams no_links;
  no_links.m = 0;
  auto failed = build_vector_index(*table_, "vec", "idx", uuid, with_stages({IvfBuildParams(2), no_links}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_EQ(text_of(failed.error()), "HNSW: m must be at least 1");
  EXPECT_FALSE(std::filesystem::exists(folder));

  // Uses the uuid of the refused build again, which works because that attempt left nothing
  // behind.
  auto built = build_vector_index(*table_, "vec", "idx", uuid, VectorIndexParams::ivf_flat(2, DistanceType::L2));
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(folder + "/index.idx"));
  EXPECT_TRUE(std::filesystem::exists(folder + "/auxiliary.idx"));
  // The entry removes nothing from the index folder.
  auto again = build_vector_index(*table_, "vec", "idx", uuid, with_stages({IvfBuildParams(2), no_links}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(std::filesystem::exists(folder));

  // The uuid becomes a folder name under `_indices`, so text that is not a uuid is refused and
  // quoted in the error.
  auto odd = build_vector_index(*table_, "vec", "idx", "../escape", VectorIndexParams::ivf_flat(2, DistanceType::L2));
  ASSERT_FALSE(odd);
  EXPECT_EQ(text_of(odd.error()), "invalid index uuid ../escape");
}

// Drives the builder step by step instead of through the entry point, so that it can be destroyed
// after shuffling but before any index is written.
TEST_F(VectorBuildEntry, ABuilderDroppedHalfWayTakesItsScratchWithIt) {
  using Builder = IvfIndexBuilder<index::FlatIndex, index::FlatQuantizer>;
  auto made = Builder::create(table_, "vec", table_->base.child("_indices").child("x"), DistanceType::L2,
                              IvfBuildParams(2), FlatBuildParams{}, FlatBuildParams{});
  ASSERT_TRUE(made) << made.error().to_string();
  // Held in an optional so that `reset` can run the destructor at a chosen point while the test
  // goes on to look at the disk.
  std::optional<Builder> b(std::move(*made));
  const std::filesystem::path scratch = b->temp_dir.path();
  // `canonical` resolves symbolic links in the fixture's path, so that both sides are compared in
  // resolved form.
  EXPECT_EQ(scratch.parent_path(), std::filesystem::canonical(scratch_.path()));
  EXPECT_EQ(scratch.filename().string().rfind(".tmp", 0), 0u);
  // The mask keeps only permission bits. The result must be exactly read, write and search for the
  // owner, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(scratch).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto model = load_or_build_ivf(table_.get(), "vec", DistanceType::L2, b->ivf_params, std::nullopt, false);
  ASSERT_TRUE(model);
  // The model and the quantizer are set before the shuffle below. The quantizer's dimension, 4,
  // has to match the vectors of the table.
  b->with_ivf(*model).with_quantizer(index::FlatQuantizer{4, DistanceType::L2});
  ASSERT_TRUE(b->shuffle_dataset());
  // Proves that the shuffle really left files in the folder; without this the check after `reset`
  // would say nothing about removing a folder in use.
  EXPECT_FALSE(std::filesystem::is_empty(scratch));
  b.reset();
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

TEST_F(VectorBuildEntry, NoComputeThreadsIsAConfigurationError) {
  const char* old = std::getenv("VIMRA_CPU_THREADS");
  // Copied before the variable is overwritten, for the same reason as in SetUp, and left empty if
  // the variable was not set.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("VIMRA_CPU_THREADS", "0", 1);
  auto r = build_vector_index(*table_, "vec", "idx", "00000000-0000-0000-0000-000000000004",
                              VectorIndexParams::ivf_flat(2, DistanceType::L2));
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the thread count at 0 for every later test in the process.
  if (saved) {
    ::setenv("VIMRA_CPU_THREADS", saved->c_str(), 1);
  } else {
    ::unsetenv("VIMRA_CPU_THREADS");
  }
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r.error()).find("VIMRA_CPU_THREADS"), std::string::npos) << text_of(r.error());
  // The bad setting is noticed before the index folder is created, so nothing needs to be removed.
  EXPECT_FALSE(std::filesystem::exists(data_.path() + "/t/_indices/00000000-0000-0000-0000-000000000004"));
}

// Needs no table or fixture: the function takes just the two names and puts both into its refusal.
TEST(VectorBuildEmpty, IsNotSupported) {
  auto r = build_empty_vector_index("my_idx", "vec");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_EQ(text_of(r.error()),
            "Creating empty vector indices with train=False is not yet implemented. Index 'my_idx' for column 'vec' "
            "cannot be created without training.");
}

}  // namespace
}  // namespace vimra
