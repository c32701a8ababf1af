#include "vimra/fragment/query_opened_files.h"

#include <algorithm>

namespace vimra {

namespace {

bool same_file(const QueryOpenedFiles::Entry& e, const std::string& dataset_uri, const std::string& path, uint64_t size) {
  return e.size == size && e.path == path && e.dataset_uri == dataset_uri;
}

}  // namespace

std::shared_ptr<const QueryOpenedFiles::Entry> QueryOpenedFiles::find(const std::string& dataset_uri,
                                                                      const std::string& path, uint64_t size,
                                                                      std::span<const int32_t> fields,
                                                                      std::span<const int32_t> column_indices,
                                                                      const datafile::FileReaderOptions& options) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  const Entry& e = *it->second;
  if (!same_file(e, dataset_uri, path, size) || !std::ranges::equal(e.fields, fields) ||
      !std::ranges::equal(e.column_indices, column_indices) || !(e.reader->options() == options)) {
    return nullptr;
  }
  reused_.fetch_add(1, std::memory_order_relaxed);
  return it->second;
}

void QueryOpenedFiles::keep(std::shared_ptr<const Entry> entry) {
  std::lock_guard lock(mu_);
  const std::string path = entry->path;
  entries_.try_emplace(path, std::move(entry));
}

size_t QueryOpenedFiles::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vimra
