#pragma once
// A vector that keeps its first N elements inside itself. A dataset version holds one
// record per fragment, each with a few short lists (its data files, their field ids and
// columns): kept inline, loading and copying those records costs no heap block per list,
// and a longer list moves to the heap as a std::vector would grow.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vimra-core/debug_format.h"
#include "vimra-core/deep_size.h"

namespace vimra::table_format {

template <typename T, size_t N>
class SmallVector {
  static_assert(N > 0, "a small vector keeps at least one element inline");

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  static constexpr size_t inline_capacity = N;

  SmallVector() noexcept {}
  SmallVector(std::initializer_list<T> items) : SmallVector() { append(items.begin(), items.end()); }
  template <std::input_iterator It>
  SmallVector(It first, It last) : SmallVector() {
    append(first, last);
  }
  explicit SmallVector(size_t count) : SmallVector() { resize(count); }
  SmallVector(size_t count, const T& value) : SmallVector() { assign(count, value); }
  // From the standard vector callers build lists in.
  SmallVector(const std::vector<T>& items) : SmallVector() { append(items.begin(), items.end()); }
  SmallVector(std::vector<T>&& items) : SmallVector() {
    append(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }

  SmallVector(const SmallVector& other) : SmallVector() { append(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : SmallVector() {
    take(std::move(other));
  }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      clear();
      release();
      take(std::move(other));
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> items) {
    assign(items.begin(), items.end());
    return *this;
  }
  ~SmallVector() {
    clear();
    release();
  }

  // The elements as the standard vector the rest of the engine passes around.
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    append(first, last);
  }
  void assign(size_t count, const T& value) {
    clear();
    reserve(count);
    for (size_t i = 0; i < count; ++i) std::construct_at(data() + i, value);
    size_ = static_cast<uint32_t>(count);
  }
  void assign(std::initializer_list<T> items) { assign(items.begin(), items.end()); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_t capacity() const noexcept { return capacity_; }
  static constexpr size_t max_size() noexcept { return UINT32_MAX; }
  // Whether the elements live inside the object.
  // A heap block always holds more than the inline room: the capacity tells where they are.
  bool is_inline() const noexcept { return capacity_ == N; }

  T* data() noexcept { return is_inline() ? inline_data() : heap_; }
  const T* data() const noexcept { return is_inline() ? inline_data() : heap_; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T& at(size_t i) {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  const T& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return data()[i];
  }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  void reserve(size_t wanted) {
    if (wanted > capacity_) grow_to(wanted);
  }
  void shrink_to_fit() {}

  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) [[unlikely]] {
      // The value may be one of ours: made before the elements move.
      T value(std::forward<Args>(args)...);
      grow_to(next_capacity(size_ + 1));
      T* made = std::construct_at(data() + size_, std::move(value));
      ++size_;
      return *made;
    }
    T* made = std::construct_at(data() + size_, std::forward<Args>(args)...);
    ++size_;
    return *made;
  }
  // A new last element default-initialized rather than value-initialized: a record whose
  // members all have initializers is made without first clearing its every byte, as
  // std::make_unique_for_overwrite does.
  [[gnu::always_inline]] T& emplace_back_for_overwrite() {
    if (size_ == capacity_) [[unlikely]]
      grow_to(next_capacity(size_ + 1));
    T* made = ::new (static_cast<void*>(data() + size_)) T;
    ++size_;
    return *made;
  }
  // As above, the one element of a vector that was empty and inline: no test of the room.
  [[gnu::always_inline]] T& emplace_into_empty_for_overwrite() {
    T* made = ::new (static_cast<void*>(inline_data())) T;
    size_ = 1;
    return *made;
  }
  // `count` new last elements, default-initialized, for the caller to fill in.
  [[gnu::always_inline]] T* append_for_overwrite(size_t count)
    requires std::is_trivially_copyable_v<T>
  {
    if (size_ + count > capacity_) grow_to(size_ + count);
    T* out = data() + size_;
    size_ = static_cast<uint32_t>(size_ + count);
    return out;
  }
  void pop_back() noexcept {
    --size_;
    std::destroy_at(data() + size_);
  }
  void clear() noexcept {
    std::destroy(data(), data() + size_);
    size_ = 0;
  }
  void resize(size_t count) {
    if (count < size_) {
      std::destroy(data() + count, data() + size_);
    } else if (count > size_) {
      reserve(count);
      for (size_t i = size_; i < count; ++i) std::construct_at(data() + i);
    }
    size_ = static_cast<uint32_t>(count);
  }
  void resize(size_t count, const T& value) {
    if (count <= size_) {
      resize(count);
      return;
    }
    const T copy = value;
    reserve(count);
    for (size_t i = size_; i < count; ++i) std::construct_at(data() + i, copy);
    size_ = static_cast<uint32_t>(count);
  }

  iterator insert(const_iterator pos, const T& value) { return emplace(pos, value); }
  iterator insert(const_iterator pos, T&& value) { return emplace(pos, std::move(value)); }
  template <typename... Args>
  iterator emplace(const_iterator pos, Args&&... args) {
    const size_t at = static_cast<size_t>(pos - begin());
    T value(std::forward<Args>(args)...);
    emplace_back(std::move(value));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }
  template <std::input_iterator It>
  iterator insert(const_iterator pos, It first, It last) {
    const size_t at = static_cast<size_t>(pos - begin());
    const size_t before = size_;
    append(first, last);
    std::rotate(begin() + at, begin() + before, end());
    return begin() + at;
  }
  iterator insert(const_iterator pos, std::initializer_list<T> items) { return insert(pos, items.begin(), items.end()); }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    T* f = begin() + (first - begin());
    T* l = begin() + (last - begin());
    if (f != l) {
      T* new_end = std::move(l, end(), f);
      std::destroy(new_end, end());
      size_ -= static_cast<uint32_t>(l - f);
    }
    return f;
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend auto operator<=>(const SmallVector& a, const SmallVector& b)
    requires std::three_way_comparable<T>
  {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
  }

  std::string debug_string() const { return debug::list(*this); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const {
    size_t n = is_inline() ? 0 : capacity_ * sizeof(T);
    if constexpr (!std::is_trivially_copyable_v<T>) {
      for (const T& item : *this) n += vimra::deep_size_of_children(item, ctx);
    }
    return n;
  }

 private:
  T* inline_data() noexcept { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_data() const noexcept { return std::launder(reinterpret_cast<const T*>(inline_)); }

  static size_t next_capacity(size_t wanted) {
    if (wanted > max_size()) throw std::length_error("SmallVector");
    return std::max<size_t>(wanted, std::min<size_t>(max_size(), size_t{2} * std::max<size_t>(N, 1)));
  }

  // Moves the elements into a heap block of `wanted` (at least the size) elements.
  void grow_to(size_t wanted) {
    if (wanted > max_size()) throw std::length_error("SmallVector");
    wanted = std::max(wanted, std::min<size_t>(max_size(), size_t{2} * capacity_));
    T* block = std::allocator<T>().allocate(wanted);
    T* items = data();
    std::uninitialized_move(items, items + size_, block);
    std::destroy(items, items + size_);
    release();
    heap_ = block;
    capacity_ = static_cast<uint32_t>(wanted);
  }
  // Gives back a heap block (the elements already gone) and returns to the inline room.
  void release() noexcept {
    if (!is_inline()) std::allocator<T>().deallocate(heap_, capacity_);
    capacity_ = N;
  }
  // `this` is empty and inline.
  void take(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (!other.is_inline()) {
      heap_ = other.heap_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = 0;
      other.capacity_ = N;
      return;
    }
    std::uninitialized_move(other.begin(), other.end(), inline_data());
    size_ = other.size_;
    other.clear();
  }
  template <typename It>
  void append(It first, It last) {
    if constexpr (std::forward_iterator<It>) {
      const size_t count = static_cast<size_t>(std::distance(first, last));
      if (size_ + count > capacity_) {
        // The new elements are made first: the range may be our own elements.
        if (size_ + count > max_size()) throw std::length_error("SmallVector");
        const size_t wanted = std::max(size_ + count, std::min<size_t>(max_size(), size_t{2} * capacity_));
        T* block = std::allocator<T>().allocate(wanted);
        std::uninitialized_copy(first, last, block + size_);
        T* items = data();
        std::uninitialized_move(items, items + size_, block);
        std::destroy(items, items + size_);
        release();
        heap_ = block;
        capacity_ = static_cast<uint32_t>(wanted);
        size_ = static_cast<uint32_t>(size_ + count);
        return;
      }
      if constexpr (std::is_trivially_copyable_v<T>) {
        // The count kept in a register: a store of an element could alias the member.
        T* out = data() + size_;
        for (; first != last; ++first, ++out) std::construct_at(out, *first);
        size_ = static_cast<uint32_t>(size_ + count);
      } else {
        for (; first != last; ++first) {
          std::construct_at(data() + size_, *first);
          ++size_;
        }
      }
    } else {
      for (; first != last; ++first) emplace_back(*first);
    }
  }

  // The count and capacity first, then the elements' room or the heap block in one place:
  // a header without a pointer of its own keeps each inline list 8 bytes smaller.
  uint32_t size_ = 0;
  uint32_t capacity_ = N;
  union {
    T* heap_;
    alignas(T) unsigned char inline_[N * sizeof(T)];
  };
};

// As std::erase_if for the standard containers.
template <typename T, size_t N, typename Pred>
size_t erase_if(SmallVector<T, N>& v, Pred pred) {
  auto kept = std::remove_if(v.begin(), v.end(), pred);
  const size_t removed = static_cast<size_t>(v.end() - kept);
  v.erase(kept, v.end());
  return removed;
}

}  // namespace vimra::table_format
