/*
 * Turns queued pages into Arrow arrays in two phases. First, pages are routed down a decoder tree
 * to the leaves, and a drain asks every leaf for the same rows and returns a tree of tasks in the
 * same shape. Decoding that tree then runs bottom-up: a leaf joins the values of its pages, and
 * each list or non-root struct takes its own layer from the level unravelers its child hands up.
 * The unravelers keep their position between calls, so a child must be decoded before its parent
 * reads them.
 */
#include "vimra-encoding/structural/field_decoders.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/joined_arrays.h"

namespace vimra::encoding {

// A missing key, or a value such as "1", gives false; "TRUE" and "True" give true.
bool is_packed_struct(const arrow::Field& field) {
  auto it = field.metadata().find("packed");
  if (it == field.metadata().end()) return false;
  std::string v = it->second;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "true";
}

namespace {

// The leaf's task: the page tasks of the drained rows, made into one array.
class StructuralCompositeDecodeArrayTask final : public DecodeArrayTask {
 public:
  StructuralCompositeDecodeArrayTask(std::vector<std::unique_ptr<PageDecodeTask>> tasks, bool should_validate,
                                     arrow::DataTypeRef data_type)
      : tasks_(std::move(tasks)), should_validate_(should_validate), data_type_(std::move(data_type)) {}

  std::string debug_string() const override {
    std::string tasks;
    for (const auto& t : tasks_) tasks += (tasks.empty() ? "" : ", ") + t->debug_string();
    return fmt::format("StructuralCompositeDecodeArrayTask {{ tasks: [{}], should_validate: {}, data_type: {} }}",
                       tasks, should_validate_, data_type_->to_string());
  }

  // Can run only once, since it moves out of the tasks. They are decoded in drain order, so that
  // arrays and unravelers stay in row order and match index by index.
  Result<DecodedFieldArray> decode() && override {
    std::vector<arrow::ArrayRef> arrays;
    std::vector<LevelUnraveler> unravelers;
    arrays.reserve(tasks_.size());
    unravelers.reserve(tasks_.size());
    for (auto& task : tasks_) {
      VIMRA_ASSIGN_OR_RETURN(auto page, std::move(*task).decode());
      // Destroys each page task once its result is out, so that what it owns is not held while the
      // later pages decode.
      task.reset();
      unravelers.push_back(std::move(page.repdef));
      // The conversion checks the layout always and validates fully when asked.
      VIMRA_ASSIGN_OR_RETURN(auto data, to_arrow_data(std::move(page.data), data_type_, should_validate_));
      arrays.push_back(arrow::make_array(std::move(data)));
    }
    arrow::ArrayRef array;
    if (arrays.empty()) {
      // A drain of no rows reads as no values: joining no arrays would fail a read of nothing.
      array = arrow::new_empty_array(data_type_);
    } else if (arrays.size() == 1) {
      array = std::move(arrays[0]);
    } else {
      VIMRA_ASSIGN_OR_RETURN(array, join_decoded(arrays));
    }
    // Validity comes from the levels, not from the page values, and is taken over all pages at
    // once, so it must cover the joined length. This also moves the unravelers past the leaf's
    // layer, ready for the parent.
    VIMRA_ASSIGN_OR_RETURN(auto validity,
                           unravel_validity(std::span<LevelUnraveler>(unravelers), static_cast<uint64_t>(array->length())));
    // Arrow's Null type carries no validity buffer, so it is left as it is. For other types the
    // nulls from the levels replace those the conversion set; with no validity returned, the array
    // stays unchanged.
    if (validity && data_type_->id() != arrow::TypeId::Null) {
      arrow::ArrayData d = array->data();
      d.nulls = std::move(*validity);
      array = arrow::make_array(std::move(d));
    }
    return DecodedFieldArray{std::move(array), std::move(unravelers)};
  }

 private:
  std::vector<std::unique_ptr<PageDecodeTask>> tasks_;
  bool should_validate_;
  arrow::DataTypeRef data_type_;
};

// Decodes the children in field order and puts them side by side. The first child's levels stand
// for the whole struct: they give its validity and are passed on to the parent, while those of the
// other children are dropped.
class RepDefStructDecodeTask final : public DecodeArrayTask {
 public:
  RepDefStructDecodeTask(std::vector<StructuralArrayTask> children, std::shared_ptr<const arrow::Fields> child_fields,
                         bool is_root, uint64_t num_rows, std::optional<FileOrigin> origin)
      : children_(std::move(children)),
        child_fields_(std::move(child_fields)),
        is_root_(is_root),
        num_rows_(num_rows),
        origin_(std::move(origin)) {}

  std::string debug_string() const override {
    return fmt::format("RepDefStructDecodeTask {{ children: {}, is_root: {} }}", children_.size(), is_root_);
  }

