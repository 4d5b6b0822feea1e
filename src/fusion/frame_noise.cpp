// Frame noise: the tiles of a channel are laid side by side into one image, each with a margin of its own pixels,
// so that one halving and one expansion give every tile's finest band (the margin keeps the tiles from reaching
// into each other); quantiles come from a histogram of the squares' float exponent and top mantissa bits.
#include "fusion/frame_noise.h"

#include <algorithm>
#include <cstring>

#include "filters/filters.h"

namespace tv {
namespace {

// Estimates the noise variance of each colour channel at 16 brightness levels, first per frame and
// then for a whole stack. frameNoise subtracts a smoothed copy from sampled tiles and passes the
// squared differences to one BandHistogram per channel, whose variances method turns a low
// quantile into a variance. stackNoise then merges the finished frame measurements. Throughout, a
// variance of 0 means that nothing was measured, not that there is no noise.
constexpr int32_t kKeyBits = 3;
constexpr uint32_t kLow = 0x2a000000u >> (23 - kKeyBits);   // about 1.1e-13
constexpr uint32_t kHigh = 0x3f800000u >> (23 - kKeyBits);  // 1
// The shift leaves the exponent and three mantissa bits, eight keys per doubling: keys 672 to
// 1016, 345 in all.
constexpr uint32_t kKeys = kHigh - kLow + 1;
constexpr double kQuantile = 0.25, kQuantileOfVariance = 0.1015, kLeastShare = 0.01;
constexpr int32_t kTile = 96, kMargin = 8, kTilesX = 6, kTilesY = 4;

// The bits of non-negative floats sort like integers, so key order is value order, which the
// quantile walk needs. Values out of range, 0 included, go to the end keys.
uint32_t keyOf(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return std::min(kHigh, std::max(kLow, bits >> (23 - kKeyBits)));
}

float valueOf(uint32_t key) {  // the middle of the key's range
    // Key 1008 covers 0.5 to 0.5625; setting the next lower bit gives 0.53125.
    const uint32_t bits = (key << (23 - kKeyBits)) | (1u << (22 - kKeyBits));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace

BandHistogram::BandHistogram() : counts_(size_t(kNoiseBins) * kKeys, 0) {}

void BandHistogram::add(float square, float brightness) {
    // Brightness 0.5 falls in bin 8, and 1.0 would give 16, so it is held to 15.
    const int32_t bin = std::min(kNoiseBins - 1, std::max(0, int32_t(brightness * kNoiseBins)));
    ++counts_[size_t(bin) * kKeys + (keyOf(square) - kLow)];
}

void BandHistogram::add(const BandHistogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
}

std::array<float, kNoiseBins> BandHistogram::variances() const {
    std::array<float, kNoiseBins> out{};
    std::array<uint64_t, kNoiseBins> totals{};
    uint64_t all = 0;
    for (int32_t b = 0; b < kNoiseBins; ++b) {
        for (uint32_t i = 0; i < kKeys; ++i) totals[size_t(b)] += counts_[size_t(b) * kKeys + i];
        all += totals[size_t(b)];
    }
    for (int32_t b = 0; b < kNoiseBins; ++b) {
        const uint64_t total = totals[size_t(b)];
        // A bin needs at least 64 samples and 1% of the channel's total; otherwise it stays 0.
        if (total < 64 || double(total) < kLeastShare * double(all)) continue;
        uint64_t seen = 0;
        uint32_t i = 0;
        // Stops at the key where the running count reaches a quarter. With 400 samples and counts
        // 60, 50, ... the target is 100, so it stops at the second key.
        while (double(seen + counts_[size_t(b) * kKeys + i]) < kQuantile * double(total))
            seen += counts_[size_t(b) * kKeys + i++];
        out[size_t(b)] = float(valueOf(kLow + i) / kQuantileOfVariance);
    }
    return out;
}

FrameNoise frameNoise(const Image16& frame) {
    FrameNoise noise;
    const int32_t side = kTile + 2 * kMargin;
    const int32_t nx = std::max(1, std::min(kTilesX, frame.width / side));
    const int32_t ny = std::max(1, std::min(kTilesY, frame.height / side));
    // A frame smaller than a tile is one tile of its own size.
    const int32_t tw = std::min(side, frame.width), th = std::min(side, frame.height);
    // Small tiles get a smaller margin so that an inside remains: a 20 x 20 frame has margin 5.
    const int32_t margin = std::min(kMargin, std::min(tw, th) / 4);
    const int32_t W = nx * tw, H = ny * th;
    for (int32_t k = 0; k < 3; ++k) {
        GrayImage mosaic = GrayImage::uninitialized(W, H);
        for (int32_t j = 0; j < ny; ++j)
            for (int32_t i = 0; i < nx; ++i) {
                // Tiles spread evenly over the frame.
                const int32_t x0 = nx > 1 ? int32_t(int64_t(frame.width - tw) * i / (nx - 1)) : 0;
                // The first tile touches the top and the last the bottom: height 1112 with four
                // tiles of 112 gives 0, 333, 666 and 1000. A single tile would divide by 0, hence
                // the test.
                const int32_t y0 = ny > 1 ? int32_t(int64_t(frame.height - th) * j / (ny - 1)) : 0;
                for (int32_t y = 0; y < th; ++y)
                    for (int32_t x = 0; x < tw; ++x)
                        mosaic.data[size_t(j * th + y) * W + i * tw + x] =
                            float(frame.samples[(size_t(y0 + y) * frame.width + x0 + x) * 3 + k]) * kSampleScale;
            }
        const GrayImage expanded = expandBilinear(reduceHalf(mosaic), W, H);
        BandHistogram histogram;
        for (int32_t j = 0; j < ny; ++j)
            for (int32_t i = 0; i < nx; ++i)
                for (int32_t y = j * th + margin; y < (j + 1) * th - margin; ++y)
                    for (int32_t x = i * tw + margin; x < (i + 1) * tw - margin; ++x) {
                        const size_t p = size_t(y) * W + x;
                        const float d = mosaic.data[p] - expanded.data[p];
                        // The bin comes from the smoothed value, which a pixel's own noise moves
                        // less.
                        histogram.add(d * d, expanded.data[p]);
                    }
        noise.variance[size_t(k)] = histogram.variances();
    }
    return noise;
}

NoiseModel stackNoise(const std::vector<FrameNoise>& frames) {
    NoiseModel model;
    for (int32_t k = 0; k < 3; ++k) {
        std::array<float, kNoiseBins> least{};
        for (const FrameNoise& f : frames)
            for (int32_t b = 0; b < kNoiseBins; ++b) {
                const float v = f.variance[size_t(k)][size_t(b)];
                if (v > 0 && (least[size_t(b)] == 0 || v < least[size_t(b)])) least[size_t(b)] = v;
            }
        bool any = false;
        for (int32_t b = 0; b < kNoiseBins; ++b) {
            float bound = 0;
            for (int32_t j = 0; j < kNoiseBins; ++j) {
                if (least[size_t(j)] <= 0) continue;
                const float vb = (b + 0.5f) / kNoiseBins + kNoiseFloorLevel, vj = (j + 0.5f) / kNoiseBins + kNoiseFloorLevel;
                // The ratio is at least 1, and exactly 1 for the bin itself, so a bound never
                // exceeds the bin's own measurement. Bins 0 and 1 have levels 0.05125 and 0.11375,
                // so a variance of 1e-6 in one allows about 2.2e-6 in the other.
                const float allowed = least[size_t(j)] * std::max(vb, vj) / std::min(vb, vj);
                if (bound == 0 || allowed < bound) bound = allowed;
            }
            model.variance[size_t(k)][size_t(b)] = bound;
            any = any || bound > 0;
        }
        // One channel without any measured bin makes the whole model unknown.
        if (!any) return NoiseModel{};
    }
    model.known = true;
    return model;
}

}  // namespace tv
