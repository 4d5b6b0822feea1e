// The filter kernels built for AVX2: eight floats, or four doubles, a register.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsAvx2 = filterKernelsLanes<8>();

}  // namespace tv::kernels
