/*
 * Converts a decoded frame to 4:2:0 samples in a Frame16. The pixel format is first sorted into a
 * kind, and an unreadable one ends the call before the output is touched. RGB and palette frames
 * become three full-size planes, are turned, and are converted in one go. YUV and grey frames are
 * read in place or unpacked, brought to half-size chroma, turned, and converted in strips. The
 * chroma siting is changed alongside the planes, so the coefficients are computed only after the
 * last of those steps.
 */
#include "media_colour.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace deraw {

namespace {

enum class Kind { None, Yuv, Grey, Rgb, Palette };

// Accepts a null descriptor, so callers can pass on the lookup of an unknown format number
// unchecked. The result decides which branch of convertExactlyInStrips runs.
Kind kindOf(const AVPixFmtDescriptor* d) {
  if (!d) return Kind::None;
  const uint64_t unsupported =
      AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER;
  // XYZ is told by its name: with three full-size components and no RGB flag, it would otherwise
  // fall through and be taken for 4:4:4 YUV.
  if ((d->flags & unsupported) || std::strncmp(d->name, "xyz", 3) == 0) return Kind::None;
  if (d->flags & AV_PIX_FMT_FLAG_PAL) return Kind::Palette;
  // One depth goes into the coefficients for all components, so mixed depths such as RGB565's 5, 6
  // and 5 bits are refused. Alpha counts here too, although it is not converted.
  for (int c = 0; c < d->nb_components; ++c)
    if (d->comp[c].depth > 16 || d->comp[c].depth != d->comp[0].depth) return Kind::None;
  if (d->flags & AV_PIX_FMT_FLAG_RGB) return d->nb_components >= 3 ? Kind::Rgb : Kind::None;
  // One component is grey and two are grey with alpha. Semi-planar YUV still describes three
  // components, so it does not end up here.
  if (d->nb_components <= 2) return Kind::Grey;
  // 4:2:0, 4:2:2, 4:4:0 and 4:4:4; the 4:1:x ones go through FFmpeg's scaler.
  if (d->log2_chroma_w > 1 || d->log2_chroma_h > 1) return Kind::None;
  return Kind::Yuv;
}

YuvMatrix yuvMatrix(SourceMatrix m) {
  switch (m) {
    case SourceMatrix::Bt709: return YuvMatrix::Bt709;
    case SourceMatrix::Fcc: return YuvMatrix::Fcc;
    case SourceMatrix::Smpte240m: return YuvMatrix::Smpte240m;
    case SourceMatrix::Bt2020: return YuvMatrix::Bt2020Ncl;
    default: return YuvMatrix::Bt601;
  }
}

}  // namespace

// The tag is compared as an int through storedCode, so unspecified and unnamed codes alike reach
// the default, the one case where jpeg matters.
ChromaSiting frameSiting(const AVFrame* f, bool jpeg) {
  switch (storedCode(f->chroma_location)) {
    case AVCHROMA_LOC_LEFT: return {ChromaColumn::Left, ChromaRow::Centre};
    case AVCHROMA_LOC_CENTER: return {ChromaColumn::Centre, ChromaRow::Centre};
    case AVCHROMA_LOC_TOPLEFT: return {ChromaColumn::Left, ChromaRow::Top};
    case AVCHROMA_LOC_TOP: return {ChromaColumn::Centre, ChromaRow::Top};
    case AVCHROMA_LOC_BOTTOMLEFT: return {ChromaColumn::Left, ChromaRow::Bottom};
    case AVCHROMA_LOC_BOTTOM: return {ChromaColumn::Centre, ChromaRow::Bottom};
    default:
      return jpeg ? ChromaSiting{ChromaColumn::Centre, ChromaRow::Centre}
                  : ChromaSiting{ChromaColumn::Left, ChromaRow::Centre};
  }
}

const char* sitingName(ChromaSiting s) {
  static const char* const names[3][3] = {{"topleft", "left", "bottomleft"},
                                          {"top", "center", "bottom"},
                                          {"topright", "right", "bottomright"}};
  // Indexes by the enumerators' values, so the table depends on Left, Centre, Right and Top,
  // Centre, Bottom being 0, 1, 2: column 0 with row 1 gives "left".
  return names[static_cast<int>(s.column)][static_cast<int>(s.row)];
}

