/*
 * Plans which pages must be read for a set of rows. create_structural_root_scheduler builds a tree
 * that mirrors the schema, in which each leaf takes one column from a shared cursor. initialize
 * loads the page states of the columns or takes them from the cache. schedule_ranges then makes a
 * matching tree of jobs, and each schedule_next call on the root job returns a scan line: pages to
 * load and the number of rows they complete. Leaf jobs point back to their schedulers, so the
 * schedulers must outlive them.
 */
#include "vimra-core/debug_format.h"
#include "vimra-encoding/structural/field_schedulers.h"

#include <fmt/format.h>

#include <queue>

#include "vimra-encoding/structural/all_null_pages.h"
#include "vimra-encoding/structural/full_zip_pages.h"
#include "vimra-encoding/structural/mini_block_pages.h"

namespace vimra::encoding {

// The page states of one column, kept in the engine cache between reads.
class ColumnPageStates {
 public:
  // One entry per page, in page order; finish_initialize pairs them with page_schedulers_ by
  // index. A null entry counts as 0 in deep_size.
  std::vector<CachedPageStateRef> states;
  size_t deep_size() const {
    size_t n = sizeof(*this) + states.capacity() * sizeof(CachedPageStateRef);
    for (const auto& s : states) n += s ? s->deep_size() : 0;
    return n;
  }
};

namespace {

// The single page goes in as a list of one, so the continuation reads d[0]. path is taken by value
// because the context's path changes once the struct job pops its child, while the page may be
// loaded later.
Lazy<LoadedPage> load_page(std::vector<uint32_t> path, PendingStructuralPage page, uint64_t page_index) {
  std::vector<PendingStructuralPage> inputs;
  inputs.push_back(std::move(page));
  return Lazy<LoadedPage>::from_lazies<std::unique_ptr<StructuralPageDecoder>>(
      std::move(inputs),
      [path = std::move(path), page_index](std::vector<std::unique_ptr<StructuralPageDecoder>> d) -> Result<LoadedPage> {
        return LoadedPage{DecoderPath(path.begin(), path.end()), std::move(d[0]), page_index};
      });
}

// Moves through pages and ranges together, one page per scan line. global_row_offset_ is the first
// row of page page_idx_, and neither cursor goes back, so ranges must be ascending and must not
// overlap. A range that spans pages keeps range_idx_ until its last page.
class StructuralPrimitiveFieldSchedulingJob final : public StructuralSchedulingJob {
 public:
  StructuralPrimitiveFieldSchedulingJob(const StructuralPrimitiveFieldScheduler* scheduler, std::vector<RowRange> ranges)
      : scheduler_(scheduler), ranges_(std::move(ranges)) {}

  std::string debug_string() const override {
    return fmt::format(
        "StructuralPrimitiveFieldSchedulingJob {{ scheduler: {}, ranges: {}, page_idx: {}, range_idx: {}, "
        "global_row_offset: {} }}",
        scheduler_->debug_string(),
        debug::list(ranges_, [](const RowRange& r) { return fmt::format("{}..{}", r.start, r.end); }), page_idx_,
        range_idx_, global_row_offset_);
  }

  // Take pages of 100 rows and ranges 50..120 and 150..160. The first call gives page 0 the range
  // [50, 100) and reports 50 rows. The second gives page 1 the ranges [0, 20) and [50, 60) and
  // reports 30 rows. The third finds no range left and returns nothing, which ends the scan.
  Result<std::optional<StructuralScanLine>> schedule_next(SchedulingContext& context) override {
    if (range_idx_ >= ranges_.size()) return std::optional<StructuralScanLine>();
    const auto& pages = scheduler_->page_schedulers();
    RowRange range = ranges_[range_idx_];
    // A range that began on an earlier page starts before this page, so the page is the
    // current one even when it holds no rows: it is then given the one range [0, 0).
    while (page_idx_ < pages.size() && global_row_offset_ + pages[page_idx_].num_rows <= range.start) {
      // Skipped pages are not scheduled. For pages of 10 rows and a range starting at 25, two
      // pages are passed and the offset stands at 20.
      global_row_offset_ += pages[page_idx_].num_rows;
      ++page_idx_;
    }
    // Ranges are left but pages are not: the request goes past the column's end, and returning
    // nothing here would look like a normal end of the scan.
    if (page_idx_ >= pages.size())
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "rows from {} were asked of column {}, whose pages hold {} rows", range.start, scheduler_->column_index(),
          global_row_offset_)));
    const auto& page = pages[page_idx_];
    const uint64_t start = global_row_offset_;
    const uint64_t end = start + page.num_rows;
    std::vector<RowRange> page_ranges;
    while (range.start < end) {
      // Ranges become relative to the page. lo is 0 when the range began on an earlier page; the
      // test also keeps the unsigned subtraction from wrapping around.
      const uint64_t lo = range.start < start ? 0 : range.start - start;
      const uint64_t hi = std::min(page.num_rows, range.end - start);
      page_ranges.push_back({lo, hi});
      if (range.end > end) break;  // the range goes on in the next page
      ++range_idx_;
      if (range_idx_ >= ranges_.size()) break;
      range = ranges_[range_idx_];
    }
    global_row_offset_ = end;
    ++page_idx_;
    const uint64_t rows = total_rows(page_ranges);
    VIMRA_ASSIGN_OR_RETURN(auto future, page.scheduler->schedule_ranges(page_ranges, context.io));
    StructuralScanLine line;
    line.pages.push_back(load_page(context.path, std::move(future), page.page_index));
    line.rows_scheduled = rows;
    return std::optional<StructuralScanLine>(std::move(line));
  }

 private:
  const StructuralPrimitiveFieldScheduler* scheduler_;
  std::vector<RowRange> ranges_;
  size_t page_idx_ = 0;
  size_t range_idx_ = 0;
  uint64_t global_row_offset_ = 0;
};

