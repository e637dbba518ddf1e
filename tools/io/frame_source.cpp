/*
 * Delivers headerless YUV frames as PendingFrames, each carrying a toPlanes function that
 * decodeInto runs later. For a regular file, read() only hands out an index, and toPlanes reads
 * that frame at its own offset, so frames can be read in parallel. For a stream, read() takes the
 * bytes itself in order and leaves only the conversion to toPlanes. The descriptor of a file and
 * the buffers of a stream are held through shared pointers, so a pending frame may outlive its
 * source. Calls to read() on one source must not overlap. Probing and opening share the same size
 * and range checks, so both report the same reasons.
 */
#include "frame_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace deraw {

namespace {

std::string plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string frameText(const FrameGeometry& g) {
  return "a " + std::to_string(g.width) + "x" + std::to_string(g.height) + " " +
         inputFormatName(g.format) + " frame has " + std::to_string(g.fileBytes()) + " bytes";
}

// Adds a hint about other layouts only when layoutsThatFit finds one; otherwise the message comes
// back unchanged.
std::string withLayouts(std::string message, int64_t bytes, const FrameGeometry& g) {
  const std::string fits = layoutsThatFit(bytes, g);
  if (!fits.empty()) message += "; that length fits " + fits;
  return message;
}

// Why a file of this many bytes is not a whole number of frames, or an empty string.
std::string sizeProblem(int64_t bytes, const FrameGeometry& g) {
  // Must not be zero, since it divides the file's size below: the geometry has to be valid before
  // it gets here.
  const int64_t fb = g.fileBytes();
  // Tested apart from the remainder check, which zero bytes would pass as a whole number of
  // frames.
  if (bytes == 0) return "file is empty (" + frameText(g) + ")";
  if (bytes < fb)
    return withLayouts("file is short: " + std::to_string(bytes) + " bytes, a " +
                           std::to_string(g.width) + "x" + std::to_string(g.height) + " " +
                           inputFormatName(g.format) + " frame has " + std::to_string(fb),
                       bytes, g);
  // A 64x48 nv12 frame has 64 * 48 + 64 * 24 = 4608 bytes, so a file of 10000 holds 2 whole frames
  // and 784 bytes more.
  if (bytes % fb != 0)
    return withLayouts("file ends inside a frame: " + std::to_string(bytes) + " bytes hold " +
                           plural(bytes / fb, "whole frame", "whole frames") + " and " +
                           plural(bytes % fb, "byte", "bytes") + " more (" + frameText(g) + ")",
                       bytes, g);
  return {};
}

std::string rangeProblem(int64_t frames, const FrameRange& range) {
  // Only the start can leave a range empty here: parseFrameRange refuses an end at or before it,
  // and an end past the last frame is clipped by the callers.
  if (range.first < frames) return {};
  return "holds " + plural(frames, "frame", "frames") + "; --frames " + range.text() +
         " selects none";
}

// Reads up to n bytes; fewer only at the end of the input.
size_t readFully(int fd, uint8_t* dst, size_t n) {
  // A pipe may return less than was asked for long before its end, so a short read only moves done
  // forward; a return of 0 is the end.
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, dst + done, n - done);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the call before any byte arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      throw systemRefusal("cannot read", errno);
    }
    done += static_cast<size_t>(got);
  }
  return done;
}

// Fills dst from offset on; a file that ends first has been cut while it was read.
void preadFully(int fd, uint8_t* dst, size_t n, int64_t offset, int64_t frame) {
  // pread leaves the descriptor's file position alone, so several workers can run this on one
  // descriptor at once.
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(fd, dst + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (got == 0)
      throw std::runtime_error("file became shorter while it was read (frame " +
                               std::to_string(frame) + ")");
    if (got < 0) {
      if (errno == EINTR) continue;
      throw systemRefusal("cannot read", errno);
    }
    done += static_cast<size_t>(got);
  }
}

// A descriptor shared by the frames read from it, closed once the source and every frame in
// flight are gone.
struct SharedFd {
  explicit SharedFd(int f) : fd(f) {}
  ~SharedFd() { ::close(fd); }
  // A copy would close the same descriptor a second time, perhaps after its number had been reused
  // for another file.
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  int fd;
};

