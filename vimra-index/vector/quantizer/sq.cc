/*
 * Turns float vectors into one-byte codes spread evenly over a range and measures distances on
 * those codes. The range is learned by build and widened by retrain; transform codes vectors with
 * it, and the storage keeps the coded batches as chunks beside running row offsets, so a 32-bit
 * position leads to a chunk and a row in it. A query is coded with the same range, and its
 * calculator compares it with rows through integer sums scaled back to that range. After
 * place_rows the codes are read through placed_ and the chunk's own code span is empty.
 * Calculators hold a pointer to their storage, so it must outlive them.
 */
#include "vimra-index/vector/quantizer/sq.h"

#include <cstring>

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/json/value.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/vector/storage/flat_storage.h"

namespace vimra::index {

namespace {

using arrow::Half;

// A 64-bit float as the JSON writers print it: shortest form, "1.0" for whole numbers,
// exponents without a plus sign or leading zeros, null for non-finite values.
std::string json_f64(double v) {
  if (!std::isfinite(v)) return "null";
  std::string s = fmt::format("{}", v);
  // The exponent is looked for first because a text such as 1e+20 is already a float in JSON and
  // must not get ".0" appended.
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // For 1e-07 the mantissa is "1" and the exponent "-07"; the sign is set aside, the zero dropped,
  // and the parts rejoin as 1e-7, while 1e+20 becomes 1e20.
  std::string mant = s.substr(0, e), exp = s.substr(e + 1);
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

json::Result<SQBounds> parse_bounds(const json::Value& v) {
  // Stricter than the records around it: a key other than the two is refused.
  if (v.kind() == json::Kind::Object) {
    for (const auto& m : v.members()) {
      // The check runs before the record is read, so a stray key is reported even when start or
      // end is missing too. The error points at the end of the offending name.
      if (m.name != "start" && m.name != "end") {
        return std::unexpected(json::Error(fmt::format("unknown field `{}`, expected `start` or `end`", m.name),
                                           m.name_end.line, m.name_end.column));
      }
    }
  }
  // The values come back in the order of the names listed here, so rec[0] is start even if the
  // text puts end first.
  auto rec = VIMRA_TRY(json::to_record(v, "struct Range", {"start", "end"}));
  auto s = VIMRA_TRY(json::to_f64(*rec[0]));
  auto e = VIMRA_TRY(json::to_f64(*rec[1]));
  return SQBounds{s, e};
}

}  // namespace

// Reads the three fields in a fixed order and stops at the first failure, so a text with several
// mistakes reports the earliest of them in that order.
json::Result<ScalarQuantizationMetadata> ScalarQuantizationMetadata::parse(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto rec = VIMRA_TRY(json::to_record(doc.root(), "struct ScalarQuantizationMetadata", {"dim", "num_bits", "bounds"}));
  auto dim = VIMRA_TRY(json::to_u64(*rec[0]));
  // The cap is what lets the value be cast to 16 bits below without losing anything.
  auto bits = VIMRA_TRY(json::to_u64_at_most(*rec[1], 65535, "u16"));
  auto bounds = VIMRA_TRY(parse_bounds(*rec[2]));
  VIMRA_TRY(doc.finish());
  return ScalarQuantizationMetadata{dim, static_cast<uint16_t>(bits), bounds};
}

namespace {

template <typename M>
std::span<const typename M::Native> values_of(const arrow::Array& a) {
  return arrow::as<arrow::PrimitiveArray<M>>(a).values();
}

// The three overloads let the templates treat each element type alike: ranges and codes are
// computed in double, which holds every half and float value exactly.
double widen(Half h) { return static_cast<double>(h.to_float()); }
double widen(float f) { return static_cast<double>(f); }
double widen(double d) { return d; }

// The child array of a sliced list still covers the unsliced rows, so the child is cut to the rows
// in view. Rows 2 to 4 of a list of dimension 4 give the 12 values from 8 to 19; without this,
// values outside the slice would widen the range and shift the codes.
arrow::ArrayRef visible(const arrow::FixedSizeListArray& a) {
  return a.values()->slice(a.value_offset(0), a.length() * a.value_length());
}

template <typename M>
std::vector<uint8_t> codes_of(const arrow::Array& values, const SQBounds& b) {
  auto v = values_of<M>(values);
  std::vector<uint8_t> out(v.size(), 0);
  // A range of zero width has no scale to divide by, so the zeros already in the output stand as
  // the codes.
  if (b.start == b.end) return out;
  for (size_t i = 0; i < v.size(); ++i) out[i] = sq_code(widen(v[i]), b.start, b.end);
  return out;
}

// Picks the element type once for the whole array, so the coding loop runs on native values. A
// type other than the three floats is an Index error.
Result<std::vector<uint8_t>> codes_by_type(const arrow::Array& values, const SQBounds& b) {
  switch (values.type_id()) {
    case arrow::TypeId::Float16: return codes_of<arrow::Float16Type>(values, b);
    case arrow::TypeId::Float32: return codes_of<arrow::Float32Type>(values, b);
    case arrow::TypeId::Float64: return codes_of<arrow::Float64Type>(values, b);
    default: return std::unexpected(VimraError::index(
        "Expect to be a float vector array, got: " + values.data_type()->to_string()));
  }
}

}  // namespace

// Maps the range onto 0 to 255 and rounds to the nearest step, halves away from zero. With the
// range 0 to 2, the value 0.5 gives 63.75 and so code 64. Values outside the range are clamped: -1
// becomes 0 and 3 becomes 255.
uint8_t sq_code(double v, double start, double end) {
  if (start == end) return 0;
  double r = std::round((v - start) * 255.0 / (end - start));
  // Clamping comes before the cast because converting a NaN or an out-of-range double to an 8-bit
  // integer is undefined. NaN takes code 0.
  if (std::isnan(r) || r <= 0) return 0;
  if (r >= 255) return 255;
  return static_cast<uint8_t>(r);
}

// ---- metadata ----

std::string ScalarQuantizationMetadata::to_json() const {
  // The doubled braces are the format library's escape for a literal brace. A record may read
  // {"dim":4,"num_bits":8,"bounds":{"start":-1.0,"end":1.0}}.
  return fmt::format(R"({{"dim":{},"num_bits":{},"bounds":{{"start":{},"end":{}}}}})", dim, num_bits,
                     json_f64(bounds.start), json_f64(bounds.end));
}

// The ascending order holds inside bounds as well, which is why end is written before start.
std::string ScalarQuantizationMetadata::to_json_sorted() const {
  return fmt::format(R"({{"bounds":{{"end":{},"start":{}}},"dim":{},"num_bits":{}}})", json_f64(bounds.end),
                     json_f64(bounds.start), dim, num_bits);
}

// The parser's own message and position are dropped here and the whole input is quoted instead;
// callers that need the position use parse.
Result<ScalarQuantizationMetadata> ScalarQuantizationMetadata::from_json(std::string_view text) {
  auto md = parse(text);
  if (!md) return std::unexpected(VimraError::index("Failed to parse index metadata: " + std::string(text)));
  return *md;
}

// ---- quantizer ----

template <typename M>
Result<SQBounds> ScalarQuantizer::update_bounds(SQBounds bounds, const arrow::Array& values) {
  // The template argument must match the array's real type, because values_of casts the array to
  // it without a test of its own.
  if (values.type_id() != M::kId) {
    return std::unexpected(VimraError::index(
        "Expect to be a float vector array, got: " + values.data_type()->to_string()));
  }
  // Starts from the bounds passed in and only ever moves start down or end up, so calls can be
  // chained over several arrays. Bounds 0 to 1 with the values -0.5 and 0.7 become -0.5 to 1.
  for (auto x : values_of<M>(values)) {
    double v = widen(x);
    if (std::isnan(v)) continue;
    bounds.start = std::min(bounds.start, v);
    bounds.end = std::max(bounds.end, v);
  }
  return bounds;
}
// The template's body is in this source file, so other translation units can link only against the
// instantiations listed here; a further element type needs its own line.
template Result<SQBounds> ScalarQuantizer::update_bounds<arrow::Float16Type>(SQBounds, const arrow::Array&);
template Result<SQBounds> ScalarQuantizer::update_bounds<arrow::Float32Type>(SQBounds, const arrow::Array&);
template Result<SQBounds> ScalarQuantizer::update_bounds<arrow::Float64Type>(SQBounds, const arrow::Array&);

namespace {
// The default branch also receives types that are no float at all; update_bounds then refuses them
// through its type check, so nothing is read as the wrong type.
Result<SQBounds> widen_by(SQBounds b, const arrow::Array& values) {
  switch (values.type_id()) {
    case arrow::TypeId::Float16: return ScalarQuantizer::update_bounds<arrow::Float16Type>(b, values);
    case arrow::TypeId::Float32: return ScalarQuantizer::update_bounds<arrow::Float32Type>(b, values);
    default: return ScalarQuantizer::update_bounds<arrow::Float64Type>(b, values);
  }
}
}  // namespace

// Learns the range from the smallest and largest value over all dimensions together, not one range
// per dimension. The dimension comes from the list's width.
Result<ScalarQuantizer> ScalarQuantizer::build(const arrow::Array& vectors, uint16_t num_bits) {
  if (vectors.type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(
        "SQ builder: input is not a FixedSizeList: " + vectors.data_type()->to_string()));
  }
  const auto& list = arrow::as<arrow::FixedSizeListArray>(vectors);
  ScalarQuantizer q;
  q.metadata.dim = static_cast<uint64_t>(list.value_length());
  // The bit count is only recorded in the metadata; sq_code works on a fixed scale of 255 whatever
  // is given here.
  q.metadata.num_bits = num_bits;
  auto values = visible(list);
  if (!values->data_type()->is_floating()) {
    return std::unexpected(VimraError::index("SQ builder: unsupported data type: " + values->data_type()->to_string()));
  }
  q.metadata.bounds = VIMRA_TRY(widen_by(q.metadata.bounds, *values));
  return q;
}

// Widens the existing range instead of learning a fresh one, so it never shrinks. Codes made
// before the call belong to the old range: once the bounds change, they no longer stand for the
// same values and have to be made again. An error leaves the bounds as they were.
Status ScalarQuantizer::retrain(const arrow::Array& vectors) {
  if (vectors.type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(
        "SQ retrain: input is not a FixedSizeList: " + vectors.data_type()->to_string()));
  }
  auto values = visible(arrow::as<arrow::FixedSizeListArray>(vectors));
  if (!values->data_type()->is_floating()) {
    return std::unexpected(VimraError::invalid_input("unsupported data type " + values->data_type()->to_string() +
                                                     " for scalar quantizer"));
  }
  metadata.bounds = VIMRA_TRY(widen_by(metadata.bounds, *values));
  return {};
}

