// The resampling kernel built for SSE2: weights of 4 output pixels at a time.
#include "align/warp_lanes.h"

namespace tv::kernels {

void warpJobSse2(const WarpJob& job) { warpJobLanes<4>(job); }

}  // namespace tv::kernels
