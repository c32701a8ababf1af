#pragma once
// Product-quantized vectors of one partition: distance tables, code scans and the storage.
// Codes are held column-major: byte j of vector i of N vectors is at j * N + i.

#include <memory>
#include <span>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/storage.h"

namespace vimra::index {

// m * 2^num_bits distances of each query sub-vector to its sub-vector's centroids.
// Instances for Half, float and double codebooks and queries.
template <typename T>
std::vector<float> build_l2_distance_table(std::span<const T> codebook, uint32_t num_bits, size_t num_sub_vectors,
                                           std::span<const T> query);
template <typename T>
std::vector<float> build_dot_distance_table(std::span<const T> codebook, uint32_t num_bits, size_t num_sub_vectors,
                                            std::span<const T> query);

// Distance of every vector: exact sums at 8 bits; at 4 bits the first max(k_hint, 200)
// vectors and the tail are exact and the rest come from a byte table summed 16 at a time.
std::vector<float> compute_pq_distances(std::span<const float> table, uint32_t num_bits, size_t num_sub_vectors,
                                        std::span<const uint8_t> codes, size_t k_hint);
void compute_exact_4bit_distances(std::span<const float> table, size_t n, std::span<const uint8_t> codes, size_t start,
                                  size_t count, std::span<float> distances);

// The 16-lane byte-table sums of the 4-bit scan, both members (equal bytes): vectors
// [0, n / 16 * 16) of column-major codes with b bytes per vector.
void sum_4bit_blocks_plain(std::span<const uint8_t> lut, size_t b, size_t n, std::span<const uint8_t> codes,
                           std::span<uint8_t> out);
void sum_4bit_blocks_simd(std::span<const uint8_t> lut, size_t b, size_t n, std::span<const uint8_t> codes,
                          std::span<uint8_t> out);
// Whether the processor has the byte shuffle the fast member needs.
bool simd_support();

// The codebook's centroids of each sub-vector turned dimension-major, for the L2 table
// kernel that scores eight centroids per register: value t of centroid j of sub-vector s at
// s * C * L + t * C + j (C = 2^num_bits centroids of L = dimension / num_sub_vectors values;
// the stored order puts it at (s * C + j) * L + t). Null unless the codebook holds exactly
// C x dimension 32-bit floats and num_sub_vectors divides the dimension.
std::shared_ptr<const std::vector<float>> turn_codebook(const arrow::Array& codebook_values, uint32_t num_bits,
                                                        uint64_t num_sub_vectors, uint64_t dimension);

// A table buffer of `size` floats, its values unspecified: taken from this thread's spare
// buffers when one of that size is there. `give_table_buffer` keeps a few for reuse.
std::vector<float> take_table_buffer(size_t size);
void give_table_buffer(std::vector<float> buffer);

class PQDistCalculator {
 public:
  PQDistCalculator(std::vector<float> table, std::shared_ptr<const arrow::UInt8Array> pq_code, size_t num_sub_vectors,
                   uint32_t num_bits, DistanceType distance_type)
      : table_(std::move(table)),
        owned_(std::move(pq_code)),
        codes_(owned_ != nullptr ? owned_->values() : std::span<const uint8_t>()),
        m_(num_sub_vectors),
        nbits_(num_bits),
        dt_(distance_type) {}
  // A calculator over codes it does not hold (the code bytes, column-major): its caller keeps
  // them alive for as long as the calculator lives.
  struct Borrowed {};
  PQDistCalculator(Borrowed, std::vector<float> table, std::span<const uint8_t> codes, size_t num_sub_vectors,
                   uint32_t num_bits, DistanceType distance_type)
      : table_(std::move(table)), codes_(codes), m_(num_sub_vectors), nbits_(num_bits), dt_(distance_type) {}
  PQDistCalculator(const PQDistCalculator&) = default;
  PQDistCalculator(PQDistCalculator&&) noexcept = default;
  PQDistCalculator& operator=(const PQDistCalculator&) = default;
  PQDistCalculator& operator=(PQDistCalculator&&) noexcept = default;
  // The table goes back to the thread's spare buffers: a partition search builds one per
  // partition, and the next one reuses it.
  ~PQDistCalculator() { give_table_buffer(std::move(table_)); }

  float distance(uint32_t id) const;
  std::vector<float> distance_all(size_t k_hint) const;
  // The same distances written into `out` (resized to them): a search probing many
  // partitions keeps one buffer for all of them.
  void distance_all_into(size_t k_hint, std::vector<float>& out) const;
  const std::vector<float>& table() const { return table_; }

