// The resampling kernel built for AVX512: weights of 16 output pixels at a time.
#include "align/warp_lanes.h"

namespace tv::kernels {

void warpJobAvx512(const WarpJob& job) { warpJobLanes<16>(job); }

}  // namespace tv::kernels
