// The focus kernels built for AVX-512: sixteen floats a register.
// GCC 12's header leaves the unused pass-through operand of the 512-bit square root undefined and then warns
// about it.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsAvx512 = focusKernelsLanes<16>();

}  // namespace tv::kernels
