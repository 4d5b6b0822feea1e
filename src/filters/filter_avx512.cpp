// The filter kernels built for AVX-512: sixteen floats, or eight doubles, a register.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsAvx512 = filterKernelsLanes<16>();

}  // namespace tv::kernels
