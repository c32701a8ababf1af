/*
 * Passes the table's tag calls to the engine's tag object, returning early through VIMRA_TRY when
 * the engine reports a failure.
 */
#include "vimradb/table_tags.h"

namespace vimradb {

// tags_ is built from store_ and handler_, which must stay declared before it: members are
// initialised in declaration order.
TableTagsHandle::TableTagsHandle(const vimra::Dataset& dataset)
    : base_(dataset.base.as_str()),
      store_(dataset.object_store),
      handler_(dataset.commit_handler),
      tags_(store_, dataset.base, handler_) {}

Result<std::map<std::string, vimra::TagContents>> TableTagsHandle::list() const { return VIMRA_TRY(tags_.list()); }

Result<uint64_t> TableTagsHandle::get_version(std::string_view tag) const { return VIMRA_TRY(tags_.get_version(tag)); }

Result<void> TableTagsHandle::create(std::string_view tag, uint64_t version) const {
  VIMRA_TRY(tags_.create(tag, version));
  return {};
}

Result<void> TableTagsHandle::delete_(std::string_view tag) const {
  VIMRA_TRY(tags_.delete_(tag));
  return {};
}

Result<void> TableTagsHandle::update(std::string_view tag, uint64_t version) const {
  VIMRA_TRY(tags_.update(tag, version));
  return {};
}

}  // namespace vimradb
