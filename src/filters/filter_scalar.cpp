// The scalar filter kernels, the twins every vector table is compared with, and the choice of table.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsScalar{blur5RowScalar, blur5RowEvenScalar, blur5ColumnsScalar,
                                         boxRowsScalar,  boxColumnsScalar,   expandRowScalar};

const FilterKernels& filterKernels(SimdLevel level) {
    return *forLevel(level, &kFilterKernelsScalar, &kFilterKernelsSse2, &kFilterKernelsAvx2, &kFilterKernelsAvx512);
}

}  // namespace tv::kernels
