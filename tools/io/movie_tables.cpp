#include "movie_tables.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace deraw {

namespace {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
         uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

// Sound timed by the sample (one time-to-sample entry of duration 1, as uncompressed sound and
// the old compressed sound formats are) may pack several samples into a byte: 6 at most among the
// formats stored so (a sound frame of a few bytes for many samples); this allows well beyond.
constexpr uint64_t kSamplesPerByte = 16;

// a * b, or the largest value when that does not fit.
uint64_t product(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// The file read a block at a time: sibling boxes and table entries are read from one block, so
// a file of many small boxes costs no read each.
class BlockReader {
 public:
  BlockReader(int fd, int64_t size, int64_t start)
      : fd_(fd), size_(size), base_(start), block_(64 * 1024) {}

  // n bytes (at most a block) at the offset; false beyond the end or when the file cannot be read.
  bool read(int64_t at, uint8_t* out, size_t n) {
    if (at < 0 || n > block_.size() || at > size_ || static_cast<int64_t>(n) > size_ - at)
      return false;
    if (at < start_ || at + static_cast<int64_t>(n) > start_ + static_cast<int64_t>(filled_)) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(block_.size(), size_ - at));
      filled_ = 0;
      start_ = at;
      while (filled_ < want) {
        const ssize_t r = ::pread(fd_, block_.data() + filled_, want - filled_,
                                  base_ + at + static_cast<int64_t>(filled_));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        filled_ += static_cast<size_t>(r);
      }
      if (filled_ < n) return false;
    }
    std::memcpy(out, block_.data() + (at - start_), n);
    return true;
  }

 private:
  int fd_;
  int64_t size_;
  int64_t base_;  // where the file's first byte is
  std::vector<uint8_t> block_;
  int64_t start_ = 0;
  size_t filled_ = 0;
};

struct Box {
  uint32_t type = 0;
  int64_t payload = 0;  // where its contents start
  int64_t end = 0;      // where it ends: a box said to reach beyond its parent ends with it
  int64_t bytes() const { return end - payload; }
};

// The box at `at` inside a parent ending at `limit`; false when none starts there.
bool boxAt(BlockReader& r, int64_t at, int64_t limit, Box& box) {
  uint8_t h[16];
  if (limit - at < 8 || !r.read(at, h, 8)) return false;
  uint64_t size = be32(h);
  box.type = be32(h + 4);
  int64_t header = 8;
  if (size == 1) {
    if (limit - at < 16 || !r.read(at + 8, h + 8, 8)) return false;
    size = be64(h + 8);
    header = 16;
  } else if (size == 0) {
    size = static_cast<uint64_t>(limit - at);  // to the end of the file
  }
  if (size < static_cast<uint64_t>(header)) return false;
  box.payload = at + header;
  box.end = size > static_cast<uint64_t>(limit - at) ? limit : at + static_cast<int64_t>(size);
  return true;
}

// A table: `count` entries of `bits` bits each, from `first` to the end of its box.
struct Table {
  bool present = false;
  uint32_t count = 0;
  uint32_t bits = 0;
  int64_t first = 0;  // where its entries start
  int64_t room = 0;   // the bytes its box holds from there
  uint64_t bytes() const { return (uint64_t{count} * bits + 7) / 8; }
};

// What one track's sample tables declare.
struct Track {
  bool timedBySample = false;  // one time-to-sample entry, of duration 1
  uint32_t sampleSize = 0;     // every sample's size; 0 when each has its own
  uint32_t sampleCount = 0;
  Table sizes, chunks, samplesToChunk, syncSamples;
};

// Reads the fixed fields of a table box: version and flags, then `fixed` more bytes, then the
// entry count (`fields` gets the fixed bytes and the count).
bool readTable(BlockReader& r, const Box& b, size_t fixed, uint32_t bits, uint8_t* fields,
               Table& t) {
  const size_t head = 4 + fixed + 4;
  if (b.bytes() < static_cast<int64_t>(head) || !r.read(b.payload, fields, head)) return false;
  t.present = true;
  t.count = be32(fields + head - 4);
  t.bits = bits;
  t.first = b.payload + static_cast<int64_t>(head);
  t.room = b.end - t.first;
  return true;
}

