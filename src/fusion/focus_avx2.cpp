// The focus kernels built for AVX2: eight floats a register.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsAvx2 = focusKernelsLanes<8>();

}  // namespace tv::kernels
