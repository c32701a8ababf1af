#pragma once
// The schema source the projection-plan tests plan against.

#include <memory>

#include "platform/arrow/field.h"
#include "vimra-sqlplan/projection_plan.h"

namespace vimra::sqlplan::testing {

class FixedSource final : public SchemaSource {
 public:
  explicit FixedSource(Schema s) : schema_(std::move(s)) {}
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
};

// a Int64 (not null, with metadata), b Utf8, x Int32, y Float32,
// meta { author { name Utf8, email Utf8 }, year Int32 }
inline std::shared_ptr<const SchemaSource> source() {
  auto author = arrow::struct_({arrow::field("name", arrow::utf8()), arrow::field("email", arrow::utf8())});
  arrow::Schema s({
      arrow::field("a", arrow::int64(), false, {{"k", "v"}}),
      arrow::field("b", arrow::utf8()),
      arrow::field("x", arrow::int32()),
      arrow::field("y", arrow::float32()),
      arrow::field("meta", arrow::struct_({arrow::field("author", author), arrow::field("year", arrow::int32())})),
  });
  return std::make_shared<const FixedSource>(*Schema::try_from_arrow(s));
}

}  // namespace vimra::sqlplan::testing