  Result<DecodedFieldArray> decode() && override {
    std::vector<arrow::ArrayRef> arrays;
    std::vector<LevelUnraveler> repdef;
    for (size_t i = 0; i < children_.size(); ++i) {
      VIMRA_ASSIGN_OR_RETURN(auto child, std::move(*children_[i]).decode());
      children_[i].reset();
      if (i == 0) {
        repdef = std::move(child.repdef);
      } else if (child.array->length() != arrays[0]->length()) {
        // Every child is compared with the first, so once the loop ends arrays[0] speaks for the
        // length of all of them.
        return std::unexpected(corrupt_or_internal(
            origin_, fmt::format("the columns of a struct decoded to {} and {} rows", arrays[0]->length(),
                                 child.array->length())));
      }
      arrays.push_back(std::move(child.array));
    }
    // A struct without columns stores nothing: its rows are the rows drained, all valid.
    // (Failing it as an engine fault would make every read of a table with an empty struct
    // column fail, though the table was written without error.)
    const int64_t length = arrays.empty() ? static_cast<int64_t>(num_rows_) : arrays[0]->length();
    // Only the root can be held to the rows drained. Below a list a struct has one entry per item:
    // two rows holding lists of 2 and 1 items give a struct array of length 3 for num_rows_ 2.
    if (is_root_ && static_cast<uint64_t>(length) != num_rows_)
      return std::unexpected(
          corrupt_or_internal(origin_, fmt::format("a batch of {} rows decoded to {} rows", num_rows_, length)));
    std::optional<arrow::NullBuffer> validity;
    // The root takes no validity from the levels and its array gets none; a nested struct uses up
    // one layer here.
    if (!is_root_ && !arrays.empty()) {
      VIMRA_ASSIGN_OR_RETURN(validity, unravel_validity(std::span<LevelUnraveler>(repdef), static_cast<uint64_t>(length)));
    }
    // The length is passed explicitly because a struct without columns has no child array to take
    // it from.
    auto array = VIMRA_TRY(arrow::StructArray::try_new_with_length(*child_fields_, std::move(arrays), std::move(validity), length));
    return DecodedFieldArray{std::move(array), std::move(repdef)};
  }

 private:
  std::vector<StructuralArrayTask> children_;
  std::shared_ptr<const arrow::Fields> child_fields_;
  bool is_root_;
  // Rows asked for in the drain, which below a list is not the number of structs.
  uint64_t num_rows_;
  std::optional<FileOrigin> origin_;
};

// Rebuilds one list layer around the decoded items. The child goes first, because its decode moves
// the unravelers past the inner layers and leaves them at this list's own.
class StructuralListDecodeTask final : public DecodeArrayTask {
 public:
  StructuralListDecodeTask(StructuralArrayTask child, arrow::DataTypeRef data_type, std::optional<FileOrigin> origin)
      : child_(std::move(child)), data_type_(std::move(data_type)), origin_(std::move(origin)) {}

  std::string debug_string() const override {
    return fmt::format("StructuralListDecodeTask {{ child_task: {}, data_type: {} }}", child_->debug_string(),
                       data_type_->to_string());
  }

  Result<DecodedFieldArray> decode() && override {
    VIMRA_ASSIGN_OR_RETURN(auto child, std::move(*child_).decode());
    child_.reset();
    // The type id picks the offset width: 32 bits for List, 64 bits for LargeList.
    if (data_type_->id() == arrow::TypeId::List) return build<int32_t>(std::move(child));
    if (data_type_->id() == arrow::TypeId::LargeList) return build<int64_t>(std::move(child));
    return std::unexpected(VimraError::internal("List decoder did not have a list field"));
  }

