// Detail of a frame, and the defocus-matched motion: each candidate blur is a Gaussian on a copy reduced by
// halves, the sharp copy blurred, the pair compared by the registration score of their structure levels, and the
// best candidate's pair estimated coarse to fine from the start given.
#include "align/defocus_match.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filters.h"

namespace tv {
namespace {

// image, then its halvings up to count of them (fewer when it gets too small to halve).
std::vector<GrayImage> halvings(const GrayImage& image, int32_t count) {
    std::vector<GrayImage> out{image};
    while (static_cast<int32_t>(out.size()) <= count && std::min(out.back().width, out.back().height) >= 64)
        out.push_back(reduceHalf(out.back()));
    return out;
}

// A Gaussian blur of sigma pixels (taps to 3 sigma, edges repeated), a row pass then a column pass; each output
// is one sum in tap order, so the thread count changes nothing.
GrayImage blurredBy(const GrayImage& image, double sigma) {
    if (sigma < 0.3) return image;
    const int32_t r = static_cast<int32_t>(std::ceil(3 * sigma)), w = image.width, h = image.height;
    std::vector<float> taps(size_t(2 * r + 1));
    double total = 0;
    for (int32_t i = -r; i <= r; ++i) total += taps[size_t(i + r)] = static_cast<float>(std::exp(-0.5 * i * i / (sigma * sigma)));
    for (float& t : taps) t = static_cast<float>(t / total);
    GrayImage across = GrayImage::uninitialized(w, h), out = GrayImage::uninitialized(w, h);
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const float* row = &image.data[size_t(y) * w];
            for (int32_t x = 0; x < w; ++x) {
                float sum = 0;
                for (int32_t i = -r; i <= r; ++i) sum += taps[size_t(i + r)] * row[std::clamp(x + i, 0, w - 1)];
                across.data[size_t(y) * w + x] = sum;
            }
        }
    });
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < w; ++x) {
                float sum = 0;
                for (int32_t i = -r; i <= r; ++i)
                    sum += taps[size_t(i + r)] * across.data[size_t(std::clamp(y + i, 0, h - 1)) * w + x];
                out.data[size_t(y) * w + x] = sum;
            }
    });
    return out;
}

MotionEstimate scaledShift(MotionEstimate m, float factor) {
    m.tx *= factor, m.ty *= factor;
    return m;
}

}  // namespace

FrameDetail frameDetail(const GrayImage& work) {
    if (work.width < 1 || work.height < 1) return {};
    GrayImage fine = work;
    while (std::max(fine.width, fine.height) > kDetailSide) fine = reduceHalf(fine);
    return detailOf(fine, reduceHalf(reduceHalf(fine)));
}

FrameDetail detailOf(const GrayImage& fine, const GrayImage& coarse) {
    FrameDetail d;
    if (fine.width < 1 || fine.height < 1) return d;
    const GrayImage g = sobelMagnitude(fine);
    std::vector<float> values(g.data.begin(), g.data.end());
    double sum = 0;
    for (const float v : values) sum += v;
    const size_t q = static_cast<size_t>(0.99 * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + q, values.end());
    d.strength = values[q];
    if (coarse.width > 0 && coarse.height > 0) {
        const GrayImage c = sobelMagnitude(coarse);
        double coarseSum = 0;
        for (const float v : c.data) coarseSum += v;
        const double coarseMean = coarseSum / double(c.data.size()) / 4;
        d.fineness = coarseMean > 0 ? sum / double(values.size()) / coarseMean : 0;
    }
    return d;
}

DefocusMatch matchDefocus(const GrayImage& sharp, const GrayImage& blurred, const MotionEstimate& start) {
    DefocusMatch best;
    double bestScore = 0;
    bool found = false;
    static constexpr float kSigmas[] = {0, 2, 4, 8, 16, 32, 64, 128};
    const std::vector<GrayImage> sharpLevels = halvings(sharp, 6), blurredLevels = halvings(blurred, 6);
    const int32_t deepest = static_cast<int32_t>(std::min(sharpLevels.size(), blurredLevels.size())) - 1;
    for (const float sigma : kSigmas) {
        const int32_t level =
            std::min(deepest, sigma <= 3 ? 0 : static_cast<int32_t>(std::floor(std::log2(sigma / 2.0f))));
        DefocusMatch match;
        match.sigma = sigma, match.reduction = std::ldexp(1.0f, -level);
        match.sharp = blurredBy(sharpLevels[size_t(level)], sigma * match.reduction);
        match.blurred = blurredLevels[size_t(level)];
        match.sharpStructure = structureLevel(match.sharp);
        match.blurredStructure = structureLevel(match.blurred);
        const double score = matchScore(match, start);
        if (!found || score > bestScore) best = std::move(match), bestScore = score, found = true;
    }
    return best;
}

double matchScore(const DefocusMatch& match, const MotionEstimate& m) {
    return registrationScore(match.sharpStructure, match.blurredStructure, m, match.reduction);
}

MotionEstimate refineOnMatch(const DefocusMatch& match, const MotionEstimate& m, bool breathing) {
    const MotionPyramid first = buildMotionPyramid(match.sharp, false), second = buildMotionPyramid(match.blurred, false);
    if (first.levels.empty()) return m;
    return scaledShift(refineMotion(first, second, breathing, scaledShift(m, match.reduction)), 1.0f / match.reduction);
}

}  // namespace tv