// The samples the sample-to-chunk table puts in the track's chunks (the largest value when more
// than that). Entries whose first chunks do not rise are what the demuxer mends by guessing: then
// every chunk is taken to hold the most any entry says.
uint64_t samplesInChunks(BlockReader& r, const Track& t) {
  const Table& s = t.samplesToChunk;
  if (!s.present || !t.chunks.present || s.bytes() > static_cast<uint64_t>(s.room)) return 0;
  const uint64_t chunkCount = t.chunks.count;
  uint64_t total = 0, most = 0, previous = 0;
  bool rising = true;
  uint8_t e[24];
  for (uint32_t i = 0; i < s.count && total < UINT64_MAX; ++i) {
    if (!r.read(s.first + int64_t{i} * 12, e, 12)) return 0;
    const uint64_t first = be32(e), samples = be32(e + 4);
    uint64_t next = chunkCount + 1;
    if (i + 1 < s.count && r.read(s.first + int64_t{i + 1} * 12, e + 12, 12)) next = be32(e + 12);
    most = std::max(most, samples);
    if (first < 1 || first <= previous || (i + 1 < s.count && next <= first)) rising = false;
    previous = first;
    const uint64_t from = std::max<uint64_t>(first, 1), to = std::min(next, chunkCount + 1);
    const uint64_t more = to > from ? (to - from) * samples : 0;
    total = more > UINT64_MAX - total ? UINT64_MAX : total + more;
  }
  if (!rising) total = std::max(total, chunkCount * most);
  return total;
}

std::string amount(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes);
  size_t u = 0;
  while (v >= 1024 && u + 1 < sizeof units / sizeof *units) {
    v /= 1024;
    ++u;
  }
  char text[32];
  if (u == 0 || v == std::floor(v))
    std::snprintf(text, sizeof text, "%.0f %s", v, units[u]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

const char* const kRefused = "; refused before reading";

std::string tableTooBig(const char* what, const Table& t, const char* entries) {
  return std::string("its ") + what + " table declares " + std::to_string(t.count) + " " + entries +
         " (" + amount(t.bytes()) + "), more than its box's " + std::to_string(t.room) +
         " bytes holds" + kRefused;
}

// Reads the tables of one sample table box into the track. The demuxer allocates what each table
// declares and reads it from the box, and a table read again replaces the one before (as the
// demuxer's does): each is checked as it is read.
std::string readSampleTables(BlockReader& r, const Box& stbl, Track& t) {
  Box b;
  for (int64_t at = stbl.payload; boxAt(r, at, stbl.end, b); at = b.end) {
    uint8_t f[16];
    Table* read = nullptr;
    const char* what = nullptr;
    const char* entries = "entries";
    switch (b.type) {
      case fourcc("stts"):
        if (b.bytes() >= 16 && r.read(b.payload, f, 16))
          t.timedBySample = be32(f + 4) == 1 && be32(f + 12) == 1;
        break;
      case fourcc("stsz"):
        if (readTable(r, b, 4, 32, f, t.sizes)) {
          t.sampleSize = be32(f + 4);
          t.sampleCount = t.sizes.count;
          if (t.sampleSize != 0) t.sizes.present = false;  // no table: one size for all
          read = &t.sizes, what = "sample size", entries = "sizes";
        }
        break;
      case fourcc("stz2"):
        // The demuxer reads sizes of 4, 8 or 16 bits only, and refuses the file otherwise.
        if (readTable(r, b, 4, 0, f, t.sizes)) {
          t.sampleSize = 0;
          t.sampleCount = t.sizes.count;
          t.sizes.bits = f[7];
          if (t.sizes.bits != 4 && t.sizes.bits != 8 && t.sizes.bits != 16) t.sizes.present = false;
          read = &t.sizes, what = "sample size", entries = "sizes";
        }
        break;
      case fourcc("stco"):
      case fourcc("co64"):
        if (readTable(r, b, 0, b.type == fourcc("stco") ? 32 : 64, f, t.chunks))
          read = &t.chunks, what = "chunk offset", entries = "chunks";
        break;
      case fourcc("stsc"):
        if (readTable(r, b, 0, 96, f, t.samplesToChunk))
          read = &t.samplesToChunk, what = "sample-to-chunk";
        break;
      case fourcc("stss"):
        if (readTable(r, b, 0, 32, f, t.syncSamples)) read = &t.syncSamples, what = "key frame";
        break;
      default: break;
    }
    if (read && read->present && read->bytes() > static_cast<uint64_t>(read->room))
      return tableTooBig(what, *read, entries);
  }
  return "";
}

// Why the track declares what the file cannot hold; `least` gets the bytes of the file its
// samples take at least.
std::string judgeTrack(BlockReader& r, const Track& t, int64_t fileBytes, uint64_t& least) {
  const uint64_t file = static_cast<uint64_t>(fileBytes);
  const std::string holds = ", more than the file's " + std::to_string(fileBytes) + " bytes holds";
  // Its index has an entry per sample, or, for sound timed by the sample, per run of samples in
  // a chunk; every sample is in the file (a file's data references to others are refused), and
  // takes a byte of it at least, or a part of one for such sound.
  const uint64_t perByte = t.timedBySample ? kSamplesPerByte : 1;
  uint64_t count = t.sampleCount;
  if (t.timedBySample) count = std::max(count, samplesInChunks(r, t));
  const uint64_t bytes = product(std::max<uint64_t>(t.sampleSize, 1), count);
  least = bytes / perByte + (bytes % perByte != 0);
  if (least <= file) return "";
  std::string text = "its sample table declares " + std::to_string(count) + " samples";
  if (t.timedBySample)
    return text + holds + " at " + std::to_string(perByte) + " samples to a byte" + kRefused;
  if (t.sampleSize > 0)
    text += " of " + std::to_string(t.sampleSize) + (t.sampleSize == 1 ? " byte (" : " bytes (") +
            amount(bytes) + ")";
  return text + holds + kRefused;
}

}  // namespace

