// Reads typed values from a fuzz input; past its end every value is zero.
#ifndef PEMO_FUZZ_INPUT_H
#define PEMO_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  template <typename T>
  T take() {
    T value{};
    size_t n = sizeof(T) < size_ - pos_ ? sizeof(T) : size_ - pos_;
    if (n) std::memcpy(&value, data_ + pos_, n);
    pos_ += n;
    return value;
  }
  // An integer in [lo, hi].
  int32_t range(int32_t lo, int32_t hi) {
    uint32_t span = uint32_t(hi - lo) + 1u;
    return lo + int32_t(take<uint32_t>() % span);
  }
  size_t remaining() const { return size_ - pos_; }
  const uint8_t* rest() const { return data_ + pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

#endif
