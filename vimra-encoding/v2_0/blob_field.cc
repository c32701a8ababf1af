// Blob columns: one (position, size) description per row in the column's pages, the bytes
// elsewhere in the file. The descriptions load like any column; the bytes of the rows asked
// for are then fetched, one range per row, in one request per load.
#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-encoding/v2_0/blob_field.h"

namespace vimra::encoding {

namespace {

// Reads blob columns in two stages: first the (position, size) descriptions, then the bytes they
// point to. The scheduling job delegates to the descriptions' own job and wraps each decoder it
// returns, so this code requests no blob bytes while scheduling. The wrapping decoder loads all
// its descriptions on the first wait_for_loaded, then fetches bytes up to the row asked for. drain
// hands loaded rows, in order, to a decode task that builds the Arrow array without I/O. Rows must
// therefore be waited for before they are drained.
class BlobArrayDecodeTask final : public v2_0::DecodeArrayTask {
 public:
  BlobArrayDecodeTask(std::vector<objstore::Bytes> bytes, std::vector<bool> valid)
      : bytes_(std::move(bytes)), valid_(std::move(valid)) {}
  Result<arrow::ArrayRef> decode() && override {
    std::vector<std::optional<std::string_view>> values;
    values.reserve(bytes_.size());
    // valid_ decides what is null, not the length: a valid row with no bytes becomes an empty
    // value. The views point into bytes_, which must stay alive until the array is built.
    for (size_t i = 0; i < bytes_.size(); ++i)
      values.push_back(valid_[i] ? std::optional<std::string_view>(bytes_[i].view()) : std::nullopt);
    return arrow::ArrayRef(arrow::LargeBinaryArray::from_optional(values));
  }

 private:
  std::vector<objstore::Bytes> bytes_;
  std::vector<bool> valid_;
};

class BlobFieldDecoder final : public LogicalPageDecoder {
 public:
  BlobFieldDecoder(std::unique_ptr<LogicalPageDecoder> descriptions, EncodingsIoRef io, uint64_t base_priority,
                   FileOrigin origin)
      : descriptions_(std::move(descriptions)),
        io_(std::move(io)),
        num_rows_(descriptions_->num_rows()),
        base_priority_(base_priority),
        origin_(std::move(origin)) {}

  std::string debug_string() const override {
    return fmt::format("BlobFieldDecoder {{ num_rows: {}, rows_loaded: {}, rows_drained: {} }}", num_rows_,
                       rows_loaded_, rows_drained_);
  }

  // loaded_need is a zero-based row index, not a count. Calls add up: only rows past rows_loaded_
  // are fetched, and a need that is already met returns without a request.
  Status wait_for_loaded(uint64_t loaded_need) override {
    if (descriptions_) {
      // The descriptions are taken once: a failed load is kept and given again, since a
      // later call would otherwise read descriptions that were never loaded.
      Status loaded = load_descriptions(std::move(descriptions_));
      if (!loaded) descriptions_error_ = loaded.error();
    }
    if (descriptions_error_) return std::unexpected(*descriptions_error_);
    const uint64_t start = rows_loaded_;
    // With 10 rows of which 4 are loaded, a need of 6 gives end 7 and fetches rows 4 to 6; a need
    // of 20 is capped at 10.
    const uint64_t end = std::min(loaded_need + 1, num_rows_);
    if (end <= start) return {};
    std::vector<ByteRange> ranges;
    for (uint64_t r = start; r < end; ++r) {
      const uint64_t pos = positions_->value(static_cast<int64_t>(r)), size = sizes_->value(static_cast<int64_t>(r));
      uint64_t stop = 0;
      // Tested before the range is built, since a wrapped sum would give a range that ends before
      // it starts.
      if (__builtin_add_overflow(pos, size, &stop))
        return std::unexpected(
            origin_.corrupt(fmt::format("blob {} of {} bytes at position {} runs past any file", r, size, pos)));
      // (1, 0) marks a null row; (0, 0) an empty value.
      valid_.push_back(!(pos == 1 && size == 0));
      // Empty and null rows still take a range, so that there is one per row and the results line
      // up with valid_. Their position is replaced by 0, because a null's position of 1 is a
      // marker and not a place in the file.
      ranges.push_back(size == 0 ? ByteRange{0, 0} : ByteRange{pos, stop});
    }
    rows_loaded_ = end;
    // The request ranks by its first new row: a base of 1000 and a start of 4 give priority 1004.
    auto read = io_->submit_request(std::move(ranges), base_priority_ + start);
    VIMRA_ASSIGN_OR_RETURN(auto bytes, join(std::move(read)));
    for (auto& b : bytes) loaded_.push_back(std::move(b));
    return {};
  }
  uint64_t rows_loaded() const override { return rows_loaded_; }
  uint64_t num_rows() const override { return num_rows_; }

  uint64_t rows_drained() const override { return rows_drained_; }

