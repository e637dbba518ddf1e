// Depth conversion driver and kernels.
#include "pemoMatBeta.h"
