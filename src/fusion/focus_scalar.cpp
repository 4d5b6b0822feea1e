// The scalar focus kernels, the twins every vector table is compared with, and the choice of table.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsScalar{.energyRow = focusEnergyRowScalar,
                                       .scoreRow = focusScoreRowScalar,
                                       .candidateRow = candidateRowScalar,
                                       .sharpestRow = sharpestRowScalar,
                                       .depthWeightsRow = depthWeightsRowScalar,
                                       .depthBlendRow = depthBlendRowScalar,
                                       .weightedRow = weightedRowScalar};

const FocusKernels& focusKernels(SimdLevel level) {
    static constexpr KernelTables<FocusKernels> kTables = {&kFocusKernelsScalar, &kFocusKernelsSse2, &kFocusKernelsAvx2,
                                                           &kFocusKernelsAvx512};
    return tableAt(kTables, level);
}

}  // namespace tv::kernels
