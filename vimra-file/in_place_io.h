// A data file's reads done on the calling thread.
#pragma once

#include <memory>
#include <vector>

#include "vimra-encoding/encodings_io.h"
#include "vimra-io/scheduler.h"

namespace vimra::datafile {

// The same file's reads done on the calling thread, each run of nearby ranges by one read
// and all the runs of one request under one read permit: for a take of a few rows the
// hand-offs to the scheduler's threads and back cost more than the reads themselves. Bytes
// not in memory yet are read through the scheduler's slots, side by side, and waited for
// (FileScheduler::read_in_memory_each). Requests complete at once; ranges may come in any
// order.
class InPlaceEncodingsIo final : public encoding::EncodingsIo {
 public:
  explicit InPlaceEncodingsIo(std::shared_ptr<io::FileScheduler> file) : file_(std::move(file)) {}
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

  Result<encoding::ReadBuffers> read_joined(const std::vector<io::ByteRange>& ranges, uint64_t priority) const;
  Result<encoding::ReadBuffers> read_joined_into(const std::vector<io::ByteRange>& ranges,
                                                 std::vector<objstore::MutableBytes>& targets, uint64_t priority) const;

  std::shared_ptr<io::FileScheduler> file_;
};

}  // namespace vimra::datafile