// Codes with the current bounds and leaves them unchanged, so a vector that goes beyond the
// learned range has those components clamped to 0 or 255. The result keeps the input's list width,
// one byte per component.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> ScalarQuantizer::transform(const arrow::Array& vectors) const {
  if (vectors.type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index("Expect to be a FixedSizeList<float> vector array, got: " +
                                             vectors.data_type()->to_string() + " array"));
  }
  const auto& list = arrow::as<arrow::FixedSizeListArray>(vectors);
  auto codes = VIMRA_TRY(codes_by_type(*visible(list), metadata.bounds));
  return VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::move(codes)),
                                                          list.value_length()));
}

// The column name must stay the same as the one try_new looks up, or a storage could not find
// codes written under this field.
arrow::FieldRef ScalarQuantizer::field(uint64_t dim) {
  return arrow::field("__sq_code",
                      arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), static_cast<int32_t>(dim)),
                      true);
}

// ---- storage ----

Result<ScalarQuantizationStorage> ScalarQuantizationStorage::try_new(uint16_t num_bits, DistanceType distance_type,
                                                                     SQBounds bounds,
                                                                     std::vector<arrow::RecordBatch> batches,
                                                                     FragReuseIndexRef frag_reuse_index) {
  // Distances later branch on Dot alone and treat the remaining types as L2, so Hamming has to be
  // stopped here or it would silently be measured as L2.
  if (distance_type == DistanceType::Hamming) {
    return std::unexpected(VimraError::index("We should not reach here: sq distance can only be L2 or Dot"));
  }
  if (batches.empty()) return std::unexpected(VimraError::index("SQ storage needs at least one batch"));
  ScalarQuantizationStorage s;
  s.chunks_.reserve(batches.size());
  for (auto& batch : batches) {
    // This runs before the rows are counted, so the offsets describe the batch that is actually
    // kept.
    VIMRA_ASSIGN_OR_RETURN(batch, with_frag_reuse(batch, frag_reuse_index));
    // The sum is taken in 64 bits so that it cannot wrap before it is compared with the 32-bit
    // limit. The offsets are running totals: batches of 3 and 5 rows give 0, 3, 8, one entry more
    // than there are chunks.
    const uint64_t total = static_cast<uint64_t>(s.offsets_.back()) + static_cast<uint64_t>(batch.num_rows());
    if (total > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(VimraError::index(fmt::format("SQ storage of {} rows is past 32-bit positions", total)));
    }
    s.offsets_.push_back(static_cast<uint32_t>(total));
    arrow::ArrayRef ids = batch.column_by_name(kRowIdColumn);
    if (ids == nullptr) return std::unexpected(VimraError::index("Row ID column not found in the batch"));
    if (ids->type_id() != arrow::TypeId::UInt64) {
      return std::unexpected(VimraError::index("Row ID column is not of type UInt64"));
    }
    arrow::ArrayRef code = batch.column_by_name("__sq_code");
    if (code == nullptr) return std::unexpected(VimraError::index("SQ code column not found in the batch"));
    // The list type is tested first because the second half casts to it to look at the element
    // type.
    if (code->type_id() != arrow::TypeId::FixedSizeList ||
        arrow::as<arrow::FixedSizeListArray>(*code).values()->type_id() != arrow::TypeId::UInt8) {
      return std::unexpected(VimraError::index("SQ code column is not FixedSizeList<u8>"));
    }
    const auto& list = arrow::as<arrow::FixedSizeListArray>(*code);
    SQStorageChunk chunk;
    chunk.batch = batch;
    chunk.dim = static_cast<size_t>(list.value_length());
    chunk.row_ids = std::static_pointer_cast<const arrow::UInt64Array>(ids);
    // The span starts at the list's own offset, so sq_codes[0] is the first code of row 0 even
    // when the column is a slice. It is a view, kept valid by the batch stored in the same chunk.
    chunk.sq_codes = arrow::as<arrow::UInt8Array>(*list.values())
                         .values()
                         .subspan(static_cast<size_t>(list.value_offset(0)),
                                  static_cast<size_t>(list.length()) * chunk.dim);
    s.chunks_.push_back(std::move(chunk));
  }
  // The first chunk exists because an empty batch list was refused above; its width becomes the
  // dimension of the whole storage.
  s.quantizer_.metadata = {s.chunks_[0].dim, num_bits, bounds};
  s.distance_type_ = distance_type;
  return s;
}

