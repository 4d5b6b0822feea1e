// The motion estimate's point kernel built for AVX512: 16 points at a time.
#include "align/motion_lanes.h"

namespace tv::kernels {

void motionTermsAvx512(const MotionTermsRow& row) { motionTermsLanes<16>(row); }

}  // namespace tv::kernels
