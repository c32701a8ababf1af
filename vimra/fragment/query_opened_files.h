#pragma once
// The data files one query has opened, kept for its other nodes: a take above the read that
// chose its rows opens the same fragment again. An open that finds its file here makes its
// reader from what the first open learned (the object's handle, the file's metadata and
// column map), with no open, stat or metadata read of its own; its reads go through its own
// scan scheduler, so each node's I/O figures stay its own. Data files never change once
// written, and an entry lives no longer than the query's context.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vimra-file/file_reader_options.h"
#include "vimra-file/reader.h"
#include "vimra-io/reader.h"

namespace vimra {

class QueryOpenedFiles {
 public:
  struct Entry {
    std::string dataset_uri;
    std::string path;  // the data file record's path
    uint64_t size = 0;
    // The record's field ids and column indices the column map was built from.
    std::vector<int32_t> fields;
    std::vector<int32_t> column_indices;
    io::ReaderRef object;
    // The first open's reader: its metadata, decoder plugins, options and kept scheduler trees.
    std::shared_ptr<datafile::FileReader> reader;
    std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column;
  };

  // The entry of the file with the record's path, size, fields and columns, opened with
  // `options`; null when none of this query's opens has kept one.
  std::shared_ptr<const Entry> find(const std::string& dataset_uri, const std::string& path, uint64_t size,
                                    std::span<const int32_t> fields, std::span<const int32_t> column_indices,
                                    const datafile::FileReaderOptions& options) const;
  // Keeps `entry`; a path kept already (of this dataset or another) keeps its first entry.
  void keep(std::shared_ptr<const Entry> entry);
  size_t size() const;
  // How many finds gave an entry.
  uint64_t reused() const { return reused_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> reused_{0};
  // By the record's path: a scan and a take over thousands of fragments look one up per open.
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace vimra