Result<ScalarQuantizationStorage> ScalarQuantizationStorage::try_from_batch(const arrow::RecordBatch& batch,
                                                                            const ScalarQuantizationMetadata& md,
                                                                            DistanceType distance_type,
                                                                            FragReuseIndexRef frag_reuse_index) {
  return try_new(md.num_bits, distance_type, md.bounds, {batch}, std::move(frag_reuse_index));
}

// Finds the last offset not above id by halving. With offsets 0, 3, 8 and id 5 the search moves to
// 3, rejects 8, and returns start 3 with chunk 1, so the row there is 2. Where an empty chunk
// makes two offsets equal, the later one wins, which is the chunk that holds the row.
std::pair<uint32_t, const SQStorageChunk*> ScalarQuantizationStorage::chunk_for(uint32_t id) const {
  size_t base = 0, size = offsets_.size();
  while (size > 1) {
    size_t half = size / 2;
    if (offsets_[base + half] <= id) base += half;
    size -= half;
  }
  // The final offset is the total row count and has no chunk behind it, so an id at or past the
  // end lands there and is caught.
  VIMRA_CHECK(base < chunks_.size(), fmt::format("position {} past the storage of {}", id, len()));
  return {offsets_[base], &chunks_[base]};
}

uint64_t ScalarQuantizationStorage::row_id(uint32_t id) const {
  auto [start, chunk] = chunk_for(id);
  return chunk->row_ids->value(id - start);
}

