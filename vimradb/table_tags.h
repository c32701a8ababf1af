#pragma once
// The tags of a table's dataset, handed out by the table: named versions kept as small
// files under the dataset's `_refs`. The handle holds only where the dataset lives, so it
// keeps working whatever the table handle does afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vimra/dataset/dataset.h"
#include "vimra/dataset/tags.h"
#include "vimradb/error.h"

namespace vimradb {

class TableTagOps {
 public:
  virtual ~TableTagOps() = default;
  virtual Result<std::map<std::string, vimra::TagContents>> list() const = 0;
  virtual Result<uint64_t> get_version(std::string_view tag) const = 0;
  virtual Result<void> create(std::string_view tag, uint64_t version) const = 0;
  virtual Result<void> delete_(std::string_view tag) const = 0;
  // Points an existing tag at another version.
  virtual Result<void> update(std::string_view tag, uint64_t version) const = 0;
};

class TableTagsHandle final : public TableTagOps {
 public:
  // The dataset's location, store and commit handler; the dataset itself is not kept.
  explicit TableTagsHandle(const vimra::Dataset& dataset);

  Result<std::map<std::string, vimra::TagContents>> list() const override;
  Result<uint64_t> get_version(std::string_view tag) const override;
  Result<void> create(std::string_view tag, uint64_t version) const override;
  Result<void> delete_(std::string_view tag) const override;
  Result<void> update(std::string_view tag, uint64_t version) const override;

 private:
  std::string base_;
  vimra::io::ObjectStoreRef store_;
  vimra::CommitHandlerRef handler_;
  vimra::Tags tags_;
};

}  // namespace vimradb
