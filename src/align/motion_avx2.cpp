// The motion estimate's point kernels built for AVX2: 8 points (or shifts) at a time.
#include "align/motion_lanes.h"

namespace tv::kernels {

const MotionKernels kMotionKernelsAvx2 = motionKernelsLanes<8>();

}  // namespace tv::kernels
