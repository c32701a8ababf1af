/*
 * Names index kinds, sorts them into scalar and vector, and recovers a kind from the details
 * record stored with an index. Recovery goes from the type URL's ending to a candidate record,
 * then checks the full record name and decodes the bytes before the kind is believed.
 * `decode_index_details` reports a mismatch as an error, while `scalar_kind_from_details` turns
 * every failure into an empty answer. The functions keep no state and need no order of calls.
 */
#include "vimra-index/common/index_type.h"

#include <fmt/format.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/index.pb.h"

namespace vimra::index {

// Two pairs share a name here: Scalar prints as BTree and Vector as IVF_PQ. The text therefore
// cannot be turned back into the exact enumerator; `debug_name` keeps the pairs apart.
std::string_view to_string(IndexType type) {
  switch (type) {
    case IndexType::Scalar:
    case IndexType::BTree: return "BTree";
    case IndexType::Bitmap: return "Bitmap";
    case IndexType::LabelList: return "LabelList";
    case IndexType::Inverted: return "Inverted";
    case IndexType::NGram: return "NGram";
    case IndexType::FragmentReuse: return "FragmentReuse";
    case IndexType::MemWal: return "MemWal";
    case IndexType::Vector:
    case IndexType::IvfPq: return "IVF_PQ";
    case IndexType::IvfFlat: return "IVF_FLAT";
    case IndexType::IvfSq: return "IVF_SQ";
    case IndexType::IvfHnswSq: return "IVF_HNSW_SQ";
    case IndexType::IvfHnswPq: return "IVF_HNSW_PQ";
    case IndexType::IvfHnswFlat: return "IVF_HNSW_FLAT";
  }
  // Reached by a value without a case above, such as an arbitrary integer cast to the enum.
  return "Unknown";
}

std::string_view debug_name(IndexType type) {
  switch (type) {
    case IndexType::Scalar: return "Scalar";
    case IndexType::BTree: return "BTree";
    case IndexType::Bitmap: return "Bitmap";
    case IndexType::LabelList: return "LabelList";
    case IndexType::Inverted: return "Inverted";
    case IndexType::NGram: return "NGram";
    case IndexType::FragmentReuse: return "FragmentReuse";
    case IndexType::MemWal: return "MemWal";
    case IndexType::Vector: return "Vector";
    case IndexType::IvfFlat: return "IvfFlat";
    case IndexType::IvfSq: return "IvfSq";
    case IndexType::IvfPq: return "IvfPq";
    case IndexType::IvfHnswSq: return "IvfHnswSq";
    case IndexType::IvfHnswPq: return "IvfHnswPq";
    case IndexType::IvfHnswFlat: return "IvfHnswFlat";
  }
  return "Unknown";
}

// Tests the numeric code, both ends included, so a vector kind numbered outside 100 to 106 would
// not be recognised until the range is widened.
bool is_vector(IndexType type) {
  const auto code = static_cast<uint8_t>(type);
  return code >= 100 && code <= 106;
}

std::string_view to_string(ScalarIndexType type) {
  switch (type) {
    case ScalarIndexType::BTree: return "BTree";
    case ScalarIndexType::Bitmap: return "Bitmap";
    case ScalarIndexType::LabelList: return "LabelList";
    case ScalarIndexType::NGram: return "NGram";
    case ScalarIndexType::Inverted: return "Inverted";
  }
  return "Unknown";
}

// The general Scalar kind becomes BTree. The refusal uses `debug_name`, so Vector is reported as
// "Vector" and not as "IVF_PQ".
Result<ScalarIndexType> from_index_type(IndexType type) {
  switch (type) {
    case IndexType::Scalar:
    case IndexType::BTree: return ScalarIndexType::BTree;
    case IndexType::Bitmap: return ScalarIndexType::Bitmap;
    case IndexType::LabelList: return ScalarIndexType::LabelList;
    case IndexType::Inverted: return ScalarIndexType::Inverted;
    case IndexType::NGram: return ScalarIndexType::NGram;
    default: break;
  }
  return std::unexpected(
      VimraError::invalid_input(fmt::format("Index type {} is not a scalar index", debug_name(type))));
}

namespace {

// The standard Any rule: the name after the URL's last "/" is the record's full name (the
// host before it is not compared), and the bytes decode as that record.
template <typename Record>
Status unpack_details(const table_format::IndexDetails& details) {
  if (!io::any_names(details.type_url, Record::descriptor()->full_name())) {
    return std::unexpected(VimraError::from_decode_error(DecodeError{"unexpected type URL"}));
  }
  // The decoded record is dropped: decoding serves only to prove that the bytes are well formed,
  // and a failure returns from here.
  VIMRA_TRY(io::decode_record<Record>(details.value));
  return {};
}

template <typename Record>
Result<std::optional<ScalarIndexType>> kind_of(const table_format::IndexDetails& details, ScalarIndexType kind) {
  VIMRA_TRY(unpack_details<Record>(details));
  return std::optional<ScalarIndexType>(kind);
}

}  // namespace

// Three outcomes: a kind, an error when the ending matches but the full name or the bytes do not,
// and an empty optional, which is a success, when no ending matches. For example,
// "x/other.BTreeIndexDetails" passes the BTree ending test, then fails on the full name.
Result<std::optional<ScalarIndexType>> decode_index_details(const table_format::IndexDetails& details) {
  namespace pb = vimra::table;
  const std::string_view url = details.type_url;
  // No ending of the five is the ending of another, so at most one matches.
  if (url.ends_with("BitmapIndexDetails")) return kind_of<pb::BitmapIndexDetails>(details, ScalarIndexType::Bitmap);
  if (url.ends_with("LabelListIndexDetails")) {
    return kind_of<pb::LabelListIndexDetails>(details, ScalarIndexType::LabelList);
  }
  if (url.ends_with("InvertedIndexDetails")) {
    return kind_of<pb::InvertedIndexDetails>(details, ScalarIndexType::Inverted);
  }
  if (url.ends_with("BTreeIndexDetails")) return kind_of<pb::BTreeIndexDetails>(details, ScalarIndexType::BTree);
  if (url.ends_with("NGramIndexDetails")) return kind_of<pb::NGramIndexDetails>(details, ScalarIndexType::NGram);
  return std::optional<ScalarIndexType>();
}

std::optional<IndexType> scalar_kind_from_details(const table_format::IndexMetadata& index) {
  if (!index.index_details) return std::nullopt;
  const table_format::IndexDetails& details = *index.index_details;
  // The first test is for an error, the second for an empty optional; both fall through to the
  // vector check. A scalar record that failed to decode cannot match there, its URL having another
  // ending, and so ends as nullopt.
  if (auto kind = decode_index_details(details); kind && *kind) {
    switch (**kind) {
      case ScalarIndexType::BTree: return IndexType::BTree;
      case ScalarIndexType::Bitmap: return IndexType::Bitmap;
      case ScalarIndexType::LabelList: return IndexType::LabelList;
      case ScalarIndexType::NGram: return IndexType::NGram;
      case ScalarIndexType::Inverted: return IndexType::Inverted;
    }
  }
  // Yields only the general Vector kind, since the decoded fields are not consulted for a more
  // specific one.
  if (details.type_url.ends_with("VectorIndexDetails") && unpack_details<vimra::table::VectorIndexDetails>(details)) {
    return IndexType::Vector;
  }
  return std::nullopt;
}

}  // namespace vimra::index