 private:
  // Gathers the offsets of all pages into one vector, with one entry more than there are lists.
  // Lists of 2, 0 and 1 items give 0, 2, 2, 3: four offsets, three lists, and a last offset that
  // must equal the 3 decoded items.
  template <typename O>
  Result<DecodedFieldArray> build(DecodedFieldArray child) {
    // Decided over all pages before any is unraveled: if a single page can hold null lists, every
    // page has to add its bits, or the bitmap would be shorter than the joined lists.
    bool all_valid = true;
    for (const auto& u : child.repdef) all_valid = all_valid && u.is_all_valid();
    arrow::BooleanBufferBuilder bits;
    std::vector<O> offsets;
    for (auto& u : child.repdef) VIMRA_TRY(unravel_offsets<O>(u, offsets, all_valid ? nullptr : &bits));
    // With no pages drained there are no offsets, but Arrow wants one even for zero lists. It also
    // keeps num_lists from becoming -1 and makes the back() and front() calls below valid.
    if (offsets.empty()) offsets.push_back(0);
    const int64_t num_lists = static_cast<int64_t>(offsets.size()) - 1;
    // Ties the levels to the items: offsets must end exactly at the child's length and not start
    // below zero. This has to run before the child array is moved into the list.
    if (static_cast<int64_t>(offsets.back()) != child.array->length() || offsets.front() < 0)
      return std::unexpected(corrupt_or_internal(
          origin_, fmt::format("list levels point to items {}..{} of {} decoded items",
                               static_cast<int64_t>(offsets.front()), static_cast<int64_t>(offsets.back()),
                               child.array->length())));
    std::optional<arrow::NullBuffer> validity;
    if (!all_valid) {
      // A bitmap of another length than the lists would give nulls to the wrong rows, so the
      // counts must agree.
      if (bits.len() != num_lists)
        return std::unexpected(corrupt_or_internal(
            origin_, fmt::format("list levels give {} validity bits for {} lists", bits.len(), num_lists)));
      validity = arrow::NullBuffer(bits.finish());
    }
    auto array = VIMRA_TRY(arrow::GenericListArray<O>::try_new(data_type_->field(), arrow::Buffer::from_vector(std::move(offsets)),
                                                     std::move(child.array), std::move(validity)));
    // The unravelers now stand at the layer outside this list, where an enclosing struct or list
    // goes on.
    return DecodedFieldArray{std::move(array), std::move(child.repdef)};
  }