std::string movieTablesProblem(int fd, int64_t fileBytes, int64_t start) {
  if (fileBytes <= 0 || start < 0) return "";
  BlockReader r(fd, fileBytes, start);
  // The movie box, wherever it is among the top-level boxes (the demuxer reads the first).
  Box moov, b;
  bool found = false;
  for (int64_t at = 0; !found && boxAt(r, at, fileBytes, b); at = b.end)
    if (b.type == fourcc("moov")) {
      moov = b;
      found = true;
    }
  if (!found) return "";
  // moov / trak / mdia / minf / stbl: each level a loop over the boxes of one parent.
  uint64_t allTracks = 0;
  Box trak, mdia, minf, stbl;
  for (int64_t t = moov.payload; boxAt(r, t, moov.end, trak); t = trak.end) {
    if (trak.type != fourcc("trak")) continue;
    Track track;
    for (int64_t m = trak.payload; boxAt(r, m, trak.end, mdia); m = mdia.end) {
      if (mdia.type != fourcc("mdia")) continue;
      for (int64_t i = mdia.payload; boxAt(r, i, mdia.end, minf); i = minf.end) {
        if (minf.type != fourcc("minf")) continue;
        for (int64_t s = minf.payload; boxAt(r, s, minf.end, stbl); s = stbl.end) {
          if (stbl.type != fourcc("stbl")) continue;
          std::string problem = readSampleTables(r, stbl, track);
          if (!problem.empty()) return problem;
        }
      }
    }
    uint64_t least = 0;
    std::string problem = judgeTrack(r, track, fileBytes, least);
    if (!problem.empty()) return problem;
    // The tracks' samples are each in the file, apart from one another.
    allTracks += least;
    if (allTracks > static_cast<uint64_t>(fileBytes))
      return "its tracks' sample tables declare " + amount(allTracks) +
             " of samples in all, more than the file's " + std::to_string(fileBytes) +
             " bytes holds" + kRefused;
  }
  return "";
}

}  // namespace deraw
