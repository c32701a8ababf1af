/*
 * Reads pages that store each value zipped together with a control word holding its repetition and
 * definition levels. FullZipScheduler checks the page layout, may take a cached repetition index
 * through initialize and load, and turns row ranges into byte ranges; load has to run before
 * schedule_ranges for the cached index to be used. The bytes then go to a page decoder, whose
 * drain hands out rows in order as tasks, and decode turns a task into values plus levels.
 * Fixed-width bytes stay zipped until the task runs, while variable-width bytes are unzipped when
 * their decoder is built, because drain needs per-row positions to cut them. Scheduler, decoders
 * and tasks share one FullZipDecodeDetails through shared pointers.
 */
#include "vimra-encoding/structural/full_zip_pages.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>

#include "vimra-core/byte_cursor.h"
#include "vimra-encoding/structural/data_block_builder.h"

namespace vimra::encoding {

namespace pb21 = ::vimra::encodings21;

namespace {

// The default location is evaluated at the call site and passed on, so the error points at the
// failed check and not at this helper.
VimraError corrupt(const FileOrigin& origin, uint64_t page_index, std::string_view what,
                   std::source_location loc = std::source_location::current()) {
  return origin.corrupt(fmt::format("full-zip page {}: {}", page_index, what), loc);
}

// The repetition-index entry of `width` bytes (1, 2, 4 or 8) at `offset`.
Result<uint64_t> index_entry_at(const ByteCursor& index, uint64_t offset, uint64_t width) {
  // try_new accepts only widths of 1, 2, 4 and 8, so the default branch stands for 8.
  switch (width) {
    case 1: return index.read_at<uint8_t>(offset);
    case 2: return index.read_at<uint16_t>(offset);
    case 4: return index.read_at<uint32_t>(offset);
    default: return index.read_at<uint64_t>(offset);
  }
}


// A run of zipped entries cut from a single buffer. A drain that crosses from one buffer into the
// next yields several of these, since the bytes are sliced and not joined.
struct FullZipTaskItem {
  VimraBuffer data;  // whole zipped entries
  uint64_t num_entries = 0;
  // Counts the rows that start in this run. With repetition it can be smaller than num_entries: a
  // row of three list items has three entries but adds 1 here.
  uint64_t rows_in_buf = 0;
};

// Unzips fixed-width entries. The work is left to decode, so that drain only has to find where
// rows end.
class FixedFullZipDecodeTask final : public PageDecodeTask {
 public:
  FixedFullZipDecodeTask(std::shared_ptr<const FullZipDecodeDetails> details, std::vector<FullZipTaskItem> items,
                         uint64_t num_rows, uint64_t bytes_per_value)
      : details_(std::move(details)), items_(std::move(items)), num_rows_(num_rows), bytes_per_value_(bytes_per_value) {}

  std::string debug_string() const override {
    return fmt::format("FixedFullZipDecodeTask {{ data: {} items, num_rows: {}, bytes_per_value: {} }}", items_.size(),
                       num_rows_, bytes_per_value_);
  }

