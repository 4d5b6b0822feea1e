// The filter kernels built for AVX-512: sixteen floats, or eight doubles, a register.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsAvx512{blur5RowLanes<16>, blur5RowEvenLanes<16>, blur5ColumnsLanes<16>,
                                         boxRowsLanes<16>,  boxColumnsLanes<8>,    expandRowLanes<16>};

}  // namespace tv::kernels
