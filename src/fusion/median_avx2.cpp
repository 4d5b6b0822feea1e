// The median networks built for AVX2: 16 samples at a time.
#include "fusion/median_lanes.h"

namespace tv::kernels {

const MedianKernels kMedianKernelsAvx2 = medianKernelsLanes<16>();

}  // namespace tv::kernels