 private:
  std::vector<float> table_;
  // The calculator holds the codes itself, so it stays valid however long its storage lives.
  std::shared_ptr<const arrow::UInt8Array> owned_;
  // The code bytes, owned_'s or the lender's.
  std::span<const uint8_t> codes_;
  size_t m_;
  uint32_t nbits_;
  DistanceType dt_;
};

// Output position c * rows + r takes input position r * columns + c. The output is as long
// as the input; a trailing part chunk is not read and its bytes stay 0. Stops the process on
// a position past the end: callers pass lengths they have checked.
std::vector<uint8_t> transpose_pq_codes(std::span<const uint8_t> codes, size_t rows, size_t columns);

class ProductQuantizationStorage {
 public:
  // Checks the shape (Index errors): codebook of 2^nbits x dimension float values,
  // num_sub_vectors dividing the dimension (even at 4 bits), codes as N lists of bytes per
  // vector, a UInt64 row id column, and a distance type with a table (not Hamming).
  static Result<ProductQuantizationStorage> create(std::shared_ptr<const arrow::FixedSizeListArray> codebook,
                                                   const arrow::RecordBatch& batch, uint32_t nbits,
                                                   uint64_t num_sub_vectors, uint64_t dimension,
                                                   DistanceType distance_type, bool transposed,
                                                   FragReuseIndexRef frag_reuse_index = nullptr);
  // The record's in-memory codebook, else the one its `codebook_tensor` holds (IO when the
  // bytes do not decode, the conversion's errors when they are no codebook).
  static Result<ProductQuantizationStorage> try_from_batch(const arrow::RecordBatch& batch,
                                                           const ProductQuantizationMetadata& metadata,
                                                           DistanceType distance_type,
                                                           FragReuseIndexRef frag_reuse_index = nullptr);

  size_t len() const { return ids_.size(); }
  bool is_empty() const { return len() == 0; }
  DistanceType distance_type() const { return distance_type_; }
  uint64_t row_id(uint32_t id) const { return ids_[id]; }
  std::span<const uint64_t> row_ids() const { return ids_; }
  std::vector<arrow::RecordBatch> to_batches() const { return {batch_}; }
  const ProductQuantizationMetadata& metadata() const { return metadata_; }
  Result<ProductQuantizationStorage> remap(const RowIdMap& map) const;
  // ProductQuantizationStorage { metadata, distance_type, batch, pq_code, row_ids }
  std::string debug_string() const;

  // The query must have the codebook's element type ("Unsupported data type: <type>").
  Result<PQDistCalculator> dist_calculator(const arrow::Array& query) const;
  // The same calculator not holding the storage's codes, for a search that ends before the
  // storage does.
  Result<PQDistCalculator> borrowed_dist_calculator(const arrow::Array& query) const;
  // The borrowed calculator of a query of 32-bit floats given as its values (a key's residual
  // made in place): the calculator, and the errors, of the array of those values.
  Result<PQDistCalculator> borrowed_dist_calculator(std::span<const float> query) const;
  PQDistCalculator dist_calculator_from_id(uint32_t id) const;
  float distance_between(uint32_t a, uint32_t b) const;

  // The code bytes of one vector (row-major) and the vector they decode to.
  std::vector<uint8_t> get_pq_code(uint32_t id) const;
  arrow::ArrayRef get_centroids(std::span<const uint8_t> code) const;

 private:
  // dist_calculator's calculator, holding the codes or (own false) not.
  Result<PQDistCalculator> calculator(const arrow::Array& query, bool own) const;
  // The L2 calculator over the turned codebook of the query's `dimension` values at q.
  PQDistCalculator turned_calculator(const float* q, bool own) const;
  // `create` with the codebook's turned layout when the caller has it (null: turned here).
  static Result<ProductQuantizationStorage> make(std::shared_ptr<const arrow::FixedSizeListArray> codebook,
                                                 const arrow::RecordBatch& batch, uint32_t nbits,
                                                 uint64_t num_sub_vectors, uint64_t dimension,
                                                 DistanceType distance_type, bool transposed,
                                                 FragReuseIndexRef frag_reuse_index,
                                                 std::shared_ptr<const std::vector<float>> book_by_dimension);
  // The rows `map` keeps (nullopt drops one), with their new ids, in position order.
  template <typename F>
  Result<ProductQuantizationStorage> rebuild_rows(const F& map) const;

  ProductQuantizationMetadata metadata_;
  DistanceType distance_type_ = DistanceType::L2;
  arrow::RecordBatch batch_ = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  std::shared_ptr<const arrow::UInt8Array> pq_code_;
  std::shared_ptr<const arrow::UInt64Array> row_ids_;
  // The values of pq_code_ and row_ids_, which this storage holds: a search reads them from
  // the storage itself, not through the arrays' objects, each a cache line of its own that
  // a probed partition seldom has in cache.
  std::span<const uint8_t> codes_;
  std::span<const uint64_t> ids_;
  arrow::ArrayRef book_;  // the codebook's flat values
  std::shared_ptr<const std::vector<float>> book_by_dimension_;  // turn_codebook's layout, or null
};

static_assert(DistCalculator<PQDistCalculator>);
static_assert(VectorStore<ProductQuantizationStorage>);

}  // namespace vimra::index