  Result<DecodedPageData> decode() && override {
    const auto& d = *details_;
    uint64_t bytes = 0;
    for (const auto& it : items_) bytes += it.data.size();
    DataBlockBuilder builder(d.origin, bytes * 2);
    const auto& parser = d.ctrl_word_parser;
    const uint64_t word = parser.bytes_per_word();
    std::vector<uint16_t> rep, def;
    uint64_t entries = 0;
    for (auto& it : items_) {
      // Without control words the bytes are already back-to-back values, so the slice goes to the
      // decompressor as it is, with no copy loop. No levels exist here, and one row is one entry.
      if (parser.kind() == ControlWordParser::Kind::NIL) {
        VIMRA_ASSIGN_OR_RETURN(
            auto block, d.fixed->decompress(FixedWidthDataBlock{it.data, bytes_per_value_ * 8, it.rows_in_buf, BlockInfo()},
                                            it.rows_in_buf, d.origin));
        VIMRA_TRY(builder.append(block, 0, block.num_values()));
        entries += it.rows_in_buf;
        continue;
      }
      std::vector<uint8_t> values;
      // The zipped size is an upper limit for the values, because the control words are dropped.
      values.reserve(it.data.size());
      ByteCursor reader(it.data.bytes(), d.origin);
      uint64_t visible = 0;
      while (!reader.at_end()) {
        const std::span<const uint8_t> control = VIMRA_TRY(reader.take(word));
        const size_t defs_before = def.size();
        parser.parse(control.data(), rep, def);
        ++entries;
        // If the parser added no definition level, the page has none and the entry is visible.
        // Otherwise the level just added decides: with max_visible_def 1, levels 0 and 1 have a
        // value slot and level 2 does not.
        const bool is_visible = def.size() == defs_before || def.back() <= d.max_visible_def;
        // An invisible entry, such as an empty or null list, has a control word but no value
        // bytes. Reading a value here would consume the next entry's control word. Its levels are
        // kept, and it still counts in entries.
        if (!is_visible) continue;
        const std::span<const uint8_t> value = VIMRA_TRY(reader.take(bytes_per_value_));
        values.insert(values.end(), value.begin(), value.end());
        // Counts values, not entries: the decompressor must be told exactly how many fixed-width
        // slots were gathered.
        ++visible;
      }
      VIMRA_ASSIGN_OR_RETURN(auto block,
                             d.fixed->decompress(FixedWidthDataBlock{VimraBuffer::owned(std::move(values)),
                                                                     bytes_per_value_ * 8, visible, BlockInfo()},
                                                 visible, d.origin));
      VIMRA_TRY(builder.append(block, 0, block.num_values()));
    }
    VIMRA_ASSIGN_OR_RETURN(auto data, std::move(builder).finish());
    // Levels are passed on only if the page stores them; an absent optional differs from an empty
    // vector, which would mean zero levels for a nonzero entry count.
    std::optional<std::vector<uint16_t>> r, df;
    if (parser.has_rep()) r = std::move(rep);
    if (parser.has_def()) df = std::move(def);
    VIMRA_ASSIGN_OR_RETURN(auto repdef,
                           LevelUnraveler::try_new(std::move(r), std::move(df), d.def_meaning, entries, d.origin,
                                                   "full-zip page"));
    return DecodedPageData{std::move(data), std::move(repdef)};
  }

 private:
  std::shared_ptr<const FullZipDecodeDetails> details_;
  std::vector<FullZipTaskItem> items_;
  uint64_t num_rows_;
  uint64_t bytes_per_value_;
};

// Hands out rows from the fetched buffers front to back. The position is the front buffer plus
// offset_in_current_, and used-up buffers are dropped from the queue.
class FixedFullZipDecoder final : public StructuralPageDecoder {
 public:
  FixedFullZipDecoder(std::shared_ptr<const FullZipDecodeDetails> details, std::deque<VimraBuffer> data,
                      uint64_t bytes_per_value, uint64_t num_rows)
      : details_(std::move(details)),
        data_(std::move(data)),
        bytes_per_value_(bytes_per_value),
        total_bytes_per_value_(bytes_per_value + details_->ctrl_word_parser.bytes_per_word()),
        num_rows_(num_rows) {}

  std::string debug_string() const override {
    return fmt::format("FixedFullZipDecoder {{ data: {} buffers, offset_in_current: {}, bytes_per_value: {}, "
                       "total_bytes_per_value: {}, num_rows: {} }}",
                       data_.size(), offset_in_current_, bytes_per_value_, total_bytes_per_value_, num_rows_);
  }
  uint64_t num_rows() const override { return num_rows_; }

  Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t rows) override {
    // drained_ never exceeds num_rows_, so the subtraction cannot wrap, whereas adding rows to
    // drained_ could.
    if (rows > num_rows_ - drained_)
      return std::unexpected(VimraError::internal("a full-zip page was drained past its scheduled rows"));
    drained_ += rows;
    std::vector<FullZipTaskItem> items;
    uint64_t remaining = rows;
    // Each pass takes rows from one buffer only. Asking for 6 rows when the front buffer holds 4
    // gives an item of 4, then a second pass asks the next buffer for 2.
    while (remaining > 0) {
      VIMRA_ASSIGN_OR_RETURN(auto item, take_item(remaining));
      // take_item returns an empty item once no buffers are left; without this check the loop
      // would never end on a page with too few rows.
      if (item.rows_in_buf == 0 && item.data.empty())
        return std::unexpected(details_->origin.corrupt("a full-zip page holds fewer rows than scheduled"));
      remaining -= std::min(remaining, item.rows_in_buf);
      items.push_back(std::move(item));
    }
    return std::unique_ptr<PageDecodeTask>(
        std::make_unique<FixedFullZipDecodeTask>(details_, std::move(items), rows, bytes_per_value_));
  }

