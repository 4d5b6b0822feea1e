// The resampling kernel built for SSE2: weights of 4 output pixels at a time.
#include "align/warp_lanes.h"

namespace tv::kernels {

const WarpKernels kWarpKernelsSse2 = warpKernelsLanes<4>();

}  // namespace tv::kernels
