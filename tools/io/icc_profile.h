// The colour of an ICC profile embedded in a picture (PNG iCCP, JPEG APP2, WebP ICCP, HEIF
// colr prof): the primaries of an RGB matrix/TRC display profile, named as the DNG's colour
// knows them. A bounded reader: every length and offset is checked against the buffer, and
// anything it cannot follow is a profile not recognised, never a read outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace deraw {

struct IccColour {
  // "bt709" (sRGB), "bt2020", "smpte432" (Display P3); empty when the profile is none of them
  // or cannot be read.
  std::string primaries;
  // A grey profile: no primaries to name, nothing to say.
  bool grey = false;
  // The three tone curves are sRGB's (within kSrgbCurveTolerance); only meaningful with primaries.
  bool srgbCurves = false;
};

// How far a profile's colorants and white may lie from a standard's, as CIE 1931 x and y, after
// the D50 adaptation is undone: wide of the 1/65536 steps a profile stores them in and of the
// rounding between published matrices, narrow beside the 0.03 between the nearest primaries
// told apart (sRGB's and Display P3's red).
constexpr double kIccChromaticityTolerance = 0.005;
// How far a tone curve may lie from sRGB's, in linear light (0 to 1): a 16-bit table of sRGB is
// within 1e-5, gamma 2.2 is 0.0085 away.
constexpr double kSrgbCurveTolerance = 0.002;

IccColour readIccColour(const uint8_t* data, size_t size);

}  // namespace deraw
