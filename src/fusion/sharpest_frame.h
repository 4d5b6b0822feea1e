// The map of where each frame is sharpest: per output pixel the frame whose focus measure (the one the depth-map
// mode ranks its candidates by) is highest, for retouching a stack's result by hand. Two planes of the output's
// size, whatever the number of frames.
#pragma once

#include <cstdint>

#include "imageio/image.h"

namespace tv {

class SharpestFrameMap {
public:
    // smoothing as the focus modes take it (the measure's window is half of it, at least 2).
    SharpestFrameMap(int32_t width, int32_t height, int32_t smoothing);
    // Frame frameIndex (from 0), placed on the output grid; an earlier frame keeps a pixel on a tie.
    void add(int32_t frameIndex, const Image16& frame);
    // A grey image (the three samples equal): frame 0 black, frame frames - 1 white, the others evenly between.
    Image16 finalize(int32_t frames) const;

private:
    int32_t width_, height_, smoothing_;
    GrayImage bestScore_, bestIndex_;
};

}  // namespace tv
