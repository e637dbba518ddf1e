// The sensor stage's DNG tags: black level and white level so that raw readers subtract the
// pedestal, and NoiseProfile so that they know the noise model.
#ifndef DERAW_SENSOR_DNG_H
#define DERAW_SENSOR_DNG_H

#include <tiffio.h>

#include "sensor_realism.h"

namespace deraw {

// Sets BlackLevelRepeatDim, BlackLevel and WhiteLevel in the directory being written and, when the
// model has noise, NoiseProfile (tag 51041: DOUBLE, an (S, O) pair per colour plane, noise variance
// S x + O of the signal x in [0, 1] after black subtraction; DNG 1.3). Returns false when libtiff
// refused a tag.
bool setSensorDngTags(TIFF* tif, const sensor::DngSensorTags& tags);

}  // namespace deraw

#endif
