// Reference analysis. Gradients are central differences of the 16-bit plane times the single-precision value
// of 1/131070; each cell's strongest points are chosen by partial selection (std::nth_element) and kept in
// scan order.
#include "align/reference.h"

#include <algorithm>
#include <cmath>

#include "imageio/image.h"

namespace tv {

std::vector<RefPoint> analyzeReference(const Luma16& luma) {
    std::vector<RefPoint> points;
    const int32_t W = luma.width, H = luma.height;
    if (W < 64 || H < 64 || luma.samples.size() != size_t(W) * size_t(H)) return points;
    const int32_t mx = W < 288 ? 8 : W / 32, my = H < 288 ? 8 : H / 32;
    const int32_t iw = W - 2 * mx, ih = H - 2 * my;
    if (iw < 32 || ih < 32) return points;
    int32_t st = std::min(W, H) / 640;
    if (st < 3) st = 2;
    constexpr size_t kPerCell = 1600;
    constexpr float kHalfScale = 7.6295109e-06f;
    auto p = [&](int32_t x, int32_t y) { return static_cast<float>(luma.samples[size_t(y) * W + x]); };
    std::vector<RefPoint> cell;
    cell.reserve(2 * kPerCell);
    for (int32_t i = 0; i < 5; ++i) {
        const int32_t y0 = my + int32_t(int64_t(ih) * i / 5), y1 = my + int32_t(int64_t(ih) * (i + 1) / 5);
        for (int32_t j = 0; j < 5; ++j) {
            const int32_t x0 = mx + int32_t(int64_t(iw) * j / 5), x1 = mx + int32_t(int64_t(iw) * (j + 1) / 5);
            cell.clear();
            for (int32_t y = y0; y < y1; y += st)
                for (int32_t x = x0; x < x1; x += st) {
                    const float gx = (p(x + 1, y) - p(x - 1, y)) * kHalfScale;
                    const float gy = (p(x, y + 1) - p(x, y - 1)) * kHalfScale;
                    const float score = std::fabs(gx) + std::fabs(gy);
                    if (score > 0.012f) cell.push_back({float(x), float(y), p(x, y) * kSampleScale, score});
                }
            if (cell.size() > kPerCell) {
                // The strongest, put back in scan order, so that the refinement reads the frame row by row.
                std::nth_element(cell.begin(), cell.begin() + (kPerCell - 1), cell.end(),
                                 [](const RefPoint& a, const RefPoint& b) { return a.score > b.score; });
                cell.resize(kPerCell);
                std::sort(cell.begin(), cell.end(),
                          [](const RefPoint& a, const RefPoint& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); });
            }
            points.insert(points.end(), cell.begin(), cell.end());
        }
    }
    return points;
}

}  // namespace tv