 private:
  // Cuts up to `wanted` rows off the front buffer and moves the position past them. With
  // repetition the row ends must be found by walking the control words; without it they follow
  // from a fixed stride.
  Result<FullZipTaskItem> take_item(uint64_t wanted) {
    // Passes over buffers with nothing left, including ones that arrived empty, so that an empty
    // item can only mean the queue has run out.
    while (!data_.empty() && offset_in_current_ >= data_.front().size()) {
      data_.pop_front();
      offset_in_current_ = 0;
    }
    if (data_.empty()) return FullZipTaskItem{};
    const VimraBuffer& cur = data_.front();
    const uint64_t start = offset_in_current_;
    const auto& parser = details_->ctrl_word_parser;
    FullZipTaskItem item;
    if (parser.has_rep()) {
      const uint64_t word = parser.bytes_per_word();
      uint64_t rows_started = 0, words = 0;
      ByteCursor reader(cur.bytes(), details_->origin);
      if (offset_in_current_ > cur.size())
        return std::unexpected(VimraError::internal("a full-zip decoder's position left its buffer"));
      VIMRA_TRY(reader.seek(offset_in_current_));
      while (!reader.at_end()) {
        // The control word is looked at without moving the reader, since it may belong to the row
        // after the last one wanted.
        const std::span<const uint8_t> control = VIMRA_TRY(reader.slice_at(reader.position(), word));
        auto desc = parser.parse_desc(control.data(), details_->max_rep, details_->max_visible_def);
        if (desc.is_new_row) {
          // A row ends only where the next one starts, so the walk goes on until it meets one row
          // start too many. With 2 rows wanted and entries new, same, new, same, new, it stops
          // before the fifth: 4 entries, 2 rows. The fifth word stays unread for the next call.
          if (rows_started == wanted) break;
          ++rows_started;
        }
        ++words;
        // The step has to match what decode reads: control word plus value for a visible entry,
        // the control word alone for an invisible one.
        VIMRA_TRY(reader.skip(desc.is_visible ? total_bytes_per_value_ : word));
      }
      offset_in_current_ = reader.position();
      item.num_entries = words;
      item.rows_in_buf = rows_started;
    } else {
      const uint64_t avail = cur.size() - offset_in_current_;
      const uint64_t needed = wanted * total_bytes_per_value_;
      if (total_bytes_per_value_ == 0) return std::unexpected(details_->origin.corrupt("full-zip values of 0 bytes"));
      // When the request reaches or passes the end of the buffer, the rest is taken whole. With 5
      // bytes per entry and 20 bytes left, 3 rows advance by 15, while both 4 and 6 rows take the
      // second branch and get 4.
      if (needed < avail) {
        offset_in_current_ += needed;
        item.rows_in_buf = wanted;
      } else {
        item.rows_in_buf = avail / total_bytes_per_value_;
        offset_in_current_ += item.rows_in_buf * total_bytes_per_value_;
        // The division rounds down, so leftover bytes show up as a position short of the buffer's
        // end: 22 bytes at 5 each give 4 rows and stop at 20.
        if (offset_in_current_ != cur.size())
          return std::unexpected(details_->origin.corrupt("a full-zip buffer ends inside a value"));
      }
      item.num_entries = item.rows_in_buf;
    }
    // The slice must be taken before the pop below, because `cur` refers to the queue's front
    // element and dangles once that is removed.
    VIMRA_ASSIGN_OR_RETURN(item.data, cur.slice_with_length(start, offset_in_current_ - start));
    if (offset_in_current_ >= cur.size()) {
      data_.pop_front();
      offset_in_current_ = 0;
    }
    return item;
  }

  // Must stay declared ahead of total_bytes_per_value_: members are initialized in declaration
  // order, and that one reads the control word size through details_, the constructor's parameter
  // having been moved from by then.
  std::shared_ptr<const FullZipDecodeDetails> details_;
  std::deque<VimraBuffer> data_;
  uint64_t offset_in_current_ = 0;
  uint64_t bytes_per_value_;
  uint64_t total_bytes_per_value_;
  uint64_t num_rows_;
  uint64_t drained_ = 0;
};

// Carries a slice of the offsets but the page decoder's whole data buffer, so no value bytes are
// cut per task.
class VariableFullZipDecodeTask final : public PageDecodeTask {
 public:
  VariableFullZipDecodeTask(std::shared_ptr<const FullZipDecodeDetails> details, VimraBuffer data, VimraBuffer offsets,
                            uint8_t bits_per_offset, uint64_t num_visible_items, std::optional<std::vector<uint16_t>> rep,
                            std::optional<std::vector<uint16_t>> def, uint64_t num_entries)
      : details_(std::move(details)),
        data_(std::move(data)),
        offsets_(std::move(offsets)),
        bits_per_offset_(bits_per_offset),
        num_visible_items_(num_visible_items),
        rep_(std::move(rep)),
        def_(std::move(def)),
        num_entries_(num_entries) {}

