// Tests only: the depth map's switch from 16-bit to float frame indices.
#pragma once

#include <cstdint>

namespace tv {

// The largest frame index the depth map holds as a 16-bit integer: 65535 unless set; a negative value restores
// it. An accumulator that meets a larger index holds its indices as floats from then on.
void setNarrowDepthIndexLimitForTesting(int32_t limit);

}  // namespace tv
