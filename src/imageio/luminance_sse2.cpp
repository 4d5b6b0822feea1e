// The luminance kernels built for SSE2: four pixels at a time.
#include "imageio/luminance_lanes.h"

namespace tv::kernels {

const LuminanceKernels kLuminanceKernelsSse2 = luminanceKernelsLanes<4>();

}  // namespace tv::kernels
