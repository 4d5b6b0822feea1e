// Colour thumbnails and the gains between them. Each block's sums run rows outer, columns inner in double, so the
// thumbnail does not depend on the thread count; the gains are found on the calling thread.
#include "align/exposure.h"

#include <algorithm>
#include <cmath>

#include "base/parallel_rows.h"

namespace tv {
namespace {

// Smaller differences from the stack's typical exposure are left alone: they are within what defocus alone does
// to the tiles' sums, and a frame so close would only change by noise.
constexpr double kLeastDrift = 0.015;

// The value of one channel of the thumbnail at block position (u, v), read bilinearly.
float sampleAt(const ColourThumbnail& t, double u, double v, int32_t c) {
    const int32_t x0 = static_cast<int32_t>(u), y0 = static_cast<int32_t>(v);
    const int32_t x1 = std::min(x0 + 1, t.blocksX - 1), y1 = std::min(y0 + 1, t.blocksY - 1);
    const double fx = u - x0, fy = v - y0;
    auto at = [&](int32_t x, int32_t y) { return double(t.means[(size_t(y) * t.blocksX + x) * 3 + c]); };
    return static_cast<float>((at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                              (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy);
}

// The mean of the ratios within three robust deviations of their median.
double robustMean(std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::vector<double> deviations;
    for (double r : ratios) deviations.push_back(std::fabs(r - median));
    std::sort(deviations.begin(), deviations.end());
    const double limit = 3 * 1.4826 * std::max(deviations[deviations.size() / 2], 1e-4);
    double sum = 0;
    int64_t n = 0;
    for (double r : ratios)
        if (std::fabs(r - median) <= limit) sum += r, ++n;
    return n ? sum / double(n) : median;
}

}  // namespace

ColourThumbnail colourThumbnail(const Image16& frame) {
    ColourThumbnail t;
    t.block = std::max(8, std::max(frame.width, frame.height) / 128);
    t.blocksX = frame.width / t.block, t.blocksY = frame.height / t.block;
    t.means.assign(size_t(t.blocksX) * t.blocksY * 3, 0.0f);
    const int32_t B = t.block;
    const double scale = 1.0 / (65535.0 * B * B);
    // Integer sums are exact, so the order they are formed in does not matter.
    ParallelRows(t.blocksY, [&](int32_t y0, int32_t y1) {
        std::vector<uint64_t> sums(size_t(t.blocksX) * 3);
        for (int32_t by = y0; by < y1; ++by) {
            std::fill(sums.begin(), sums.end(), 0);
            for (int32_t y = by * B; y < (by + 1) * B; ++y) {
                const uint16_t* row = &frame.samples[size_t(y) * frame.width * 3];
                for (int32_t bx = 0; bx < t.blocksX; ++bx) {
                    uint64_t r = 0, g = 0, b = 0;
                    for (const uint16_t* p = row + size_t(bx) * B * 3, *end = p + size_t(B) * 3; p < end; p += 3)
                        r += p[0], g += p[1], b += p[2];
                    sums[size_t(bx) * 3] += r, sums[size_t(bx) * 3 + 1] += g, sums[size_t(bx) * 3 + 2] += b;
                }
            }
            for (size_t i = 0; i < sums.size(); ++i)
                t.means[size_t(by) * t.blocksX * 3 + i] = static_cast<float>(double(sums[i]) * scale);
        }
    });
    return t;
}

ChannelGains matchingGains(const ColourThumbnail& reference, const ColourThumbnail& frame, const FrameTransform& T,
                           int32_t width, int32_t height) {
    ChannelGains gains = {1.0f, 1.0f, 1.0f};
    if (reference.block != frame.block || frame.blocksX < 3 || frame.blocksY < 3) return gains;
    const double B = reference.block;
    // Tiles of kTile x kTile blocks: defocus moves light between neighbouring blocks but hardly out of a tile, so
    // a tile's sums keep their ratio however blurred either frame is. A tile with a block near clipping or black,
    // or one the frame does not show whole, is left out.
    constexpr int32_t kTile = 8;
    std::vector<double> ratios[3];
    double totals[2][3] = {};
    for (int32_t ty = 0; ty + kTile <= reference.blocksY; ty += kTile)
        for (int32_t tx = 0; tx + kTile <= reference.blocksX; tx += kTile) {
            double sums[2][3] = {};
            bool whole = true;
            for (int32_t y = ty; y < ty + kTile && whole; ++y)
                for (int32_t x = tx; x < tx + kTile && whole; ++x) {
                    const MappedPoint p = mapPoint(T, width, height, (x + 0.5) * B - 0.5, (y + 0.5) * B - 0.5);
                    const double u = (p.x + 0.5) / B - 0.5, v = (p.y + 0.5) / B - 0.5;
                    whole = u >= 0 && v >= 0 && u <= frame.blocksX - 1 && v <= frame.blocksY - 1;
                    const float* m = &reference.means[(size_t(y) * reference.blocksX + x) * 3];
                    for (int32_t c = 0; c < 3 && whole; ++c) {
                        const float f = sampleAt(frame, u, v, c);
                        whole = m[c] >= 0.01f && m[c] <= 0.95f && f >= 0.01f && f <= 0.95f;
                        sums[0][c] += m[c], sums[1][c] += f;
                    }
                }
            if (!whole) continue;
            for (int32_t c = 0; c < 3; ++c) {
                ratios[c].push_back(sums[0][c] / sums[1][c]);
                totals[0][c] += sums[0][c], totals[1][c] += sums[1][c];
            }
        }
    if (ratios[0].size() < 4) return gains;
    for (int32_t c = 0; c < 3; ++c) {
        // A change of exposure or colour moves every tile alike, so the typical tile and the whole overlap agree
        // on it; where they do not, the frames' content differs (highlights that defocus spreads, something that
        // moved), and the frame is left as it is.
        const double g = std::clamp(robustMean(ratios[c]), 0.25, 4.0), whole = totals[0][c] / totals[1][c];
        gains[size_t(c)] = std::fabs(g - whole) < std::fabs(g - 1) / 3 ? static_cast<float>(g) : 1.0f;
    }
    return gains;
}

void toTypicalExposure(std::vector<ChannelGains>& gains) {
    if (gains.empty()) return;
    for (size_t c = 0; c < 3; ++c) {
        std::vector<float> channel;
        for (const ChannelGains& g : gains) channel.push_back(g[c]);
        std::sort(channel.begin(), channel.end());
        const float typical = channel[channel.size() / 2];
        for (ChannelGains& g : gains) {
            const double relative = double(g[c]) / typical;
            g[c] = std::fabs(relative - 1) < kLeastDrift ? 1.0f : static_cast<float>(relative);
        }
    }
}

void applyGains(uint16_t* samples, size_t count, const ChannelGains& gains) {
    for (size_t i = 0; i + 2 < count; i += 3)
        for (size_t c = 0; c < 3; ++c)
            samples[i + c] = static_cast<uint16_t>(std::min(float(samples[i + c]) * gains[c] + 0.5f, 65535.0f));
}

}  // namespace tv
