// The page schedulers of the encodings that nest others; `create_primitive_page_scheduler`
// dispatches to them.
#pragma once

#include "vimra-encoding/v2_0/page_scheduler.h"

namespace vimra::encoding {

namespace pb = ::vimra::encodings;

// PlainViewPlan::of asks the scheduler of each page of a binary-like column for
// plain_binary_layout(); one page that gives none rules out the plan for the whole root, and the
// rows are left to the scheduled read.
Result<PageSchedulerRef> create_binary_page_scheduler(const ::vimra::encodings::Binary& binary,
                                                      const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                      const PageBuffers& buffers);

// For a list of 128 Float32 values, PlainViewPlan::of accepts the page only when plain_layout()
// reports 512 bytes a row and 4 a value.
Result<PageSchedulerRef> create_fixed_size_list_page_scheduler(const ::vimra::encodings::FixedSizeList& fsl,
                                                               const arrow::DataTypeRef& data_type,
                                                               uint64_t num_values, const PageBuffers& buffers);
Result<PageSchedulerRef> create_fixed_size_binary_page_scheduler(const ::vimra::encodings::FixedSizeBinary& fsb,
                                                                 const arrow::DataTypeRef& data_type,
                                                                 uint64_t num_values, const PageBuffers& buffers);
// Only one count is passed, so the number of distinct entries, which can differ from it, has to
// come from `dict`.
Result<PageSchedulerRef> create_dictionary_page_scheduler(const ::vimra::encodings::Dictionary& dict,
                                                          const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                          const PageBuffers& buffers);
// Takes no Arrow type, unlike most of its siblings: the width of the values has to come from `bp`,
// and a caller must not count on a type mismatch being noticed here.
Result<PageSchedulerRef> create_bitpacked_for_non_neg_page_scheduler(const ::vimra::encodings::BitpackedForNonNeg& bp,
                                                                     uint64_t num_values, const PageBuffers& buffers);
Result<PageSchedulerRef> create_packed_struct_page_scheduler(const ::vimra::encodings::PackedStruct& ps,
                                                             const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                             const PageBuffers& buffers);
// FSST strings decode only with their symbol table, which can reach the scheduler only through `f`
// or `buffers`.
Result<PageSchedulerRef> create_fsst_page_scheduler(const ::vimra::encodings::Fsst& f, const arrow::DataTypeRef& data_type,
                                                    uint64_t num_values, const PageBuffers& buffers);
// Also without an Arrow type, so `bp` alone describes the values.
Result<PageSchedulerRef> create_bitpacked_page_scheduler(const ::vimra::encodings::Bitpacked& bp, uint64_t num_values,
                                                         const PageBuffers& buffers);

}  // namespace vimra::encoding
