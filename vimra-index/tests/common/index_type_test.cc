/*
 * Pins the index types' numeric codes and names, and how a type is worked out from the details
 * stored with an index. The first test checks each type's code, its two texts and its conversion
 * to a scalar kind. The second feeds type URLs and record bytes to decode_index_details, which
 * reports errors, and to scalar_kind_from_details, which answers with no kind instead.
 */
#include "vimra-index/common/index_type.h"

#include <gtest/gtest.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/index.pb.h"

namespace vimra::index {
namespace {

TEST(IndexType, TextsCodesAndScalarKinds) {
  // The display text does not identify a type: Scalar shows as BTree and Vector as IVF_PQ, the
  // same as BTree and IvfPq. The debug name is different for each. Vector types begin at code 100,
  // so a new type with a lower code counts as not vector.
  const struct {
    IndexType type;
    int code;
    const char* display;
    const char* debug;
    std::optional<ScalarIndexType> scalar;
  } cases[] = {
      {IndexType::Scalar, 0, "BTree", "Scalar", ScalarIndexType::BTree},
      {IndexType::BTree, 1, "BTree", "BTree", ScalarIndexType::BTree},
      {IndexType::Bitmap, 2, "Bitmap", "Bitmap", ScalarIndexType::Bitmap},
      {IndexType::LabelList, 3, "LabelList", "LabelList", ScalarIndexType::LabelList},
      {IndexType::Inverted, 4, "Inverted", "Inverted", ScalarIndexType::Inverted},
      {IndexType::NGram, 5, "NGram", "NGram", ScalarIndexType::NGram},
      {IndexType::FragmentReuse, 6, "FragmentReuse", "FragmentReuse", std::nullopt},
      {IndexType::MemWal, 7, "MemWal", "MemWal", std::nullopt},
      {IndexType::Vector, 100, "IVF_PQ", "Vector", std::nullopt},
      {IndexType::IvfFlat, 101, "IVF_FLAT", "IvfFlat", std::nullopt},
      {IndexType::IvfSq, 102, "IVF_SQ", "IvfSq", std::nullopt},
      {IndexType::IvfPq, 103, "IVF_PQ", "IvfPq", std::nullopt},
      {IndexType::IvfHnswSq, 104, "IVF_HNSW_SQ", "IvfHnswSq", std::nullopt},
      {IndexType::IvfHnswPq, 105, "IVF_HNSW_PQ", "IvfHnswPq", std::nullopt},
      {IndexType::IvfHnswFlat, 106, "IVF_HNSW_FLAT", "IvfHnswFlat", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(static_cast<int>(c.type), c.code);
    EXPECT_EQ(to_string(c.type), c.display);
    EXPECT_EQ(debug_name(c.type), c.debug);
    EXPECT_EQ(is_vector(c.type), c.code >= 100);
    auto scalar = from_index_type(c.type);
    if (c.scalar) {
      EXPECT_EQ(scalar.value(), *c.scalar);
    } else {
      ASSERT_FALSE(scalar);
      EXPECT_EQ(scalar.error().kind(), VimraError::Kind::InvalidInput);
      // The message uses the debug name, so Vector is reported as Vector and not as IVF_PQ.
      EXPECT_EQ(scalar.error().source()->to_string(), fmt::format("Index type {} is not a scalar index", c.debug));
    }
  }
}

TEST(IndexType, KindsFromDetails) {
  // The second byte announces five bytes of content and only two follow, so the record is cut
  // short. The literal is split because a and b are hex digits and would otherwise join the
  // escape, and the length is given explicitly.
  const std::string bad_bytes("\x0a\x05" "ab", 4);
  // An empty decoded value without a failure means the details were accepted but name no scalar
  // index, as with fragment reuse. Vector details with bad bytes show the difference between the
  // functions: decode_index_details still succeeds, while scalar_kind_from_details no longer
  // answers Vector. Text before the last slash is ignored, but the package name has to match.
  const struct {
    const char* what;
    std::optional<std::string> url;  // none: no details
    std::string value;
    std::optional<ScalarIndexType> decoded;  // of decode_index_details
    bool decode_fails;
    std::optional<IndexType> kind;  // of scalar_kind_from_details
  } cases[] = {
      {"no details", std::nullopt, "", std::nullopt, false, std::nullopt},
      {"btree", "/vimra.table.BTreeIndexDetails", "", ScalarIndexType::BTree, false, IndexType::BTree},
      {"bitmap", "/vimra.table.BitmapIndexDetails", "", ScalarIndexType::Bitmap, false, IndexType::Bitmap},
      {"label list", "/vimra.table.LabelListIndexDetails", "", ScalarIndexType::LabelList, false,
       IndexType::LabelList},
      {"n-gram is code 5, not 3", "/vimra.table.NGramIndexDetails", "", ScalarIndexType::NGram, false,
       IndexType::NGram},
      {"a host before the last slash", "type.example.com/vimra.table.InvertedIndexDetails", "",
       ScalarIndexType::Inverted, false, IndexType::Inverted},
      {"the name in another package", "/other.BTreeIndexDetails", "", std::nullopt, true, std::nullopt},
      {"bytes that are no record", "/vimra.table.BitmapIndexDetails", bad_bytes, std::nullopt, true, std::nullopt},
      {"vector details", "/vimra.table.VectorIndexDetails", "", std::nullopt, false, IndexType::Vector},
      {"vector details that do not decode", "/vimra.table.VectorIndexDetails", bad_bytes, std::nullopt, false,
       std::nullopt},
      {"fragment reuse", "/vimra.table.FragmentReuseIndexDetails", "", std::nullopt, false, std::nullopt},
      {"mem wal", "/vimra.table.MemWalIndexDetails", "", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table_format::IndexMetadata record;
    if (c.url) {
      record.index_details = table_format::IndexDetails{*c.url, c.value};
      auto decoded = decode_index_details(*record.index_details);
      if (c.decode_fails) {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), VimraError::Kind::IO);
      } else {
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.decoded);
      }
    }
    // This also runs for records without details and for those that failed to decode, where the
    // answer must be no kind.
    EXPECT_EQ(scalar_kind_from_details(record), c.kind);
  }
  table_format::IndexDetails renamed{"/other.BTreeIndexDetails", ""};
  // Bad bytes give IO as well, so the text confirms that the package name was the cause.
  EXPECT_NE(decode_index_details(renamed).error().to_string().find("unexpected type URL"), std::string::npos);
}

}  // namespace
}  // namespace vimra::index
