// The scalar filter kernels, the twins every vector table is compared with, and the choice of table.
#include "filters/filter_lanes.h"

namespace tv::kernels {

const FilterKernels kFilterKernelsScalar{.blur5Row = blur5RowScalar,
                                         .blur5RowEven = blur5RowEvenScalar,
                                         .blur5Columns = blur5ColumnsScalar,
                                         .boxRows = boxRowsScalar,
                                         .boxColumns = boxColumnsScalar,
                                         .expandRow = expandRowScalar};

const FilterKernels& filterKernels(SimdLevel level) {
    static constexpr KernelTables<FilterKernels> kTables = {&kFilterKernelsScalar, &kFilterKernelsSse2,
                                                            &kFilterKernelsAvx2, &kFilterKernelsAvx512};
    return tableAt(kTables, level);
}

}  // namespace tv::kernels
