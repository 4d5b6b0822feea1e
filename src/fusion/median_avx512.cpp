// The median networks built for AVX-512: 32 samples at a time.
#include "fusion/median_lanes.h"

namespace tv {

void medianAcrossAvx512(int32_t n, const uint16_t* const* sources, size_t count, uint16_t* out) {
    medianAcrossLanes<32>(n, sources, count, out);
}

}  // namespace tv
