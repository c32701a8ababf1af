#pragma once
// Bytes: a shared, immutable byte buffer. Copies and slices share the memory; nothing is
// copied unless asked for.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace objstore {

class Bytes {
 public:
  Bytes() = default;

  // Takes the vector's storage without copying.
  static Bytes from_vector(std::vector<uint8_t>&& v) {
    auto owner = std::make_shared<std::vector<uint8_t>>(std::move(v));
    Bytes b;
    b.data_ = owner->data();
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  static Bytes from_string(std::string s) {
    auto owner = std::make_shared<std::string>(std::move(s));
    Bytes b;
    b.data_ = reinterpret_cast<const uint8_t*>(owner->data());
    b.size_ = owner->size();
    b.owner_ = std::move(owner);
    return b;
  }
  static Bytes copy_of(const void* data, size_t n) {
    auto buf = std::shared_ptr<uint8_t[]>(new uint8_t[n == 0 ? 1 : n]);
    if (n) std::memcpy(buf.get(), data, n);
    return adopt(std::move(buf), n);
  }
  static Bytes copy_of(std::string_view s) { return copy_of(s.data(), s.size()); }
  // Wraps memory already owned by `owner` (for example a buffer filled in place).
  static Bytes adopt(std::shared_ptr<uint8_t[]> owner, size_t n) {
    Bytes b;
    b.data_ = owner.get();
    b.size_ = n;
    b.owner_ = std::shared_ptr<const void>(owner, owner.get());
    return b;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  // Bytes [start, end) of this buffer, sharing its memory. Callers keep start <= end <= size.
  Bytes slice(size_t start, size_t end) const {
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + start;
    b.size_ = end - start;
    return b;
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string to_string() const { return std::string(view()); }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + size_}; }
  bool operator==(const Bytes& o) const { return view() == o.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace objstore
