// Selective fusion. Per frame and level the evidence is the colour band energy (each plane's level less the
// expansion of the next, squared and summed), box-averaged; then, bottom-up, plus a share of the evidence
// below (reduced), and top-down, plus a share of the evidence above (expanded). Decisions are kept consistent
// across scales in the spirit of the subband consistency of Forster, Van De Ville, Berent, Sage and Unser (complex
// wavelets for extended depth of field, 2004): detail found at a fine scale supports the coarser bands of the same
// region, and a coarse decision carries into faint fine bands. A frame's weight grows with the sixth power of its
// evidence once that evidence clearly exceeds what the stack's noise gives there, so that where no frame holds
// detail the frames count alike and their noise averages. The noise is the stack's finest-band noise per channel
// and brightness (fusion/frame_noise.h: a robust quantile of the finest band, in the spirit of Donoho's MAD of the
// finest wavelet coefficients), measured before fusion or, failing that, the least the frames so far showed, and
// carried to every level by the band energy white noise has there. On the coarse levels,
// where the evidence gathered from nearby edges reaches into wide flat areas, a fused band that differs from the
// plain mean of the frames' bands by no more than noise takes the mean. Each plane's Gaussian levels are formed
// once a frame, for the evidence and then for the bands. Besides the shared filters, only elementwise loops and
// integer histograms: vector builds, scalar builds and any thread count give the same bits.
#include "fusion/selective.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "base/parallel_rows.h"
#include "filters/filters.h"
#include "fusion/frame_noise.h"
#include "fusion/pyramid.h"