// Chunks are appended in order, so the entry at index i is the id that row_id(i) returns.
std::vector<uint64_t> ScalarQuantizationStorage::row_ids() const {
  std::vector<uint64_t> out;
  for (const auto& c : chunks_) out.insert(out.end(), c.row_ids->values().begin(), c.row_ids->values().end());
  return out;
}

std::vector<arrow::RecordBatch> ScalarQuantizationStorage::held_batches() const {
  std::vector<arrow::RecordBatch> out;
  for (const auto& c : chunks_) out.push_back(c.batch);
  return out;
}

std::vector<arrow::RecordBatch> ScalarQuantizationStorage::to_batches() const {
  // Without placed rows the original batches are handed out, with whatever further columns they
  // carry.
  if (!placed_) return held_batches();
  const SQStorageChunk& chunk = chunks_[0];
  const size_t n = len();
  std::vector<uint8_t> codes(n * chunk.dim);
  // The placed rows may lie in another order, so each is fetched by its row position and written
  // at that position; the codes then line up with row_ids again.
  for (uint32_t i = 0; i < n; ++i) std::memcpy(codes.data() + static_cast<size_t>(i) * chunk.dim, placed_->row(i), chunk.dim);
  auto list = arrow::FixedSizeListArray::try_new(code_field_, static_cast<int32_t>(chunk.dim),
                                                 arrow::UInt8Array::from_vector(std::move(codes)), std::nullopt,
                                                 static_cast<int64_t>(n));
  // place_rows accepted only a column without nulls and with matching sizes, so a failure here
  // would mean a broken invariant and not bad input.
  VIMRA_CHECK(list.has_value(), "placed codes rebuild as their column");
  auto batch = arrow::RecordBatch::try_new(schema_, {chunk.row_ids, *list});
  VIMRA_CHECK(batch.has_value(), "placed codes rebuild as their batch");
  return {std::move(*batch)};
}

