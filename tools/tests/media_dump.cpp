// Test helper for the media input: decodes a file with MediaReader, converts every selected
// frame with FrameConverter and writes the Frame16 samples back in the layout of the conversion's
// 4:2:0 format (p010le, p016le, nv12, yuv420pNle), frames back to back, packed rows: what
// `ffmpeg ... -f rawvideo` writes for the same filter, so the two compare with cmp.
//   media_dump [--range R] [--matrix M] [--bits N] [--frames A:B] [--start S] [--duration D]
//              [--threads N] [--max-pixels N] [--stall S] [--keep-damaged] FILE OUT
// FILE may be - for standard input. --enter: enter the video at the last of mediaEntries at or
// before the first frame of --frames (and print "entered: 1" at the end when the reader stayed
// there, "entered: 0" when it went back to the start).
//   media_dump --entries FILE   prints "entry FRAME PTS DTS" per entry of mediaEntries
//   media_dump --probe FILE   prints "raw", or "media N": what looksLikeMedia says of its first
//                             4 KiB, and the frame count probeMediaFile finds (-1: unknown)
// Standard output: "conversion: ...", "bits: N", "count: N" (-1 unknown), "size: WxH rotation R",
// "created: T" (seconds since 1970, -1 unknown), "curve: NAME" (the transfer its default tone
// curve undoes, or "none: REASON"), then
// "frame INDEX TIME" per
// frame written ("frame INDEX TIME damaged" for one kept under --keep-damaged). Failures go to
// standard error; exit status 1 when any frame or the file failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "media_input.h"

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Frame16 back into the bytes of the conversion's own format.
std::vector<uint8_t> pack(const deraw::Frame16& f, size_t w, size_t h) {
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int bits = f.inputBits;
  std::vector<uint8_t> out;
  auto sample = [&](uint16_t v) {
    if (bits == 8)
      out.push_back(static_cast<uint8_t>(v));
    else
      put16(out, static_cast<uint16_t>(bits == 10 ? v << 6 : v));
  };
  for (size_t i = 0; i < w * h; ++i) sample(f.yPlane[i]);
  if (bits == 8 || bits == 10 || bits == 16) {
    for (size_t i = 0; i < 2 * cw * ch; ++i) sample(f.uvPlane[i]);
  } else {
    for (size_t c = 0; c < 2; ++c)
      for (size_t i = 0; i < cw * ch; ++i) sample(f.uvPlane[2 * i + c]);
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: media_dump [--range R] [--matrix M] [--bits N] [--frames A:B] [--start S] "
               "[--duration D] [--threads N] FILE OUT\n");
  return 2;
}

