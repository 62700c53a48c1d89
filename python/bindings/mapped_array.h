// An array that grows in place up to a size reserved beforehand: the
// reservation is address space only, and memory is taken page by page as
// elements are written, so a result of unknown length is built where it
// stays, never copied into a final array.
#ifndef PYTHON_BINDINGS_MAPPED_ARRAY_H_
#define PYTHON_BINDINGS_MAPPED_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <utility>

// The address space of `bytes` bytes, readable and writable,
// backed by memory only where written; nullptr when none can be had or
// `bytes` is 0.
void* map_room(std::size_t bytes);
// Gives back [keep, bytes) of room that map_room(bytes) gave (keep rounded
// up to a page).
void unmap_tail(void* room, std::size_t keep, std::size_t bytes);

template <typename T>
class MappedArray {
 public:
  MappedArray() = default;
  // Room for `most` elements, or an array that reserved() says is not there.
  explicit MappedArray(std::size_t most)
      : room_(most < SIZE_MAX / sizeof(T) - 1 ? most * sizeof(T) + sizeof(T) : 0),
        data_(static_cast<T*>(map_room(room_))) {}
  MappedArray(MappedArray&& other) noexcept { swap(other); }
  MappedArray& operator=(MappedArray&& other) noexcept {
    MappedArray(std::move(other)).swap(*this);
    return *this;
  }
  MappedArray(const MappedArray&) = delete;
  MappedArray& operator=(const MappedArray&) = delete;
  ~MappedArray() {
    if (data_ != nullptr) unmap_tail(data_, 0, room_);
  }

  bool reserved() const { return data_ != nullptr; }
  T* data() { return data_; }
  std::size_t size() const { return size_; }
  // Appends `count` elements' room (at most the reserved number in all)
  // and returns where it begins.
  T* grow(std::size_t count) {
    T* at = data_ + size_;
    size_ += count;
    return at;
  }
  // Gives back the room past size().
  void shrink_to_fit() {
    if (data_ == nullptr) return;
    unmap_tail(data_, size_ * sizeof(T) + sizeof(T), room_);
    room_ = size_ * sizeof(T) + sizeof(T);
  }

 private:
  void swap(MappedArray& other) noexcept {
    std::swap(room_, other.room_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  std::size_t room_ = 0;
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

#endif  // PYTHON_BINDINGS_MAPPED_ARRAY_H_
