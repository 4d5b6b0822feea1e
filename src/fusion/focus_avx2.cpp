// The focus kernels built for AVX2: eight floats a register.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsAvx2{focusEnergyRowLanes<8>, focusScoreRowLanes<8>,   candidateRowLanes<8>,
                                     sharpestRowLanes<8>,    depthWeightsRowLanes<8>, depthBlendRowLanes<8>,
                                     weightedRowLanes<8>};

}  // namespace tv::kernels
