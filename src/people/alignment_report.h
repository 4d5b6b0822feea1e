// What -v tells of the alignment: per frame its file, shift, rotation, scale and gains and how it was placed, then
// the output's rectangle and the reference frame.
#pragma once

#include <string>
#include <vector>

#include "pipeline/frame_geometry.h"

namespace tv::people {

std::vector<std::string> alignmentLines(const std::vector<std::string>& inputs, const FrameGeometry& geometry);

}  // namespace tv::people