// Switches the storage to codes held in rows and lets go of its own copy. It returns false with
// the storage unchanged when the conditions do not hold; everything that can refuse comes before
// the first member is written.
bool ScalarQuantizationStorage::place_rows(PlacedRows rows) {
  if (placed_ || chunks_.size() != 1) return false;
  SQStorageChunk& chunk = chunks_[0];
  const size_t n = len();
  // to_batches rebuilds exactly two columns, row ids then codes, without null masks. A batch with
  // another column, another order or a null could not be restored from that, so it is not
  // accepted.
  if (chunk.dim == 0 || chunk.batch.num_columns() != 2 ||
      chunk.batch.column(0) != chunk.row_ids || chunk.row_ids->null_count() != 0 ||
      chunk.batch.column(1)->type_id() != arrow::TypeId::FixedSizeList || chunk.sq_codes.size() != n * chunk.dim) {
    return false;
  }
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*chunk.batch.column(1));
  if (list.null_count() != 0 || list.values()->null_count() != 0 || !rows.stand_for(n, chunk.dim)) return false;
  // The row ids are copied into a buffer of their own: the read may have left them in one
  // allocation with the codes, which would then stay held.
  const std::span<const uint64_t> ids = chunk.row_ids->values();
  auto own_ids = arrow::UInt64Array::from_vector(std::vector<uint64_t>(ids.begin(), ids.end()));
  // Only the id field is kept, with the schema's metadata, so that the batch held from now on has
  // no reference to the code column.
  auto ids_only = std::make_shared<const arrow::Schema>(arrow::Fields{chunk.batch.schema()->field(0)},
                                                        chunk.batch.schema()->metadata());
  auto held = arrow::RecordBatch::try_new(ids_only, {own_ids});
  if (!held) return false;
  // The schema and code field have to be saved before the batch is replaced: list refers to a
  // column of the old batch, which may be freed by the assignment that follows.
  schema_ = chunk.batch.schema();
  code_field_ = list.value_field();
  chunk.batch = std::move(*held);
  chunk.row_ids = std::static_pointer_cast<const arrow::UInt64Array>(own_ids);
  // The span would otherwise still point into the released codes.
  chunk.sq_codes = {};
  placed_ = std::move(rows);
  return true;
}

// Returns a view and not a copy. The placed case must be tested first, since a chunk's own span is
// empty once its rows are placed.
std::span<const uint8_t> ScalarQuantizationStorage::row_codes(uint32_t id) const {
  if (placed_) return {reinterpret_cast<const uint8_t*>(placed_->row(id)), chunks_[0].dim};
  auto [start, chunk] = chunk_for(id);
  return {chunk->sq_codes.data() + static_cast<size_t>(id - start) * chunk->dim, chunk->dim};
}

// Works from to_batches, so placed rows are first rebuilt as a column and the result is an
// ordinary storage without placed rows.
Result<ScalarQuantizationStorage> ScalarQuantizationStorage::remap(const RowIdMap& map) const {
  // The storage's schema is its first chunk's; every chunk is rewritten against it and the
  // results joined into one chunk.
  const std::vector<arrow::RecordBatch> batches = to_batches();
  const arrow::SchemaRef schema = storage_schema(batches[0]);
  std::vector<arrow::RecordBatch> remapped;
  remapped.reserve(batches.size());
  for (const auto& c : batches) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch b, remap_batch(c, map, schema));
    remapped.push_back(std::move(b));
  }
  auto batch = VIMRA_TRY(arrow::compute::concat_batches(schema, remapped));
  // The codes are not made anew here, so the old bounds must go along with them to keep their
  // meaning.
  return try_new(quantizer_.num_bits(), distance_type_, quantizer_.bounds(), {batch});
}

std::string SQBounds::debug_string() const { return debug::float_text(start) + ".." + debug::float_text(end); }

std::string ScalarQuantizationMetadata::debug_string() const {
  return debug::Struct("ScalarQuantizationMetadata")
      .field("dim", dim)
      .field("num_bits", num_bits)
      .field("bounds", bounds)
      .finish();
}

std::string ScalarQuantizer::debug_string() const {
  return debug::Struct("ScalarQuantizer").field("metadata", metadata).finish();
}

std::string SQStorageChunk::debug_string() const {
  return debug::Struct("SQStorageChunk")
      .field_text("batch", batch.debug_string())
      .field("dim", dim)
      .field_text("row_ids", row_ids->debug_string())
      .field_text("sq_codes", debug::list(sq_codes))
      .finish();
}

std::string ScalarQuantizationStorage::debug_string() const {
  // The rebuilt storage has no placed rows, so the nested call goes straight to the plain text
  // below and does not recurse again.
  if (placed_) {
    // The text of the storage the rows came from.
    auto whole = try_new(quantizer_.num_bits(), distance_type_, quantizer_.bounds(), to_batches());
    if (whole) return whole->debug_string();
  }
  return debug::Struct("ScalarQuantizationStorage")
      .field("quantizer", quantizer_)
      .field_text("chunks", debug::list(chunks_, [](const SQStorageChunk& c) { return c.debug_string(); }))
      .finish();
}

// Codes the query with the storage's own bounds, which puts both sides of a later comparison on
// one scale. Query values beyond the bounds are clamped like those of a stored vector.
Result<SQDistCalculator> ScalarQuantizationStorage::dist_calculator(const arrow::Array& query) const {
  if (!query.data_type()->is_floating()) {
    return std::unexpected(VimraError::index("Unsupported data type for ScalarQuantizationStorage"));
  }
  auto codes = VIMRA_TRY(codes_by_type(query, quantizer_.bounds()));
  return SQDistCalculator(std::move(codes), this, quantizer_.bounds());
}

