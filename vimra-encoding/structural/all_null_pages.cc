/*
 * Turns pages without stored values into a count of nulls plus the levels that tell null items,
 * null or empty lists and row starts apart. A scheduler's initialize fetches what the page stores,
 * load installs it, and schedule_ranges hands out a page decoder for the chosen rows. The
 * decoder's drain cuts rows off the front and wraps each cut in a task, whose decode builds the
 * block and its unraveler. The flat path does no I/O and makes up its levels; the other path
 * shares the loaded levels between state, decoder and tasks by shared pointer. Ranges count rows
 * until drain, which turns them into level entries where the page has repetition levels.
 */
#include "vimra-encoding/structural/all_null_pages.h"

#include <fmt/format.h>

#include <cstring>

#include "vimra-core/byte_cursor.h"

namespace vimra::encoding {

namespace {

// Decodes a run of rows of a flat nullable column from nothing but its length. With a single
// nullable layer, level 0 means a valid item and level 1 a null one, so a level list of ones
// describes the whole run.
class SimpleAllNullDecodePageTask final : public PageDecodeTask {
 public:
  SimpleAllNullDecodePageTask(uint64_t num_values, FileOrigin origin) : num_values_(num_values), origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format("SimpleAllNullDecodePageTask {{ num_values: {} }}", num_values_);
  }
  Result<DecodedPageData> decode() && override {
    // Built once and then shared by every task: the initialization of a function-local static is
    // thread-safe, which matters because tasks may run in parallel.
    static const DefMeaning meaning =
        std::make_shared<const std::vector<DefinitionInterpretation>>(1, DefinitionInterpretation::NullableItem);
    // Three rows give the definition levels 1, 1, 1 and no repetition levels, as no list is
    // involved.
    VIMRA_ASSIGN_OR_RETURN(auto repdef, LevelUnraveler::try_new(std::nullopt, std::vector<uint16_t>(num_values_, 1),
                                                                meaning, num_values_, origin_));
    return DecodedPageData{AllNullDataBlock{num_values_}, std::move(repdef)};
  }

 private:
  uint64_t num_values_;
  FileOrigin origin_;
};

// Copies the entries of `ranges` into one list, in range order: ranges 1..2 and 3..5 pick entries
// 1, 3 and 4. A level the page lacks gives nothing rather than an empty list, so the unraveler can
// tell absent from empty. `n` must be the ranges' total length; it sizes the allocation.
std::optional<std::vector<uint16_t>> cut_levels(const SharedLevels& levels, const std::vector<RowRange>& ranges,
                                                uint64_t n) {
  if (!levels) return std::nullopt;
  std::vector<uint16_t> out;
  out.reserve(n);
  for (const auto& r : ranges) out.insert(out.end(), levels->values.begin() + r.start, levels->values.begin() + r.end);
  return out;
}

// Entries with a value slot: those not null or empty at some list layer.
uint16_t max_visible_level(const std::vector<DefinitionInterpretation>& meaning) {
  uint16_t level = 0;
  for (auto d : meaning) {
    // Layers run from the item outwards, so those before the first list belong to the item itself.
    // If they take one level together, the result is 1: entries at level 0 or 1 have a slot,
    // higher ones stand for something null or empty further out.
    if (is_list_layer(d)) break;
    level += num_def_levels(d);
  }
  return level;
}

// Decodes a cut of a page with levels. Its ranges are positions in the level lists, already
// translated from rows by drain. It holds shared references to whole-page levels and copies its
// part in decode, so making a task is cheap and the task can outlive the decoder.
class DecodeComplexAllNullTask final : public PageDecodeTask {
 public:
  DecodeComplexAllNullTask(std::vector<RowRange> entry_ranges, SharedLevels rep, SharedLevels def,
                           DefMeaning def_meaning, FileOrigin origin)
      : ranges_(std::move(entry_ranges)),
        rep_(std::move(rep)),
        def_(std::move(def)),
        def_meaning_(std::move(def_meaning)),
        origin_(std::move(origin)) {}
  std::string debug_string() const override {
    return fmt::format("DecodeComplexAllNullTask {{ ranges: {} ranges, rep: {}, def: {} }}", ranges_.size(),
                       rep_ ? "Some" : "None", def_ ? "Some" : "None");
  }
  Result<DecodedPageData> decode() && override {
    const uint64_t n = total_rows(ranges_);
    auto rep = cut_levels(rep_, ranges_, n);
    auto def = cut_levels(def_, ranges_, n);
    // The leaf holds one (null) value per visible entry, not per entry: null and empty lists
    // have no slot.
    uint64_t visible = n;
    // Hidden entries need both kinds of level: without repetition levels there is no list to be
    // null or empty, and without definition levels nothing is marked as such. In those cases every
    // entry keeps its slot.
    if (def && rep) {
      const uint16_t max_visible = max_visible_level(*def_meaning_);
      visible = 0;
      // With a highest visible level of 1, the definition levels 1, 2, 1, 3 count two visible
      // entries, while `n` stays 4.
      for (uint16_t d : *def) visible += d <= max_visible;
    }
    // The unraveler is given all `n` entries, hidden ones included, because it rebuilds the lists
    // from them; just the leaf block below uses the smaller count.
    VIMRA_ASSIGN_OR_RETURN(auto repdef,
                           LevelUnraveler::try_new(std::move(rep), std::move(def), def_meaning_, n, origin_, "all-null page"));
    return DecodedPageData{AllNullDataBlock{visible}, std::move(repdef)};
  }

