// The motion estimate's point kernels built for AVX512: 16 points (or shifts) at a time.
#include "align/motion_lanes.h"

namespace tv::kernels {

const MotionKernels kMotionKernelsAvx512 = motionKernelsLanes<16>();

}  // namespace tv::kernels
