// The decode side of a format 2.1 read: a tree of field decoders shaped like the projected
// schema. Only leaves hold pages; struct and list nodes route pages down and, when drained,
// wrap their children's tasks in tasks that rebuild validity and list offsets from the
// levels the leaves' pages carried.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/field.h"
#include "vimra-core/error.h"
#include "vimra-encoding/decoder_path.h"
#include "vimra-encoding/structural/level_unraveler.h"
#include "vimra-encoding/structural/structural_page.h"

namespace vimra::encoding {

struct LoadedPage {
  // Child positions from the root struct to the leaf, one per struct level.
  DecoderPath path;
  std::unique_ptr<StructuralPageDecoder> decoder;
  uint64_t page_index = 0;
};

struct DecodedFieldArray {
  arrow::ArrayRef array;
  // One per page piece, in page order, each standing at the innermost layer not yet used.
  std::vector<LevelUnraveler> repdef;
};

// The task of a field's drained rows: its array and the levels left for the parents (format
// 2.0's task, v2_0::DecodeArrayTask, yields the array alone).
class DecodeArrayTask {
 public:
  virtual ~DecodeArrayTask() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<DecodedFieldArray> decode() && = 0;
};
using StructuralArrayTask = std::unique_ptr<DecodeArrayTask>;

class StructuralFieldDecoder {
 public:
  virtual ~StructuralFieldDecoder() = default;
  virtual std::string debug_string() const = 0;
  // Pages arrive in page order per leaf.
  virtual Status accept_page(LoadedPage page) = 0;
  virtual Result<StructuralArrayTask> drain(uint64_t num_rows) = 0;
  virtual arrow::DataTypeRef data_type() const = 0;
};

// A struct stored as one leaf column of whole rows ("packed" metadata, any case of "true").
bool is_packed_struct(const arrow::Field& field);

// `origin` is the file read: what columns that disagree (a struct's, a list's levels and
// items) are named by; none when the read has no columns.
Result<std::unique_ptr<StructuralFieldDecoder>> create_structural_field_decoder(const arrow::FieldRef& field,
                                                                                bool should_validate,
                                                                                const std::optional<FileOrigin>& origin);

class StructuralStructDecoder final : public StructuralFieldDecoder {
 public:
  static Result<std::unique_ptr<StructuralStructDecoder>> try_new(arrow::Fields child_fields, bool should_validate,
                                                                  bool is_root, std::optional<FileOrigin> origin);
  std::string debug_string() const override;
  Status accept_page(LoadedPage page) override;
  Result<StructuralArrayTask> drain(uint64_t num_rows) override;
  arrow::DataTypeRef data_type() const override { return data_type_; }

 private:
  std::vector<std::unique_ptr<StructuralFieldDecoder>> children_;
  arrow::DataTypeRef data_type_;
  std::shared_ptr<const arrow::Fields> child_fields_;
  bool is_root_ = false;
  std::optional<FileOrigin> origin_;
};

class StructuralListDecoder final : public StructuralFieldDecoder {
 public:
  StructuralListDecoder(std::unique_ptr<StructuralFieldDecoder> child, arrow::DataTypeRef data_type,
                        std::optional<FileOrigin> origin)
      : child_(std::move(child)), data_type_(std::move(data_type)), origin_(std::move(origin)) {}
  std::string debug_string() const override;
  Status accept_page(LoadedPage page) override { return child_->accept_page(std::move(page)); }
  Result<StructuralArrayTask> drain(uint64_t num_rows) override;
  arrow::DataTypeRef data_type() const override { return data_type_; }

 private:
  std::unique_ptr<StructuralFieldDecoder> child_;
  arrow::DataTypeRef data_type_;
  std::optional<FileOrigin> origin_;
};

class StructuralPrimitiveFieldDecoder final : public StructuralFieldDecoder {
 public:
  StructuralPrimitiveFieldDecoder(arrow::FieldRef field, bool should_validate)
      : field_(std::move(field)), should_validate_(should_validate) {}
  std::string debug_string() const override;
  Status accept_page(LoadedPage page) override;
  Result<StructuralArrayTask> drain(uint64_t num_rows) override;
  arrow::DataTypeRef data_type() const override { return field_->data_type(); }

  size_t queued_pages() const { return page_decoders_.size(); }
  uint64_t rows_drained_in_current() const { return rows_drained_in_current_; }

 private:
  arrow::FieldRef field_;
  std::deque<std::unique_ptr<StructuralPageDecoder>> page_decoders_;
  bool should_validate_;
  uint64_t rows_drained_in_current_ = 0;
};

}  // namespace vimra::encoding
