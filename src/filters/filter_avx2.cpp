// The filter kernels built for AVX2: eight floats, or four doubles, a register.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsAvx2{blur5RowLanes<8>, blur5RowEvenLanes<8>, blur5ColumnsLanes<8>,
                                       boxRowsLanes<8>,  boxColumnsLanes<4>,   expandRowLanes<8>};

}  // namespace tv::kernels
