// The deraw tool's input parsing: parameter files (JSON), frame geometry and the decoding of frame
// files, pattern and format names. Any input either parses or is refused with an exception that
// the tool reports (it catches std::exception around the parameter file); nothing reads or writes
// outside its data.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame_input.h"
#include "fuzz_input.h"
#include "params.h"

namespace {

void parameterFile(const uint8_t* data, size_t size) {
  // The loader reads a path; an in-memory file keeps the fuzz loop off the disk.
  const int fd = memfd_create("deraw-params", 0);
  if (fd < 0) return;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  deraw::Params params;
  try {
    deraw::loadParamsJson("/proc/self/fd/" + std::to_string(fd), params);
    if (deraw::validateParams(params).empty()) (void)deraw::effectiveGains(params);
  } catch (const std::exception&) {
  }
  close(fd);
}

void frameFile(FuzzInput& in) {
  deraw::FrameGeometry g;
  g.format = static_cast<deraw::InputFormat>(in.range(0, 5));  // the planar formats too
  g.width = in.range(-2, 33);
  g.height = in.range(-2, 17);
  g.yStride = in.range(0, 3) == 0 ? in.range(-8, 100) : 0;
  g.uvStride = in.range(0, 3) == 0 ? in.range(-8, 100) : 0;
  g.yuv16Bits = in.range(6, 18);
  const bool exactSize = in.take<uint8_t>() & 1;
  if (!deraw::validateGeometry(g).empty()) return;
  std::vector<uint8_t> bytes(in.rest(), in.rest() + in.remaining());
  if (exactSize) bytes.resize(static_cast<size_t>(g.fileBytes()));
  try {
    const deraw::Frame16 f = deraw::decodeFrame(bytes, g);
    const size_t w = static_cast<size_t>(g.width), h = static_cast<size_t>(g.height);
    const size_t uvw = static_cast<size_t>((g.width + 1) / 2) * 2;
    if (f.yPlane.size() != w * h || f.uvPlane.size() != uvw * static_cast<size_t>(g.chromaRows()))
      std::abort();
    if (f.inputBits < 8 || f.inputBits > 16) std::abort();
    const uint32_t top = (1u << f.inputBits) - 1;
    for (uint16_t v : f.yPlane)
      if (v > top) std::abort();
    for (uint16_t v : f.uvPlane)
      if (v > top) std::abort();
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzInput in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: parameterFile(data + 1, size - 1); break;
    case 1: frameFile(in); break;
    default: {
      const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);
      (void)deraw::parsePattern(name);
      (void)deraw::parseInputFormat(name);
      break;
    }
  }
  return 0;
}