 private:
  std::vector<RowRange> ranges_;
  SharedLevels rep_;
  SharedLevels def_;
  DefMeaning def_meaning_;
  FileOrigin origin_;
};

// Turns the bytes of one level buffer into 16-bit levels. Six bytes are three levels; seven cannot
// be split into levels and are reported as corruption of the file.
Result<SharedLevels> levels_from_bytes(const objstore::Bytes& bytes, std::string_view what, const FileOrigin& origin) {
  if (bytes.size() % 2 != 0)
    return std::unexpected(origin.corrupt(
        fmt::format("the {} levels of an all-null page are {} bytes, not whole 16-bit levels", what, bytes.size())));
  VIMRA_ASSIGN_OR_RETURN(auto aligned, VimraBuffer::from_bytes(arrow_buffer_of(bytes), 2));
  VIMRA_ASSIGN_OR_RETURN(auto view, aligned.borrow_to_typed_slice<uint16_t>());
  return SharedLevels(std::make_shared<const TypedSlice<uint16_t>>(std::move(view)));
}

}  // namespace

// There is nothing to read, so the state is ready at once; an empty one is still returned so that
// this page kind goes through the same steps as the others.
Lazy<CachedPageStateRef> SimpleAllNullScheduler::initialize(const EncodingsIoRef&) {
  return Lazy<CachedPageStateRef>::ready(CachedPageStateRef(std::make_shared<EmptyCachedPageState>()));
}

// Which rows were asked for makes no difference, since all rows of such a page are alike; their
// number is all the decoder needs.
Result<PendingStructuralPage> SimpleAllNullScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                   const EncodingsIoRef&) {
  return PendingStructuralPage::ready(
      std::unique_ptr<StructuralPageDecoder>(std::make_unique<SimpleAllNullPageDecoder>(total_rows(ranges), origin_)));
}

std::string SimpleAllNullPageDecoder::debug_string() const {
  return fmt::format("SimpleAllNullPageDecoder {{ num_rows: {} }}", num_rows_);
}

// Hands out the next rows as a task. `drained_` stays at or below `num_rows_`, so the subtraction
// cannot wrap: with 10 rows and 6 drained, asking for 4 passes and 5 fails. A refused call leaves
// the count as it was.
Result<std::unique_ptr<PageDecodeTask>> SimpleAllNullPageDecoder::drain(uint64_t num_rows) {
  if (num_rows > num_rows_ - drained_)
    return std::unexpected(VimraError::internal(
        fmt::format("drained {} rows from an all-null page with {} left", num_rows, num_rows_ - drained_)));
  drained_ += num_rows;
  return std::unique_ptr<PageDecodeTask>(std::make_unique<SimpleAllNullDecodePageTask>(num_rows, origin_));
}

size_t CachedComplexAllNullState::deep_size() const {
  return sizeof(*this) + (rep ? rep->size() * 2 : 0) + (def ? def->size() * 2 : 0);
}

