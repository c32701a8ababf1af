// A data file's reads done on the calling thread.
#pragma once

#include <memory>
#include <vector>

#include "vimra-encoding/encodings_io.h"
#include "vimra-io/held_blocks.h"
#include "vimra-io/scheduler.h"

namespace vimra::datafile {

// The same file's reads done on the calling thread, each run of nearby ranges by one read
// and all the runs of one request under one read permit: for a take of a few rows the
// hand-offs to the scheduler's threads and back cost more than the reads themselves. Bytes
// not in memory yet are read through the scheduler's slots, side by side, and waited for
// (FileScheduler::read_in_memory_each). Requests complete at once; ranges may come in any
// order.
//
// Given held blocks, a small run (a row's few bytes of one column page) is served from the
// blocks it lies in when they are held, with no read; otherwise those blocks are read in its
// place and kept. Either way the run counts in the stats as the read it stands for (one
// range of its bytes), so the I/O metrics a caller sees are those of the reads without the
// blocks. Runs of more than a block's bytes, and runs reaching past the file's recorded
// size, are read as without them. Without the blocks each range is a read of the file at
// every ask (the file's reader keeps no bytes): peer_queries_bench's lookup of 200 rows by
// name in a 1M-row table made 800 reads of a few bytes each, 0.59 ms a query where the
// blocks make it 0.22 ms (SQLite 0.10 ms in the same run).
class InPlaceEncodingsIo final : public encoding::EncodingsIo {
 public:
  explicit InPlaceEncodingsIo(std::shared_ptr<io::FileScheduler> file) : file_(std::move(file)) {}
  // `file_id` names the file among `blocks` (HeldBlocks::file_id), whose recorded size is
  // `file_size`.
  InPlaceEncodingsIo(std::shared_ptr<io::FileScheduler> file, std::shared_ptr<io::HeldBlocks> blocks,
                     uint64_t file_id, uint64_t file_size)
      : file_(std::move(file)), blocks_(std::move(blocks)), file_id_(file_id), file_size_(file_size) {}
  io::ReadFuture submit_request(std::vector<io::ByteRange> ranges, uint64_t priority) override;
  bool completes_at_once() const override { return true; }
  // Each range read straight into its target when the targets fit the ranges one for one,
  // runs of nearby ascending ranges by one read copied out into their targets; a range
  // with an empty target (none) read alone into a buffer of its own; otherwise as
  // submit_request.
  io::ReadFuture submit_request_into(std::vector<io::ByteRange> ranges, std::vector<objstore::MutableBytes> targets,
                                     uint64_t priority) override;
  bool reads_into_targets() const override { return true; }

 private:
  // Ranges closer than this are read together, the gap read and dropped.
  static constexpr uint64_t kJoinGap = 4096;

  // file_->read_in_memory_each of ascending `runs`, the small ones served from (or read into)
  // the held blocks.
  Result<std::vector<io::Bytes>> read_runs(std::span<const io::ByteRange> runs,
                                           std::span<objstore::MutableBytes> targets, uint64_t priority) const;
  Result<encoding::ReadBuffers> read_joined(const std::vector<io::ByteRange>& ranges, uint64_t priority) const;
  Result<encoding::ReadBuffers> read_joined_into(const std::vector<io::ByteRange>& ranges,
                                                 std::vector<objstore::MutableBytes>& targets, uint64_t priority) const;

  std::shared_ptr<io::FileScheduler> file_;
  std::shared_ptr<io::HeldBlocks> blocks_;
  uint64_t file_id_ = 0;
  uint64_t file_size_ = 0;
};

}  // namespace vimra::datafile
