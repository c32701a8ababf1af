// Test support: encoded pages laid out in an in-memory file image, and an EncodingsIo that
// records what is asked of it.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "vimra-encoding/array_encoder.h"
#include "vimra-encoding/encodings_io.h"
#include "vimra-encoding/page_scheduler.h"

namespace vimra::encoding::testing {

// Appends buffers to a growing image, each at a 64-byte boundary after a non-zero start
// so that positions are absolute, never 0.
struct ImageBuilder {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(100, 0xEE);

  std::pair<uint64_t, uint64_t> add(std::span<const uint8_t> data) {
    while (bytes.size() % 64 != 0) bytes.push_back(0xEE);
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {at, data.size()};
  }
  std::shared_ptr<InMemoryEncodingsIo> io() const {
    return std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(bytes.data(), bytes.size()));
  }
};

// One encoded page placed in an image.
struct PlacedPage {
  pb::ArrayEncoding encoding;
  std::vector<std::pair<uint64_t, uint64_t>> buffers;
  uint64_t num_rows = 0;
  PageBuffers tables() const { return PageBuffers{buffers, {}, {}}; }
};

inline PlacedPage place(ImageBuilder& image, EncodedArray encoded, uint64_t num_rows) {
  PlacedPage p;
  p.encoding = std::move(encoded.encoding);
  p.num_rows = num_rows;
  for (auto& b : std::move(encoded.data).into_buffers()) p.buffers.push_back(image.add(b.bytes()));
  return p;
}

// Records every request; with `gate` set, requests wait until release() completes them.
class RecordingIo final : public EncodingsIo {
 public:
  struct Request {
    std::vector<ByteRange> ranges;
    uint64_t priority;
  };
  explicit RecordingIo(std::shared_ptr<InMemoryEncodingsIo> inner, bool gate = false)
      : inner_(std::move(inner)), gate_(gate) {}

  PendingRead submit_request(std::vector<ByteRange> ranges, uint64_t priority) override {
    std::lock_guard lock(mu_);
    requests_.push_back({ranges, priority});
    if (fail_) return PendingRead::failed(VimraError::io_from_message("injected read failure"));
    if (!gate_) return inner_->submit_request(std::move(ranges), priority);
    rt::Promise<Result<ReadBuffers>> p;
    // The hook runs when the reader lets go of the request: when it takes the bytes.
    auto f = p.future_with_drop_hook([taken = taken_] { taken->fetch_add(1); });
    held_.push_back({std::move(p), std::move(ranges)});
    return PendingRead(std::move(f));
  }

  void release() {
    std::vector<Held> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& h : held) {
      auto r = inner_->submit_request(h.ranges, 0).get();
      h.promise.set_value(std::move(r));
    }
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void fail_all() { fail_ = true; }
  size_t taken() const { return taken_->load(); }

 private:
  struct Held {
    rt::Promise<Result<ReadBuffers>> promise;
    std::vector<ByteRange> ranges;
  };
  std::shared_ptr<InMemoryEncodingsIo> inner_;
  bool gate_;
  bool fail_ = false;
  std::shared_ptr<std::atomic<size_t>> taken_ = std::make_shared<std::atomic<size_t>>(0);
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<Held> held_;
};

}  // namespace vimra::encoding::testing
