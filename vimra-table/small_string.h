#pragma once
// A text that keeps up to 46 bytes inside itself: a data file's name (a UUID and its
// extension) fits, so the records of a dataset version own no heap block for their paths,
// and a copy of a record is whole on its own, whatever happens to the bytes it was read
// from. Longer texts live on the heap. Always followed by a 0 byte.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vimra-core/deep_size.h"

namespace vimra::table_format {

class SmallString {
 public:
  static constexpr size_t inline_capacity = 46;

  SmallString() noexcept {
    bytes_[0] = 0;
    bytes_[kTag] = 0;
  }
  SmallString(std::string_view text) { init(text); }
  SmallString(const char* text) { init(std::string_view(text)); }
  SmallString(const std::string& text) { init(std::string_view(text)); }
  SmallString(const SmallString& other) { init(other.view()); }
  SmallString(SmallString&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
    other.bytes_[0] = 0;
    other.bytes_[kTag] = 0;
  }
  SmallString& operator=(const SmallString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SmallString& operator=(SmallString&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof(bytes_));
      other.bytes_[0] = 0;
      other.bytes_[kTag] = 0;
    }
    return *this;
  }
  SmallString& operator=(std::string_view text) {
    assign(text);
    return *this;
  }
  SmallString& operator=(const char* text) {
    assign(std::string_view(text));
    return *this;
  }
  SmallString& operator=(const std::string& text) {
    assign(std::string_view(text));
    return *this;
  }
  ~SmallString() { release(); }

  // Replaces the text; a text that fits the room it has reuses it.
  void assign(std::string_view text) {
    if (text.size() <= inline_capacity && !on_heap()) {
      // memmove: the text may be a piece of this one. An empty view may have no data.
      if (!text.empty()) std::memmove(bytes_, text.data(), text.size());
      bytes_[text.size()] = 0;
      bytes_[kTag] = static_cast<char>(text.size());
      return;
    }
    if (on_heap() && text.size() <= heap().capacity) {
      Heap h = heap();
      if (!text.empty()) std::memmove(h.data, text.data(), text.size());
      h.data[text.size()] = 0;
      h.size = text.size();
      set_heap(h);
      return;
    }
    SmallString fresh(text);
    *this = std::move(fresh);
  }

  void clear() noexcept { assign(std::string_view()); }

  // `size` (at most the inline room) bytes from `text`, read as one fixed-size copy of the
  // whole room: the caller vouches that `inline_capacity` bytes from `text` may be read.
  void assign_inline_from_padded(const char* text, size_t size) noexcept {
    release();
    std::memcpy(bytes_, text, inline_capacity);
    bytes_[size] = 0;
    bytes_[kTag] = static_cast<char>(size);
  }
  // The same into a text that holds no heap block: nothing to give back first.
  void init_inline_from_padded(const char* text, size_t size) noexcept {
    std::memcpy(bytes_, text, inline_capacity);
    bytes_[size] = 0;
    bytes_[kTag] = static_cast<char>(size);
  }

  const char* data() const noexcept { return on_heap() ? heap().data : bytes_; }
  const char* c_str() const noexcept { return data(); }
  size_t size() const noexcept { return on_heap() ? heap().size : static_cast<uint8_t>(bytes_[kTag]); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return size() == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + size(); }
  char operator[](size_t i) const noexcept { return data()[i]; }
  // Whether the text lives inside the object.
  bool is_inline() const noexcept { return !on_heap(); }

  std::string_view view() const noexcept { return std::string_view(data(), size()); }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  operator std::string() const { return str(); }

  friend bool operator==(const SmallString& a, const SmallString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SmallString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SmallString& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const SmallString& a, const std::string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const SmallString& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SmallString& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const SmallString& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SmallString& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(std::string_view a, const SmallString& b) {
    std::string out(a);
    out += b.view();
    return out;
  }
  friend std::string operator+(const SmallString& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::ostream& operator<<(std::ostream& out, const SmallString& s) { return out << s.view(); }

  size_t deep_size_of_children(DeepSizeContext&) const { return on_heap() ? heap().capacity + 1 : 0; }

 private:
  // The last byte: the inline text's length, or kOnHeap.
  static constexpr size_t kTag = inline_capacity + 1;
  static constexpr char kOnHeap = static_cast<char>(0xff);
  struct Heap {
    char* data;
    size_t size;
    size_t capacity;
  };

  bool on_heap() const noexcept { return bytes_[kTag] == kOnHeap; }
  Heap heap() const noexcept {
    Heap h;
    std::memcpy(&h, bytes_, sizeof(h));
    return h;
  }
  void set_heap(const Heap& h) noexcept {
    std::memcpy(bytes_, &h, sizeof(h));
    bytes_[kTag] = kOnHeap;
  }
  void init(std::string_view text) {
    if (text.size() <= inline_capacity) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[text.size()] = 0;
      bytes_[kTag] = static_cast<char>(text.size());
      return;
    }
    Heap h{new char[text.size() + 1], text.size(), text.size()};
    std::memcpy(h.data, text.data(), text.size());
    h.data[text.size()] = 0;
    set_heap(h);
  }
  void release() noexcept {
    if (on_heap()) delete[] heap().data;
    bytes_[0] = 0;
    bytes_[kTag] = 0;
  }

  alignas(8) char bytes_[inline_capacity + 2];
};

static_assert(sizeof(SmallString) == 48);

}  // namespace vimra::table_format

template <>
struct std::hash<vimra::table_format::SmallString> {
  size_t operator()(const vimra::table_format::SmallString& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};

template <>
struct fmt::formatter<vimra::table_format::SmallString> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const vimra::table_format::SmallString& s, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
