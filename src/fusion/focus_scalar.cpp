// The scalar focus kernels, the twins every vector table is compared with, and the choice of table.
#include "fusion/focus_lanes.h"

namespace tv::kernels {

const FocusKernels kFocusKernelsScalar{focusEnergyRowScalar, focusScoreRowScalar};

const FocusKernels& focusKernels(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512:
            return kFocusKernelsAvx512;
        case SimdLevel::Avx2:
            return kFocusKernelsAvx2;
        case SimdLevel::Sse2:
            return kFocusKernelsSse2;
        case SimdLevel::Scalar:
            break;
    }
    return kFocusKernelsScalar;
}

}  // namespace tv::kernels
