#pragma once
// For benchmarks that report ratios beside their references: a timer that keeps the mean
// seconds of a case's timed loop under a name, and the plain sequential write and read the
// file benchmarks compare against.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace bench_ratio {

// Mean seconds per iteration of each case, by name; read by the ratio case that runs last.
inline std::map<std::string, double>& seconds() {
  static std::map<std::string, double> m;
  return m;
}

class Timer {
 public:
  explicit Timer(std::string name) : name_(std::move(name)) {}
  void start() { t0_ = std::chrono::steady_clock::now(); }
  void stop() {
    total_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    ++n_;
  }
  ~Timer() {
    if (n_ > 0) seconds()[name_] = total_ / n_;
  }

 private:
  std::string name_;
  std::chrono::steady_clock::time_point t0_;
  double total_ = 0;
  int n_ = 0;
};

// a / b of two cases' times; 0 when either did not run.
inline double ratio(const char* a, const char* b) {
  auto& s = seconds();
  return s.count(a) && s.count(b) && s[b] > 0 ? s[a] / s[b] : 0.0;
}

// The bytes to `path` with plain write calls of 8 MiB, no sync.
inline void write_plain(const std::string& path, const std::vector<char>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  size_t done = 0;
  constexpr size_t kChunk = 8 << 20;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, std::min(kChunk, bytes.size() - done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The first `size` bytes of `path` with plain pread calls of 8 MiB into one buffer; the
// bytes read.
inline uint64_t read_plain(const std::string& path, uint64_t size) {
  static std::vector<char> buf(8 << 20);
  int fd = ::open(path.c_str(), O_RDONLY);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return done;
}

}  // namespace bench_ratio
