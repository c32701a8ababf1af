#pragma once
// The parameters an index is created with. Every parameter record answers which kind it
// stands for and a marker text that picks the creation road; the creation tells the records
// apart by their type, never by a name.

#include <string_view>

#include "vimra-index/common/index_type.h"

namespace vimra::index {

class IndexParams {
 public:
  virtual ~IndexParams() = default;
  // The record itself, for a type test (`params_as`).
  virtual const IndexParams& as_any() const { return *this; }
  virtual IndexType index_type() const = 0;
  virtual std::string_view index_name() const = 0;
  // The interface holds nothing, so records compare by their own fields alone.
  bool operator==(const IndexParams&) const = default;

 protected:
  IndexParams() = default;
  IndexParams(const IndexParams&) = default;
  IndexParams& operator=(const IndexParams&) = default;
};

// The record as the concrete `T`, or null when it is another record.
template <class T>
const T* params_as(const IndexParams& params) {
  return dynamic_cast<const T*>(&params.as_any());
}

inline constexpr std::string_view kScalarIndexMarker = "__vimra_scalar_index";
inline constexpr std::string_view kVectorIndexMarker = "__vimra_vector_index";
inline constexpr std::string_view kInvertedIndexMarker = "INVERTED";

}  // namespace vimra::index
