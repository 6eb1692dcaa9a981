// A growable array of plain values for the engine's whole-distribution
// tests. Not std::vector: the engine's library exports its init entry and
// nothing else, and the standard library's own template instantiations
// would be exported with default visibility whatever the flags; a class of
// our own takes the hidden visibility the engine is built with.

#ifndef ZARVO_ENGINE_BUFFER_H
#define ZARVO_ENGINE_BUFFER_H

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zarvo {
namespace engine {

template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable<T>::value,
                "Buffer holds plain values only");

 public:
  Buffer() = default;
  explicit Buffer(std::size_t n) { assign(n, T()); }
  Buffer(std::size_t n, T value) { assign(n, value); }
  Buffer(const Buffer& other) { copy_from(other); }
  Buffer(Buffer&& other) noexcept { swap(other); }
  Buffer& operator=(const Buffer& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    swap(other);
    return *this;
  }
  ~Buffer() { delete[] data_; }

  void assign(std::size_t n, T value) {
    reserve(n);
    size_ = n;
    for (std::size_t i = 0; i < n; ++i) data_[i] = value;
  }
  // n values whose contents the caller writes before reading them.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }
  void push_back(T value) {
    if (size_ == capacity_) reserve(capacity_ == 0 ? 8 : 2 * capacity_);
    data_[size_++] = value;
  }
  // Keeps the `count` values from `first` on, moved to the front.
  void keep(std::size_t first, std::size_t count) {
    if (first > 0 && count > 0) {
      std::memmove(data_, data_ + first, count * sizeof(T));
    }
    size_ = count;
  }
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    T* grown = new T[n];
    if (size_ > 0) std::memcpy(grown, data_, size_ * sizeof(T));
    delete[] data_;
    data_ = grown;
    capacity_ = n;
  }
  void copy_from(const Buffer& other) {
    size_ = 0;
    reserve(other.size_);
    if (other.size_ > 0) {
      std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    }
    size_ = other.size_;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace engine
}  // namespace zarvo

#endif  // ZARVO_ENGINE_BUFFER_H