namespace {
// Declared ahead because the two methods below need it while its definition follows the integer
// kernels; both declarations name the same function in this source file's unnamed namespace.
float code_distance(const uint8_t* query, size_t query_len, const uint8_t* code, size_t dim, DistanceType distance_type,
                    const SQBounds& bounds);
}  // namespace

float ScalarQuantizationStorage::distance_between(uint32_t a, uint32_t b) const {
  const std::span<const uint8_t> x = row_codes(a), y = row_codes(b);
  return code_distance(x.data(), x.size(), y.data(), y.size(), distance_type_, quantizer_.bounds());
}

// The row's codes are copied as they are. They already use the storage's bounds, so no decoding or
// second rounding comes in between.
SQDistCalculator ScalarQuantizationStorage::dist_calculator_from_id(uint32_t id) const {
  const std::span<const uint8_t> row = row_codes(id);
  return SQDistCalculator(std::vector<uint8_t>(row.begin(), row.end()), this, quantizer_.bounds());
}

namespace {

// Exact sums of squared code differences: at most 65,025 per term, in 32 bits up to 66,051
// dimensions (the storage's codes are far fewer). Integer sums are exact in any order, so
// the wide member gives the plain member's value.
uint32_t squared_code_distance_plain(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t d = static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    sum += static_cast<uint32_t>(d * d);
  }
  return sum;
}

#if defined(__x86_64__)
// Handles 32 codes per step and leaves the last n % 32 to the plain loop, so nothing past either
// row is read.
__attribute__((target("avx2"))) uint32_t squared_code_distance_avx2(const uint8_t* a, const uint8_t* b, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc = zero;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Subtraction that stops at 0 leaves one of the two results at 0, so their OR is the absolute
    // difference. For 10 and 250 the results are 0 and 240, giving 240.
    const __m256i d = _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
    // Interleaving with zero widens the bytes to 16 bits. It works within each 128-bit half, so
    // the codes change order, which does not matter to a sum.
    const __m256i lo = _mm256_unpacklo_epi8(d, zero), hi = _mm256_unpackhi_epi8(d, zero);
    // Squares the 16-bit values and adds neighbours into 32-bit lanes; a pair is at most 2 *
    // 65,025 = 130,050, far within a lane.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(lo, lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hi, hi));
  }
  // The eight lanes are folded to four, then two, then one: the first shuffle swaps the 64-bit
  // halves, the second swaps the neighbours within them.
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) + squared_code_distance_plain(a + i, b + i, n - i);
}
#endif

#if defined(__x86_64__)
// The processor is asked once; the static keeps the answer for later calls, and its initialization
// is thread-safe.
bool wide_codes() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}
#endif

uint32_t squared_code_distance(const uint8_t* a, const uint8_t* b, size_t n) {
#if defined(__x86_64__)
  if (wide_codes()) return squared_code_distance_avx2(a, b, n);
#endif
  return squared_code_distance_plain(a, b, n);
}

// squared_code_distance(a, row_i, n) of the rows at base + ids[i] * stride, the member
// chosen once for the lot.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void squared_code_distances_avx2(const uint8_t* a, const uint8_t* base, size_t stride,
                                                                 const uint32_t* ids, size_t count, size_t n,
                                                                 uint32_t* out) {
  for (size_t i = 0; i < count; ++i) {
    out[i] = squared_code_distance_avx2(a, base + static_cast<size_t>(ids[i]) * stride, n);
  }
}
#endif

#if defined(__x86_64__)
// The sum of the 32-bit lanes of one register (exact in any order). The halves are taken
// zero-masked: the plain extraction's undefined start trips g++ 12's warning.
__attribute__((target("avx512f,avx512bw"))) inline uint32_t lane_total(__m512i v) {
  const __m256i h =
      _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, v, 0), _mm512_maskz_extracti64x4_epi64(0xFF, v, 1));
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// The squared differences of 64 codes (fewer under `live`: the rest load as 0 on both
// sides) added onto acc's sixteen 32-bit lanes.
__attribute__((target("avx512f,avx512bw"))) inline __m512i add_squares64(__m512i acc, __m512i x, const uint8_t* row,
                                                                         __mmask64 live) {
  const __m512i zero = _mm512_setzero_si512();
  // A masked load does not touch the bytes outside the mask, so a short last block can be read at
  // the very end of a row. x must have been loaded under the same mask, or its extra codes would
  // count as differences against 0.
  const __m512i y = _mm512_maskz_loadu_epi8(live, row);
  const __m512i d = _mm512_or_si512(_mm512_subs_epu8(x, y), _mm512_subs_epu8(y, x));
  const __m512i lo = _mm512_unpacklo_epi8(d, zero), hi = _mm512_unpackhi_epi8(d, zero);
  acc = _mm512_add_epi32(acc, _mm512_madd_epi16(lo, lo));
  return _mm512_add_epi32(acc, _mm512_madd_epi16(hi, hi));
}

