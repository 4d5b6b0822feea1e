// The scalar filter kernels, the twins every vector table is compared with, and the choice of table.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsScalar{blur5RowScalar, blur5ColumnsScalar, boxRowsScalar, boxColumnsScalar,
                                         expandRowScalar};

const FilterKernels& filterKernels(SimdLevel level) {
    switch (level) {
        case SimdLevel::Avx512:
            return kFilterKernelsAvx512;
        case SimdLevel::Avx2:
            return kFilterKernelsAvx2;
        case SimdLevel::Sse2:
            return kFilterKernelsSse2;
        case SimdLevel::Scalar:
            break;
    }
    return kFilterKernelsScalar;
}

}  // namespace tv::kernels
