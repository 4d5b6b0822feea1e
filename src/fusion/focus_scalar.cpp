// The scalar focus kernels, the twins every vector table is compared with, and the choice of table.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsScalar{focusEnergyRowScalar, focusScoreRowScalar,   candidateRowScalar,
                                       sharpestRowScalar,    depthWeightsRowScalar, depthBlendRowScalar,
                                       weightedRowScalar};

const FocusKernels& focusKernels(SimdLevel level) {
    return *forLevel(level, &kFocusKernelsScalar, &kFocusKernelsSse2, &kFocusKernelsAvx2, &kFocusKernelsAvx512);
}

}  // namespace tv::kernels
