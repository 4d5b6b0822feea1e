// The motion estimate's point kernels built for AVX2: 8 points at a time.
#include "align/motion_lanes.h"

namespace tv::kernels {

const MotionKernels kMotionKernelsAvx2 = {motionTermsLanes<8>, sumTermsLanes};

}  // namespace tv::kernels
