// The median network built for AVX2: 16 samples at a time.
#include "fusion/median_lanes.h"

namespace tv {

void medianAcrossAvx2(const NetworkView& network, const uint16_t* const* sources, size_t count, uint16_t* out) {
    medianAcrossLanes<16>(network, sources, count, out);
}

}  // namespace tv