struct ChildJob {
  uint32_t col_idx = 0;
  std::string col_name;
  std::unique_ptr<StructuralSchedulingJob> job;
  uint64_t rows_scheduled = 0;
  uint64_t rows_remaining = 0;
};

// std::priority_queue keeps the greatest element on top, so the comparison is reversed: the child
// with the fewest scheduled rows comes first, and the lower column index wins a tie. With 100 rows
// for column 0 and 50 for columns 1 and 2, column 1 is next.
struct ChildJobLater {
  bool operator()(const std::shared_ptr<ChildJob>& a, const std::shared_ptr<ChildJob>& b) const {
    if (a->rows_scheduled != b->rows_scheduled) return a->rows_scheduled > b->rows_scheduled;
    return a->col_idx > b->col_idx;
  }
};

// rows_scheduled_ is the lowest count among the children, that is, the rows complete in all of
// them. For 100 rows, with child 0 in one page and child 1 in pages of 60 and 40, the first line
// carries both children's first pages and reports 60 rows; the second carries child 1's last page
// and reports 40.
class RepDefStructSchedulingJob final : public StructuralSchedulingJob {
 public:
  RepDefStructSchedulingJob(std::vector<std::shared_ptr<ChildJob>> children, uint64_t num_rows) : num_rows_(num_rows) {
    for (auto& c : children) children_.push(std::move(c));
  }

  std::string debug_string() const override {
    return fmt::format("RepDefStructSchedulingJob {{ children: {}, rows_scheduled: {} }}", children_.size(),
                       rows_scheduled_);
  }

  Result<std::optional<StructuralScanLine>> schedule_next(SchedulingContext& context) override {
    if (children_.empty()) {
      // A struct without columns has no pages to wait for: all its rows at once.
      if (rows_scheduled_ >= num_rows_) return std::optional<StructuralScanLine>();
      StructuralScanLine line;
      line.rows_scheduled = num_rows_ - rows_scheduled_;
      rows_scheduled_ = num_rows_;
      return std::optional<StructuralScanLine>(std::move(line));
    }
    StructuralScanLine out;
    const uint64_t old = rows_scheduled_;
    // The loop ends when the lowest count rises. Until then another child, or a page that gave no
    // rows, holds it back, so one line can carry several pages.
    while (rows_scheduled_ == old) {
      auto child = children_.top();
      // The child leaves the heap before its count changes and goes back in after, which keeps the
      // heap order valid. top() gives only const access, so the shared pointer is copied.
      children_.pop();
      context.push(child->col_name, child->col_idx);
      auto scheduled = child->job->schedule_next(context);
      // The path is restored before the error check, so a failing child does not leave its name on
      // the context.
      context.pop();
      std::optional<StructuralScanLine> line = VIMRA_TRY(std::move(scheduled));
      // The top child has the fewest rows, and its siblings were given the same ranges, so none of
      // them has more to offer either.
      if (!line.has_value()) return std::optional<StructuralScanLine>();
      child->rows_scheduled += line->rows_scheduled;
      child->rows_remaining -= std::min(child->rows_remaining, line->rows_scheduled);
      for (auto& p : line->pages) out.pages.push_back(std::move(p));
      children_.push(std::move(child));
      rows_scheduled_ = children_.top()->rows_scheduled;
    }
    out.rows_scheduled = rows_scheduled_ - old;
    return std::optional<StructuralScanLine>(std::move(out));
  }

