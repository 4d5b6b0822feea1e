// The median networks built for AVX2: 16 samples at a time.
#include "fusion/median_lanes.h"

namespace tv {

void medianAcrossAvx2(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    medianAcrossLanes<16>(n, sources, count, out);
}

}  // namespace tv
