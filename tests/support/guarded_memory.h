// Memory for tests that must see every stray read or write: one guarded region (an inaccessible
// page at either end, the bytes placed against one of them, every other accessible byte a canary)
// and one strided plane of 16-bit samples laid out inside such a region (row gaps, bottom-up rows,
// odd addresses, canary margins or none). The one canary byte of every test is here.
#ifndef PEMO_TESTS_GUARDED_MEMORY_H
#define PEMO_TESTS_GUARDED_MEMORY_H

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The byte that every canary area holds, and a 16-bit sample made of it.
inline constexpr uint8_t kCanary = 0xA5;
inline constexpr uint16_t kCanarySample = 0x0101 * kCanary;

// `bytes` bytes between two inaccessible pages, against the one after them (a read or write past
// the end faults) or the one before them (a read or write before the start faults). The other
// accessible bytes hold `fill`, and so do the bytes themselves until the test writes them.
class GuardedRegion {
 public:
  enum class Against { End, Start };

  explicit GuardedRegion(size_t bytes, Against against = Against::End, uint8_t fill = kCanary)
      : size_(bytes), fill_(fill) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    body_ = (bytes + page - 1) / page * page;
    if (body_ == 0) body_ = page;  // no bytes: the fences still enclose one page
    mapped_ = body_ + 2 * page;
    void* m = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_, page, PROT_NONE) != 0 ||
        mprotect(base_ + page + body_, page, PROT_NONE) != 0)
      std::abort();
    first_ = base_ + page;
    data_ = against == Against::End ? first_ + body_ - bytes : first_;
    std::memset(first_, fill, body_);
  }
  ~GuardedRegion() {
    if (base_ != nullptr) munmap(base_, mapped_);
  }
  // Moved, the mapping keeps its addresses, so pointers into it stay valid.
  GuardedRegion(GuardedRegion&& other) noexcept
      : size_(other.size_),
        body_(other.body_),
        mapped_(other.mapped_),
        fill_(other.fill_),
        base_(other.base_),
        first_(other.first_),
        data_(other.data_) {
    other.base_ = nullptr;
  }
  GuardedRegion(const GuardedRegion&) = delete;
  GuardedRegion& operator=(const GuardedRegion&) = delete;
  GuardedRegion& operator=(GuardedRegion&&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The last `n` accessible bytes, ending at the fence after them (n at most the page-rounded
  // size; the region's own bytes when it lies against the end).
  uint8_t* tail(size_t n) const { return first_ + body_ - n; }

  // "" when every accessible byte outside the region still holds the fill, otherwise where the
  // first changed one is.
  std::string overwrite() const {
    for (const uint8_t* p = first_; p < data_; ++p)
      if (*p != fill_) return "written " + std::to_string(data_ - p) + " bytes before the region";
    for (const uint8_t* p = data_ + size_; p < first_ + body_; ++p)
      if (*p != fill_)
        return "written " + std::to_string(p - data_ - size_) + " bytes past the region";
    return "";
  }
  bool marginsIntact() const { return overwrite().empty(); }

 private:
  size_t size_, body_ = 0, mapped_ = 0;
  uint8_t fill_;
  uint8_t* base_ = nullptr;
  uint8_t* first_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Where a plane's rows lie: gaps after each row's samples, rows running up in memory, samples at
// odd addresses, and canary bytes between the plane and each fence (0 puts the plane's first or
// last byte against it: the first when both are 0).
struct PlaneLayout {
  int32_t gapBytes = 0;     // bytes after each row's samples
  bool bottomUp = false;    // row 0 is the last row in memory: the stride is negative
  bool oddAddress = false;  // samples start at an odd address
  size_t marginBefore = 32, marginAfter = 32;
};

// `rows` rows of `samplesPerRow` 16-bit samples in a guarded region; rows that no call should
// touch and the gaps between rows hold the canary.
class StridedPlane {
 public:
  StridedPlane(int32_t rows, int32_t samplesPerRow, PlaneLayout layout = {})
      : rows_(rows),
        samples_(samplesPerRow),
        layout_(layout),
        rowBytes_(2 * samplesPerRow + layout.gapBytes),
        extent_(extentOf(rows, 2 * int64_t{samplesPerRow}, rowBytes_)),
        lead_(layout.marginBefore + (layout.oddAddress ? 1 : 0)),
        region_(lead_ + extent_ + layout.marginAfter,
                layout.marginAfter == 0 && layout.marginBefore != 0
                    ? GuardedRegion::Against::End
                    : GuardedRegion::Against::Start) {}

  // Bytes from the lowest byte of row 0 or the last row to the end of the highest row's samples.
  static size_t extentOf(int32_t rows, int64_t usedRowBytes, int64_t pitch) {
    return rows > 0 ? static_cast<size_t>(int64_t{rows - 1} * pitch + usedRowBytes) : 0;
  }

  int32_t stride() const { return layout_.bottomUp ? -rowBytes_ : rowBytes_; }
  uint8_t* origin() const {  // sample 0 of row 0
    const size_t row0 =
        layout_.bottomUp && rows_ > 0 ? static_cast<size_t>(rows_ - 1) * rowBytes_ : 0;
    return region_.data() + lead_ + row0;
  }
  uint8_t* at(int32_t row, int32_t sample) const {
    return origin() + static_cast<int64_t>(row) * stride() + 2 * int64_t{sample};
  }
  void set(int32_t row, int32_t sample, uint16_t v) { std::memcpy(at(row, sample), &v, 2); }
  uint16_t get(int32_t row, int32_t sample) const {
    uint16_t v;
    std::memcpy(&v, at(row, sample), 2);
    return v;
  }
  void fill(uint16_t v) {
    for (int32_t r = 0; r < rows_; ++r)
      for (int32_t s = 0; s < samples_; ++s) set(r, s, v);
  }

  // Every byte that is not a sample still holds the canary; names where an over-write landed.
  void expectOnlySamplesWritten() const {
    const std::vector<uint8_t> all = bytes();
    std::vector<bool> sample(all.size(), false);
    for (int32_t r = 0; r < rows_; ++r)
      for (int32_t s = 0; s < samples_; ++s) {
        const size_t off = static_cast<size_t>(at(r, s) - region_.data());
        sample[off] = sample[off + 1] = true;
      }
    const size_t bodyEnd = lead_ + extent_;
    for (size_t i = 0; i < all.size(); ++i) {
      if (sample[i] || all[i] == kCanary) continue;
      const char* side =
          i < lead_ ? "before the plane" : (i >= bodyEnd ? "after the plane" : "in a row gap");
      ADD_FAILURE() << "byte " << i << " " << side << " changed to " << int(all[i]);
      return;
    }
    const std::string beyond = region_.overwrite();
    if (!beyond.empty()) ADD_FAILURE() << "beyond the plane's margins: " << beyond;
  }
  // The margins and the plane, byte for byte.
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(region_.data(), region_.data() + region_.size());
  }
  bool untouched() const {
    for (uint8_t b : bytes())
      if (b != kCanary) return false;
    return region_.marginsIntact();
  }

 private:
  int32_t rows_, samples_;
  PlaneLayout layout_;
  int32_t rowBytes_;
  size_t extent_, lead_;
  GuardedRegion region_;
};

#endif
