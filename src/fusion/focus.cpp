// Focus measure and colour planes. The energy pass reads clamped neighbours: interior pixels run a vector at a
// time, the two pixels at each row end through the scalar kernel.
#include "fusion/focus.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/focus_kernels.h"

namespace tv {

GrayImage focusOfFrame(const Image16& frame, int32_t c) {
    GrayImage Y = GrayImage::uninitialized(frame.width, frame.height);
    toLuminance(frame, Y, frame.height);
    return focusMeasure(Y, c);
}

GrayImage focusMeasure(const GrayImage& I, int32_t c) {
    const int32_t w = I.width, h = I.height;
    GrayImage M = GrayImage::uninitialized(w, h), G = GrayImage::uninitialized(w, h);
    const kernels::FocusKernels& k = kernels::focusKernels();
    auto rowAt = [&](int32_t y) { return &I.data[size_t(std::min(std::max(y, 0), h - 1)) * w]; };
    ParallelRows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const kernels::FocusRows rows{rowAt(y - 2), rowAt(y - 1), rowAt(y), rowAt(y + 1), rowAt(y + 2)};
            k.energyRow(rows, &M.data[size_t(y) * w], &G.data[size_t(y) * w], w);
        }
    });
    // The score takes each part of a row of the box mean of G as it is formed, that mean never stored whole, and
    // takes the place of M, which it is the last to read.
    GrayImage D = std::move(M);
    boxMeanRows(G, std::max(2, c / 2), [&](int32_t y, int32_t x0, int32_t x1, const float* Gb) {
        const size_t o = size_t(y) * w + x0;
        k.scoreRow(&D.data[o], &G.data[o], Gb, &D.data[o], x1 - x0);
    });
    G.release();
    GrayImage E = boxMean(D, std::max(2, c));
    D.release();
    // Smoothed for c >= 1 (the filter returns its input otherwise); either way no score is left below 0.
    return guidedFilter(I, std::move(E), c, 2e-4f, true);
}

void splitPlanes(const Image16& source, RgbPlanes& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
            target.r.data[i] = static_cast<float>(source.samples[3 * i]) * kSampleScale;
            target.g.data[i] = static_cast<float>(source.samples[3 * i + 1]) * kSampleScale;
            target.b.data[i] = static_cast<float>(source.samples[3 * i + 2]) * kSampleScale;
        }
    });
}

void splitPlane(const Image16& source, int c, GrayImage& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
            target.data[i] = static_cast<float>(source.samples[3 * i + c]) * kSampleScale;
    });
}

void planesLuminance(const RgbPlanes& source, GrayImage& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
            target.data[i] = source.b.data[i] * 0.0722f + (source.r.data[i] * 0.2126f + source.g.data[i] * 0.7152f);
    });
}

void planesToImage16(const RgbPlanes& source, Image16& target) {
    const int32_t w = source.width;
    ParallelRows(source.height, [&](int32_t y0, int32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
            target.samples[3 * i] = toSample16(source.r.data[i]);
            target.samples[3 * i + 1] = toSample16(source.g.data[i]);
            target.samples[3 * i + 2] = toSample16(source.b.data[i]);
        }
    });
}

}  // namespace tv