ChromaSiting turnedSiting(ChromaSiting s, const PictureTurn& t) {
  // Offsets from the block's first sample in half samples: 0, 1 (halfway) or 2 (the second).
  int across = s.column == ChromaColumn::Left ? 0 : s.column == ChromaColumn::Centre ? 1 : 2;
  int down = s.row == ChromaRow::Top ? 0 : s.row == ChromaRow::Centre ? 1 : 2;
  if (t.mirrorColumns) across = 2 - across;
  if (t.mirrorRows) down = 2 - down;
  // The swap comes after the mirrors because those are given in stored axes. Left and centre row
  // (0, 1), mirrored in columns and transposed, becomes (2, 1) and then (1, 2): centre column,
  // bottom row.
  if (t.transpose) std::swap(across, down);
  const ChromaColumn columns[3] = {ChromaColumn::Left, ChromaColumn::Centre, ChromaColumn::Right};
  const ChromaRow rows[3] = {ChromaRow::Top, ChromaRow::Centre, ChromaRow::Bottom};
  return {columns[across], rows[down]};
}

namespace {

// A plane of w x h 16-bit samples (rows `stride` bytes apart) turned upright.
std::vector<uint16_t> turned(const uint8_t* plane, ptrdiff_t stride, int w, int h,
                             const PictureTurn& t) {
  const int ow = t.transpose ? h : w, oh = t.transpose ? w : h;
  std::vector<uint16_t> out(static_cast<size_t>(ow) * static_cast<size_t>(oh));
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x) {
      // Works backwards from each upright position (x, y) to the stored sample (u, v). For a 3 x 2
      // plane with transpose and mirrorRows, the output is 2 x 3 and its (0, 0) takes u = 0, v =
      // 1: the stored bottom left, as a clockwise turn requires.
      int u = t.transpose ? y : x, v = t.transpose ? x : y;
      if (t.mirrorColumns) u = w - 1 - u;
      if (t.mirrorRows) v = h - 1 - v;
      uint16_t sample;
      // The plane is addressed in bytes with signed arithmetic, so a negative stride works, and
      // the copy needs no 16-bit alignment.
      std::memcpy(&sample,
                  plane + static_cast<ptrdiff_t>(v) * stride + 2 * static_cast<ptrdiff_t>(u), 2);
      out[static_cast<size_t>(y) * static_cast<size_t>(ow) + static_cast<size_t>(x)] = sample;
    }
  return out;
}

std::vector<uint16_t> turned(const std::vector<uint16_t>& plane, int w, int h,
                             const PictureTurn& t) {
  // The result is a new vector, which lets callers assign it back to the plane they passed in.
  return turned(reinterpret_cast<const uint8_t*>(plane.data()), 2 * static_cast<ptrdiff_t>(w), w, h,
                t);
}

// One component of the frame as planar 16-bit samples, `width` x `height` of them.
std::vector<uint16_t> component(const AVFrame* f, const AVPixFmtDescriptor* d, int c, int width,
                                int height) {
  std::vector<uint16_t> plane(static_cast<size_t>(width) * static_cast<size_t>(height));
  const uint8_t* data[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
  // The descriptor tells FFmpeg where the component's bits lie and in which byte order. The last
  // argument asks for 2-byte elements, so 8-bit sources widen too; values keep their own depth and
  // are not scaled.
  for (int y = 0; y < height; ++y)
    av_read_image_line2(&plane[static_cast<size_t>(y) * static_cast<size_t>(width)], data,
                        f->linesize, d, 0, y, c, width, 0, 2);
  return plane;
}

// A chroma plane of cw x ch samples from one of sw x sh samples that are `fx` x `fy` times as
// dense: the mean of each block, rounded half up, blocks that the edge cuts repeating its last
// sample.
std::vector<uint16_t> toHalfSize(const std::vector<uint16_t>& in, int sw, int sh, int fx, int fy,
                                 int cw, int ch) {
  if (fx == 1 && fy == 1) return in;
  std::vector<uint16_t> out(static_cast<size_t>(cw) * static_cast<size_t>(ch));
  // At most 4 samples are summed, no more than 262140, so 32 bits suffice. Adding n / 2 before
  // dividing rounds: 10 and 11 give (21 + 1) / 2 = 11.
  const uint32_t n = static_cast<uint32_t>(fx * fy);
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) {
      uint32_t sum = 0;
      for (int dy = 0; dy < fy; ++dy)
        for (int dx = 0; dx < fx; ++dx) {
          // With sw = 5 and fx = 2 the third block covers columns 4 and 5; 5 is clamped to 4, so
          // the last sample counts twice and the divisor stays n.
          const int x = std::min(i * fx + dx, sw - 1), y = std::min(j * fy + dy, sh - 1);
          sum += in[static_cast<size_t>(y) * static_cast<size_t>(sw) + static_cast<size_t>(x)];
        }
      out[static_cast<size_t>(j) * static_cast<size_t>(cw) + static_cast<size_t>(i)] =
          static_cast<uint16_t>((sum + n / 2) / n);
    }
  return out;
}