// The same sums four rows side by side, 64 codes to a register: the rows' loads overlap
// and each row's lanes are totalled once. Integer sums, so the values are the other
// members' exactly.
__attribute__((target("avx512f,avx512bw"))) void squared_code_distances_avx512(const uint8_t* a, const uint8_t* base,
                                                                               size_t stride, const uint32_t* ids,
                                                                               size_t count, size_t n, uint32_t* out) {
  auto row = [&](size_t i) { return base + static_cast<size_t>(ids[i]) * stride; };
  const size_t whole = n / 64 * 64;
  // Sets one bit for each leftover code: n = 100 leaves 36 after one whole block, so the shift is
  // 28 and the low 36 bits stay set. A multiple of 64 is handled apart because a shift by 64 is
  // undefined.
  const __mmask64 tail = n % 64 == 0 ? 0 : (~uint64_t{0} >> (64 - n % 64));
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const uint8_t* r0 = row(i);
    const uint8_t* r1 = row(i + 1);
    const uint8_t* r2 = row(i + 2);
    const uint8_t* r3 = row(i + 3);
    __m512i s0 = _mm512_setzero_si512(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t t = 0; t < whole; t += 64) {
      // The query block is loaded once and used for the four rows, which saves three loads per
      // block.
      const __m512i x = _mm512_loadu_si512(a + t);
      s0 = add_squares64(s0, x, r0 + t, ~__mmask64{0});
      s1 = add_squares64(s1, x, r1 + t, ~__mmask64{0});
      s2 = add_squares64(s2, x, r2 + t, ~__mmask64{0});
      s3 = add_squares64(s3, x, r3 + t, ~__mmask64{0});
    }
    if (tail != 0) {
      const __m512i x = _mm512_maskz_loadu_epi8(tail, a + whole);
      s0 = add_squares64(s0, x, r0 + whole, tail);
      s1 = add_squares64(s1, x, r1 + whole, tail);
      s2 = add_squares64(s2, x, r2 + whole, tail);
      s3 = add_squares64(s3, x, r3 + whole, tail);
    }
    out[i] = lane_total(s0), out[i + 1] = lane_total(s1), out[i + 2] = lane_total(s2), out[i + 3] = lane_total(s3);
  }
  // The last one to three rows that do not fill a group of four go through the same steps singly.
  for (; i < count; ++i) {
    const uint8_t* r = row(i);
    __m512i s = _mm512_setzero_si512();
    for (size_t t = 0; t < whole; t += 64) s = add_squares64(s, _mm512_loadu_si512(a + t), r + t, ~__mmask64{0});
    if (tail != 0) s = add_squares64(s, _mm512_maskz_loadu_epi8(tail, a + whole), r + whole, tail);
    out[i] = lane_total(s);
  }
}

// Both features are required because the kernels use byte and 16-bit operations, which the base
// AVX-512 set does not include.
bool codes_512() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}
#endif

// Tries the widest kernel first. The choice affects speed only, since each path yields the same
// integers; elsewhere than x86-64 the plain loop is the only one built.
void squared_code_distances(const uint8_t* a, const uint8_t* base, size_t stride, const uint32_t* ids, size_t count,
                            size_t n, uint32_t* out) {
#if defined(__x86_64__)
  if (codes_512()) return squared_code_distances_avx512(a, base, stride, ids, count, n, out);
  if (wide_codes()) return squared_code_distances_avx2(a, base, stride, ids, count, n, out);
#endif
  for (size_t i = 0; i < count; ++i) {
    out[i] = squared_code_distance_plain(a, base + static_cast<size_t>(ids[i]) * stride, n);
  }
}

}  // namespace

namespace {

// The L2 distance of two rows whose codes differ by `sum` squared code steps, in the bounds'
// scale.
float l2_of_code_sum(uint32_t sum, const SQBounds& bounds) {
  // One code step is w / 255 wide, so a sum of squared steps is multiplied by w * w / 65,025,
  // which is 255 squared. With bounds 0 to 2, codes 0 and 255 give the sum 65,025 and the result
  // 4, the squared distance; no root is taken.
  const float w = static_cast<float>(bounds.end - bounds.start);
  return w * w * static_cast<float>(sum) / 65025.0f;
}

// The distance of a row's codes from query codes (of the bounds' scale), as SQDistCalculator
// gives it.
float code_distance(const uint8_t* query, size_t query_len, const uint8_t* code, size_t dim, DistanceType distance_type,
                    const SQBounds& bounds) {
  // Only the components both sides have are compared, so a query of another length never causes a
  // read past the shorter one.
  const size_t n = std::min(dim, query_len);
  if (distance_type == DistanceType::Dot) {
    // Exact sums in 64 bits; the dot of the decoded vectors (start + code * w / 255): the byte
    // products alone rank rows by their codes, not their values, when start is not 0.
    uint64_t sq = 0, sc = 0, sqc = 0;
    for (size_t i = 0; i < n; ++i) {
      sq += query[i];
      sc += code[i];
      sqc += static_cast<uint64_t>(query[i]) * code[i];
    }
    // Multiplying out (s + a*q) * (s + a*c) and summing gives n*s*s + s*a*(sum of q and c) +
    // a*a*(sum of q*c), so the three integer sums suffice. With s = 1, a = 1 and one pair of codes
    // 2 and 3 this is 1 + 5 + 6 = 12, the same as 3 * 4.
    const double s = bounds.start;
    const double a = (bounds.end - bounds.start) / 255.0;
    const double dot = static_cast<double>(n) * s * s + s * a * static_cast<double>(sq + sc) +
                       a * a * static_cast<double>(sqc);
    // A larger dot product must rank as nearer, hence 1 minus it; the result can be negative, -11
    // for a dot of 12.
    return static_cast<float>(1.0 - dot);
  }
  return l2_of_code_sum(squared_code_distance(query, code, n), bounds);
}

}  // namespace

