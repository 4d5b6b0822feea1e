#include "imageio/frame_budget.h"

#include <atomic>
#include <utility>

#include "base/large_buffers.h"

namespace tv {
namespace {

std::atomic<uint64_t> gMaxPixels{kDefaultMaxFramePixels};
std::atomic<uint64_t> gJobBytesPerPixel{0};
thread_local std::optional<FrameRefusal> tRefusal;

bool refuse(FrameRefusal refusal) {
    tRefusal = refusal;
    return false;
}

}  // namespace

void setMaxFramePixels(uint64_t pixels) { gMaxPixels.store(pixels); }
uint64_t maxFramePixels() { return gMaxPixels.load(); }
void expectJobFrame(uint64_t bytesPerPixel) { gJobBytesPerPixel.store(bytesPerPixel); }

bool frameFits(int64_t width, int64_t height) {
    if (width < 1 || width > 65536 || height < 1 || height > 65536) return false;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > gMaxPixels.load())
        return refuse({Reason::FrameTooLarge, width, height, gMaxPixels.load() / 1000000, 0});
    // The job's frames are all of one size: the first frame that fits settles it. One that does not leaves the
    // check in place, so that whichever reader meets the size next (a probe that would only fall back to another
    // path included) refuses it too, and no frame is decoded for a job that cannot run.
    if (const uint64_t perPixel = gJobBytesPerPixel.load(); perPixel > 0) {
        const uint64_t need = pixels * perPixel, available = availableMemory();
        if (need > available) return refuse({Reason::NotEnoughMemory, width, height, need, available});
        gJobBytesPerPixel.store(0);
    }
    return true;
}

std::optional<FrameRefusal> takeFrameRefusal() { return std::exchange(tRefusal, std::nullopt); }

}  // namespace tv
