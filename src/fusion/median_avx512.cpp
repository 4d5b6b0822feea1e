// The median networks built for AVX-512: 32 samples at a time.
#include "fusion/median_lanes.h"

namespace tv::kernels {

const MedianKernels kMedianKernelsAvx512 = medianKernelsLanes<32>();

}  // namespace tv::kernels
