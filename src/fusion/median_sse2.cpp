// The median networks built for SSE2: 8 samples at a time, each network walked at run time (SSE2 has no unsigned
// 16-bit minimum or maximum, and the wider tables serve every processor made in the last ten years).
#include "fusion/median_lanes.h"

namespace tv::kernels {

const MedianKernels kMedianKernelsSse2 = medianKernelsLanes<8, false>();

}  // namespace tv::kernels
