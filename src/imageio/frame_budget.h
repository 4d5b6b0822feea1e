// What a frame may be, decided from its declared size before any decoder sizes a buffer: at most 65536 pixels a
// side, at most the most pixels a frame may have (a ceiling no camera or stitched panorama of a focus stack
// reaches, raised on request), and, for the first frame a job decodes, no more pixels than the job can work on in
// the memory there is. A refused size is kept for the thread that asked, so that the loader can say why.
#pragma once

#include <cstdint>
#include <optional>

#include "base/problem.h"

namespace tv {

// 250 megapixels: past every camera's single frame (150 MP) and its pixel-shift composites of 240 MP.
inline constexpr uint64_t kDefaultMaxFramePixels = 250'000'000;

void setMaxFramePixels(uint64_t pixels);
uint64_t maxFramePixels();

// Every frame sized from now on is checked, its size times bytesPerPixel (the job's working bytes a pixel)
// against the memory the process can have, until one fits; 0 checks nothing.
void expectJobFrame(uint64_t bytesPerPixel);

struct FrameRefusal {
    Reason reason;  // FrameTooLarge or NotEnoughMemory
    int64_t width = 0, height = 0;
    uint64_t limit = 0;      // the most megapixels (FrameTooLarge), the bytes needed (NotEnoughMemory)
    uint64_t available = 0;  // the bytes there are (NotEnoughMemory)
};

// Whether a decoder may size an image of width x height.
bool frameFits(int64_t width, int64_t height);

// The refusal of the calling thread's last frameFits since it was last taken, if any.
std::optional<FrameRefusal> takeFrameRefusal();

}  // namespace tv