// Checks the buffer list once, so that initialize can index its first two entries and add position
// and size without checks of its own. A null list is reported as holding 0 buffers; entries past
// the second are ignored.
Result<std::shared_ptr<ComplexAllNullScheduler>> ComplexAllNullScheduler::try_new(
    std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> buffer_offsets_and_sizes,
    DefMeaning def_meaning, FileOrigin origin) {
  if (!buffer_offsets_and_sizes || buffer_offsets_and_sizes->size() < 2)
    return std::unexpected(origin.corrupt(fmt::format("an all-null page with levels lists {} buffers, not its two level buffers",
                                                      buffer_offsets_and_sizes ? buffer_offsets_and_sizes->size() : 0)));
  for (size_t i = 0; i < 2; ++i) {
    const auto [pos, size] = (*buffer_offsets_and_sizes)[i];
    // Unsigned addition wraps: position 2^64 - 4 with size 8 gives 4, which is below the position.
    if (pos + size < pos) return std::unexpected(origin.corrupt("an all-null page's level buffer runs past 2^64"));
  }
  auto s = std::make_shared<ComplexAllNullScheduler>(std::move(origin));
  s->buffers_ = std::move(buffer_offsets_and_sizes);
  s->def_meaning_ = std::move(def_meaning);
  return s;
}

std::string ComplexAllNullScheduler::debug_string() const {
  return fmt::format("ComplexAllNullScheduler {{ buffer_offsets_and_sizes: {} buffers, def_meaning: {} layers, "
                     "repdef: {} }}",
                     buffers_->size(), def_meaning_->size(), repdef_ ? "Some" : "None");
}

// Reads both level buffers in one request, repetition first. A buffer of size 0 means the page
// lacks that level and is left out of the request, so the callback has to know which ones were
// asked for. It captures copies rather than the scheduler, and so does not depend on the
// scheduler's lifetime.
Lazy<CachedPageStateRef> ComplexAllNullScheduler::initialize(const EncodingsIoRef& io) {
  const auto [rep_pos, rep_size] = (*buffers_)[0];
  const auto [def_pos, def_size] = (*buffers_)[1];
  std::vector<ByteRange> ranges;
  if (rep_size != 0) ranges.push_back({rep_pos, rep_pos + rep_size});
  if (def_size != 0) ranges.push_back({def_pos, def_pos + def_size});
  const bool has_rep = rep_size != 0, has_def = def_size != 0;
  std::vector<io::ReadFuture> reads;
  if (!ranges.empty()) reads.push_back(io->submit_request(std::move(ranges), 0));
  return from_reads<CachedPageStateRef>(
      std::move(reads), [has_rep, has_def, origin = origin_](std::vector<ReadBuffers> bufs) -> Result<CachedPageStateRef> {
        auto state = std::make_shared<CachedComplexAllNullState>();
        size_t next = 0;
        const size_t wanted = static_cast<size_t>(has_rep) + static_cast<size_t>(has_def);
        // With both buffers empty no read is issued, `bufs` is not looked at, and the state ends
        // up with two null level pointers.
        if (wanted > 0 && (bufs.size() != 1 || bufs[0].size() != wanted))
          return std::unexpected(VimraError::internal("a level read returned the wrong number of buffers"));
        if (has_rep) {
          VIMRA_ASSIGN_OR_RETURN(state->rep, levels_from_bytes(bufs[0][next++], "repetition", origin));
        }
        if (has_def) {
          // `next` is 1 if repetition levels came first and 0 if the definition levels were read
          // alone.
          VIMRA_ASSIGN_OR_RETURN(state->def, levels_from_bytes(bufs[0][next++], "definition", origin));
        }
        return CachedPageStateRef(std::move(state));
      });
}

// Has to succeed before schedule_ranges is called. A null state fails the cast just as another
// page kind's state does, and gives the same error.
Status ComplexAllNullScheduler::load(const CachedPageStateRef& state) {
  auto s = std::dynamic_pointer_cast<const CachedComplexAllNullState>(state);
  if (!s) return std::unexpected(VimraError::internal("an all-null page was given another page kind's state"));
  repdef_ = std::move(s);
  return {};
}