 private:
  std::priority_queue<std::shared_ptr<ChildJob>, std::vector<std::shared_ptr<ChildJob>>, ChildJobLater> children_;
  uint64_t rows_scheduled_ = 0;
  uint64_t num_rows_ = 0;
};

class StructuralListSchedulingJob final : public StructuralSchedulingJob {
 public:
  explicit StructuralListSchedulingJob(std::unique_ptr<StructuralSchedulingJob> child) : child_(std::move(child)) {}
  std::string debug_string() const override {
    return fmt::format("StructuralListSchedulingJob {{ child: {} }}", child_->debug_string());
  }
  // A list owns no pages, and its child's scan lines already count top-level rows, so they pass
  // through as they are.
  Result<std::optional<StructuralScanLine>> schedule_next(SchedulingContext& context) override {
    return child_->schedule_next(context);
  }

 private:
  std::unique_ptr<StructuralSchedulingJob> child_;
};

}  // namespace

Result<std::unique_ptr<StructuralPrimitiveFieldScheduler>> StructuralPrimitiveFieldScheduler::try_new(
    const ColumnInfo& column, const StructuralSchedulerSettings& settings) {
  auto s = std::make_unique<StructuralPrimitiveFieldScheduler>();
  s->column_index_ = column.index;
  if (column.page_infos) {
    for (size_t i = 0; i < column.page_infos->size(); ++i) {
      VIMRA_ASSIGN_OR_RETURN(auto p, create_structural_page_scheduler((*column.page_infos)[i], i, settings, column.origin,
                                                                        column.page_infos));
      s->page_schedulers_.push_back(std::move(p));
    }
  }
  return s;
}

std::string StructuralPrimitiveFieldScheduler::debug_string() const {
  std::string pages;
  for (const auto& p : page_schedulers_)
    pages += fmt::format("{}PageInfoAndScheduler {{ page_index: {}, num_rows: {}, scheduler: {} }}",
                         pages.empty() ? "" : ", ", p.page_index, p.num_rows, p.scheduler->debug_string());
  return fmt::format("StructuralPrimitiveFieldScheduler {{ page_schedulers: [{}], column_index: {} }}", pages,
                     column_index_);
}

StructuralPrimitiveFieldScheduler::Initializing StructuralPrimitiveFieldScheduler::start_initialize(
    SchedulingContext& context) {
  // First half of loading: a miss starts the reads of all pages and waits for none, so a caller
  // can start several columns before waiting. A hit leaves pending empty. The key is the column
  // index alone, so the context's cache must be specific to the file.
  Initializing init;
  init.cached = context.cache_or_none().get<ColumnPageStates>(std::to_string(column_index_));
  if (!init.cached)
    for (auto& p : page_schedulers_) init.pending.push_back(p.scheduler->initialize(context.io));
  return init;
}

Status StructuralPrimitiveFieldScheduler::finish_initialize(Initializing init, SchedulingContext& context) {
  auto states = std::move(init.cached);
  if (!states) {
    // The lookup that missed was counted when the loads began. Another read of the same
    // column may have stored its states meanwhile: that entry is taken, found without a
    // second count, and the cache keeps one.
    const VimraCache& cache = context.cache_or_none();
    const std::string key = std::to_string(column_index_);
    states = cache.peek<ColumnPageStates>(key);
    if (!states) {
      ColumnPageStates out;
      // A page that fails returns here, before the insert, so no partly loaded column is cached.
      for (auto& p : init.pending) {
        VIMRA_ASSIGN_OR_RETURN(auto s, p.get());
        out.states.push_back(std::move(s));
      }
      auto loaded = std::make_shared<const ColumnPageStates>(std::move(out));
      cache.insert<ColumnPageStates>(key, loaded);
      states = std::move(loaded);
    }
  }
  // A cached entry that does not fit the column (another file's states under this key) is
  // refused: loading only the pages both hold would leave the column's other pages unloaded.
  if (states->states.size() != page_schedulers_.size())
    return std::unexpected(VimraError::internal(fmt::format(
        "the cached state of column {} has {} pages, the column {}", column_index_, states->states.size(),
        page_schedulers_.size())));
  for (size_t i = 0; i < page_schedulers_.size(); ++i) VIMRA_TRY(page_schedulers_[i].scheduler->load(states->states[i]));
  return {};
}

Status StructuralPrimitiveFieldScheduler::initialize(const FilterExpression&, SchedulingContext& context) {
  return finish_initialize(start_initialize(context), context);
}

