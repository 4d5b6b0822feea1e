// The resampling kernel built for AVX2: weights of 8 output pixels at a time.
#include "align/warp_lanes.h"

namespace tv::kernels {

const WarpKernels kWarpKernelsAvx2 = warpKernelsLanes<8>();

}  // namespace tv::kernels