  std::string debug_string() const override {
    return fmt::format("VariableFullZipDecodeTask {{ bits_per_offset: {}, num_visible_items: {} }}", bits_per_offset_,
                       num_visible_items_);
  }

  // Moves the buffers and levels out of the task, so it can run only once.
  Result<DecodedPageData> decode() && override {
    // The offsets are not shifted to zero: they count from the start of the full data buffer, and
    // the first one is above 0 when earlier rows had bytes.
    VariableWidthBlock block{std::move(data_), std::move(offsets_), bits_per_offset_, num_visible_items_, BlockInfo()};
    VIMRA_ASSIGN_OR_RETURN(auto data, details_->variable->decompress(std::move(block), details_->origin));
    VIMRA_ASSIGN_OR_RETURN(auto repdef, LevelUnraveler::try_new(std::move(rep_), std::move(def_), details_->def_meaning,
                                                                num_entries_, details_->origin, "full-zip page"));
    return DecodedPageData{std::move(data), std::move(repdef)};
  }

 private:
  std::shared_ptr<const FullZipDecodeDetails> details_;
  VimraBuffer data_;
  VimraBuffer offsets_;
  uint8_t bits_per_offset_;
  uint64_t num_visible_items_;
  std::optional<std::vector<uint16_t>> rep_, def_;
  uint64_t num_entries_;
};

// Holds rows that are already unzipped and cuts them with the per-row position arrays, so a drain
// costs no walk over the entries.
class VariableFullZipDecoder final : public StructuralPageDecoder {
 public:
  VariableFullZipDecoder(std::shared_ptr<const FullZipDecodeDetails> details, UnzippedVariable u, uint8_t bits_per_offset,
                         uint64_t num_rows)
      : details_(std::move(details)),
        data_(VimraBuffer::borrowed(arrow::Buffer::from_vector(std::move(u.data)))),
        offsets_(VimraBuffer::borrowed(arrow::Buffer::from_vector(std::move(u.offsets)))),
        rep_(std::make_shared<const std::vector<uint16_t>>(std::move(u.rep))),
        def_(std::make_shared<const std::vector<uint16_t>>(std::move(u.def))),
        repdef_starts_(std::move(u.repdef_starts)),
        offset_starts_(std::move(u.offset_starts)),
        visible_item_counts_(std::move(u.visible_item_counts)),
        bits_per_offset_(bits_per_offset),
        num_rows_(num_rows) {}

  std::string debug_string() const override {
    return fmt::format("VariableFullZipDecoder {{ data: {} bytes, bits_per_offset: {}, current_idx: {}, num_rows: {} }}",
                       data_.size(), bits_per_offset_, current_idx_, num_rows_);
  }
  uint64_t num_rows() const override { return num_rows_; }

  Result<std::unique_ptr<PageDecodeTask>> drain(uint64_t rows) override {
    const uint64_t start = current_idx_, end = start + rows;
    // The position arrays have one entry more than there are rows, and `end` indexes them
    // directly, so it must be below their size.
    if (rows > num_rows_ - current_idx_ || end >= offset_starts_.size())
      return std::unexpected(VimraError::internal("a full-zip page was drained past its scheduled rows"));
    // Takes one offset past the last value, since n values need n + 1 offsets. With 32-bit offsets
    // and one value per row, rows 2..4 span bytes 8 to 16 plus 4 more: 12 bytes, 3 offsets for 2
    // values. That extra offset exists even after the last row, because unzipping appends a
    // closing one.
    VIMRA_ASSIGN_OR_RETURN(auto offsets,
                           offsets_.slice_with_length(offset_starts_[start],
                                                      offset_starts_[end] + bits_per_offset_ / 8 - offset_starts_[start]));
    const auto& parser = details_->ctrl_word_parser;
    std::optional<std::vector<uint16_t>> rep, def;
    // One pair of bounds serves both level arrays, because each parsed control word adds one level
    // to each array the page has.
    const uint64_t lo = repdef_starts_[start], hi = repdef_starts_[end];
    if (parser.has_rep()) rep.emplace(rep_->begin() + lo, rep_->begin() + hi);
    if (parser.has_def()) def.emplace(def_->begin() + lo, def_->begin() + hi);
    const uint64_t visible = visible_item_counts_[end] - visible_item_counts_[start];
    // Without levels the level positions are all 0 and hi - lo would give no entries, so the
    // visible count is used; there each entry is visible.
    const uint64_t entries = (parser.has_rep() || parser.has_def()) ? hi - lo : visible;
    current_idx_ = end;
    return std::unique_ptr<PageDecodeTask>(std::make_unique<VariableFullZipDecodeTask>(
        details_, data_, std::move(offsets), bits_per_offset_, visible, std::move(rep), std::move(def), entries));
  }

