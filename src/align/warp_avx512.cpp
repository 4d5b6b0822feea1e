// The resampling kernel built for AVX512: weights of 16 output pixels at a time.
#include "align/warp_lanes.h"

namespace tv::kernels {

const WarpKernels kWarpKernelsAvx512 = warpKernelsLanes<16>();

}  // namespace tv::kernels
