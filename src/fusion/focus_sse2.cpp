// The focus kernels built for SSE2: four floats a register.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsSse2 = focusKernelsLanes<4>();

}  // namespace tv::kernels
