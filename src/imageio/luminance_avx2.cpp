// The luminance kernels built for AVX2: eight pixels at a time.
#include "imageio/luminance_lanes.h"

namespace tv::kernels {

const LuminanceKernels kLuminanceKernelsAvx2 = luminanceKernelsLanes<8>();

}  // namespace tv::kernels