  StructuralArrayTask child_;
  arrow::DataTypeRef data_type_;
  std::optional<FileOrigin> origin_;
};

}  // namespace

// Builds the decoder tree by recursion on the type: lists and plain structs become inner nodes,
// everything else supported becomes a leaf. An error anywhere below ends the whole build.
Result<std::unique_ptr<StructuralFieldDecoder>> create_structural_field_decoder(const arrow::FieldRef& field,
                                                                                bool should_validate,
                                                                                const std::optional<FileOrigin>& origin) {
  const auto& type = field->data_type();
  switch (type->id()) {
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList: {
      VIMRA_ASSIGN_OR_RETURN(auto child, create_structural_field_decoder(type->field(), should_validate, origin));
      return std::unique_ptr<StructuralFieldDecoder>(std::make_unique<StructuralListDecoder>(std::move(child), type, origin));
    }
    case arrow::TypeId::Struct: {
      // A packed struct is one column, so it gets a leaf and its fields get no decoders. Its pages
      // must therefore arrive without a child index for those fields.
      if (is_packed_struct(*field))
        return std::unique_ptr<StructuralFieldDecoder>(
            std::make_unique<StructuralPrimitiveFieldDecoder>(field, should_validate));
      // Structs reached from here are nested, hence is_root false: they read validity from the
      // levels and skip the row count check.
      VIMRA_ASSIGN_OR_RETURN(auto s, StructuralStructDecoder::try_new(type->fields(), should_validate, false, origin));
      return std::unique_ptr<StructuralFieldDecoder>(std::move(s));
    }
    // Refused while the tree is built, before any page is accepted; otherwise these types would
    // fall through to the default and be read as leaves.
    case arrow::TypeId::ListView:
    case arrow::TypeId::LargeListView:
    case arrow::TypeId::Union:
    case arrow::TypeId::Map:
    case arrow::TypeId::RunEndEncoded:
      return std::unexpected(VimraError::not_supported(
          fmt::format("not yet implemented: reading fields of type {} from format 2.1 files", type->to_string())));
    default:
      return std::unique_ptr<StructuralFieldDecoder>(
          std::make_unique<StructuralPrimitiveFieldDecoder>(field, should_validate));
  }
}

// Children keep the order of child_fields, since accept_page picks them by position and the struct
// array pairs them with the fields by position.
Result<std::unique_ptr<StructuralStructDecoder>> StructuralStructDecoder::try_new(arrow::Fields child_fields,
                                                                                  bool should_validate, bool is_root,
                                                                                  std::optional<FileOrigin> origin) {
  auto d = std::unique_ptr<StructuralStructDecoder>(new StructuralStructDecoder());
  for (const auto& f : child_fields) {
    VIMRA_ASSIGN_OR_RETURN(auto c, create_structural_field_decoder(f, should_validate, origin));
    d->children_.push_back(std::move(c));
  }
  // Has to come before the next line, which moves child_fields away.
  d->data_type_ = arrow::struct_(child_fields);
  // Shared so that the task of each drain can refer to the fields without copying the list.
  d->child_fields_ = std::make_shared<const arrow::Fields>(std::move(child_fields));
  d->is_root_ = is_root;
  d->origin_ = std::move(origin);
  return d;
}

std::string StructuralStructDecoder::debug_string() const {
  std::string children;
  for (const auto& c : children_) children += (children.empty() ? "" : ", ") + c->debug_string();
  return fmt::format("StructuralStructDecoder {{ children: [{}], data_type: {}, is_root: {} }}", children,
                     data_type_->to_string(), is_root_);
}

// Uses up one path entry per struct. Path {1, 0} at the root goes to child 1 as {0}, and that
// struct passes it to its child 0 as an empty path, which is what a leaf expects. Lists in between
// pass the path on unchanged.
Status StructuralStructDecoder::accept_page(LoadedPage page) {
  if (page.path.empty())
    return std::unexpected(VimraError::internal("a page reached a struct decoder without a child index"));
  const uint32_t index = page.path.front();
  page.path.pop_front();
  if (index >= children_.size())
    return std::unexpected(VimraError::internal(
        fmt::format("a page names child {} of a struct with {} children", index, children_.size())));
  return children_[index]->accept_page(std::move(page));
}

// Every child is asked for the same num_rows, which keeps siblings aligned from one drain to the
// next. No values are decoded here; that waits for the returned task.
Result<StructuralArrayTask> StructuralStructDecoder::drain(uint64_t num_rows) {
  std::vector<StructuralArrayTask> tasks;
  tasks.reserve(children_.size());
  for (auto& c : children_) {
    VIMRA_ASSIGN_OR_RETURN(auto t, c->drain(num_rows));
    tasks.push_back(std::move(t));
  }
  return StructuralArrayTask(
      std::make_unique<RepDefStructDecodeTask>(std::move(tasks), child_fields_, is_root_, num_rows, origin_));
}

std::string StructuralListDecoder::debug_string() const {
  return fmt::format("StructuralListDecoder {{ child: {}, data_type: {} }}", child_->debug_string(),
                     data_type_->to_string());
}

// num_rows counts outer rows, not items, and goes down unchanged; how many items they hold is
// known only once the levels are decoded.
Result<StructuralArrayTask> StructuralListDecoder::drain(uint64_t num_rows) {
  VIMRA_ASSIGN_OR_RETURN(auto child, child_->drain(num_rows));
  return StructuralArrayTask(std::make_unique<StructuralListDecodeTask>(std::move(child), data_type_, origin_));
}

std::string StructuralPrimitiveFieldDecoder::debug_string() const {
  return fmt::format(
      "StructuralPrimitiveFieldDecoder {{ field: {}, page_decoders: {}, should_validate: {}, rows_drained_in_current: {} }}",
      field_->debug_string(), debug::list(page_decoders_, [](const auto& d) { return d->debug_string(); }),
      should_validate_, rows_drained_in_current_);
}

Status StructuralPrimitiveFieldDecoder::accept_page(LoadedPage page) {
  if (!page.path.empty())
    return std::unexpected(VimraError::internal(
        fmt::format("a page for a child reached the column {}, which has none", field_->name())));
  // Checked here because drain dereferences the queued decoders without a test.
  if (!page.decoder) return std::unexpected(VimraError::internal("a loaded page without a decoder"));
  page_decoders_.push_back(std::move(page.decoder));
  return {};
}

// Cuts num_rows off the front of the page queue, with one task per page touched. With pages of 100
// and 50 rows and 30 already drained, drain(90) takes the last 70 of the first page and 20 of the
// second, leaving rows_drained_in_current_ at 20. Zero rows give a task without pages, which
// decodes to an empty array.
Result<StructuralArrayTask> StructuralPrimitiveFieldDecoder::drain(uint64_t num_rows) {
  std::vector<std::unique_ptr<PageDecodeTask>> tasks;
  uint64_t remaining = num_rows;
  while (remaining > 0) {
    // Pages must be accepted before their rows are drained: this neither waits for more nor
    // returns fewer rows.
    if (page_decoders_.empty())
      return std::unexpected(VimraError::internal(fmt::format(
          "the column {} was asked for {} more rows than its loaded pages hold", field_->name(), remaining)));
    auto& front = page_decoders_.front();
    // Only the front page can be partly drained, so one counter is enough for the whole queue.
    const uint64_t available = front->num_rows() - rows_drained_in_current_;
    const uint64_t take = std::min(remaining, available);
    VIMRA_ASSIGN_OR_RETURN(auto task, front->drain(take));
    tasks.push_back(std::move(task));
    // Equality counts as finished too, so a used-up page leaves at once instead of giving the next
    // drain a task of zero rows. The pop destroys the page decoder and leaves `front` dangling,
    // while its task lives on and may be decoded later.
    if (remaining >= available) {
      page_decoders_.pop_front();
      rows_drained_in_current_ = 0;
    } else {
      rows_drained_in_current_ += take;
    }
    remaining -= take;
  }
  return StructuralArrayTask(
      std::make_unique<StructuralCompositeDecodeArrayTask>(std::move(tasks), should_validate_, field_->data_type()));
}

}  // namespace vimra::encoding
