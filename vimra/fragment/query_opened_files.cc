#include "vimra/fragment/query_opened_files.h"

namespace vimra {

std::shared_ptr<const QueryOpenedFiles::Entry> QueryOpenedFiles::find(const table_format::DataFile& record,
                                                                      const datafile::FileReaderOptions& options) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(&record);
  if (it == entries_.end() || !(it->second->reader->options() == options)) return nullptr;
  reused_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void QueryOpenedFiles::keep(std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(mu_);
  const table_format::DataFile* file = entry->file;
  entries_.try_emplace(file, std::move(entry));
}

size_t QueryOpenedFiles::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vimra
