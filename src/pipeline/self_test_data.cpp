/*
 * Computes test images from fixed formulas and integer hashes, with no random source, so the same
 * arguments give the same pixels again. The alignment pair samples one continuous scene at still
 * or moved coordinates, which makes the true motion known in advance. The focus frames divide the
 * detail among three vertical bands, and the hashed frames vary strongly from pixel to pixel, so
 * that exact comparisons notice misplaced samples.
 */
#include "pipeline/self_test_data.h"

#include <algorithm>
#include <cmath>

namespace tv {
namespace {

constexpr int32_t kSceneWidth = 256, kSceneHeight = 192;

double sceneValue(double x, double y) {
    const double W = kSceneWidth, H = kSceneHeight;
    const double u = (x - 0.5 * W) / (0.35 * W), v = (y - 0.55 * H) / (0.35 * H);
    const double g = std::exp(-1.4 * (u * u + v * v));
    // Zero along the parabola v = 0.2 - 0.35 u², so ring is a bright curved ridge that fades on
    // both sides of it.
    const double c = u * 0.35 * u + v - 0.2;
    const double ring = std::exp(-18 * c * c);
    const double b1 = (x - 0.28 * W) / 14, b2 = (x - 0.76 * W) / 10;
    const double bars = 0.45 * std::exp(-b1 * b1) + 0.35 * std::exp(-b2 * b2);
    const double s1 = std::sin(0.38 * (x + y)), s2 = std::sin(0.38 * (x - y));
    const double t = s1 * s1 + s2 * s2;
    const double S = (0.25 * ring + (0.32 * g + 0.08) + bars + t * 0.28 * g) * 56000;
    // The clamp keeps the later conversion to uint16_t in range.
    return std::clamp(S, 0.0, 65535.0);
}

}  // namespace

Luma16 alignmentScene(bool moved) {
    Luma16 plane;
    plane.width = kSceneWidth, plane.height = kSceneHeight;
    plane.samples.resize(size_t(kSceneWidth) * kSceneHeight);
    const double c = std::cos(0.008), s = std::sin(0.008);
    for (int32_t y = 0; y < kSceneHeight; ++y)
        for (int32_t x = 0; x < kSceneWidth; ++x) {
            double X = x, Y = y;
            if (moved) {
                // Maps an output pixel back to the scene point it shows, turning about the image
                // centre (127.5, 95.5). Position (129.85, 93.8) reads the centre itself, so the
                // content moves by +2.35 and -1.7.
                X = c * (x - 127.5 - 2.35) + s * (y - 95.5 + 1.7) + 127.5;
                Y = -s * (x - 127.5 - 2.35) + c * (y - 95.5 + 1.7) + 95.5;
            }
            plane.samples[size_t(y) * kSceneWidth + x] = static_cast<uint16_t>(sceneValue(X, Y));
        }
    // The occluder covers columns 60 to 179 of rows 12 to 31 in the moved scene only, so nothing
    // in the still one matches it.
    if (moved)
        for (int32_t y = 12; y <= 31; ++y)
            std::fill_n(&plane.samples[size_t(y) * kSceneWidth + 60], 120, uint16_t(64000));
    return plane;
}

GrayImage workingImageOf(const Luma16& plane) {
    GrayImage work(plane.width, plane.height);
    for (size_t i = 0; i < plane.samples.size(); ++i) work.data[i] = static_cast<float>(plane.samples[i]) / 65535.0f;
    return work;
}

Image16 fusionFrame(int32_t k) {
    const int32_t W = 160, H = 120;
    Image16 img;
    img.reset(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            // Frame 0 is sharp in columns 0 to 52, frame 1 in 53 to 105 and frame 2 from 106 on.
            // Sharp means a period of about 7 pixels, against about 79 elsewhere.
            const bool sharp = k == 0 ? x < 53 : (k == 1 ? x >= 53 && x < 106 : x >= 106);
            const float a = sharp ? 0.85f : 0.08f;
            const float p = (0.4f * std::sin(a * static_cast<float>(x))) * std::cos(a * static_cast<float>(y));
            float q = std::min(1.0f, p + 0.5f);
            if (p + 0.5f < 0.0f) q = 0.0f;
            const uint32_t v = static_cast<uint32_t>(q * 65535.0f);
            uint16_t* s = &img.samples[(size_t(y) * W + x) * 3];
            s[0] = uint16_t(v), s[1] = uint16_t((9 * v) / 10), s[2] = uint16_t((8 * v) / 10);
        }
    return img;
}

namespace {

// A 64 x 47 frame whose pixel (x, y) gets its R, G, B from samples(x, y, rgb).
template <typename Samples>
Image16 hashedFrame(Samples samples) {
    Image16 img;
    img.reset(64, 47);
    for (uint32_t y = 0; y < 47; ++y)
        for (uint32_t x = 0; x < 64; ++x) samples(x, y, &img.samples[(size_t(y) * 64 + x) * 3]);
    return img;
}

}  // namespace

Image16 medianFrame(uint32_t k) {
    return hashedFrame([k](uint32_t x, uint32_t y, uint16_t* s) {
        const uint32_t h = (1315423911u * k) ^ (2654435761u * y) ^ (2246822519u * x);
        s[0] = uint16_t(h), s[1] = uint16_t((h >> 7) ^ (9781u * k)), s[2] = uint16_t((h >> 13) + 257u * y + x);
    });
}

Image16 directReadFrame(uint32_t l) {
    return hashedFrame([l](uint32_t x, uint32_t y, uint16_t* s) {
        // With l + 1 the frame term is non-zero for frame 0 too. The products wrap modulo 2^32,
        // which is well defined for unsigned values.
        const uint32_t h = (2654435761u * (l + 1)) ^ (2246822519u * y) ^ (3266489917u * x);
        s[0] = uint16_t(h), s[1] = uint16_t((h >> 5) + 419u * x), s[2] = uint16_t((h >> 11) + 577u * y);
    });
}

FrameTransform directReadTransform(int32_t l) {
    // The cases grow harder: frame 0 stays put, 1 has whole-pixel offsets, 2 and 3 have fractional
    // ones, and 4 adds the perspective terms h[6] and h[7].
    switch (l) {
        case 1:
            return similarityTransform(1, 0, 2, -1);
        case 2:
            return similarityTransform(1, 0.012f, -1.35f, 1.75f);
        case 3:
            return similarityTransform(1, -0.009f, 0.85f, -2.4f);
        case 4: {
            FrameTransform T = similarityTransform(1, 0.006f, 1.6f, 0.9f);
            T.h[6] = 1.5e-05, T.h[7] = -1.2e-05;
            return T;
        }
        default:
            return identityTransform();
    }
}

}  // namespace tv