// Measures the rows at base + ids[i] * stride and writes out[i] in the order of ids. The caller
// provides n entries in out and ids that stay within base; neither is checked here.
void SQDistCalculator::distances_of_codes(const void* base, size_t stride, size_t dim, const uint32_t* ids, size_t n,
                                          float* out) const {
  const uint8_t* b = static_cast<const uint8_t*>(base);
  if (storage_->distance_type() == DistanceType::Dot) {
    // Dot needs three sums per row, which the batched kernels do not produce, so its rows are
    // measured one at a time.
    for (size_t i = 0; i < n; ++i) out[i] = scaled(b + static_cast<size_t>(ids[i]) * stride, dim);
    return;
  }
  // code_distance's L2 road: the exact sums, then the same scaling.
  const size_t m = std::min(dim, query_codes_.size());
  // A fixed buffer on the stack avoids an allocation per call; the ids are taken in blocks to fit
  // it, 150 of them as 64, 64 and 22.
  uint32_t sums[64];
  for (size_t at = 0; at < n; at += 64) {
    const size_t c = std::min<size_t>(64, n - at);
    squared_code_distances(query_codes_.data(), b, stride, ids + at, c, m, sums);
    for (size_t i = 0; i < c; ++i) out[at + i] = l2_of_code_sum(sums[i], bounds_);
  }
}

float SQDistCalculator::scaled(const uint8_t* code, size_t dim) const {
  return code_distance(query_codes_.data(), query_codes_.size(), code, dim, storage_->distance_type(), bounds_);
}

// Gives the same value as distances_of_codes for the same row, because both end in the same
// scaling.
float SQDistCalculator::distance(uint32_t id) const {
  if (const auto& placed = storage_->placed_rows()) {
    return scaled(reinterpret_cast<const uint8_t*>(placed->row(id)), storage_->chunks()[0].dim);
  }
  // The position is made relative to its chunk before it is multiplied by the width; the id itself
  // would point past the codes in a chunk other than the first.
  auto [start, chunk] = storage_->chunk_for(id);
  const size_t r = id - start;
  return scaled(chunk->sq_codes.data() + r * chunk->dim, chunk->dim);
}

void SQDistCalculator::prefetch(uint32_t id) const {
  const std::span<const uint8_t> row = storage_->row_codes(id);
  const char* p = reinterpret_cast<const char*>(row.data());
  // One hint for each 64 bytes, the cache line size on x86-64: a row of 128 codes gets two, at
  // offsets 0 and 64.
  for (size_t at = 0; at < row.size(); at += 64) __builtin_prefetch(p + at);
}

// The argument is unnamed and has no effect. The placed path fills its output by row and the other
// appends chunk after chunk, so both give distances in position order.
std::vector<float> SQDistCalculator::distance_all(size_t) const {
  if (const auto& placed = storage_->placed_rows()) {
    // Placed rows: measured in the run's own order, one pass over it, each distance put at
    // its row.
    const size_t dim = storage_->chunks()[0].dim;
    std::vector<float> out(placed->len);
    for (size_t p = 0; p < placed->len; ++p) out[placed->row_of[p]] = scaled(reinterpret_cast<const uint8_t*>(placed->at(p)), dim);
    return out;
  }
  std::vector<float> out;
  out.reserve(storage_->len());
  for (const SQStorageChunk& chunk : storage_->chunks()) {
    // A chunk of width 0 has no codes to compare, and the row count below divides by the width.
    if (chunk.dim == 0) continue;
    const size_t rows = chunk.sq_codes.size() / chunk.dim;
    for (size_t r = 0; r < rows; ++r) out.push_back(scaled(chunk.sq_codes.data() + r * chunk.dim, chunk.dim));
  }
  return out;
}

}  // namespace vimra::index