Result<PendingStructuralPage> ComplexAllNullScheduler::schedule_ranges(const std::vector<RowRange>& ranges,
                                                                    const EncodingsIoRef&) {
  if (!repdef_) return std::unexpected(VimraError::internal("an all-null page was scheduled before its levels loaded"));
  const auto& rep = repdef_->rep;
  const auto& def = repdef_->def;
  // The two lists describe the same entries position by position, so a cut of one must be valid in
  // the other.
  if (rep && def && rep->size() != def->size())
    return std::unexpected(
        origin_.corrupt(fmt::format("an all-null page has {} repetition and {} definition levels", rep->size(), def->size())));
  std::shared_ptr<const std::vector<uint64_t>> row_starts;
  // Without any levels the page's length is not known here, so the bound below lets every range
  // through.
  uint64_t page_rows = UINT64_MAX;
  if (rep) {
    uint16_t max_rep = 0;
    // The highest repetition level equals the number of list layers and marks the first entry of a
    // row. With one list layer, the levels 1, 0, 0, 1 start rows at entries 0 and 3.
    for (auto d : *def_meaning_) max_rep += is_list_layer(d);
    auto starts = std::make_shared<std::vector<uint64_t>>();
    for (size_t i = 0; i < rep->size(); ++i)
      if ((*rep)[i] == max_rep) starts->push_back(i);
    page_rows = starts->size();
    // The end position is added after the rows are counted: starts 0, 3, 4 describe two rows, and
    // row `r` covers entries `starts[r]` up to `starts[r + 1]`, the last row too.
    starts->push_back(rep->size());
    row_starts = std::move(starts);
  } else if (def) {
    page_rows = def->size();
  }
  // Must come before a decoder is made, because drain looks up `row_starts_` with these row
  // numbers unchecked.
  for (const auto& r : ranges)
    if (r.end > page_rows)
      return std::unexpected(origin_.corrupt(
          fmt::format("rows up to {} were scheduled from an all-null page whose levels hold {} rows", r.end, page_rows)));
  return PendingStructuralPage::ready(std::unique_ptr<StructuralPageDecoder>(
      std::make_unique<ComplexAllNullPageDecoder>(ranges, rep, def, def_meaning_, std::move(row_starts), origin_)));
}

// `ranges` is copied into the deque, not moved from, since `num_rows_` is computed from it
// afterwards.
ComplexAllNullPageDecoder::ComplexAllNullPageDecoder(std::vector<RowRange> ranges, SharedLevels rep, SharedLevels def,
                                                     DefMeaning def_meaning,
                                                     std::shared_ptr<const std::vector<uint64_t>> row_starts,
                                                     FileOrigin origin)
    : ranges_(ranges.begin(), ranges.end()),
      row_starts_(std::move(row_starts)),
      rep_(std::move(rep)),
      def_(std::move(def)),
      def_meaning_(std::move(def_meaning)),
      num_rows_(total_rows(ranges)),
      origin_(std::move(origin)) {}

std::string ComplexAllNullPageDecoder::debug_string() const {
  return fmt::format("ComplexAllNullPageDecoder {{ ranges: {} ranges, num_rows: {} }}", ranges_.size(), num_rows_);
}

Result<std::unique_ptr<PageDecodeTask>> ComplexAllNullPageDecoder::drain(uint64_t num_rows) {
  if (num_rows > num_rows_ - drained_)
    return std::unexpected(VimraError::internal(
        fmt::format("drained {} rows from an all-null page with {} left", num_rows, num_rows_ - drained_)));
  drained_ += num_rows;
  std::vector<RowRange> taken;
  uint64_t wanted = num_rows;
  // The remaining ranges add up to the undrained rows and the request was checked against those,
  // so there is a front range as long as rows are wanted.
  while (wanted > 0) {
    RowRange& front = ranges_.front();
    const uint64_t avail = front.len();
    if (avail > wanted) {
      taken.push_back({front.start, front.start + wanted});
      front.start += wanted;
      wanted = 0;
    } else {
      taken.push_back(front);
      ranges_.pop_front();
      wanted -= avail;
    }
  }
  // With no levels a row is one entry, so the row ranges serve as entry ranges and decode uses
  // just their total.
  if (!rep_ && !def_) {
    return std::unique_ptr<PageDecodeTask>(std::make_unique<DecodeComplexAllNullTask>(
        std::move(taken), nullptr, nullptr, def_meaning_, origin_));
  }
  if (row_starts_) {
    // The end row is a valid index thanks to the extra last position. With starts 0, 3, 4, rows
    // 0..1 become entries 0..3.
    for (auto& r : taken) r = RowRange{(*row_starts_)[r.start], (*row_starts_)[r.end]};
  }
  return std::unique_ptr<PageDecodeTask>(
      std::make_unique<DecodeComplexAllNullTask>(std::move(taken), rep_, def_, def_meaning_, origin_));
}

}  // namespace vimra::encoding
