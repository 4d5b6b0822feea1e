// Common crop: every moved frame's corners are mapped back into the reference grid with the inverse
// transform, and the bounds shrink to the innermost mapped edges, two pixels in from the left and top and one
// from the right and bottom.
#include "align/crop.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/parallel_rows.h"

namespace tv {
namespace {

// A mapped coordinate as an integer; positions far outside the frame (a nearly singular transform) are held
// where they no longer matter, since the limits below keep at least four fifths of the frame.
int64_t toBound(double v) {
    if (!(v > -1e9)) return -1000000000;
    if (v > 1e9) return 1000000000;
    return static_cast<int64_t>(v);
}

}  // namespace

CropRect commonCrop(int32_t W, int32_t H, const std::vector<FrameTransform>& transforms) {
    int64_t left = 0, top = 0, right = W, bottom = H;
    for (const FrameTransform& T : transforms) {
        if (isNearIdentity(T, W, H)) continue;
        const FrameTransform U = invertTransform(T);
        const MappedPoint tl = mapPoint(U, W, H, 0, 0), tr = mapPoint(U, W, H, W - 1, 0);
        const MappedPoint bl = mapPoint(U, W, H, 0, H - 1), br = mapPoint(U, W, H, W - 1, H - 1);
        left = std::max(left, toBound(std::ceil(std::max(tl.x, bl.x))) + 2);
        top = std::max(top, toBound(std::ceil(std::max(tl.y, tr.y))) + 2);
        right = std::min(right, toBound(std::floor(std::min(tr.x, br.x))) - 1);
        bottom = std::min(bottom, toBound(std::floor(std::min(bl.y, br.y))) - 1);
    }
    const int64_t x = std::min<int64_t>(left, W / 5), y = std::min<int64_t>(top, H / 5);
    const int64_t x1 = std::min<int64_t>(std::max<int64_t>(right, W - W / 5), W);
    const int64_t y1 = std::min<int64_t>(std::max<int64_t>(bottom, H - H / 5), H);
    int64_t width = std::max<int64_t>(x1 - x, 16), height = std::max<int64_t>(y1 - y, 16);
    if (x + width > W) width = W - x;
    if (y + height > H) height = H - y;
    return {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(width),
            static_cast<int32_t>(height)};
}

Image16 cropImage(const Image16& image, const CropRect& rect) {
    if (rect.x == 0 && rect.y == 0 && rect.width == image.width && rect.height == image.height) return image;
    Image16 out;
    out.resizeForOverwrite(rect.width, rect.height);
    const size_t rowSamples = size_t(rect.width) * 3;
    ParallelRows(rect.height, [&](int32_t y0, int32_t y1) {
        for (int32_t r = y0; r < y1; ++r)
            std::memcpy(out.samples.data() + size_t(r) * rowSamples,
                        image.samples.data() + (size_t(rect.y + r) * image.width + rect.x) * 3, rowSamples * 2);
    });
    return out;
}

}  // namespace tv