// The pointers lead into r's own vectors and hold only until those are resized, so this is called
// after shapeFrame16.
PlanesOut planesOf(Frame16& r) {
  return {reinterpret_cast<uint8_t*>(r.yPlane.data()), reinterpret_cast<uint8_t*>(r.uvPlane.data()),
          r.yStrideBytes, r.uvStrideBytes};
}

const uint8_t* bytes(const std::vector<uint16_t>& v) {
  return reinterpret_cast<const uint8_t*>(v.data());
}

}  // namespace

bool exactColourReads(int pixelFormat) {
  return kindOf(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(pixelFormat))) != Kind::None;
}

void shapeFrame16(Frame16& f, int width, int height, int32_t bits) {
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  // Odd sizes round up: a width of 5 has 3 chroma columns. Each holds two 16-bit values, hence 4
  // bytes per column in the chroma stride.
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  f.width = width;
  f.height = height;
  f.inputBits = bits;
  // Every sample is written by the conversion: planes of the same size keep their memory (and
  // their old samples) rather than being allocated and zero-filled for each frame.
  f.yPlane.resize(w * h);
  f.uvPlane.resize(2 * cw * ch);
  f.yStrideBytes = static_cast<int32_t>(w * 2);
  f.uvStrideBytes = static_cast<int32_t>(cw * 4);
}

std::optional<Frame16> convertExactly(const AVFrame* f, const ExactColour& colour) {
  Frame16 r;
  if (!convertExactlyInto(f, colour, r)) return std::nullopt;
  return r;
}

bool convertExactlyInto(const AVFrame* f, const ExactColour& colour, Frame16& r) {
  return convertExactlyInStrips(f, colour, r, 0, nullptr);
}