namespace tv {
namespace {

// The weight is 1 + (gate x evidence / scale)^kPower, the gate opening from kGateFrom to kGateFrom + kGateSpan
// times the frame's noise floor there, the scale the floor held above a least scale: sharp enough that the
// clearly sharpest frame dominates a coefficient, soft enough that near-ties blend. The ratio is held within
// [0, kMostRatio], so that a sum over thousands of frames cannot overflow.
constexpr int32_t kPower = 6;
constexpr float kMostRatio = 1e5f;
constexpr float kGateFrom = 1.5f, kGateSpan = 1.0f;
// The floor is never below 1e-5 (1 / kMostGate), so that frames without noise (rendered, or denoised) still open a
// gate only for evidence; the scale never below 3e-4 (1 / kMostInverse), the energy of faint clean detail, below
// which frames whose gates are open blend rather than one taking the coefficient.
constexpr float kMostGate = 1e5f, kMostInverse = 1.0f / 3e-4f;
// Bottom-up, each level from the second adds this share of the evidence below it, reduced: where a frame holds
// fine detail in a region, its coarser bands there count for it too.
constexpr float kGather = 1.5f;
// Top-down, levels 0 and 1 add this share of the evidence above, expanded; coarser levels the second.
constexpr float kFineCarry = 0.1f, kCoarseCarry = 0.3f;
// From this level on, the frames' plain band sums are kept, and a fused band within noise of their mean takes it:
// with z the sum over the channels of the squared difference over a frame's band noise (plus the tolerance's
// square), the mean below kAgreeBelow, the fused band above kAgreeBelow + kAgreeSpan, between them in proportion.
constexpr int32_t kPlainFrom = 3;
constexpr float kAgreeBelow = 12.0f, kAgreeSpan = 36.0f;
// Differences of coarse bands below this (a sixteenth of an 8-bit level) count as agreement even where the noise
// is smaller still: what they would change cannot be seen, and the mean holds less noise.
constexpr float kAgreeTolerance = 2.5e-4f;
// The noise is read from a table of this many steps of brightness per channel, made for each frame.
constexpr int32_t kTable = 256;

// The sizes of the levels of a width x height pyramid of levels levels.
LevelSizes sizesOf(int32_t width, int32_t height, int32_t levels) {
    LevelSizes sizes;
    for (int32_t i = 0, w = width, h = height; i < levels; ++i) {
        sizes.widths.push_back(w), sizes.heights.push_back(h);
        w = std::max((w + 1) / 2, 1), h = std::max((h + 1) / 2, 1);
    }
    return sizes;
}

}  // namespace

// Per level of a levels-level pyramid, what noise of unit variance in one plane gives: its band variance (the
// top level's own variance there) and its evidence (after the windows, which keep means, and the bottom-up and
// top-down shares). Measured on a frame of white noise through the band sums' own levels.
SelectiveAccumulator::NoiseGains SelectiveAccumulator::noiseGains(int32_t levels) {
    constexpr int32_t kSide = 512;
    Image16 noise;
    noise.resizeForOverwrite(kSide, kSide);
    uint32_t state = 20270103u;
    auto uniform = [&] {
        state = state * 1664525u + 1013904223u;
        return ((state >> 8) + 0.5) / double(1 << 24);
    };
    constexpr double kSigma = 655.0;
    for (size_t i = 0; i < noise.samples.size(); i += 3) {
        const double z = std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
        noise.samples[i] = noise.samples[i + 1] = noise.samples[i + 2] = uint16_t(32768 + std::lround(kSigma * z));
    }
    const int32_t own = pyramidLevelCount(kSide, kSide);
    const LevelSizes sizes = sizesOf(kSide, kSide, own);
    std::vector<std::vector<double>> rows(static_cast<size_t>(own));
    for (int32_t i = 0; i < own; ++i) rows[size_t(i)].assign(size_t(sizes.heights[size_t(i)]), 0.0);
    const std::vector<GrayImage> levelsOfNoise = planeLevels(noise, 0, sizes);
    forLevelRows(noise, 0, sizes, levelsOfNoise, [&](int32_t i, int32_t y, const float* l, const float* U) {
        if (!U) return;
        double sum = 0;
        for (int32_t x = 0; x < sizes.widths[size_t(i)]; ++x) sum += double(l[x] - U[x]) * double(l[x] - U[x]);
        rows[size_t(i)][size_t(y)] = sum;
    });
    const double variance = (kSigma * double(kSampleScale)) * (kSigma * double(kSampleScale));
    std::vector<double> band;
    for (int32_t i = 0; i + 1 < own; ++i) {
        double sum = 0;
        for (double r : rows[size_t(i)]) sum += r;
        band.push_back(sum / (double(sizes.widths[size_t(i)]) * sizes.heights[size_t(i)]) / variance);
    }
    // Beyond the levels the noise frame has bands at, the band variance falls as it does between its last two;
    // the top level's own variance is taken as its band's.
    while (int32_t(band.size()) < levels) band.push_back(band.back() * band.back() / band[band.size() - 2]);
    NoiseGains gains;
    gains.band.assign(band.begin(), band.begin() + levels);
    std::vector<double> up(static_cast<size_t>(levels));
    gains.evidence.assign(size_t(levels), 0.0);
    for (int32_t i = 0; i < levels; ++i) up[size_t(i)] = band[size_t(i)] + (i > 0 ? kGather * up[size_t(i - 1)] : 0.0);
    for (int32_t i = levels - 1; i >= 0; --i)
        gains.evidence[size_t(i)] =
            up[size_t(i)] + (i + 1 < levels ? (i < 2 ? kFineCarry : kCoarseCarry) * gains.evidence[size_t(i + 1)] : 0.0);
    return gains;
}

SelectiveAccumulator::SelectiveAccumulator(int32_t width, int32_t height, int32_t smoothing, const NoiseModel& noise)
    : width_(width), height_(height), smoothing_(std::min(std::max(smoothing, 1), 64)), noise_(noise) {
    allocateBandSums(width, height, pyramidLevelCount(width, height), levels_, levelSums_, levelWeights_);
    const int32_t L = int32_t(levels_.widths.size());
    gains_ = noiseGains(L);
    for (int32_t i = kPlainFrom; i < L; ++i) plainSums_.emplace_back(levels_.widths[size_t(i)], levels_.heights[size_t(i)], 0.0f);
}

void SelectiveAccumulator::accumulate(int32_t, const Image16& frame) {
    const int32_t L = int32_t(levels_.widths.size()), t = L - 1;
    // The band energy of the three colour planes, summed, per level; the top level's is its local contrast.
    // Colour counts: an occluding edge between two colours of one luminance is an edge all the same.
    // Each plane's levels are formed once, for the evidence and then for the bands; its noise is read off its
    // finest band on the way.
    std::vector<GrayImage> evidence(L);
    for (int32_t i = 0; i < L; ++i) evidence[i] = GrayImage(levels_.widths[i], levels_.heights[i], 0.0f);
    std::vector<std::vector<GrayImage>> planes(3);
    GrayImage top = GrayImage::uninitialized(levels_.widths[t], levels_.heights[t]);
    for (int32_t k = 0; k < 3; ++k) {
        planes[k] = planeLevels(frame, k, levels_);
        forLevelRows(frame, k, levels_, planes[k], [&](int32_t i, int32_t y, const float* l, const float* U) {
            const int32_t w = levels_.widths[i];
            float* e = &evidence[i].data[size_t(y) * w];
            if (U) {
                for (int32_t x = 0; x < w; ++x) {
                    const float d = l[x] - U[x];
                    e[x] = d * d + e[x];
                }
            } else {
                std::copy(l, l + w, &top.data[size_t(y) * w]);
            }
        });
        const GrayImage mean = boxMean(top, 2);
        GrayImage& e = evidence[t];
        forPixels(e.width, e.height, [&](size_t p) {
            const float d = top.data[p] - mean.data[p];
            e.data[p] = d * d + e.data[p];
        });
    }
    top.release();
    const NoiseModel noise = noiseOf(frame);
    // Windows: none at level 0, so that detail beside an edge is judged on its own; max(1, S / 6) at level 1,
    // max(1, S / 12) above, and 2 for the top's contrast.
    for (int32_t i = 1; i <= t; ++i) {
        const int32_t radius = i == t ? 2 : std::max(1, smoothing_ / (i == 1 ? 6 : 12));
        evidence[i] = boxMean(evidence[i], radius);
    }
    for (int32_t i = 1; i <= t; ++i) {
        const GrayImage below = reduceHalf(evidence[i - 1]);
        GrayImage& e = evidence[i];
        forPixels(e.width, e.height, [&](size_t p) { e.data[p] = kGather * below.data[p] + e.data[p]; });
    }
    for (int32_t i = t - 1; i >= 0; --i) {
        GrayImage& e = evidence[i];
        const float carry = i < 2 ? kFineCarry : kCoarseCarry;
        expandBilinearRows(evidence[i + 1], e.width, e.height, [&](int32_t y, const float* E) {
            float* row = &e.data[size_t(y) * e.width];
            for (int32_t x = 0; x < e.width; ++x) row[x] = carry * E[x] + row[x];
        });
    }
    // The evidence becomes the weights, in place. Against the noise floor of each pixel's brightness in each
    // channel there, a gate opens as the evidence rises from kGateFrom to kGateFrom + kGateSpan floors, and the
    // weight is 1 + (gate x evidence / scale)^6: where the gates stay shut the frames count alike, where they are
    // open the frames' weights stand to each other as the sixth powers of their evidence. Level 0, which has no
    // window, takes the gate of level 1 (whose evidence gathers its own), so both are formed together, each level-1
    // pixel for the four level-0 pixels below it.
    std::array<std::array<float, kTable + 1>, 3> table;
    for (int32_t k = 0; k < 3; ++k)
        for (int32_t j = 0; j <= kTable; ++j) table[size_t(k)][size_t(j)] = noise.at(k, float(j) / kTable);
    auto floorAt = [&](int32_t i, size_t p) {
        float variance = 0;
        for (int32_t k = 0; k < 3; ++k) {
            const float v = planes[k][i].data[p] * float(kTable) + 0.5f;
            const int32_t j = v > 0.0f ? (v < float(kTable) ? int32_t(v) : kTable) : 0;
            variance = variance + table[size_t(k)][size_t(j)];
        }
        return variance;
    };
    auto weightOf = [](float r) {
        r = r < kMostRatio ? r : kMostRatio;
        float w = r;
        for (int32_t j = 1; j < kPower; ++j) w = w * r;
        return w + 1.0f;
    };
    // Of the evidence over the floor (held above kLeastFloor, so its reciprocal below kMostGate) and the
    // reciprocal of the scale: one division a pixel.
    auto gateOf = [](float evidence, float inverseFloor) {
        inverseFloor = inverseFloor < kMostGate ? inverseFloor : kMostGate;
        const float g = (evidence * inverseFloor - kGateFrom) * (1.0f / kGateSpan);
        return g > 0.0f ? (g < 1.0f ? g : 1.0f) : 0.0f;
    };
    auto inverseScaleOf = [](float inverseFloor) { return inverseFloor < kMostInverse ? inverseFloor : kMostInverse; };
    const float gain0 = float(gains_.evidence[0] / gains_.band[0]);
    if (L == 1) {
        // One level (a tiny frame): its own brightness and gate.
        GrayImage& e = evidence[0];
        GrayImage& weights = levelWeights_[0];
        forPixels(e.width, e.height, [&](size_t p) {
            float variance = 0;
            for (int32_t k = 0; k < 3; ++k) variance = variance + noise.at(k, float(frame.samples[p * 3 + k]) * kSampleScale);
            const float inverse = 1.0f / (gain0 * variance);
            const float w = weightOf(gateOf(e.data[p], inverse) * (e.data[p] * inverseScaleOf(inverse)));
            e.data[p] = w;
            weights.data[p] = w + weights.data[p];
        });
    } else {
        GrayImage &e0 = evidence[0], &e1 = evidence[1];
        GrayImage &w0 = levelWeights_[0], &w1 = levelWeights_[1];
        const float inverseGain0 = 1.0f / gain0, inverseGain1 = float(gains_.band[0] / gains_.evidence[1]);
        // The noise of levels 0 and 1 is read at the brightness of level 2 (where there is one): it changes
        // slowly with brightness, and a quarter of the reads do.
        const int32_t at = L > 2 ? 2 : 1, up = at - 1;
        const int32_t atWidth = levels_.widths[size_t(at)];
        ParallelRows(e1.height, [&](int32_t y0, int32_t y1) {
            // Per level-1 row, the factor of level 0's evidence in its ratio, then spread over the two level-0
            // rows below it, so that their loops run straight along a row.
            std::vector<float> factor(static_cast<size_t>(e1.width)), spread(static_cast<size_t>(e0.width));
            std::vector<float> inverses(static_cast<size_t>(atWidth));
            int32_t inversesRow = -1;
            for (int32_t y = y0; y < y1; ++y) {
                float* e = &e1.data[size_t(y) * e1.width];
                float* sum = &w1.data[size_t(y) * e1.width];
                if ((y >> up) != inversesRow) {
                    inversesRow = y >> up;
                    for (int32_t x = 0; x < atWidth; ++x)
                        inverses[size_t(x)] = 1.0f / floorAt(at, size_t(inversesRow) * atWidth + x);
                }
                for (int32_t x = 0; x < e1.width; ++x) {
                    const float inverse = inverses[size_t(x >> up)];
                    const float inverse1 = inverse * inverseGain1, gate = gateOf(e[x], inverse1);
                    factor[size_t(x)] = gate * inverseScaleOf(inverse * inverseGain0);
                    const float w = weightOf(gate * (e[x] * inverseScaleOf(inverse1)));
                    e[x] = w;
                    sum[x] = w + sum[x];
                }
                for (int32_t x = 0; x < e0.width; ++x) spread[size_t(x)] = factor[size_t(x >> 1)];
                for (int32_t fy = 2 * y; fy < std::min(2 * y + 2, e0.height); ++fy) {
                    float* f = &e0.data[size_t(fy) * e0.width];
                    float* fs = &w0.data[size_t(fy) * e0.width];
                    for (int32_t x = 0; x < e0.width; ++x) {
                        const float w = weightOf(spread[size_t(x)] * f[x]);
                        f[x] = w;
                        fs[x] = w + fs[x];
                    }
                }
            }
        });
        for (int32_t i = 2; i < L; ++i) {
            GrayImage& e = evidence[i];
            GrayImage& weights = levelWeights_[i];
            const float inverseGain = float(gains_.band[0] / gains_.evidence[size_t(i)]);
            forPixels(e.width, e.height, [&](size_t p) {
                const float inverse = inverseGain / floorAt(i, p);
                const float w = weightOf(gateOf(e.data[p], inverse) * (e.data[p] * inverseScaleOf(inverse)));
                e.data[p] = w;
                weights.data[p] = w + weights.data[p];
            });
        }
    }
    addWeightedBands(frame, levels_, evidence, levelSums_, std::move(planes), &plainSums_, kPlainFrom);
    ++framesAdded_;
}

NoiseModel SelectiveAccumulator::noiseOf(const Image16& frame) {
    if (noise_.known) return noise_;
    // Without the stack's noise measured beforehand, the least each channel's brightness bin showed in the frames
    // so far.
    const FrameNoise own = frameNoise(frame);
    for (int32_t k = 0; k < 3; ++k)
        for (int32_t b = 0; b < kNoiseBins; ++b) {
            float& least = seenNoise_.variance[size_t(k)][size_t(b)];
            const float v = own.variance[size_t(k)][size_t(b)];
            if (v > 0 && (least == 0 || v < least)) least = v;
        }
    return stackNoise({seenNoise_});
}

Image16 SelectiveAccumulator::finalize() {
    Image16 result;
    result.reset(width_, height_);
    if (framesAdded_ < 1) return result;
    const int32_t L = int32_t(levels_.widths.size()), t = L - 1;
    divideWeightedSums(levelSums_, levelWeights_, levels_);
    // The plain mean of the frames' coarse bands; its Gaussian levels give the brightness its noise depends on.
    const float perFrame = 1.0f / float(framesAdded_);
    const NoiseModel noise = noise_.known ? noise_ : stackNoise({seenNoise_});
    for (RgbPlanes& plain : plainSums_)
        for (int32_t k = 0; k < 3; ++k) {
            GrayImage& p = plain.plane(k);
            forPixels(p.width, p.height, [&](size_t i) { p.data[i] = p.data[i] * perFrame; });
        }
    // From the top down: each level's Gaussian of the mean (the mean's band plus the expansion of the Gaussian
    // above, which then replaces the band), and a fused band within noise of the mean's band takes the mean.
    for (int32_t i = t; i >= kPlainFrom; --i) {
        RgbPlanes& mean = plainSums_[size_t(i - kPlainFrom)];
        RgbPlanes level(mean.width, mean.height);
        for (int32_t k = 0; k < 3; ++k) {
            if (i == t) {
                level.plane(k).data = mean.plane(k).data;
                continue;
            }
            expandBilinearRows(plainSums_[size_t(i + 1 - kPlainFrom)].plane(k), mean.width, mean.height,
                               [&](int32_t y, const float* E) {
                                   const size_t o = size_t(y) * mean.width;
                                   for (int32_t x = 0; x < mean.width; ++x)
                                       level.plane(k).data[o + x] = mean.plane(k).data[o + x] + E[x];
                               });
        }
        RgbPlanes& fused = levelSums_[size_t(i)];
        const float gain = float(gains_.band[size_t(i)] / gains_.band[0]);
        forPixels(fused.width, fused.height, [&](size_t p) {
            float z = 0;
            for (int32_t k = 0; k < 3; ++k) {
                const float d = fused.plane(k).data[p] - mean.plane(k).data[p];
                float variance = gain * noise.at(k, level.plane(k).data[p]);
                variance = variance + kAgreeTolerance * kAgreeTolerance;
                variance = variance > 1e-12f ? variance : 1e-12f;
                z = d * d / variance + z;
            }
            float a = (z - kAgreeBelow) * (1.0f / kAgreeSpan);
            a = a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f;
            for (int32_t k = 0; k < 3; ++k) {
                float& f = fused.plane(k).data[p];
                f = mean.plane(k).data[p] + a * (f - mean.plane(k).data[p]);
            }
        });
        mean = std::move(level);
    }
    std::vector<RgbPlanes>().swap(plainSums_);
    const RgbPlanes R = collapseBands(levelSums_, levels_);
    planesToImage16(R, result);
    return result;
}

}  // namespace tv
