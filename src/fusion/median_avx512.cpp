// The median network built for AVX-512: 32 samples at a time.
#include "fusion/median_lanes.h"

namespace tv {

void medianAcrossAvx512(const NetworkView& network, const uint16_t* const* sources, size_t count, uint16_t* out) {
    medianAcrossLanes<32>(network, sources, count, out);
}

}  // namespace tv