 private:
  std::shared_ptr<const FullZipDecodeDetails> details_;
  VimraBuffer data_;
  VimraBuffer offsets_;
  std::shared_ptr<const std::vector<uint16_t>> rep_, def_;
  // Running totals with num_rows + 1 entries each: entry i is the position where row i starts, and
  // the last is the end of the final row. repdef_starts_ counts levels, offset_starts_ counts
  // bytes in offsets_, and visible_item_counts_ counts values.
  std::vector<uint64_t> repdef_starts_, offset_starts_, visible_item_counts_;
  uint8_t bits_per_offset_;
  uint64_t current_idx_ = 0;
  uint64_t num_rows_;
};

}  // namespace

// Splits the zipped entries of the requested rows into value bytes, offsets and levels, and notes
// where each row starts in them. The buffers are treated as one run of rows, but an entry may not
// cross from one buffer into the next.
Result<UnzippedVariable> unzip_variable_full_zip(const std::vector<objstore::Bytes>& buffers,
                                                 const FullZipDecodeDetails& details, uint8_t bits_per_offset,
                                                 uint64_t num_rows) {
  if (bits_per_offset != 32 && bits_per_offset != 64)
    return std::unexpected(details.origin.corrupt("assertion failed: out_bits_per_offset == 32 || out_bits_per_offset == 64"));
  const uint64_t width = bits_per_offset / 8;
  const auto& parser = details.ctrl_word_parser;
  const uint64_t word = parser.bytes_per_word();
  UnzippedVariable u;
  uint64_t total = 0;
  for (const auto& b : buffers) total += b.size();
  const uint64_t overhead = num_rows * (word + width);
  // Only a size guess, taking one control word and one length per row. Nulls store no length, so
  // 10 null rows with 1-byte words hold 10 bytes against an overhead of 50 at width 4; the test
  // keeps the unsigned subtraction from wrapping.
  if (total > overhead) u.data.reserve(total - overhead);
  u.offsets.reserve((num_rows + 1) * width);
  for (auto* v : {&u.repdef_starts, &u.data_starts, &u.offset_starts, &u.visible_item_counts}) v->reserve(num_rows + 1);
  uint64_t visible = 0, data_len = 0;
  auto push_offset = [&](uint64_t v) {
    const size_t at = u.offsets.size();
    u.offsets.resize(at + width);
    // Copies the first `width` bytes of the 64-bit number, which are its low bytes on a
    // little-endian machine. A 32-bit offset could be cut short here, but the length check after
    // the loop then rejects the whole batch.
    std::memcpy(u.offsets.data() + at, &v, width);
  };
  for (const auto& buf : buffers) {
    ByteCursor reader(std::span<const uint8_t>(buf.data(), buf.size()), details.origin);
    while (!reader.at_end()) {
      const std::span<const uint8_t> control = VIMRA_TRY(reader.take(word));
      const auto desc = parser.parse_desc(control.data(), details.max_rep, details.max_visible_def);
      // Taken before parse, which appends this entry's own levels; otherwise a row would seem to
      // start one level late. The larger size is used because a page may store only one of the two
      // kinds.
      const size_t levels_before = std::max(u.rep.size(), u.def.size());
      parser.parse(control.data(), u.rep, u.def);
      // All four positions are recorded before the entry adds an offset or bytes, so they mark the
      // row's start even if the row has no visible item.
      if (desc.is_new_row) {
        u.repdef_starts.push_back(levels_before);
        u.data_starts.push_back(data_len);
        u.offset_starts.push_back(u.offsets.size());
        u.visible_item_counts.push_back(visible);
      }
      if (!desc.is_visible) continue;
      ++visible;
      push_offset(data_len);
      // A null item takes an offset but stores neither length nor bytes, so it becomes a
      // zero-length slot and the offsets stay in step with the visible count.
      if (!desc.is_valid_item) continue;
      const uint64_t len = width == 4 ? VIMRA_TRY(reader.read<uint32_t>()) : VIMRA_TRY(reader.read<uint64_t>());
      const std::span<const uint8_t> value = VIMRA_TRY(reader.take(len));
      u.data.insert(u.data.end(), value.begin(), value.end());
      data_len += len;
    }
  }
  // Must hold before the closing entries are added, as the decoder indexes the position arrays by
  // row number.
  if (u.repdef_starts.size() != num_rows)
    return std::unexpected(details.origin.corrupt(
        fmt::format("full-zip bytes hold {} rows where {} were read", u.repdef_starts.size(), num_rows)));
  if (bits_per_offset == 32 && data_len > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    return std::unexpected(VimraError::invalid_input(
        "A single batch had more than i32::MAX bytes of values and so a large container type is required"));
  u.repdef_starts.push_back(std::max(u.rep.size(), u.def.size()));
  u.data_starts.push_back(data_len);
  // Pushed before the last offset, so it points at that offset. For the rows "ab" and null at
  // width 4, the offsets end as 0, 2, 2, offset_starts as 0, 4, 8 and visible_item_counts as 0, 1,
  // 2.
  u.offset_starts.push_back(u.offsets.size());
  u.visible_item_counts.push_back(visible);
  push_offset(data_len);
  return u;
}

// Checks what can be known from the metadata alone and does no reads. The first buffer holds the
// zipped values; a second one, if present, is the repetition index.
Result<std::shared_ptr<FullZipScheduler>> FullZipScheduler::try_new(const pb21::FullZipLayout& layout,
                                                                    const PageInfo& page, uint64_t page_index,
                                                                    const DecompressionStrategy& strategy,
                                                                    bool enable_cache, const FileOrigin& origin,
                                                                    const RecordOwner& owner) {
  auto s = std::make_shared<FullZipScheduler>();
  s->page_index_ = page_index;
  const auto& bufs = page.buffer_offsets_and_sizes;
  if (bufs.empty()) return std::unexpected(corrupt(origin, page_index, "no buffers"));
  // With this ruled out, adding an offset inside a buffer to its position later cannot wrap
  // either.
  for (const auto& [pos, size] : bufs)
    if (pos + size < pos) return std::unexpected(corrupt(origin, page_index, "a buffer runs past 2^64"));
  s->data_buf_position_ = bufs[0].first;
  s->data_buf_size_ = bufs[0].second;
  s->rows_in_page_ = page.num_rows;
  if (bufs.size() > 1) {
    // The index stores the start of each row and one closing end: 100 rows in 404 bytes give 404 /
    // 101 = 4 bytes per entry. If num_rows + 1 wraps to 0, the width becomes 0 and is refused
    // below.
    const uint64_t entries = page.num_rows + 1;
    const uint64_t bpv = entries == 0 ? 0 : bufs[1].second / entries;
    // The entry width is the buffer's size over the entries, rounded down: bytes past the last
    // entry (a writer's padding) are never read.
    if (bpv != 1 && bpv != 2 && bpv != 4 && bpv != 8) return std::unexpected(corrupt(origin, page_index, "Invalid size"));
    s->rep_index_ = FullZipRepIndexDetails{bufs[1].first, bpv};
  }
  auto details = std::make_shared<FullZipDecodeDetails>(origin);
  if (!layout.has_value_compression()) return std::unexpected(corrupt(origin, page_index, "no value compression"));
  switch (layout.details_case()) {
    case pb21::FullZipLayout::kBitsPerValue: {
      VIMRA_ASSIGN_OR_RETURN(auto d, strategy.create_fixed_per_value_decompressor(layout.value_compression(), origin));
      details->fixed = std::move(d);
      s->bits_per_offset_ = 32;
      break;
    }
    case pb21::FullZipLayout::kBitsPerOffset: {
      VIMRA_ASSIGN_OR_RETURN(auto d, strategy.create_variable_per_value_decompressor(layout.value_compression(), origin, owner));
      details->variable = std::move(d);
      s->bits_per_offset_ = static_cast<uint8_t>(layout.bits_per_offset());
      // Rows of variable length cannot be found by multiplication, so the index is the only way to
      // their bytes.
      if (!s->rep_index_) return std::unexpected(corrupt(origin, page_index, "variable-width values without a repetition index"));
      break;
    }
    default:
      return std::unexpected(corrupt(origin, page_index, "Full-zip layout must have a `details` field"));
  }
  if (layout.bits_rep() > 255 || layout.bits_def() > 255)
    return std::unexpected(corrupt(origin, page_index, "level widths past 8 bits"));
  VIMRA_ASSIGN_OR_RETURN(details->ctrl_word_parser, ControlWordParser::create(layout.bits_rep(), layout.bits_def()));
  VIMRA_ASSIGN_OR_RETURN(details->def_meaning, def_meaning_from_layers(layout.layers(), origin));
  for (auto d : *details->def_meaning) details->max_rep += is_list_layer(d);
  // Adds up the levels of the layers before the first list layer. A higher definition level comes
  // from a list layer or beyond, where no item exists and so no value is stored. Without a list
  // layer the sum covers all layers.
  for (auto d : *details->def_meaning) {
    if (is_list_layer(d)) break;
    details->max_visible_def += num_def_levels(d);
  }
  // Without an index, row positions are computed from the value width, which therefore has to be a
  // whole, nonzero number of bytes. schedule_ranges also divides by the resulting stride.
  if (details->fixed && !s->rep_index_) {
    const uint64_t bits = details->fixed->bits_per_value();
    if (bits == 0 || bits % 8 != 0)
      return std::unexpected(corrupt(origin, page_index, fmt::format("zipped values of {} bits", bits)));
  }
  s->details_ = std::move(details);
  s->priority_ = page.priority;
  s->enable_cache_ = enable_cache;
  return s;
}

std::string FullZipScheduler::debug_string() const {
  return fmt::format(
      "FullZipScheduler {{ data_buf_position: {}, rep_index: {}, priority: {}, rows_in_page: {}, bits_per_offset: {}, "
      "details: {}, cached_state: {}, enable_cache: {} }}",
      data_buf_position_,
      rep_index_ ? fmt::format("Some({{ buf_position: {}, bytes_per_value: {} }})", rep_index_->buf_position,
                               rep_index_->bytes_per_value)
                 : "None",
      priority_, rows_in_page_, bits_per_offset_, details_->ctrl_word_parser.debug_string(),
      cached_state_ ? "Some" : "None", enable_cache_);
}

// Fetches the whole repetition index if caching is on and the page has one. Otherwise it gives an
// empty state at once, and schedule_ranges reads the entries it needs itself.
Lazy<CachedPageStateRef> FullZipScheduler::initialize(const EncodingsIoRef& io) {
  if (!enable_cache_ || !rep_index_)
    return Lazy<CachedPageStateRef>::ready(CachedPageStateRef(std::make_shared<EmptyCachedPageState>()));
  // Covers exactly the entries, so padding at the end of the index buffer is not fetched.
  const uint64_t len = rep_index_->bytes_per_value * (rows_in_page_ + 1);
  std::vector<io::ReadFuture> reads;
  reads.push_back(io->submit_request({{rep_index_->buf_position, rep_index_->buf_position + len}}, 0));
  return from_reads<CachedPageStateRef>(
      std::move(reads), [](std::vector<ReadBuffers> bufs) -> Result<CachedPageStateRef> {
        if (bufs.size() != 1 || bufs[0].size() != 1)
          return std::unexpected(VimraError::internal("an index read returned the wrong number of buffers"));
        auto s = std::make_shared<FullZipCacheableState>();
        s->rep_index_buffer = VimraBuffer::borrowed(arrow_buffer_of(bufs[0][0]));
        return CachedPageStateRef(std::move(s));
      });
}

Status FullZipScheduler::load(const CachedPageStateRef& state) {
  // An empty state fails the cast and leaves cached_state_ as it was, which is how a page without
  // a cached index gets through here without an error.
  if (auto s = std::dynamic_pointer_cast<const FullZipCacheableState>(state)) cached_state_ = std::move(s);
  return {};
}

// Without an index the byte ranges are computed and submitted right away. With one, the work is
// wrapped in a closure that first looks up the index entries and then reads the values, since the
// second read depends on the first.
Result<PendingStructuralPage> FullZipScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                const EncodingsIoRef& io) {
  const uint64_t num_rows = total_rows(ranges);
  for (const auto& r : ranges)
    if (r.start > r.end || r.end > rows_in_page_)
      return std::unexpected(VimraError::invalid_input(
          fmt::format("rows {}..{} asked of full-zip page {} of {} rows", r.start, r.end, page_index_, rows_in_page_)));
  auto details = details_;
  const uint64_t page_index = page_index_;
  if (!rep_index_) {
    const uint64_t bpv = details->fixed->bits_per_value() / 8;
    const uint64_t total = bpv + details->ctrl_word_parser.bytes_per_word();
    std::vector<ByteRange> byte_ranges;
    for (const auto& r : ranges) {
      // Dividing the size avoids an overflow in r.end * total. With 100 bytes at 8 per entry, 12
      // rows fit and a range ending at 13 is refused.
      if (r.end > data_buf_size_ / total)
        return std::unexpected(corrupt(details->origin, page_index, fmt::format("rows up to {} past its zipped values", r.end)));
      // With the buffer at 1000 and 5 bytes per entry, rows 2..4 become bytes 1010..1020.
      byte_ranges.push_back({data_buf_position_ + r.start * total, data_buf_position_ + r.end * total});
    }
    std::vector<io::ReadFuture> reads;
    reads.push_back(io->submit_request(std::move(byte_ranges), priority_));
    return from_reads<std::unique_ptr<StructuralPageDecoder>>(
        std::move(reads),
        [details, bpv, num_rows](std::vector<ReadBuffers> bufs) -> Result<std::unique_ptr<StructuralPageDecoder>> {
          std::deque<VimraBuffer> data;
          for (const auto& b : bufs[0]) data.push_back(VimraBuffer::borrowed(arrow_buffer_of(b)));
          return std::unique_ptr<StructuralPageDecoder>(
              std::make_unique<FixedFullZipDecoder>(details, std::move(data), bpv, num_rows));
        });
  }
  // The reads happen when the page is first awaited: only then does a batch need its rows.
  auto index = *rep_index_;
  // Members are copied into locals so that the closure below captures values and no pointer to
  // this scheduler; it may run after the scheduler is gone. The ranges and the io handle are
  // copied into it as well.
  auto cached = cached_state_;
  const uint64_t data_pos = data_buf_position_, data_size = data_buf_size_, priority = priority_;
  const uint8_t bits_per_offset = bits_per_offset_;
  auto load = [=]() -> Result<std::unique_ptr<StructuralPageDecoder>> {
    const uint64_t bpv = index.bytes_per_value;
    std::vector<uint64_t> entries;
    if (cached) {
      const ByteCursor buf(cached->rep_index_buffer.bytes(), details->origin);
      for (const auto& r : ranges) {
        // Two entries per range, its first row and the row after its last. Reading entry r.end is
        // in bounds even for the last row, because of the closing entry.
        for (uint64_t row : {r.start, r.end}) entries.push_back(VIMRA_TRY(index_entry_at(buf, row * bpv, bpv)));
      }
    } else {
      std::vector<ByteRange> index_ranges;
      for (const auto& r : ranges)
        for (uint64_t row : {r.start, r.end})
          index_ranges.push_back({index.buf_position + row * bpv, index.buf_position + (row + 1) * bpv});
      auto got = VIMRA_TRY(join(io->submit_request(std::move(index_ranges), priority)));
      for (const auto& b : got) {
        if (b.size() != bpv) return std::unexpected(corrupt(details->origin, page_index, "a short index entry"));
        entries.push_back(VIMRA_TRY(index_entry_at(ByteCursor(b, details->origin), 0, bpv)));
      }
    }
    std::vector<ByteRange> data_ranges;
    // Entries come in start and end pairs, hence the step of 2. Ranges 0..2 and 5..6 give entries
    // 0, 2, 5 and 6, and from them two byte ranges.
    for (size_t i = 0; i + 1 < entries.size(); i += 2) {
      const uint64_t a = entries[i], b = entries[i + 1];
      // Index values come from the file, so they are checked before use: a reversed pair or an end
      // past the buffer would read bytes of something else.
      if (a > b || b > data_size)
        return std::unexpected(corrupt(details->origin, page_index,
                                       fmt::format("index entries {}..{} outside its {} zipped bytes", a, b, data_size)));
      data_ranges.push_back({data_pos + a, data_pos + b});
    }
    auto got = VIMRA_TRY(join(io->submit_request(std::move(data_ranges), priority)));
    if (details->fixed) {
      // try_new tests the value width only for pages without an index, so indexed pages are tested
      // here, before the division by 8.
      const uint64_t bits = details->fixed->bits_per_value();
      if (bits == 0) return std::unexpected(VimraError::internal("Invalid encoding: bits_per_value must be greater than 0"));
      if (bits % 8 != 0)
        return std::unexpected(
            VimraError::not_supported("Bit-packed full-zip encoding (non-byte-aligned values) is not yet implemented"));
      std::deque<VimraBuffer> data;
      for (const auto& b : got) data.push_back(VimraBuffer::borrowed(arrow_buffer_of(b)));
      return std::unique_ptr<StructuralPageDecoder>(
          std::make_unique<FixedFullZipDecoder>(details, std::move(data), bits / 8, num_rows));
    }
    VIMRA_ASSIGN_OR_RETURN(auto u, unzip_variable_full_zip(got, *details, bits_per_offset, num_rows));
    return std::unique_ptr<StructuralPageDecoder>(
        std::make_unique<VariableFullZipDecoder>(details, std::move(u), bits_per_offset, num_rows));
  };
  // There are no inputs to wait for: the list is empty and its int type is just a filler. The
  // closure submits its own reads and waits for them when it is called.
  return PendingStructuralPage::from_lazies<int>(
      {}, [load = std::move(load)](std::vector<int>) mutable { return load(); });
}

}  // namespace vimra::encoding
