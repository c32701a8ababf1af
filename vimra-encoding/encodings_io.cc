#include "vimra-encoding/encodings_io.h"

#include <fmt/format.h>

namespace vimra::encoding {

PendingRead PendingRead::failed(VimraError e) {
  return PendingRead(rt::Future<Result<ReadBuffers>>::ready(std::unexpected(std::move(e))));
}

void PendingRead::on_ready(std::move_only_function<void()> cb) const {
  if (!future_.valid()) {
    cb();
    return;
  }
  future_.on_complete(std::move(cb));
}

Result<ReadBuffers> PendingRead::get() {
  if (!future_.valid()) return std::unexpected(VimraError::internal("a read was taken twice"));
  auto r = future_.get();
  if (!r.has_value()) return std::unexpected(VimraError::from_join_error(std::move(r).error()));
  return std::move(*r);
}

PendingRead InMemoryEncodingsIo::submit_request(std::vector<ByteRange> ranges, uint64_t /*priority*/) {
  ReadBuffers out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    if (r.start > r.end || r.end > data_.size())
      return PendingRead::failed(VimraError::corrupt_file(
          "", fmt::format("read of bytes [{}, {}) outside a file of {} bytes", r.start, r.end, data_.size())));
    out.push_back(data_.slice(r.start, r.end));
  }
  return PendingRead(rt::Future<Result<ReadBuffers>>::ready(std::move(out)));
}

namespace detail {

void on_all_ready(size_t n, const std::function<void(size_t, std::move_only_function<void()>)>& reg,
                  std::move_only_function<void()> cb) {
  if (n == 0) {
    cb();
    return;
  }
  struct Join {
    std::atomic<size_t> left;
    std::move_only_function<void()> cb;
  };
  auto j = std::make_shared<Join>();
  j->left.store(n);
  j->cb = std::move(cb);
  for (size_t i = 0; i < n; ++i) {
    reg(i, [j] {
      if (j->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto f = std::move(j->cb);
        f();
      }
    });
  }
}

}  // namespace detail

}  // namespace vimra::encoding