// stripRows 0: the whole frame in one, into r; done may then be null.
bool convertExactlyInStrips(const AVFrame* f, const ExactColour& colour, Frame16& r,
                            int32_t stripRows, const Frame16Rows& done) {
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  const Kind kind = kindOf(d);
  if (kind == Kind::None) return false;
  const PictureTurn& turn = colour.turn;
  const bool turning = !turn.none();
  const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The upright size, and its chroma grid.
  const int ow = turn.transpose ? h : w, oh = turn.transpose ? w : h, ocw = (ow + 1) / 2;
  // A palette's depth is that of its table entries, 8 bits per colour.
  const int32_t depth = kind == Kind::Palette ? 8 : d->comp[0].depth;

  if (kind == Kind::Rgb || kind == Kind::Palette) {
    std::vector<uint16_t> rgb[3];
    if (kind == Kind::Palette) {
      for (auto& p : rgb) p.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          uint32_t entry;  // 0xAARRGGBB in host order
          // The byte in plane 0 picks a 4-byte entry in plane 1: index 3 reads bytes 12 to 15.
          // Alpha is dropped, so 0xFF102030 gives 0x10, 0x20, 0x30.
          std::memcpy(&entry,
                      f->data[1] + 4 * f->data[0][static_cast<ptrdiff_t>(y) * f->linesize[0] + x],
                      4);
          const size_t at =
              static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x);
          rgb[0][at] = (entry >> 16) & 0xFF;
          rgb[1][at] = (entry >> 8) & 0xFF;
          rgb[2][at] = entry & 0xFF;
        }
    } else {
      for (int c = 0; c < 3; ++c) rgb[c] = component(f, d, c, w, h);
    }
    if (turning)
      for (auto& p : rgb) p = turned(p, w, h, turn);
    // Holds pointers into rgb, which must stay unchanged until the conversion returns.
    const RgbPlanesIn in{
        bytes(rgb[0]), bytes(rgb[1]), bytes(rgb[2]), 2 * static_cast<ptrdiff_t>(ow), ow, oh};
    shapeFrame16(r, ow, oh, colour.outputBits);
    convertRgbFrame(in, rgbCoefficients(depth, colour.outputBits), planesOf(r));
    if (done) done(r, 0, oh);
    return true;
  }

  const YuvRange range = colour.range == SourceRange::Full ? YuvRange::Full : YuvRange::Limited;
  ChromaSiting siting = frameSiting(f, colour.jpeg);
  std::vector<uint16_t> y, u, v;
  YuvPlanesIn in{};
  in.width = ow;
  in.height = oh;
  const bool words420 = kind == Kind::Yuv && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 &&
                        !(d->flags & AV_PIX_FMT_FLAG_BE) && d->comp[0].depth > 8;
  // Reading without unpacking needs each component alone in its own plane, with its value in the
  // low bits. P010 fails on both counts, since U and V share a plane and the samples are shifted
  // up.
  bool direct = words420;
  for (int c = 0; c < 3 && direct; ++c)
    direct = d->comp[c].plane == c && d->comp[c].step == 2 && d->comp[c].offset == 0 &&
             d->comp[c].shift == 0;
  if (direct && !turning) {
    // Planar 16-bit words already: read in place.
    in.y = f->data[0], in.u = f->data[1], in.v = f->data[2];
    in.yStride = f->linesize[0], in.uStride = f->linesize[1], in.vStride = f->linesize[2];
  } else if (direct) {
    y = turned(f->data[0], f->linesize[0], w, h, turn);
    u = turned(f->data[1], f->linesize[1], cw, ch, turn);
    v = turned(f->data[2], f->linesize[2], cw, ch, turn);
    siting = turnedSiting(siting, turn);
    in.y = bytes(y), in.u = bytes(u), in.v = bytes(v);
    in.yStride = 2 * static_cast<ptrdiff_t>(ow);
    in.uStride = in.vStride = 2 * static_cast<ptrdiff_t>(ocw);
  } else {
    y = component(f, d, 0, w, h);
    if (turning) y = turned(y, w, h, turn);
    in.y = bytes(y);
    in.yStride = 2 * static_cast<ptrdiff_t>(ow);
    if (kind == Kind::Grey) {
      // Neutral chroma: a grey source's luma passes through the matrix unchanged.
      const uint16_t neutral = static_cast<uint16_t>(1u << (depth - 1));
      // One row is enough: the zero strides below make every chroma row read it again. At 10 bits
      // the neutral value is 512.
      u.assign(static_cast<size_t>(ocw), neutral);
      in.u = in.v = bytes(u);
      in.uStride = in.vStride = 0;
    } else {
      // The factor still missing to reach 4:2:0 on each axis: 4:2:2 gives fx = 1 and fy = 2, while
      // 4:2:0 gives 1 and 1 and is only copied.
      const int fx = 2 >> d->log2_chroma_w, fy = 2 >> d->log2_chroma_h;
      // Negating around the shift rounds up: for w = 5 and a shift of 1, -5 >> 1 is -3, so 3
      // samples.
      const int sw = -((-w) >> d->log2_chroma_w), sh = -((-h) >> d->log2_chroma_h);
      u = toHalfSize(component(f, d, 1, sw, sh), sw, sh, fx, fy, cw, ch);
      v = toHalfSize(component(f, d, 2, sw, sh), sw, sh, fx, fy, cw, ch);
      // Only an averaged axis moves to the centre; 4:2:2 keeps its tagged column. This precedes
      // the turn because the factors refer to stored axes.
      if (fx == 2) siting.column = ChromaColumn::Centre;
      if (fy == 2) siting.row = ChromaRow::Centre;
      if (turning) {
        u = turned(u, cw, ch, turn);
        v = turned(v, cw, ch, turn);
        siting = turnedSiting(siting, turn);
      }
      in.u = bytes(u), in.v = bytes(v);
      in.uStride = in.vStride = 2 * static_cast<ptrdiff_t>(ocw);
    }
  }
  const YuvCoefficients k =
      yuvCoefficients(yuvMatrix(colour.matrix), range, depth, colour.outputBits, siting);
  // Strips are even because a chroma row serves two luma rows: 7 becomes 6. Values below 2, or not
  // below the height, mean one whole-frame pass. With 1080 rows and strips of 64, the seventeenth
  // strip has 56.
  const int32_t rows = stripRows >= 2 && stripRows < oh ? stripRows & ~1 : oh;
  for (int32_t first = 0; first < oh; first += rows) {
    const int32_t count = std::min(rows, oh - first);
    // Reshaped for each strip, as the last may be shorter, and each strip overwrites the one
    // before. The callback must therefore use r before returning, and r ends up holding only the
    // final strip.
    shapeFrame16(r, ow, count, colour.outputBits);
    convertYuvRows(in, k, planesOf(r), first, count);
    if (done) done(r, first, oh);
  }
  return true;
}

}  // namespace deraw
