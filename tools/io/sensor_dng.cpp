/*
 * Writes a sensor model's levels and noise into a TIFF directory as DNG tags, folding each libtiff
 * result into one flag so that a refused tag does not stop the later ones.
 */
#include "sensor_dng.h"

namespace deraw {

namespace {

constexpr ttag_t kTagNoiseProfile = 51041;

// libtiff does not know NoiseProfile; each directory that carries it learns it here.
bool registerNoiseProfile(TIFF* tif) {
  static const TIFFFieldInfo info[] = {
      {kTagNoiseProfile, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
       const_cast<char*>("NoiseProfile")},
  };
  if (TIFFFindField(tif, kTagNoiseProfile, TIFF_DOUBLE)) return true;
  return TIFFMergeFieldInfo(tif, info, 1) == 0;
}

}  // namespace

bool setSensorDngTags(TIFF* tif, const sensor::DngSensorTags& tags) {
  bool ok = true;
  if (tags.blackLevelRepeatDim[0] != 1 || tags.blackLevelRepeatDim[1] != 1)
    ok &= TIFFSetField(tif, TIFFTAG_BLACKLEVELREPEATDIM, tags.blackLevelRepeatDim.data()) == 1;
  // TIFFSetField is variadic, so the count is cast to int here; a size_t would not match the type
  // libtiff reads.
  ok &= TIFFSetField(tif, TIFFTAG_BLACKLEVEL, static_cast<int>(tags.blackLevel.size()),
                     tags.blackLevel.data()) == 1;
  const uint32_t white[1] = {tags.whiteLevel};
  ok &= TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white) == 1;
  if (!tags.noiseProfile.empty()) {
    // Registration has to come first, because libtiff refuses to set a tag it does not know.
    ok &= registerNoiseProfile(tif);
    ok &= TIFFSetField(tif, kTagNoiseProfile, static_cast<int>(tags.noiseProfile.size()),
                       tags.noiseProfile.data()) == 1;
  }
  return ok;
}

}  // namespace deraw