// Buffers of one frame's bytes, given back when their frame has been converted: a stream's
// frames in flight reuse them instead of allocating (and faulting in) a frame's worth each.
class BytePool : public std::enable_shared_from_this<BytePool> {
 public:
  explicit BytePool(size_t bytes) : bytes_(bytes) {}
  std::shared_ptr<uint8_t> take() {
    std::unique_ptr<uint8_t[]> block;
    {
      // The lock covers the free list only; a new block is allocated after it is released, so
      // other threads do not wait for that.
      std::lock_guard<std::mutex> lock(mu_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    // Left uninitialised: the reader fills every byte it hands on.
    if (!block) block.reset(new uint8_t[bytes_]);
    // The deleter holds the pool itself, so a buffer still in use after the source is gone has a
    // pool to return to. This needs the pool to be owned by a shared_ptr, as YuvStreamFrames makes
    // it.
    std::shared_ptr<BytePool> self = shared_from_this();
    return std::shared_ptr<uint8_t>(block.release(), [self](uint8_t* p) { self->giveBack(p); });
  }

 private:
  // Runs on whichever thread drops the last reference to the buffer, often a worker, which is why
  // the list needs a mutex.
  void giveBack(uint8_t* p) {
    std::unique_ptr<uint8_t[]> block(p);
    std::lock_guard<std::mutex> lock(mu_);
    free_.push_back(std::move(block));
  }
  // One size for the pool's whole life, so a block from the free list fits without a check.
  const size_t bytes_;
  std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Leaves toFrame16 and media unset, which is how decodeInto and its callers tell headerless YUV
// from a decoded picture.
PendingFrame pendingYuv(int64_t index, const FrameGeometry& g,
                        std::function<void(uint16_t*, uint16_t*, std::vector<uint8_t>&)> toPlanes) {
  PendingFrame p;
  p.index = index;
  p.geometry = g;
  p.toPlanes = std::move(toPlanes);
  return p;
}

// Expects a regular file whose size has been checked and a range already clipped to it: read()
// itself compares only indices.
class YuvFileFrames final : public FrameSource {
 public:
  YuvFileFrames(int fd, const FrameGeometry& g, int64_t first, int64_t count)
      : fd_(std::make_shared<SharedFd>(fd)),
        g_(g),
        next_(first),
        end_(first + count),
        count_(count) {}
  std::optional<int64_t> framesKnown() const override { return count_; }
  // Only the frame's place is taken here, under the caller's lock; the worker reads it.
  std::optional<PendingFrame> read() override {
    if (next_ >= end_) return std::nullopt;
    const int64_t index = next_++;
    return pendingYuv(
        index, g_,
        [fd = fd_, g = g_, index](uint16_t* y, uint16_t* uv, std::vector<uint8_t>& scratch) {
          // With frames of 4608 bytes, frame 3 starts at byte 13824.
          const int64_t offset = index * g.fileBytes();
          // The file's bytes are already laid out as the planes are, so they are read in place and
          // the scratch copy is saved; chroma follows directly after luma.
          if (planesAsStored(g)) {
            const size_t yBytes = static_cast<size_t>(g.lumaRowBytes() * g.height);
            const size_t uvBytes = static_cast<size_t>(g.chromaRowBytes() * g.chromaRows());
            preadFully(fd->fd, reinterpret_cast<uint8_t*>(y), yBytes, offset, index);
            preadFully(fd->fd, reinterpret_cast<uint8_t*>(uv), uvBytes,
                       offset + static_cast<int64_t>(yBytes), index);
            finishStoredPlanes(g, y, uv);
            return;
          }
          // Keeps its capacity from frame to frame, so a worker allocates once for frames of one
          // size.
          scratch.resize(static_cast<size_t>(g.fileBytes()));
          preadFully(fd->fd, scratch.data(), scratch.size(), offset, index);
          decodeFrameInto(scratch.data(), g, y, uv);
        });
  }

 private:
  std::shared_ptr<SharedFd> fd_;
  FrameGeometry g_;
  int64_t next_, end_, count_;
};

// Reads strictly forward and counts frames as they arrive, so a missing, empty or cut frame is
// found only during read(), not on opening.
class YuvStreamFrames final : public FrameSource {
 public:
  YuvStreamFrames(int fd, bool owned, const FrameGeometry& g, const FrameRange& range,
                  std::vector<uint8_t> head = {})
      : fd_(fd),
        owned_(owned),
        g_(g),
        range_(range),
        head_(std::move(head)),
        pool_(std::make_shared<BytePool>(static_cast<size_t>(g.fileBytes()))) {}
  ~YuvStreamFrames() override {
    if (owned_) ::close(fd_);
  }
  std::optional<int64_t> framesKnown() const override { return std::nullopt; }
  std::optional<PendingFrame> read() override {
    // Once the range's end is reached nothing more is read, so a stream that never ends can still
    // be cut, and whatever follows the range goes unchecked.
    if (ended_ || (range_.end && next_ >= *range_.end)) return std::nullopt;
    const size_t fb = static_cast<size_t>(g_.fileBytes());
    // In order, under the caller's lock: a stream has no offsets to read at.
    std::shared_ptr<uint8_t> bytes = pool_->take();
    for (;;) {
      // The bytes read to recognise the input come first.
      const size_t fromHead = std::min(fb, head_.size() - headUsed_);
      if (fromHead) std::memcpy(bytes.get(), head_.data() + headUsed_, fromHead);
      headUsed_ += fromHead;
      const size_t got = fromHead + readFully(fd_, bytes.get() + fromHead, fb - fromHead);
      bytesRead_ += static_cast<int64_t>(got);
      if (got == 0) {
        // Set before any throw, so a later call returns nullopt instead of reading again.
        ended_ = true;
        if (next_ == 0) throw std::runtime_error("is empty (" + frameText(g_) + ")");
        // next_ counts the whole frames read, so if it is still at or below first, none was
        // delivered: 3 frames are indices 0 to 2, and a range starting at 3 selects nothing.
        if (next_ <= range_.first)
          throw std::runtime_error("ended after " + plural(next_, "frame", "frames") +
                                   "; --frames " + range_.text() + " selects none");
        return std::nullopt;
      }
      if (got < fb) {
        ended_ = true;
        std::string why = "ended inside frame " + std::to_string(next_) + ": " +
                          plural(next_, "whole frame was", "whole frames were") + " read, then " +
                          std::to_string(got) + " bytes of the " + std::to_string(fb) + " that a " +
                          std::to_string(g_.width) + "x" + std::to_string(g_.height) + " " +
                          inputFormatName(g_.format) + " frame has";
        // bytesRead_ already includes the partial frame, so layouts are sought for the stream's
        // whole length.
        throw std::runtime_error(withLayouts(why, bytesRead_, g_));
      }
      // Frames before the range are read and dropped: a stream cannot seek.
      if (next_++ >= range_.first)
        return pendingYuv(next_ - 1, g_,
                          [bytes, g = g_](uint16_t* y, uint16_t* uv, std::vector<uint8_t>&) {
                            // The captured buffer goes back to the pool when the last copy of this
                            // function is destroyed, not when the conversion ends.
                            decodeFrameInto(bytes.get(), g, y, uv);
                          });
    }
  }

 private:
  int fd_;
  // False for standard input, which is left open.
  bool owned_;
  FrameGeometry g_;
  FrameRange range_;
  // Index of the next frame to read, counting those dropped before the range.
  int64_t next_ = 0;
  int64_t bytesRead_ = 0;
  bool ended_ = false;
  std::vector<uint8_t> head_;
  size_t headUsed_ = 0;
  std::shared_ptr<BytePool> pool_;
};

}  // namespace

void PendingFrame::decodeInto(Frame16& into, std::vector<uint8_t>& scratch) {
  if (!toPlanes) {
    toFrame16(into);
    return;
  }
  // Must come before toPlanes, which writes through bare pointers and relies on the planes having
  // the frame's full size.
  shapeFrame(into, geometry);
  toPlanes(into.yPlane.data(), into.uvPlane.data(), scratch);
}

std::string FrameRange::text() const {
  return std::to_string(first) + ":" + (end ? std::to_string(*end) : std::string());
}

// An empty side keeps its default, so ":" alone selects the whole input. The result has an end, if
// any, greater than its start.
std::optional<FrameRange> parseFrameRange(const std::string& text) {
  auto number = [](const std::string& s) -> std::optional<int64_t> {
    // Digits only, which refuses signs, spaces and a second colon. At most 18 of them fit in 64
    // bits, so neither stoll nor the + 1 below can overflow.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    return std::stoll(s);
  };
  FrameRange r;
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    const auto n = number(text);
    if (!n) return std::nullopt;
    r.first = *n;
    // The end is not included: "7" becomes 7:8.
    r.end = *n + 1;
    return r;
  }
  const std::string a = text.substr(0, colon), b = text.substr(colon + 1);
  if (!a.empty()) {
    const auto n = number(a);
    if (!n) return std::nullopt;
    r.first = *n;
  }
  if (!b.empty()) {
    const auto n = number(b);
    // Refuses ranges that hold nothing, such as "5:5" or ":0".
    if (!n || *n <= r.first) return std::nullopt;
    r.end = *n;
  }
  return r;
}

std::string inputDisplayName(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

// Reports problems in the result's error instead of throwing.
InputProbe probeYuvFrames(const std::string& path, const FrameGeometry& g,
                          const FrameRange& range) {
  InputProbe p;
  struct stat st;
  if (path == "-") {
    p.stream = true;
    p.identity = descriptorIdentity(STDIN_FILENO);
    return p;
  }
  if (stat(path.c_str(), &st) != 0) {
    p.error = std::string("cannot open: ") + std::strerror(errno);
    return p;
  }
  p.identity = FileIdentity{st.st_dev, st.st_ino, {}};
  if (S_ISDIR(st.st_mode)) {
    p.error = "is a folder, not a frame file";
  } else if (S_ISREG(st.st_mode)) {
    p.error = sizeProblem(st.st_size, g);
    if (p.error.empty()) {
      const int64_t frames = st.st_size / g.fileBytes();
      p.error = rangeProblem(frames, range);
      // The end is clipped to the file: of 10 frames, 4:20 selects 6. The count is meaningful only
      // while error is empty.
      p.frames = std::min(range.end.value_or(frames), frames) - range.first;
    }
  } else {
    p.stream = true;  // FIFO, character or block device, socket: read in order
  }
  return p;
}

std::unique_ptr<FrameSource> openYuvStream(int fd, bool owned, std::vector<uint8_t> head,
                                           const FrameGeometry& g, const FrameRange& range) {
  return std::make_unique<YuvStreamFrames>(fd, owned, g, range, std::move(head));
}

std::unique_ptr<FrameSource> openYuvFrames(const std::string& path, const FrameGeometry& g,
                                           const FrameRange& range) {
  if (path == "-") return std::make_unique<YuvStreamFrames>(STDIN_FILENO, false, g, range);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw systemRefusal("cannot open", errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    throw systemRefusal("cannot open", err);
  }
  if (!S_ISREG(st.st_mode)) return std::make_unique<YuvStreamFrames>(fd, true, g, range);
  // Checked on the open descriptor even if the path was probed before, since the file may have
  // changed in between.
  std::string why = sizeProblem(st.st_size, g);
  const int64_t frames = st.st_size / g.fileBytes();
  if (why.empty()) why = rangeProblem(frames, range);
  // No source owns the descriptor yet, so it is closed here before the throw.
  if (!why.empty()) {
    ::close(fd);
    throw std::runtime_error(why);
  }
  // Clipped as in the probe, so the source never asks for a frame beyond the size just measured.
  const int64_t last = std::min(range.end.value_or(frames), frames);
  return std::make_unique<YuvFileFrames>(fd, g, range.first, last - range.first);
}

}  // namespace deraw
