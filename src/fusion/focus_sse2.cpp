// The focus kernels built for SSE2: four floats a register.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsSse2{focusEnergyRowLanes<4>, focusScoreRowLanes<4>,   candidateRowLanes<4>,
                                     sharpestRowLanes<4>,    depthWeightsRowLanes<4>, depthBlendRowLanes<4>,
                                     weightedRowLanes<4>};

}  // namespace tv::kernels