Result<std::unique_ptr<StructuralSchedulingJob>> StructuralPrimitiveFieldScheduler::schedule_ranges(
    const std::vector<RowRange>& ranges, const FilterExpression&) const {
  return std::unique_ptr<StructuralSchedulingJob>(std::make_unique<StructuralPrimitiveFieldSchedulingJob>(this, ranges));
}

std::string StructuralStructScheduler::debug_string() const {
  std::string children;
  for (const auto& c : children_) children += (children.empty() ? "" : ", ") + c->debug_string();
  return fmt::format("StructuralStructScheduler {{ children: [{}], child_fields: {} }}", children,
                     debug::list(child_fields_, [](const arrow::FieldRef& f) { return f->debug_string(); }));
}

Status StructuralStructScheduler::initialize(const FilterExpression&, SchedulingContext& context) {
  std::vector<StructuralPrimitiveFieldScheduler*> leaves;
  collect_leaves(leaves);
  std::vector<StructuralPrimitiveFieldScheduler::Initializing> started;
  started.reserve(leaves.size());
  // Reads for the leaves, nested ones included, are started before the first wait, so they can
  // overlap. Initializing the children one after another would wait for each column in turn.
  for (auto* leaf : leaves) started.push_back(leaf->start_initialize(context));
  for (size_t i = 0; i < leaves.size(); ++i) VIMRA_TRY(leaves[i]->finish_initialize(std::move(started[i]), context));
  return {};
}

Result<std::unique_ptr<StructuralSchedulingJob>> StructuralStructScheduler::schedule_ranges(
    const std::vector<RowRange>& ranges, const FilterExpression& filter) const {
  const uint64_t num_rows = total_rows(ranges);
  std::vector<std::shared_ptr<ChildJob>> jobs;
  // The children get the same ranges, since struct rows and child rows match one to one. Each
  // ChildJob sits in a shared_ptr because a priority queue cannot move an element out of its top.
  for (size_t i = 0; i < children_.size(); ++i) {
    VIMRA_ASSIGN_OR_RETURN(auto job, children_[i]->schedule_ranges(ranges, filter));
    auto c = std::make_shared<ChildJob>();
    c->col_idx = static_cast<uint32_t>(i);
    c->col_name = i < child_fields_.size() ? child_fields_[i]->name() : std::string();
    c->job = std::move(job);
    c->rows_remaining = num_rows;
    jobs.push_back(std::move(c));
  }
  return std::unique_ptr<StructuralSchedulingJob>(std::make_unique<RepDefStructSchedulingJob>(std::move(jobs), num_rows));
}

std::string StructuralListScheduler::debug_string() const {
  return fmt::format("StructuralListScheduler {{ child: {} }}", child_->debug_string());
}

Result<std::unique_ptr<StructuralSchedulingJob>> StructuralListScheduler::schedule_ranges(
    const std::vector<RowRange>& ranges, const FilterExpression& filter) const {
  // Ranges go down unchanged because they count top-level rows, not list items, and the leaf
  // compares them with page row counts of the same kind.
  VIMRA_ASSIGN_OR_RETURN(auto child, child_->schedule_ranges(ranges, filter));
  return std::unique_ptr<StructuralSchedulingJob>(std::make_unique<StructuralListSchedulingJob>(std::move(child)));
}

Result<ColumnInfoRef> StructuralColumnCursor::next_column() {
  // The checks run in this order so that an index is known to be in range before it is used. pos_
  // moves only on success: with indices 0,2 the cursor gives columns 0 and 2, then an error.
  if (pos_ >= indices_.size() || indices_[pos_] >= infos_.size() || !infos_[indices_[pos_]])
    return std::unexpected(
        VimraError::invalid_input("there were more fields in the schema than provided column indices / infos"));
  return infos_[indices_[pos_++]];
}

