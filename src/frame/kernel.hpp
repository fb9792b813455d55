// What a kernel sees of the world: read-only views of borrowed arrays, the
// buffers it allocates for its results, checked size arithmetic and the one
// way it reports failure (throwing Panic).
//
// Nothing here touches Python. Kernels include this header only; the binding
// layer (frame.hpp) builds the views from NumPy arrays and turns the buffers
// into result arrays without copying them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "frame/block_cache.hpp"

// Error paths: kept out of line so the paths that succeed stay compact.
#define VARDELMOSS_COLD __attribute__((cold, noinline))

namespace vardelmoss {

// A failure detected by a kernel: a layout test, an index outside its array,
// a size that does not fit. The frame raises it as the module's panic
// exception with exactly this text.
class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Out-of-line and cold so that the hot loops carry only a compare and a
// branch to a call they never take.
[[noreturn]] void fail(std::string message);
[[noreturn]] void fail_index(const char* array, std::uint64_t index,
                             std::uint64_t length);
[[noreturn]] void fail_range(const char* array, std::uint64_t end,
                             std::uint64_t length);

// Index values read from arrays are range-tested as unsigned numbers, so a
// negative index is simply a huge one and fails the same single comparison.
inline void check_index(const char* array, std::uint64_t index,
                        std::uint64_t length) {
  if (index >= length) [[unlikely]] fail_index(array, index, length);
}

// 64-bit products of sizes. Overflow is a failure, never a wrap.
inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) [[unlikely]]
    fail("size overflow: " + std::to_string(a) + " * " + std::to_string(b) +
         " does not fit in 64 bits");
  return out;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) [[unlikely]]
    fail("size overflow: " + std::to_string(a) + " + " + std::to_string(b) +
         " does not fit in 64 bits");
  return out;
}

// The product when it fits, UINT64_MAX when it does not: for work-size gates,
// where "too large to count" simply means "large".
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out)
             ? std::numeric_limits<std::uint64_t>::max()
             : out;
}

// The element of a NumPy bool array. NumPy guarantees nothing about the byte
// beyond "zero is false" (a uint8 view can store 2), so it is never read as a
// C++ bool, whose only valid bytes are 0 and 1.
struct Bool8 {
  std::uint8_t raw;
  explicit operator bool() const noexcept { return raw != 0; }
};
static_assert(sizeof(Bool8) == 1);

// ---------------------------------------------------------------------------
// Views of borrowed arrays. Strides are in elements (negative steps
// backwards). The frame guarantees that every element a view addresses lies
// inside the array's buffer and is aligned for T.

template <class T>
struct Vec {
  const T* data = nullptr;
  std::uint64_t len = 0;
  std::int64_t stride = 1;

  T operator[](std::uint64_t i) const {
    return data[static_cast<std::int64_t>(i) * stride];
  }
  bool contiguous() const { return len <= 1 || stride == 1; }
  // Throws Panic(message) when the layout test fails.
  void require_contiguous(const char* message) const {
    if (!contiguous()) fail(message);
  }
};

// Fails unless `offsets` (the array `name`) cuts rows into consecutive
// ranges: every entry at least the one before it, the first at least 0 and
// the last at most n_rows. Each failure names the first entry in order that
// breaks a rule; an empty array passes (its callers say what it must hold).
[[noreturn]] void fail_boundary(const char* name, std::uint64_t i, std::int64_t value,
                                std::int64_t previous);
[[noreturn]] void fail_last_boundary(const char* name, std::uint64_t i, std::int64_t value,
                                     std::uint64_t n_rows);
inline void check_boundaries(const char* name, Vec<std::int64_t> offsets, std::uint64_t n_rows) {
  std::int64_t previous = 0;
  for (std::uint64_t i = 0; i < offsets.len; ++i) {
    const std::int64_t value = offsets[i];
    if (value < previous) [[unlikely]] fail_boundary(name, i, value, previous);
    previous = value;
  }
  if (static_cast<std::uint64_t>(previous) > n_rows) [[unlikely]]
    fail_last_boundary(name, offsets.len - 1, previous, n_rows);
}

