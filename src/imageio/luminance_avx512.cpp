// The luminance kernels built for AVX-512: sixteen pixels at a time.
#include "imageio/luminance_lanes.h"

namespace tv::kernels {

const LuminanceKernels kLuminanceKernelsAvx512 = luminanceKernelsLanes<16>();

}  // namespace tv::kernels
