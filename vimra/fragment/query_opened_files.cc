/*
 * Looks opened files up by the address of their record, under one mutex. The first file kept has
 * its own slot, which both find and keep check before the hash map.
 */
#include "vimra/fragment/query_opened_files.h"

namespace vimra {

std::shared_ptr<const QueryOpenedFiles::Entry> QueryOpenedFiles::find(const table_format::DataFile& record,
                                                                      const datafile::FileReaderOptions& options) const {
  std::lock_guard lock(mu_);
  const std::shared_ptr<const Entry>* found = nullptr;
  if (first_ != nullptr && &record == first_file_) {
    found = &first_;
  } else if (auto it = entries_.find(&record); it != entries_.end()) {
    found = &it->second;
  }
  // An entry opened with other options counts as a miss and stays kept.
  if (found == nullptr || !((*found)->reader->options() == options)) return nullptr;
  reused_.fetch_add(1, std::memory_order_relaxed);
  return *found;
}

void QueryOpenedFiles::keep(std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(mu_);
  // Read before `entry` is moved from below.
  const table_format::DataFile* file = entry->file;
  if (first_ == nullptr) {
    first_file_ = file;
    first_ = std::move(entry);
  } else if (file != first_file_) {
    // try_emplace leaves an existing entry untouched.
    entries_.try_emplace(file, std::move(entry));
  }
}

size_t QueryOpenedFiles::size() const {
  std::lock_guard lock(mu_);
  return (first_ != nullptr ? 1 : 0) + entries_.size();
}

}  // namespace vimra
