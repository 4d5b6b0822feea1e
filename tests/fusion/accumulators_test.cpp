#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "base/parallel_rows.h"
#include "fusion/accumulator.h"
#include "fusion/depth_map_internal.h"
#include "fusion/focus.h"
#include "imageio/loader.h"
#include "test_support.h"

using namespace tv;

namespace {

// Waves with seeded noise, so the same seed gives the same frame on each run. Values lie between
// 10000 and 51999 and fit 16 bits without wrapping; the channel number shifts the phase, which
// makes the three colours differ.
Image16 texture(int32_t w, int32_t h, uint32_t seed, double frequency = 0.7) {
    std::mt19937 rng(seed);
    Image16 img;
    img.reset(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img.samples[(size_t(y) * w + x) * 3 + c] = static_cast<uint16_t>(
                    30000 + 20000 * std::sin(frequency * x + c) * std::cos(frequency * 0.8 * y) + (rng() % 2000));
    return img;
}

struct Mode {
    const char* name;
    FusionMode mode;
};

const Mode kModes[] = {{"pyramid", FusionMode::Pyramid},
                        {"depth_map", FusionMode::DepthMap},
                        {"weighted", FusionMode::Weighted},
                        {"selective", FusionMode::Selective}};

Image16 fuse(FusionMode mode, const std::vector<Image16>& frames, int32_t w, int32_t h) {
    FusionAccumulator acc(mode, w, h, AccumulatorSettings{});
    Problem message;
    for (size_t k = 0; k < frames.size(); ++k) {
        Image16 frame = frames[k];
        std::vector<PlacedFrame> placed = {placedImage(frame, int32_t(k))};
        EXPECT_EQ(acc.add(placed, message), AddOutcome::Added);
    }
    return acc.finalize();
}

}  // namespace

TEST(Accumulators, LevelCounts) {
    // The smaller side decides: 32x1000 gets one level although it is long, 33x33 already gets two
    // and 66x66 three.
    struct Case {
        int32_t w, h, levels;
    } cases[] = {{6000, 4000, 7}, {100, 40, 2}, {40, 30, 1}, {66, 66, 3}, {33, 33, 2}, {32, 1000, 1}};
    for (auto c : cases) EXPECT_EQ(pyramidLevelCount(c.w, c.h), c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(PyramidAccumulator(100, 40, 12).levelCount(), 2);
}

TEST(Accumulators, NoneOneAndTwoIdenticalFrames) {
    const Image16 frame = texture(70, 45, 1);
    for (const auto& m : kModes) {
        const Image16 black = fuse(m.mode, {}, 70, 45);
        EXPECT_EQ(black.samples, SampleBuffer(70 * 45 * 3, 0)) << m.name;
        EXPECT_EQ(fuse(m.mode, {frame}, 70, 45).samples, frame.samples) << m.name;
        EXPECT_LE(tvtest::maxDifference(fuse(m.mode, {frame, frame}, 70, 45), frame), 1) << m.name;
    }
}

TEST(Accumulators, FlatFramesBlend) {
    Image16 a, b;
    a.reset(40, 30), b.reset(40, 30);
    std::fill(a.samples.begin(), a.samples.end(), 10000);
    std::fill(b.samples.begin(), b.samples.end(), 30000);
    for (const auto& m : kModes) {
        const Image16 r = fuse(m.mode, {a, b}, 40, 30);
        for (uint16_t s : r.samples) {
            // No mode may overshoot: blends of 10000 and 30000 stay between them.
            ASSERT_GE(s, 10000) << m.name;
            ASSERT_LE(s, 30000) << m.name;
        }
    }
    // Weighted: flat everywhere, so the plain mean of the normalised samples.
    const Image16 w = fuse(kModes[2].mode, {a, b}, 40, 30);
    EXPECT_NEAR(w.samples[0], 20000, 1);
    // Depth map: flat everywhere, so 0.15 of the candidate blend and 0.85 of the mean of all frames.
    const Image16 d = fuse(kModes[1].mode, {a, b}, 40, 30);
    // The mean's share is 0.85 * 20000 = 17000. The candidate blend lies between 10000 and 30000
    // and adds 1500 to 4500, so about 18500 to 21500 is expected, and the limits leave some room
    // around that.
    EXPECT_GE(d.samples[0], 17000);
    EXPECT_LE(d.samples[0], 23000);
}

TEST(Accumulators, ThreadCountChangesNothing) {
    const std::vector<Image16> frames = {texture(67, 300, 2, 0.9), texture(67, 300, 3, 0.2), texture(67, 300, 4, 1.7)};
    tvtest::ForcedThreads threads(1);
    for (const auto& m : kModes) {
        threads.set(1);
        const Image16 base = fuse(m.mode, frames, 67, 300);
        for (unsigned t : {2u, 8u, 32u}) {
            threads.set(t);
            EXPECT_EQ(fuse(m.mode, frames, 67, 300).samples, base.samples) << m.name << " threads " << t;
        }
    }
}

TEST(Accumulators, WeightedMatchesItsFormulaOverColourPlanes) {
    // Sums of plane * (max(F, 0)^2 + 1e-7) and of the weights, F the focus measure of the planes' luminance;
    // each colour kept apart, so a channel read from the wrong sample shows.
    const int32_t w = 53, h = 41;
    const std::vector<Image16> frames = {texture(w, h, 5, 0.9), texture(w, h, 6, 0.3), texture(w, h, 7, 1.4)};
    const int32_t smoothing = AccumulatorSettings{}.smoothing;
    RgbPlanes sums(w, h);
    GrayImage weights(w, h);
    for (const Image16& frame : frames) {
        RgbPlanes P(w, h);
        splitPlanes(frame, P);
        GrayImage Y(w, h);
        planesLuminance(P, Y);
        const GrayImage F = focusMeasure(Y, std::min(std::max(smoothing, 1), 64));
        for (size_t i = 0; i < F.data.size(); ++i) {
            const float x = F.data[i] > 0.0f ? F.data[i] : 0.0f;
            // The small constant keeps the weight above zero where no frame has any detail; such
            // pixels become the plain mean instead of a division by zero.
            const float weight = x * x + 1e-7f;
            // Multiply, then add the running sum: the final comparison is exact, so the float
            // operations follow a fixed order, one frame after the other.
            for (int c = 0; c < 3; ++c) sums.plane(c).data[i] = P.plane(c).data[i] * weight + sums.plane(c).data[i];
            weights.data[i] = weight + weights.data[i];
        }
    }
    Image16 expected;
    expected.reset(w, h);
    for (size_t i = 0; i < weights.data.size(); ++i) {
        // Every frame adds at least 1e-7, so after three frames the sum is far above this limit
        // and the division is taken.
        const float inv = weights.data[i] > 1e-12f ? 1.0f / weights.data[i] : 0.0f;
        for (int c = 0; c < 3; ++c) expected.samples[3 * i + c] = toSample16(sums.plane(c).data[i] * inv);
    }
    EXPECT_EQ(fuse(FusionMode::Weighted, frames, w, h).samples, expected.samples);
}

TEST(Accumulators, SharperRegionWins) {
    // Frame a is detailed on the left half, frame b on the right; each is flat grey elsewhere.
    const int32_t w = 96, h = 64;
    const Image16 detail = texture(w, h, 7, 1.3);
    Image16 a = detail, b = detail;
    // The conditional picks the frame to flatten: b in the left half, a in the right, so each
    // pixel has detail in exactly one frame.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) (x < w / 2 ? b : a).samples[(size_t(y) * w + x) * 3 + c] = 30000;
    for (const auto& m : kModes) {
        const Image16 r = fuse(m.mode, {a, b}, w, h);
        double err = 0;
        // The outer 8 pixels and the columns 40 to 56 around the seam are left out, since
        // smoothing mixes both frames there. Only the first channel is compared.
        for (int y = 8; y < h - 8; ++y)
            for (int x = 8; x < w - 8; ++x)
                if (std::abs(x - w / 2) > 8)
                    err +=
                        std::abs(double(r.samples[(size_t(y) * w + x) * 3]) - detail.samples[(size_t(y) * w + x) * 3]);
        err /= (h - 16) * (w - 32);
        EXPECT_LT(err, 1500) << m.name;  // the flat frame alone would be off by about 12000
    }
}

TEST(Accumulators, GeneratedStackBeatsTheMean) {
    tvtest::ScratchDir dir;
    ASSERT_EQ(tvtest::shell(std::string(SAMPLE_TOOL_BINARY) + " --out '" + dir.path.string() +
                            "' --width 240 --height 160 --frames 6"),
              0);
    Image16 truth;
    Problem message;
    ASSERT_TRUE(loadImage(dir.file("truth.tif"), truth, message));
    std::vector<Image16> frames(6);
    for (int k = 0; k < 6; ++k)
        ASSERT_TRUE(loadImage(dir.file("frame_00" + std::to_string(k) + ".tif"), frames[k], message));
    auto psnr = [&](const Image16& img) {
        double sum = 0;
        for (size_t i = 0; i < img.samples.size(); ++i) sum += std::pow(double(img.samples[i]) - truth.samples[i], 2);
        return 10 * std::log10(65535.0 * 65535.0 * img.samples.size() / sum);
    };
    Image16 mean;
    mean.reset(240, 160);
    for (size_t i = 0; i < mean.samples.size(); ++i) {
        uint64_t s = 0;
        for (auto& f : frames) s += f.samples[i];
        mean.samples[i] = uint16_t((s + 3) / 6);
    }
    const double meanPsnr = psnr(mean);
    for (const auto& m : kModes) {
        const double p = psnr(fuse(m.mode, frames, 240, 160));
        EXPECT_GT(p, meanPsnr + 8) << m.name << " " << p << " dB, mean " << meanPsnr << " dB";
    }
}

// The depth map holds its frame indices in 16 bits while they fit, as floats from the first that does not: the
// same bits either way, and a job of more frames than 16 bits count loses nothing.
TEST(Accumulators, DepthMapIndicesPastSixteenBitsChangeNothing) {
    const std::vector<Image16> frames = {texture(53, 41, 5, 0.9), texture(53, 41, 6, 0.2), texture(53, 41, 7, 1.7),
                                         texture(53, 41, 8, 0.5)};
    const Image16 narrow = fuse(FusionMode::DepthMap, frames, 53, 41);
    for (int32_t limit : {0, 1, 2}) {
        setNarrowDepthIndexLimitForTesting(limit);
        EXPECT_EQ(fuse(FusionMode::DepthMap, frames, 53, 41).samples, narrow.samples) << "widened after " << limit;
    }
    setNarrowDepthIndexLimitForTesting(-1);
}

TEST(Accumulators, SelectiveKeepsADarkBarAsTheSharpFrameHasIt) {
    // Frame a: a flat dark bar in bright detail. Frame b: a defocused a, which spills light into the bar, with
    // noise on top. The noise is the strongest fine detail inside the bar; the bar's sharp outline in a must
    // decide there instead.
    const int32_t w = 128, h = 96, bar0 = 56, bar1 = 72;
    Image16 a;
    a.reset(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                a.samples[(size_t(y) * w + x) * 3 + c] =
                    x >= bar0 && x < bar1 ? 3000 : uint16_t(40000 + 8000 * std::sin(0.9 * x) * std::cos(0.7 * y));
    Image16 b = a;
    std::mt19937 rng(9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                double s = 0;
                for (int i = -8; i <= 8; ++i) s += a.samples[(size_t(y) * w + std::clamp(x + i, 0, w - 1)) * 3 + c];
                b.samples[(size_t(y) * w + x) * 3 + c] = uint16_t(s / 17 + double(rng() % 3001) - 1500);
            }
    auto barLevel = [&](const Image16& img) {
        double sum = 0;
        int n = 0;
        for (int y = 16; y < h - 16; ++y)
            for (int x = bar0 + 3; x < bar1 - 3; ++x) sum += img.samples[(size_t(y) * w + x) * 3 + 1], ++n;
        return sum / n;
    };
    const double spill = barLevel(b) - 3000;
    ASSERT_GT(spill, 5000);
    for (const std::vector<Image16>& frames : {std::vector<Image16>{a, b}, std::vector<Image16>{b, a}})
        EXPECT_LT(std::fabs(barLevel(fuse(FusionMode::Selective, frames, w, h)) - 3000), spill / 6);  // pyramid: 0.4
}

// Flat patches (dark, mid-grey, bright) that no frame holds detail in, under noise independent per frame that
// grows with the level: selective averages the frames' noise there, as the mean of the frames does, whether the
// stack's noise was measured before fusion or is read off the frames as they come; a textured square that one
// frame has sharp (the others a blurred copy) still comes from that frame.
TEST(Accumulators, SelectiveAveragesNoiseWhereNoFrameHoldsDetail) {
    const int32_t w = 320, h = 256, frames = 8;
    const double levels[3] = {0.05, 0.45, 0.85};
    auto flatAt = [&](int x) { return levels[std::min(2, x * 3 / w)]; };
    auto inSquare = [](int x, int y) { return x >= 8 && x < 72 && y >= 8 && y < 72; };
    std::vector<Image16> stack;
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    for (int k = 0; k < frames; ++k) {
        Image16 f;
        f.reset(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    double v = flatAt(x);
                    // Sharp in frame 0, a faint blurred trace of it in the others.
                    if (inSquare(x, y)) v += (k == 0 ? 0.2 : 0.02) * std::sin(1.7 * x) * std::sin(1.3 * y);
                    v += std::sqrt(1e-4 * v + 2.25e-6) * normal(rng);
                    f.samples[(size_t(y) * w + x) * 3 + c] = uint16_t(std::clamp(v, 0.0, 1.0) * 65535 + 0.5);
                }
        stack.push_back(std::move(f));
    }
    // The error's spread and the spread of its 16 x 16 block means, inside the patches (16 pixels in).
    auto flatness = [&](const Image16& img) {
        double squares = 0, blocks = 0;
        int n = 0, m = 0;
        for (int by = 16; by + 16 <= h - 16; by += 16)
            for (int bx = 0; bx + 16 <= w; bx += 16) {
                const int patch = bx * 3 / w;
                if ((bx + 15) * 3 / w != patch || bx < patch * w / 3 + 16 || bx + 16 > (patch + 1) * w / 3 - 16 ||
                    (bx < 88 && by < 88))
                    continue;
                double block = 0;
                for (int y = by; y < by + 16; ++y)
                    for (int x = bx; x < bx + 16; ++x) {
                        const double d = img.samples[(size_t(y) * w + x) * 3 + 1] / 65535.0 - flatAt(x);
                        squares += d * d, block += d, ++n;
                    }
                blocks += (block / 256) * (block / 256), ++m;
            }
        return std::pair<double, double>{std::sqrt(squares / n), std::sqrt(blocks / m)};
    };
    auto contrast = [&](const Image16& img) {
        double sum = 0;
        for (int y = 8; y < 72; ++y)
            for (int x = 8; x < 72; ++x)
                sum += std::fabs(img.samples[(size_t(y) * w + x) * 3 + 1] / 65535.0 - flatAt(x));
        return sum / (64 * 64);
    };
    const auto one = flatness(stack[1]);
    std::vector<FrameNoise> measured;
    for (const Image16& f : stack) measured.push_back(frameNoise(f));
    for (const bool beforehand : {true, false}) {
        AccumulatorSettings settings;
        if (beforehand) settings.noise = stackNoise(measured);
        FusionAccumulator acc(FusionMode::Selective, w, h, settings);
        Problem message;
        for (int k = 0; k < frames; ++k) {
            Image16 frame = stack[size_t(k)];
            std::vector<PlacedFrame> placed = {placedImage(frame, k)};
            ASSERT_EQ(acc.add(placed, message), AddOutcome::Added);
        }
        const Image16 fused = acc.finalize();
        const auto f = flatness(fused);
        EXPECT_LT(f.first, 0.5 * one.first) << beforehand;
        EXPECT_LT(f.second, 0.5 * one.second) << beforehand;
        EXPECT_GT(contrast(fused), 0.9 * contrast(stack[0])) << beforehand;
    }
}
