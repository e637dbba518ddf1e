// The source's own transfer as the library's forward tone curve, so that a video's or a picture's
// samples come back scene-linear (a video's OETF undone, a picture's sRGB encoding undone).
//
// The library reads a curve of n points at n evenly spaced linear positions and inverts it by
// linear interpolation between them, at its working depth of 10 bits; its 16-bit tone table
// truncates each entry. With n = 1024 and a last value of 1023 the positions are the integers
// 0 .. 1023, so the restored value of working code w is the position of the first point whose
// value is w (an exact integer), or the position of the last point below w (where the curve
// jumps past w). transferCurve picks each point's value so that this is, for every working code
// the input's codes reach, the transfer's linear value rounded: within half a code of the
// standard's formula.
//
// Working code of input code c at b bits: trunc(c * (1023 / (2^b - 1))) in single precision, as
// the library widens its input. Above 10 bits several input codes share a working code; its
// target is then the linear value of their mean.
#ifndef DERAW_COLOUR_TRANSFER_CURVE_H
#define DERAW_COLOUR_TRANSFER_CURVE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace deraw {

enum class Transfer {
  Srgb,       // IEC 61966-2-1
  Bt709,      // BT.709, BT.601, SMPTE 170M: 1.099 v^0.45 - 0.099, 4.5 v below 0.018
  Bt2020,     // BT.2020 (10 and 12 bits): the same form with alpha 1.0993, beta 0.0181
  Smpte240m,  // 1.1115 v^0.45 - 0.1115, 4 v below 0.0228
  Gamma22,    // a pure power of 2.2 (BT.470 M)
  Gamma28,    // a pure power of 2.8 (BT.470 B, G)
  Linear,
};

// Linear value (0 .. 1) of a transfer's code value (0 .. 1): the standard's formula inverted.
double transferToLinear(Transfer t, double code);

// The transfer's name as FFmpeg tags it ("bt709", "iec61966-2-1", ...).
const char* transferName(Transfer t);

// The forward tone curve (1024 points, 0 to 1023) whose inverse in the library is the transfer
// undone for input of inputBits (8 to 16).
std::vector<int32_t> transferCurve(Transfer t, int32_t inputBits);

}  // namespace deraw

#endif
