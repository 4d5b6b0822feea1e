// The filter kernels built for SSE2: four floats, or two doubles, a register.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsSse2 = filterKernelsLanes<4>();

}  // namespace tv::kernels
