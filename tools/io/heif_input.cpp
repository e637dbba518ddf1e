#include "heif_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <libheif/heif.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "media_colour.h"
#include "media_source.h"
#include "pemodeRaw_rules.h"

namespace deraw {

namespace {

bool brandIn(const uint8_t* b, std::initializer_list<const char*> brands) {
  for (const char* name : brands)
    if (std::memcmp(b, name, 4) == 0) return true;
  return false;
}

bool stillBrand(const uint8_t* b) {
  return brandIn(b, {"heic", "heix", "heim", "heis", "mif1", "mif2", "avif", "avio"});
}
bool sequenceBrand(const uint8_t* b) {
  return brandIn(b, {"avis", "msf1", "hevc", "hevx", "hevm", "hevs"});
}

// The brands of an ftyp box at the start: the major brand first, then the compatible ones.
std::vector<const uint8_t*> ftypBrands(const uint8_t* head, size_t size) {
  std::vector<const uint8_t*> brands;
  if (size < 16 || std::memcmp(head + 4, "ftyp", 4) != 0) return brands;
  const uint32_t boxSize =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (boxSize < 16) return brands;
  const size_t end = std::min<size_t>(boxSize, size);
  brands.push_back(head + 8);
  for (size_t at = 16; at + 4 <= end; at += 4) brands.push_back(head + at);
  return brands;
}

// What the codec of the primary image is called in messages and descriptions, from the brands
// (libheif does not say which coding an item uses).
std::string codecOfBrands(const std::vector<const uint8_t*>& brands) {
  for (const uint8_t* b : brands)
    if (brandIn(b, {"avif", "avio"})) return "av1";
  for (const uint8_t* b : brands)
    if (brandIn(b, {"heic", "heix", "heim", "heis"})) return "hevc";
  return "heif";
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// How the coded pictures' chroma is laid out, from the first decoder configuration (hvcC, av1C)
// among the file's item properties: libheif 1.15 does not say, and decoding with its "as coded"
// request gives RGB for 4:4:4. Thumbnails and the tiles of a grid are coded alike.
struct CodedLayout {
  heif_chroma chroma = heif_chroma_420;
  AVChromaLocation siting = AVCHROMA_LOC_UNSPECIFIED;
};

// The children of a box body [at, end) whose type is `type`, as [start, end) of their bodies.
std::vector<std::pair<size_t, size_t>> childBoxes(const std::vector<uint8_t>& b, size_t at,
                                                  size_t end, const char* type) {
  std::vector<std::pair<size_t, size_t>> found;
  while (at + 8 <= end) {
    const uint64_t size = be32(&b[at]);
    if (size < 8 || size > end - at) break;  // 64-bit and to-the-end sizes do not occur here
    if (std::memcmp(&b[at + 4], type, 4) == 0) found.emplace_back(at + 8, at + size);
    at += size;
  }
  return found;
}

CodedLayout codedLayout(const std::string& path) {
  CodedLayout layout;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return layout;
  // The top-level boxes up to meta, whose item properties are read whole (bounded: a meta box
  // of a still is kilobytes).
  constexpr uint64_t kLargestMeta = 64u << 20;
  std::vector<uint8_t> meta;
  uint64_t at = 0;
  for (int box = 0; box < 64; ++box) {
    uint8_t header[8];
    if (::pread(fd, header, 8, static_cast<off_t>(at)) != 8) break;
    const uint64_t size = be32(header);
    if (std::memcmp(header + 4, "meta", 4) == 0) {
      if (size < 12 || size > kLargestMeta) break;
      meta.resize(size);
      if (::pread(fd, meta.data(), size, static_cast<off_t>(at)) != static_cast<ssize_t>(size))
        meta.clear();
      break;
    }
    if (size < 8) break;
    at += size;
  }
  ::close(fd);
  if (meta.empty()) return layout;
  for (const auto& iprp : childBoxes(meta, 12, meta.size(), "iprp"))  // meta is a full box
    for (const auto& ipco : childBoxes(meta, iprp.first, iprp.second, "ipco")) {
      for (const auto& c : childBoxes(meta, ipco.first, ipco.second, "hvcC"))
        if (c.second - c.first > 16) {
          const int format = meta[c.first + 16] & 3;
          layout.chroma = format == 0   ? heif_chroma_monochrome
                          : format == 2 ? heif_chroma_422
                          : format == 3 ? heif_chroma_444
                                        : heif_chroma_420;
          return layout;
        }
      for (const auto& c : childBoxes(meta, ipco.first, ipco.second, "av1C"))
        if (c.second - c.first > 2) {
          const uint8_t flags = meta[c.first + 2];
          const bool mono = flags & 0x10, sx = flags & 0x08, sy = flags & 0x04;
          layout.chroma = mono       ? heif_chroma_monochrome
                          : sx && sy ? heif_chroma_420
                          : sx       ? heif_chroma_422
                                     : heif_chroma_444;
          switch (flags & 3) {  // chroma_sample_position
            case 1: layout.siting = AVCHROMA_LOC_LEFT; break;
            case 2: layout.siting = AVCHROMA_LOC_TOPLEFT; break;
            default: break;
          }
          return layout;
        }
    }
  return layout;
}

// H.273 matrix coefficients to the conversion's matrices (FFmpeg's enum uses the same numbers).
std::optional<SourceMatrix> matrixOfCode(int code) {
  switch (code) {
    case 1: return SourceMatrix::Bt709;
    case 4: return SourceMatrix::Fcc;
    case 5:
    case 6: return SourceMatrix::Bt601;
    case 7: return SourceMatrix::Smpte240m;
    case 9: return SourceMatrix::Bt2020;
    default: return std::nullopt;
  }
}

const char* nameOr(const char* name, const char* fallback) { return name ? name : fallback; }

// FFmpeg's name of an H.273 code (its enums use the same numbers): "unknown" for unspecified,
// "reserved" for a code it does not name.
template <typename Enum>
std::string codeName(int code, int count, const char* (*name)(Enum)) {
  if (code == 2) return "unknown";
  return nameOr(code >= 0 && code < count ? name(static_cast<Enum>(code)) : nullptr, "reserved");
}

// The 4:2:0 format of the output depth, as MediaInfo::outputFormat names it for other media.
const char* outputFormatName(int32_t bits) {
  switch (bits) {
    case 8: return "nv12";
    case 9: return "yuv420p9le";
    case 10: return "p010le";
    case 12: return "yuv420p12le";
    case 14: return "yuv420p14le";
    default: return "p016le";
  }
}

// The FFmpeg layout of libheif's planes for a colourspace, chroma and depth; NONE when there is
// none (FFmpeg has no 11-bit formats).
AVPixelFormat pixelFormatOf(heif_colorspace space, heif_chroma chroma, int bits) {
  auto pick = [bits](AVPixelFormat b8, AVPixelFormat b9, AVPixelFormat b10, AVPixelFormat b12) {
    switch (bits) {
      case 8: return b8;
      case 9: return b9;
      case 10: return b10;
      case 12: return b12;
      default: return AV_PIX_FMT_NONE;
    }
  };
  if (space == heif_colorspace_monochrome || chroma == heif_chroma_monochrome)
    return pick(AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY9LE, AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_GRAY12LE);
  if (space == heif_colorspace_RGB)
    return pick(AV_PIX_FMT_GBRP, AV_PIX_FMT_GBRP9LE, AV_PIX_FMT_GBRP10LE, AV_PIX_FMT_GBRP12LE);
  switch (chroma) {
    case heif_chroma_420:
      return pick(AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P9LE, AV_PIX_FMT_YUV420P10LE,
                  AV_PIX_FMT_YUV420P12LE);
    case heif_chroma_422:
      return pick(AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P9LE, AV_PIX_FMT_YUV422P10LE,
                  AV_PIX_FMT_YUV422P12LE);
    case heif_chroma_444:
      return pick(AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P9LE, AV_PIX_FMT_YUV444P10LE,
                  AV_PIX_FMT_YUV444P12LE);
    default: return AV_PIX_FMT_NONE;
  }
}

struct ContextDeleter {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct NclxDeleter {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};
struct OptionsDeleter {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, NclxDeleter>;

// The file parsed (its boxes, not its coded data) down to the primary image, with what can be
// known of it before decoding.
struct HeifFile {
  std::string path;
  std::unique_ptr<heif_context, ContextDeleter> ctx;
  std::unique_ptr<heif_image_handle, HandleDeleter> handle;
  MediaInfo info;
  bool rgbCoded = false;  // matrix 0: the planes are G, B, R, converted by libheif to RGB
  int32_t bits = 0;
  int64_t maxPixels = 0;  // the most pixels the picture may have

  MediaError error(const std::string& reason) const { return MediaError(path, reason); }
  // libheif's message, without the line ends some of them carry.
  static std::string said(const heif_error& e) {
    std::string text = e.message && *e.message ? e.message : "unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  HeifFile(const std::string& p, const HeifSettings& s) : path(p) {
    info.path = path;
    info.container = "heif";
    const std::vector<uint8_t> head = regularFileHead(path);
    info.codec = codecOfBrands(ftypBrands(head.data(), head.size()));
    info.picture = true;
    info.frameCount = 1;
    info.frameRate = 0;

    ctx.reset(heif_context_alloc());
    if (!ctx) throw error("out of memory");
    // libheif's own security limits (image size, tiles, boxes) stay as they are: never raised.
    heif_error e = heif_context_read_from_file(ctx.get(), path.c_str(), nullptr);
    if (e.code != heif_error_Ok)
      throw error("is not a HEIF picture that libheif can read (" + said(e) + ")");
    heif_image_handle* h = nullptr;
    e = heif_context_get_primary_image_handle(ctx.get(), &h);
    if (e.code != heif_error_Ok) throw error("has no primary image (" + said(e) + ")");
    handle.reset(h);

    // The declared size (of the image as stored and as displayed), checked before anything is
    // decoded: a file of a few bytes can declare any size.
    maxPixels = s.maxPixels > 0 && s.maxPixels < pemo_rules::kLargestFramePixels
                    ? s.maxPixels
                    : pemo_rules::kLargestFramePixels;
    const int64_t w = heif_image_handle_get_width(h), hh = heif_image_handle_get_height(h);
    const int64_t sw = heif_image_handle_get_ispe_width(h),
                  sh = heif_image_handle_get_ispe_height(h);
    if (w <= 0 || hh <= 0) throw error("declares no picture size");
    for (const auto& [dw, dh] : {std::pair<int64_t, int64_t>{w, hh}, {sw, sh}})
      if (dw * dh > maxPixels)
        throw error("declares a " + std::to_string(dw) + "x" + std::to_string(dh) + " picture (" +
                    std::to_string(dw * dh) + " pixels), beyond the limit of " +
                    std::to_string(maxPixels) + " pixels");
    // Without its transformations the picture is the one stored (ispe), uncropped and unturned.
    const bool asStored = !s.autorotate && sw > 0 && sh > 0;
    info.width = static_cast<int32_t>(asStored ? sw : w);
    info.height = static_cast<int32_t>(asStored ? sh : hh);

    const int luma = heif_image_handle_get_luma_bits_per_pixel(h);
    const int chroma = heif_image_handle_get_chroma_bits_per_pixel(h);
    // libheif gives -1 where the picture's coded data cannot tell: a derived picture (a grid,
    // an overlay) whose parts are missing or are not pictures.
    if (luma < 0)
      throw error(
          "cannot be decoded: libheif finds no coded picture in its primary image (a "
          "grid or other derived picture whose parts are missing or not pictures)");
    if (luma < 8 || luma > 12 || (chroma > 0 && chroma != luma))
      throw error("has " + std::to_string(luma) + "-bit luma and " + std::to_string(chroma) +
                  "-bit chroma; deraw reads HEIF pictures of 8 to 12 bits, the same for both");
    bits = luma;
    info.sourceBits = luma;
    info.outputBits = s.inputBits ? s.inputBits : (luma == 8 ? 8 : luma <= 10 ? 10 : 12);
    if (!mediaBitsSupported(info.outputBits))
      throw error("no 4:2:0 format holds " + std::to_string(info.outputBits) +
                  "-bit samples (use 8, 9, 10, 12, 14 or 16)");
    info.outputFormat = outputFormatName(info.outputBits);

    heif_color_profile_nclx* raw = nullptr;
    NclxPtr nclx;
    if (heif_image_handle_get_nclx_color_profile(h, &raw).code == heif_error_Ok) nclx.reset(raw);
    describeColour(nclx.get(), s);
    // An ICC profile names the primaries that no nclx box names.
    const size_t iccSize = heif_image_handle_get_raw_color_profile_size(h);
    if (iccSize > 0 && (!nclx || nclx->color_primaries == heif_color_primaries_unspecified)) {
      // A display profile is a few kilobytes; one beyond the cap is not read.
      constexpr size_t kIccCap = size_t(4) << 20;
      std::vector<uint8_t> icc(iccSize <= kIccCap ? iccSize : 0);
      if (!icc.empty() &&
          heif_image_handle_get_raw_color_profile(h, icc.data()).code != heif_error_Ok)
        icc.clear();
      describeIccProfile(info, icc.data(), icc.size());
    }
    if (heif_image_handle_has_alpha_channel(h))
      info.notes.push_back("the picture's alpha channel is not used");
  }

  // The colour as tagged by the nclx box, and as converted. libheif (1.15) hands out YCbCr as
  // full-range BT.601 whatever the file holds, converting the decoded samples from the nclx
  // colour itself (measured: a BT.709 or limited-range file read as tagged is off by 5% of
  // white, read as full-range BT.601 it is within the codec's loss), so that is what the
  // conversion takes; a file without an nclx box is converted by nothing.
  void describeColour(const heif_color_profile_nclx* n, const HeifSettings& s) {
    info.taggedRange = n ? (n->full_range_flag ? "pc" : "tv") : "unknown";
    // The codes as the file has them: libheif passes on any number.
    const int mc = n ? storedCode(n->matrix_coefficients) : 2;
    const int tc = n ? storedCode(n->transfer_characteristics) : 2;
    const int cp = n ? storedCode(n->color_primaries) : 2;
    info.taggedMatrix = codeName(mc, AVCOL_SPC_NB, av_color_space_name);
    info.taggedTransfer = codeName(tc, AVCOL_TRC_NB, av_color_transfer_name);
    info.taggedPrimaries = codeName(cp, AVCOL_PRI_NB, av_color_primaries_name);
    rgbCoded = mc == 0;
    info.rgb = rgbCoded;
    describeTransfer(info, tc, cp);
    info.range = SourceRange::Full;
    info.matrix = SourceMatrix::Bt601;
    if (!rgbCoded && mc != 2 && !matrixOfCode(mc))
      throw error("matrix " + info.taggedMatrix + " is not one that deraw converts");
    if (s.range != SourceRange::Auto || s.matrix != SourceMatrix::Auto)
      info.notes.push_back(
          "libheif converts a HEIF picture's colour from its nclx box itself; --source-range and "
          "--source-matrix are ignored");
  }
};

void releaseImage(void* opaque, uint8_t*) {
  heif_image_release(static_cast<const heif_image*>(opaque));
}

HeifPicture decode(HeifFile& file, const HeifSettings& s) {
  std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
  if (!options) throw file.error("out of memory");
  options->ignore_transformations = s.autorotate ? 0 : 1;
  options->convert_hdr_to_8bit = 0;
  // An error in the coded data is a refusal, never a picture of what the decoder made of it.
  options->strict_decoding = 1;
  heif_image* img = nullptr;
  // YCbCr in its coded layout, so that libheif converts nothing; RGB-coded files as RGB, whose
  // planes libheif puts in R, G, B order.
  const CodedLayout layout = codedLayout(file.path);
  const bool mono = layout.chroma == heif_chroma_monochrome && !file.rgbCoded;
  const heif_error e =
      heif_decode_image(file.handle.get(), &img,
                        file.rgbCoded ? heif_colorspace_RGB
                        : mono        ? heif_colorspace_monochrome
                                      : heif_colorspace_YCbCr,
                        file.rgbCoded ? heif_chroma_444 : layout.chroma, options.get());
  if (e.code != heif_error_Ok) {
    if (img) heif_image_release(img);
    throw file.error("cannot be decoded: " + HeifFile::said(e));
  }
  // The planes stay libheif's: the frame borrows them and releases the image with its last
  // reference.
  AVBufferRef* owner = av_buffer_create(nullptr, 0, releaseImage, img, 0);
  if (!owner) {
    heif_image_release(img);
    throw file.error("out of memory");
  }
  AVFramePtr frame(av_frame_alloc());
  if (!frame) {
    av_buffer_unref(&owner);
    throw file.error("out of memory");
  }
  frame->buf[0] = owner;

  const heif_colorspace space = heif_image_get_colorspace(img);
  const heif_chroma chroma = heif_image_get_chroma_format(img);
  const bool grey = space == heif_colorspace_monochrome || chroma == heif_chroma_monochrome;
  const heif_channel channels[3] = {
      space == heif_colorspace_RGB ? heif_channel_G : heif_channel_Y,
      space == heif_colorspace_RGB ? heif_channel_B : heif_channel_Cb,
      space == heif_colorspace_RGB ? heif_channel_R : heif_channel_Cr};
  const int depth = heif_image_get_bits_per_pixel_range(img, channels[0]);
  const AVPixelFormat format = pixelFormatOf(space, chroma, depth);
  if (format == AV_PIX_FMT_NONE)
    throw file.error("was decoded to a " + std::to_string(depth) +
                     "-bit layout deraw does not read");
  frame->format = format;
  frame->width = heif_image_get_primary_width(img);
  frame->height = heif_image_get_primary_height(img);
  // The limit was checked on the declared size, but the coded data may be of any other size.
  const int64_t decoded = int64_t{frame->width} * frame->height;
  if (decoded > file.maxPixels)
    throw file.error("decodes to a " + std::to_string(frame->width) + "x" +
                     std::to_string(frame->height) + " picture (" + std::to_string(decoded) +
                     " pixels), beyond the limit of " + std::to_string(file.maxPixels) +
                     " pixels, where it declares " + std::to_string(file.info.width) + "x" +
                     std::to_string(file.info.height));
  for (int c = 0; c < (grey ? 1 : 3); ++c) {
    int stride = 0;
    const uint8_t* plane = heif_image_get_plane_readonly(img, channels[c], &stride);
    if (!plane || stride <= 0 || heif_image_get_bits_per_pixel_range(img, channels[c]) != depth)
      throw file.error("was decoded without all of its planes");
    // Only read through the frame: the conversion takes it as const.
    frame->data[c] = const_cast<uint8_t*>(plane);
    frame->linesize[c] = stride;
  }

  HeifPicture out;
  out.info = file.info;
  out.info.width = frame->width;
  out.info.height = frame->height;
  out.info.sourceBits = depth;
  out.info.pixelFormat = av_get_pix_fmt_name(format);
  const MediaInfo& i = out.info;
  frame->color_range = i.range == SourceRange::Full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // HEVC places 4:2:0 chroma at the left by default; AV1's unknown position is read as centred.
  frame->chroma_location = layout.siting != AVCHROMA_LOC_UNSPECIFIED ? layout.siting
                           : i.codec == "av1"                        ? AVCHROMA_LOC_CENTER
                                                                     : AVCHROMA_LOC_LEFT;
  out.picture = std::move(frame);
  return out;
}

bool selectsThePicture(const FrameRange& range, double start, double duration) {
  constexpr double kSlack = 1e-6;  // as for other pictures: its time is 0
  return range.first == 0 && (!range.end || *range.end > 0) && start <= kSlack &&
         (duration < 0 || duration > kSlack);
}

class HeifFrames final : public FrameSource {
 public:
  HeifFrames(const std::string& path, const HeifSettings& s, bool selected, std::string selection)
      : file_(std::make_unique<HeifFile>(path, s)),
        settings_(s),
        selected_(selected),
        selection_(std::move(selection)) {}

  std::optional<int64_t> framesKnown() const override { return selected_ ? 1 : 0; }
  std::vector<std::string> notes() const override { return file_->info.notes; }

  std::optional<PendingFrame> read() override {
    if (done_) return std::nullopt;
    done_ = true;
    if (!selected_) {
      if (!selection_.empty())
        throw std::runtime_error("holds 1 frame; " + selection_ + " selects none");
      return std::nullopt;
    }
    HeifPicture pic;
    try {
      pic = decode(*file_, settings_);
    } catch (const MediaError& e) {
      throw std::runtime_error(e.reason());
    } catch (const std::bad_alloc&) {
      throw std::runtime_error("out of memory while decoding");
    }
    auto info = std::make_shared<const MediaInfo>(std::move(pic.info));
    std::shared_ptr<AVFrame> frame(pic.picture.release(), AVFrameDeleter());
    file_.reset();  // the parsed file is no longer needed; the frame holds the planes
    PendingFrame p;
    p.index = 0;
    p.media = std::make_shared<const MediaOrigin>(MediaOrigin{0.0, info, {}});
    p.toFrame16 = [info, frame](Frame16& into) {
      ExactColour colour;
      colour.range = info->range;
      colour.matrix = info->matrix;
      colour.outputBits = info->outputBits;
      if (!convertExactlyInto(frame.get(), colour, into))
        throw std::runtime_error("its decoded layout " + info->pixelFormat +
                                 " cannot be converted");
    };
    return p;
  }

 private:
  std::unique_ptr<HeifFile> file_;
  HeifSettings settings_;
  bool selected_;
  std::string selection_;
  bool done_ = false;
};

}  // namespace

bool looksLikeHeif(const uint8_t* head, size_t size) {
  const std::vector<const uint8_t*> brands = ftypBrands(head, size);
  if (brands.empty()) return false;
  if (stillBrand(brands[0])) return true;
  if (sequenceBrand(brands[0])) return false;
  for (size_t i = 1; i < brands.size(); ++i)
    if (stillBrand(brands[i])) return true;
  return false;
}

bool heifFile(const std::string& path) {
  if (path == "-") return false;
  const std::vector<uint8_t> head = regularFileHead(path);
  return looksLikeHeif(head.data(), head.size());
}

MediaInfo probeHeifFile(const std::string& path, const FrameSelection& select,
                        const HeifSettings& settings) {
  HeifFile file(path, settings);
  MediaInfo info = file.info;
  FrameRange range;
  range.first = select.first;
  if (select.end >= 0) range.end = select.end;
  info.selectedCount = selectsThePicture(range, select.start, select.duration) ? 1 : 0;
  return info;
}

HeifPicture readHeifPicture(const std::string& path, const HeifSettings& settings) {
  HeifFile file(path, settings);
  return decode(file, settings);
}

std::unique_ptr<FrameSource> openHeif(const std::string& path, const FrameRange& range,
                                      const HeifSettings& settings, double start, double duration,
                                      bool noFrameIsError) {
  std::string selection;
  if (noFrameIsError) {
    if (!range.selectsAll()) selection = "--frames " + range.text();
    auto add = [&selection](const std::string& flag, double v) {
      char number[32];
      std::snprintf(number, sizeof number, "%g", v);
      selection += (selection.empty() ? "" : " ") + flag + " " + number;
    };
    if (start > 0) add("--start", start);
    if (duration >= 0) add("--duration", duration);
  }
  try {
    return std::make_unique<HeifFrames>(path, settings, selectsThePicture(range, start, duration),
                                        selection);
  } catch (const MediaError& e) {
    throw std::runtime_error(e.reason());
  } catch (const std::bad_alloc&) {
    throw std::runtime_error("out of memory while opening it");
  }
}

}  // namespace deraw
