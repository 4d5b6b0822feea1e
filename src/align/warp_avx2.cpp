// The resampling kernel built for AVX2: weights of 8 output pixels at a time.
#include "align/warp_lanes.h"

namespace tv::kernels {

void warpJobAvx2(const WarpJob& job) { warpJobLanes<8>(job); }

}  // namespace tv::kernels
