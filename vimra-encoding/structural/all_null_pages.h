// Pages whose values are all null. A flat nullable column's page stores nothing; any other
// stores only its repetition and definition levels, loaded once as the page's state.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "vimra-encoding/structural/structural_page.h"

namespace vimra::encoding {

// 16-bit levels as a view of the bytes they were read in (a copy only where those are not
// 2-byte aligned).
using SharedLevels = std::shared_ptr<const TypedSlice<uint16_t>>;

class SimpleAllNullScheduler final : public StructuralPageScheduler {
 public:
  explicit SimpleAllNullScheduler(FileOrigin origin) : origin_(std::move(origin)) {}
  std::string debug_string() const override { return "SimpleAllNullScheduler"; }
  Lazy<CachedPageStateRef> initialize(const EncodingsIoRef& io) override;
  Status load(const CachedPageStateRef&) override { return {}; }
  Result<PendingStructuralPage> schedule_ranges(const std::vector<RowRange>& ranges, const EncodingsIoRef& io) override;

 private:
  FileOrigin origin_;
};

class CachedComplexAllNullState final : public CachedPageState {
 public:
  SharedLevels rep;
  SharedLevels def;
  size_t deep_size() const override;
};

class ComplexAllNullScheduler final : public StructuralPageScheduler {
 public:
  // The page's first two buffers are its repetition and definition levels.
  static Result<std::shared_ptr<ComplexAllNullScheduler>> try_new(
      std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> buffer_offsets_and_sizes,
      DefMeaning def_meaning, FileOrigin origin);
  explicit ComplexAllNullScheduler(FileOrigin origin) : origin_(std::move(origin)) {}
  std::string debug_string() const override;
  // Reads the levels at priority 0: every row of the page needs them.
  Lazy<CachedPageStateRef> initialize(const EncodingsIoRef& io) override;
  Status load(const CachedPageStateRef& state) override;
  Result<PendingStructuralPage> schedule_ranges(const std::vector<RowRange>& ranges, const EncodingsIoRef& io) override;

 private:
  std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> buffers_;
  DefMeaning def_meaning_;
  std::shared_ptr<const CachedComplexAllNullState> repdef_;
  FileOrigin origin_;
};

class SimpleAllNullPageDecoder final : public StructuralPageDecoder {
 public:
  SimpleAllNullPageDecoder(uint64_t num_rows, FileOrigin origin) : num_rows_(num_rows), origin_(std::move(origin)) {}
  std::string debug_string() const override;
  Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t num_rows) override;
  uint64_t num_rows() const override { return num_rows_; }

 private:
  uint64_t num_rows_;
  uint64_t drained_ = 0;
  FileOrigin origin_;
};

// With lists a row spans several level entries: `row_starts` holds the entry position of
// every row start plus the end (null when rows and entries coincide).
class ComplexAllNullPageDecoder final : public StructuralPageDecoder {
 public:
  ComplexAllNullPageDecoder(std::vector<RowRange> ranges, SharedLevels rep, SharedLevels def, DefMeaning def_meaning,
                            std::shared_ptr<const std::vector<uint64_t>> row_starts, FileOrigin origin);
  std::string debug_string() const override;
  Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t num_rows) override;
  uint64_t num_rows() const override { return num_rows_; }
  // Row ranges not yet drained, front first.
  const std::deque<RowRange>& ranges() const { return ranges_; }

 private:
  std::deque<RowRange> ranges_;
  std::shared_ptr<const std::vector<uint64_t>> row_starts_;
  SharedLevels rep_;
  SharedLevels def_;
  DefMeaning def_meaning_;
  uint64_t num_rows_ = 0;
  uint64_t drained_ = 0;
  FileOrigin origin_;
};

}  // namespace vimra::encoding
