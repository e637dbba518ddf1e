// Test helper: writes a HEIC or AVIF of a picture given as raw RGB, through libheif's encoder
// (which converts it to YCbCr 4:2:0 with the nclx profile given and writes the orientation as
// irot/imir boxes).
//   heif_make IN.rgb48 WIDTH HEIGHT BITS hevc|av1 ORIENTATION OUT [MATRIX FULL_RANGE [CHROMA
//   [ICC]]]
// IN holds WIDTH x HEIGHT pixels of 16-bit little-endian R, G, B; they are rounded to BITS (8, 10
// or 12). ORIENTATION is the EXIF number (1: as stored, 6: to be turned 90 degrees clockwise...);
// MATRIX the H.273 matrix coefficients (default 6, BT.601), FULL_RANGE 1 (default) or 0, CHROMA
// 420 (default, as phones store them) or 444; ICC a file of an ICC profile, written as a colr prof
// box beside the nclx one, which then names no primaries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libheif/heif.h>

namespace {

bool ok(const heif_error& e, const char* what) {
  if (e.code == heif_error_Ok) return true;
  std::fprintf(stderr, "heif_make: %s: %s\n", what, e.message);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 10 && argc != 11 && argc != 12) {
    std::fprintf(stderr,
                 "usage: heif_make IN.rgb48 WIDTH HEIGHT BITS hevc|av1 ORIENTATION OUT [MATRIX "
                 "FULL_RANGE [CHROMA [ICC]]]\n");
    return 2;
  }
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), bits = std::atoi(argv[4]);
  const std::string codec = argv[5];
  const int orientation = std::atoi(argv[6]);
  const int matrix = argc >= 10 ? std::atoi(argv[8]) : 6;
  const int fullRange = argc >= 10 ? std::atoi(argv[9]) : 1;
  const char* chromaName = argc >= 11 ? argv[10] : "420";
  if (w <= 0 || h <= 0 || (bits != 8 && bits != 10 && bits != 12) || orientation < 1 ||
      orientation > 8)
    return 2;

  std::vector<uint8_t> in(static_cast<size_t>(w) * h * 6);
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f || std::fread(in.data(), 1, in.size(), f) != in.size()) {
    std::fprintf(stderr, "heif_make: cannot read %s\n", argv[1]);
    return 1;
  }
  std::fclose(f);

  heif_image* img = nullptr;
  const heif_chroma chroma =
      bits == 8 ? heif_chroma_interleaved_RGB : heif_chroma_interleaved_RRGGBB_LE;
  if (!ok(heif_image_create(w, h, heif_colorspace_RGB, chroma, &img), "image")) return 1;
  if (!ok(heif_image_add_plane(img, heif_channel_interleaved, w, h, bits), "plane")) return 1;
  int stride = 0;
  uint8_t* p = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  const uint32_t top = (1u << bits) - 1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 3 * w; ++x) {
      const size_t at = (static_cast<size_t>(y) * w * 3 + x) * 2;
      const uint32_t v16 = in[at] | (in[at + 1] << 8);
      const uint32_t v = (v16 * top + 32767) / 65535;  // rounded to the nearest code
      if (bits == 8) {
        p[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(v);
      } else {
        uint8_t* q = p + static_cast<size_t>(y) * stride + 2 * x;
        q[0] = static_cast<uint8_t>(v & 0xff);
        q[1] = static_cast<uint8_t>(v >> 8);
      }
    }

  if (argc == 12) {
    std::FILE* icc = std::fopen(argv[11], "rb");
    std::vector<uint8_t> profile(1 << 20);
    const size_t n = icc ? std::fread(profile.data(), 1, profile.size(), icc) : 0;
    if (icc) std::fclose(icc);
    if (!n || !ok(heif_image_set_raw_color_profile(img, "prof", profile.data(), n), "ICC profile"))
      return 1;
  }

  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  if (!ok(heif_context_get_encoder_for_format(
              ctx, codec == "av1" ? heif_compression_AV1 : heif_compression_HEVC, &enc),
          "encoder"))
    return 1;
  heif_encoder_set_lossy_quality(enc, 95);
  heif_encoder_set_parameter(enc, "chroma", chromaName);
  if (codec == "av1") heif_encoder_set_parameter(enc, "speed", "8");
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(matrix);
  nclx->full_range_flag = static_cast<uint8_t>(fullRange);
  heif_encoding_options* options = heif_encoding_options_alloc();
  // On the image too: the encoder takes the input's profile as the one to convert to.
  heif_image_set_nclx_color_profile(img, nclx);
  options->output_nclx_profile = nclx;
  options->image_orientation = static_cast<heif_orientation>(orientation);
  options->macOS_compatibility_workaround_no_nclx_profile = 0;  // the nclx box is written
  if (!ok(heif_context_encode_image(ctx, img, enc, options, nullptr), "encode")) return 1;
  if (!ok(heif_context_write_to_file(ctx, argv[7]), "write")) return 1;
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_encoder_release(enc);
  heif_image_release(img);
  heif_context_free(ctx);
  return 0;
}
