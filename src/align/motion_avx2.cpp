// The motion estimate's point kernel built for AVX2: 8 points at a time.
#include "align/motion_lanes.h"

namespace tv::kernels {

void motionTermsAvx2(const MotionTermsRow& row) { motionTermsLanes<8>(row); }

}  // namespace tv::kernels
