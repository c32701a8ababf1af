#pragma once
// The data files one query has opened, kept for its other nodes: a take above the read that
// chose its rows opens the same fragment again. An open that finds its file here makes its
// reader from what the first open learned (the object's handle, the file's metadata and
// column map), with no open, stat or metadata read of its own; its reads go through its own
// scan scheduler, so each node's I/O figures stay its own. Data files never change once
// written, and an entry lives no longer than the query's context.
//
// Files are known by their record in a manifest both nodes read where it lies (the same
// dataset version's records, not copies): the entry keeps that manifest, so no other record
// can come to stand at the address while the entry lives.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "vimra-file/file_reader_options.h"
#include "vimra-file/reader.h"
#include "vimra-io/reader.h"
#include "vimra-io/scheduler.h"
#include "vimra-table/fragment.h"

namespace vimra {

class QueryOpenedFiles {
 public:
  struct Entry {
    // What holds `file` (the manifest it lies in).
    std::shared_ptr<const void> keeps_record;
    const table_format::DataFile* file = nullptr;
    io::ReaderRef object;
    // The first open's reader: its metadata, decoder plugins, options and kept scheduler trees.
    std::shared_ptr<datafile::FileReader> reader;
    std::shared_ptr<const std::map<uint32_t, uint32_t>> field_to_column;
    // What the first open read to learn the metadata: an open that shares the entry counts
    // it as its own, so that each node's figures are those of its own opens.
    io::IoStats open_reads;
  };

  // The entry of the file of `record`, opened with `options`; null when none of this query's
  // opens has kept one.
  std::shared_ptr<const Entry> find(const table_format::DataFile& record,
                                    const datafile::FileReaderOptions& options) const;
  // Keeps `entry`; a record kept already keeps its first entry.
  void keep(std::shared_ptr<const Entry> entry);
  size_t size() const;
  // How many finds gave an entry.
  uint64_t reused() const { return reused_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  mutable std::atomic<uint64_t> reused_{0};
  // The first file kept lies here, with no node or table of its own (a point lookup's two
  // nodes share one file: a node and a table fewer, with the take's positions and offsets 428
  // to 424 allocations of peer_queries_bench's lookup); the others below.
  const table_format::DataFile* first_file_ = nullptr;
  std::shared_ptr<const Entry> first_;
  // A scan and a take over thousands of fragments look one up per open.
  std::unordered_map<const table_format::DataFile*, std::shared_ptr<const Entry>> entries_;
};

}  // namespace vimra
