// The filter kernels built for SSE2: four floats, or two doubles, a register.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsSse2{blur5RowLanes<4>, blur5RowEvenLanes<4>, blur5ColumnsLanes<4>,
                                       boxRowsLanes<4>,  boxColumnsLanes<2>,   expandRowLanes<4>};

}  // namespace tv::kernels