template <class T>
struct Mat {
  const T* data = nullptr;
  std::uint64_t rows = 0, cols = 0;
  std::int64_t stride0 = 0, stride1 = 1;

  T operator()(std::uint64_t i, std::uint64_t j) const {
    return data[static_cast<std::int64_t>(i) * stride0 +
                static_cast<std::int64_t>(j) * stride1];
  }
  std::uint64_t size() const { return rows * cols; }
  bool contiguous() const {
    if (rows == 0 || cols == 0) return true;
    return (cols == 1 || stride1 == 1) &&
           (rows == 1 || stride0 == static_cast<std::int64_t>(cols));
  }
  void require_contiguous(const char* message) const {
    if (!contiguous()) fail(message);
  }
};

template <class T>
struct Tensor3 {
  const T* data = nullptr;
  std::uint64_t dim0 = 0, dim1 = 0, dim2 = 0;
  std::int64_t stride0 = 0, stride1 = 0, stride2 = 1;

  T operator()(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    return data[static_cast<std::int64_t>(i) * stride0 +
                static_cast<std::int64_t>(j) * stride1 +
                static_cast<std::int64_t>(k) * stride2];
  }
};

// ---------------------------------------------------------------------------
// A result buffer: owned by the kernel until the frame hands it to NumPy as
// the data of a result array (no copy). `length` is the number of valid
// elements, `capacity` what was allocated (they differ where a kernel
// reserves room up front and fills part of it).

template <class T>
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        length_(std::exchange(other.length_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      frame::cache_release(data_, bytes(capacity_));
      data_ = std::exchange(other.data_, nullptr);
      length_ = std::exchange(other.length_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~Buffer() { frame::cache_release(data_, bytes(capacity_)); }

  // calloc: large zero-filled requests come straight from fresh pages, so
  // the zero-fill costs nothing for pages that are never touched.
  static Buffer zeros(std::uint64_t n) {
    return Buffer(allocate(n, /*zero=*/true), n, n);
  }
  static Buffer filled(std::uint64_t n, T value) {
    Buffer out(allocate(n, /*zero=*/false), n, n);
    for (std::uint64_t i = 0; i < n; ++i) out.data_[i] = value;
    return out;
  }
  // Room for `capacity` elements, none valid yet (set_length later).
  static Buffer reserve(std::uint64_t capacity) {
    return Buffer(allocate(capacity, /*zero=*/false), 0, capacity);
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  void set_length(std::uint64_t n) noexcept { length_ = n; }
  T& operator[](std::uint64_t i) noexcept { return data_[i]; }
  const T& operator[](std::uint64_t i) const noexcept { return data_[i]; }

  // The size of the block allocated for `capacity` elements (one element
  // at least). Only called with a capacity that was allocated, which fits.
  static std::size_t bytes(std::uint64_t capacity) noexcept {
    return static_cast<std::size_t>(capacity == 0 ? 1 : capacity) * sizeof(T);
  }

  // Gives up ownership; the caller must std::free the pointer (or hand it
  // to frame::cache_release with bytes(capacity)).
  T* release() noexcept {
    length_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  Buffer(T* data, std::uint64_t length, std::uint64_t capacity)
      : data_(data), length_(length), capacity_(capacity) {}

  // Element counts that do not fit a signed 64-bit size fail as a Panic;
  // counts that fit but cannot be had fail as std::bad_alloc (MemoryError).
  static T* allocate(std::uint64_t n, bool zero) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail("result of " + std::to_string(n) +
           " elements is too large for a 64-bit size");
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
      throw std::bad_alloc();
    // Never a null pointer, even for zero elements: NumPy gets real memory.
    // Zeroed blocks skip the cache, whose blocks would need a memset that
    // fresh pages do not.
    void* p = zero ? std::calloc(bytes(n) / sizeof(T), sizeof(T))
                   : frame::cache_allocate(bytes(n));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  T* data_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t capacity_ = 0;
};

// A result array: a buffer and the shape NumPy will see (row-major). The
// shape's element count must not exceed the buffer's capacity.
template <class T, std::size_t N>
struct Array {
  Buffer<T> buffer;
  std::array<std::uint64_t, N> shape{};
};

}  // namespace vardelmoss