int probe(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::perror(path);
    return 1;
  }
  uint8_t head[4096];
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (!deraw::looksLikeMedia(head, n)) {
    std::printf("raw\n");
    return 0;
  }
  try {
    std::printf("media %lld\n", static_cast<long long>(deraw::probeMediaFile(path, {}).frameCount));
  } catch (const deraw::MediaError& e) {
    std::printf("media, unreadable: %s\n", e.what());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--probe") == 0) return probe(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--entries") == 0) {
    try {
      for (const deraw::MediaEntry& e : deraw::mediaEntries(argv[2]))
        std::printf("entry %lld %lld %lld\n", static_cast<long long>(e.frame),
                    static_cast<long long>(e.pts), static_cast<long long>(e.dts));
    } catch (const deraw::MediaError& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      return 1;
    }
    return 0;
  }
  deraw::MediaOptions opt;
  int threads = 1;
  bool enter = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--range" && hasValue) {
      opt.range = deraw::parseSourceRange(argv[++i]).value_or(deraw::SourceRange::Auto);
    } else if (a == "--matrix" && hasValue) {
      opt.matrix = deraw::parseSourceMatrix(argv[++i]).value_or(deraw::SourceMatrix::Auto);
    } else if (a == "--no-autorotate") {
      opt.autorotate = false;
    } else if (a == "--threads" && hasValue) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--bits" && hasValue) {
      opt.inputBits = std::atoi(argv[++i]);
    } else if (a == "--frames" && hasValue) {
      const std::string v = argv[++i];
      const auto colon = v.find(':');
      opt.select.first = std::atoll(v.substr(0, colon).c_str());
      if (colon != std::string::npos && colon + 1 < v.size())
        opt.select.end = std::atoll(v.c_str() + colon + 1);
    } else if (a == "--start" && hasValue) {
      opt.select.start = std::atof(argv[++i]);
    } else if (a == "--max-pixels" && hasValue) {
      opt.maxPixels = std::atoll(argv[++i]);
    } else if (a == "--stall" && hasValue) {
      opt.stallSeconds = std::atof(argv[++i]);
    } else if (a == "--enter") {
      enter = true;
    } else if (a == "--keep-damaged") {
      opt.keepDamaged = true;
    } else if (a == "--duration" && hasValue) {
      opt.select.duration = std::atof(argv[++i]);
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (files.size() != 2) return usage();

  int status = 0;
  // FFmpeg's own lines are for the failures they explain; show the rest here too, on stderr.
  deraw::setMediaLogSink(
      [](int, const std::string& line) { std::fprintf(stderr, "ffmpeg: %s\n", line.c_str()); },
      24 /* warnings */);
  try {
    std::unique_ptr<deraw::MediaReader> open;
    if (files[0] == "-") {
      std::vector<uint8_t> head(4096);
      head.resize(static_cast<size_t>(std::max<ssize_t>(0, read(0, head.data(), head.size()))));
      open = std::make_unique<deraw::MediaReader>("standard input", 0, head, opt);
    } else if (enter) {
      deraw::MediaEntry at;  // frame 0: from the start
      for (const deraw::MediaEntry& e : deraw::mediaEntries(files[0]))
        if (e.frame <= opt.select.first) at = e;
      open = std::make_unique<deraw::MediaReader>(files[0], opt, at);
    } else {
      open = std::make_unique<deraw::MediaReader>(files[0], opt);
    }
    deraw::MediaReader& reader = *open;
    const deraw::MediaInfo& info = reader.info();
    std::printf("conversion: %s\nbits: %d\ncount: %lld\nsize: %dx%d rotation %d\ncreated: %lld\n",
                info.conversion().c_str(), info.outputBits,
                static_cast<long long>(info.selectedCount), info.width, info.height, info.rotation,
                static_cast<long long>(info.creationTime));
    std::printf("curve: %s\n", info.curveName.empty() ? ("none: " + info.curveRefusal).c_str()
                                                      : info.curveName.c_str());
    for (const auto& n : info.notes) std::fprintf(stderr, "note: %s\n", n.c_str());
    std::FILE* out = std::fopen(files[1].c_str(), "wb");
    if (!out) {
      std::perror(files[1].c_str());
      return 1;
    }
    deraw::FrameConverter converter(info, threads);
    deraw::SourceFrame frame;
    try {
      while (reader.next(frame)) {
        if (!frame.error.empty()) {
          std::fprintf(stderr, "error: frame %lld: %s\n", static_cast<long long>(frame.index),
                       frame.error.c_str());
          status = 1;
          continue;
        }
        const deraw::Frame16 f = converter.convert(frame);
        const size_t w = f.yStrideBytes / 2, h = f.yPlane.size() / w;
        const auto bytes = pack(f, w, h);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::printf("frame %lld %.6f%s\n", static_cast<long long>(frame.index), frame.time,
                    frame.damage.empty() ? "" : " damaged");
      }
    } catch (const deraw::MediaError& e) {
      std::fprintf(stderr, "error: %s\n", e.what());
      status = 1;
    }
    if (enter) std::printf("entered: %d\n", reader.entered() ? 1 : 0);
    if (std::fclose(out) != 0) status = 1;
  } catch (const deraw::MediaError& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return status;
}