  // Takes the first n undrained rows off both queues and leaves the decoding to the returned task.
  // loaded_ and valid_ must shrink together, or later rows would be paired with the wrong null
  // flag.
  Result<NextDecodeTask> drain(uint64_t n) override {
    // rows_drained_ stays at or below rows_loaded_, so the unsigned subtraction cannot wrap. The
    // second test keeps the iterators below within loaded_.
    if (n > rows_loaded_ - rows_drained_ || loaded_.size() < n)
      return std::unexpected(VimraError::internal("a blob decoder was drained past its loaded rows"));
    std::vector<objstore::Bytes> bytes(loaded_.begin(), loaded_.begin() + static_cast<std::ptrdiff_t>(n));
    loaded_.erase(loaded_.begin(), loaded_.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<bool> valid(valid_.begin(), valid_.begin() + static_cast<std::ptrdiff_t>(n));
    valid_.erase(valid_.begin(), valid_.begin() + static_cast<std::ptrdiff_t>(n));
    rows_drained_ += n;
    return NextDecodeTask{std::make_unique<BlobArrayDecodeTask>(std::move(bytes), std::move(valid)), n};
  }
  arrow::DataTypeRef data_type() const override { return arrow::large_binary(); }

 private:
  // Loads, drains and decodes every description in one go, then keeps the two child arrays. Taking
  // the decoder by value leaves descriptions_ null, which is how wait_for_loaded knows not to run
  // this twice, and frees the decoder on return.
  Status load_descriptions(std::unique_ptr<LogicalPageDecoder> d) {
    // A page of no rows has no last row to wait for, and num_rows_ - 1 would wrap.
    if (num_rows_ > 0) VIMRA_TRY(d->wait_for_loaded(num_rows_ - 1));
    VIMRA_ASSIGN_OR_RETURN(auto next, d->drain(num_rows_));
    VIMRA_ASSIGN_OR_RETURN(auto array, std::move(*next.task).decode());
    const auto* s = dynamic_cast<const arrow::StructArray*>(array.get());
    if (s == nullptr || s->num_columns() != 2)
      return std::unexpected(VimraError::internal("blob descriptions are not a struct of position and size"));
    // The cast gives null for a child of any other type, which is then refused instead of being
    // read at the wrong width.
    positions_ = std::dynamic_pointer_cast<const arrow::UInt64Array>(s->column(0));
    sizes_ = std::dynamic_pointer_cast<const arrow::UInt64Array>(s->column(1));
    if (!positions_ || !sizes_)
      return std::unexpected(VimraError::internal("blob descriptions are not a struct of position and size"));
    // After this check value(r) is in range for each r below num_rows_, which the loop in
    // wait_for_loaded relies on.
    if (static_cast<uint64_t>(positions_->length()) < num_rows_ || static_cast<uint64_t>(sizes_->length()) < num_rows_) {
      return std::unexpected(origin_.corrupt(fmt::format("{} blob descriptions for {} rows", positions_->length(),
                                                         num_rows_)));
    }
    return {};
  }

  // Null once the first wait_for_loaded has taken it. It must stay declared before num_rows_,
  // whose initializer reads through it.
  std::unique_ptr<LogicalPageDecoder> descriptions_;
  std::optional<VimraError> descriptions_error_;
  EncodingsIoRef io_;
  std::shared_ptr<const arrow::UInt64Array> positions_, sizes_;
  std::deque<objstore::Bytes> loaded_;
  std::deque<bool> valid_;
  uint64_t num_rows_;
  uint64_t rows_loaded_ = 0;
  uint64_t rows_drained_ = 0;
  uint64_t base_priority_;
  FileOrigin origin_;
};

class BlobFieldSchedulingJob final : public SchedulingJob {
 public:
  BlobFieldSchedulingJob(std::unique_ptr<SchedulingJob> job, FileOrigin origin)
      : job_(std::move(job)), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format("BlobFieldSchedulingJob {{ descriptions_job: {} }}", job_->debug_string());
  }
  uint64_t num_rows() const override { return job_->num_rows(); }
  // Wraps each decoder of the scan line, so that blob bytes are fetched only when rows are waited
  // for.
  Result<ScheduledScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority) override {
    VIMRA_ASSIGN_OR_RETURN(auto line, job_->schedule_next(context, priority));
    uint64_t p = priority.current_priority();
    for (auto& m : line.decoders) {
      if (!m.decoder) return std::unexpected(VimraError::internal("Expected DecoderReady but got UnloadedPage"));
      // Read here because the next line moves m.decoder away.
      const uint64_t n = m.decoder->num_rows();
      m.decoder = std::make_unique<BlobFieldDecoder>(std::move(m.decoder), context.io, p, origin_);
      // Each decoder's base priority counts the rows before it: from a current priority of 500,
      // decoders of 300 and 200 rows get 500 and 800.
      p += n;
    }
    return line;
  }

 private:
  std::unique_ptr<SchedulingJob> job_;
  FileOrigin origin_;
};

}  // namespace

std::string BlobFieldScheduler::debug_string() const {
  return fmt::format("BlobFieldScheduler {{ descriptions_scheduler: {} }}", descriptions_->debug_string());
}

// Only the descriptions are narrowed to the ranges. The bytes follow from the descriptions that
// come back, so rows outside the ranges cost no blob read.
Result<std::unique_ptr<SchedulingJob>> BlobFieldScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                           const FilterExpression& filter) const {
  VIMRA_ASSIGN_OR_RETURN(auto job, descriptions_->schedule_ranges(ranges, filter));
  return std::make_unique<BlobFieldSchedulingJob>(std::move(job), origin_);
}

}  // namespace vimra::encoding