Result<std::unique_ptr<StructuralFieldScheduler>> create_structural_field_scheduler(
    const StructuralSchedulerSettings& settings, const arrow::Field& field, StructuralColumnCursor& cursor) {
  // The cursor is shared through the recursion: a leaf takes the next column, while lists and
  // unpacked structs take none. This depth-first order has to match the one in which the encoders
  // took their column indices.
  const auto& type = *field.data_type();
  switch (type.id()) {
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList: {
      if (type.fields().empty()) return std::unexpected(VimraError::invalid_input("List field must have a child"));
      VIMRA_ASSIGN_OR_RETURN(auto child, create_structural_field_scheduler(settings, *type.field(), cursor));
      return std::unique_ptr<StructuralFieldScheduler>(std::make_unique<StructuralListScheduler>(std::move(child)));
    }
    case arrow::TypeId::Struct:
      if (!is_packed_struct(field)) {
        std::vector<std::unique_ptr<StructuralFieldScheduler>> children;
        for (const auto& f : type.fields()) {
          VIMRA_ASSIGN_OR_RETURN(auto c, create_structural_field_scheduler(settings, *f, cursor));
          children.push_back(std::move(c));
        }
        return std::unique_ptr<StructuralFieldScheduler>(
            std::make_unique<StructuralStructScheduler>(std::move(children), type.fields()));
      }
      // A packed struct is one column, so it takes the leaf path below.
      [[fallthrough]];
    default: {
      // No page layout gives back a dictionary, a view, a union, a map or run-end values.
      switch (type.id()) {
        case arrow::TypeId::Dictionary: case arrow::TypeId::BinaryView: case arrow::TypeId::Utf8View:
        case arrow::TypeId::ListView: case arrow::TypeId::LargeListView: case arrow::TypeId::Union:
        case arrow::TypeId::Map: case arrow::TypeId::RunEndEncoded:
          return std::unexpected(VimraError::not_supported("not yet implemented"));
        default:
          break;
      }
      VIMRA_ASSIGN_OR_RETURN(auto column, cursor.next_column());
      VIMRA_ASSIGN_OR_RETURN(auto s, StructuralPrimitiveFieldScheduler::try_new(*column, settings));
      return std::unique_ptr<StructuralFieldScheduler>(std::move(s));
    }
  }
}

Result<std::unique_ptr<StructuralFieldScheduler>> create_structural_root_scheduler(
    const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const StructuralSchedulerSettings& settings) {
  StructuralColumnCursor cursor(column_infos, column_indices);
  std::vector<std::unique_ptr<StructuralFieldScheduler>> children;
  for (const auto& f : schema.fields()) {
    VIMRA_ASSIGN_OR_RETURN(auto c, create_structural_field_scheduler(settings, *f, cursor));
    children.push_back(std::move(c));
  }
  return std::unique_ptr<StructuralFieldScheduler>(
      std::make_unique<StructuralStructScheduler>(std::move(children), schema.fields()));
}

Result<PageInfoAndScheduler> create_structural_page_scheduler(const PageInfo& page, uint64_t page_index,
                                                              const StructuralSchedulerSettings& settings,
                                                              const FileOrigin& origin, const RecordOwner& owner) {
  if (page.encoding.is_v2_0()) return std::unexpected(origin.corrupt("Expected a structural encoding"));
  const auto& layout = page.encoding.structural();
  PageInfoAndScheduler out{page_index, page.num_rows, nullptr};
  switch (layout.layout_case()) {
    case ::vimra::encodings21::PageLayout::kAllNullLayout: {
      VIMRA_ASSIGN_OR_RETURN(auto meaning, def_meaning_from_layers(layout.all_null_layout().layers(), origin));
      // With a single nullable-item layer, an all-null page has one possible meaning, so the
      // scheduler needs no buffers. In other cases a null may sit at several depths, so it gets
      // the page's buffers and the meaning of the layers.
      if (meaning->size() == 1 && (*meaning)[0] == DefinitionInterpretation::NullableItem) {
        out.scheduler = std::make_shared<SimpleAllNullScheduler>(origin);
      } else {
        auto buffers = std::make_shared<const std::vector<std::pair<uint64_t, uint64_t>>>(page.buffer_offsets_and_sizes);
        VIMRA_ASSIGN_OR_RETURN(out.scheduler, ComplexAllNullScheduler::try_new(std::move(buffers), std::move(meaning), origin));
      }
      return out;
    }
    case ::vimra::encodings21::PageLayout::kMiniBlockLayout: {
      // Checked per layout, because an all-null page is set up without a decompression strategy.
      if (!settings.decompression) return std::unexpected(VimraError::internal("no decompression strategy"));
      VIMRA_ASSIGN_OR_RETURN(out.scheduler,
                             MiniBlockScheduler::try_new(layout.mini_block_layout(), page, page_index, *settings.decompression,
                                                         origin, owner));
      return out;
    }
    case ::vimra::encodings21::PageLayout::kFullZipLayout: {
      if (!settings.decompression) return std::unexpected(VimraError::internal("no decompression strategy"));
      VIMRA_ASSIGN_OR_RETURN(out.scheduler, FullZipScheduler::try_new(layout.full_zip_layout(), page, page_index,
                                                                      *settings.decompression,
                                                                      settings.cache_repetition_index, origin, owner));
      return out;
    }
    // Reached when the layout field is unset or of a kind not handled above.
    default:
      return std::unexpected(origin.corrupt("a page layout without a layout"));
  }
}

}  // namespace vimra::encoding
