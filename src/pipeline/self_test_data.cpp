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
    const double c = u * 0.35 * u + v - 0.2;
    const double ring = std::exp(-18 * c * c);
    const double b1 = (x - 0.28 * W) / 14, b2 = (x - 0.76 * W) / 10;
    const double bars = 0.45 * std::exp(-b1 * b1) + 0.35 * std::exp(-b2 * b2);
    const double s1 = std::sin(0.38 * (x + y)), s2 = std::sin(0.38 * (x - y));
    const double t = s1 * s1 + s2 * s2;
    const double S = (0.25 * ring + (0.32 * g + 0.08) + bars + t * 0.28 * g) * 56000;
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
                X = c * (x - 127.5 - 2.35) + s * (y - 95.5 + 1.7) + 127.5;
                Y = -s * (x - 127.5 - 2.35) + c * (y - 95.5 + 1.7) + 95.5;
            }
            plane.samples[size_t(y) * kSceneWidth + x] = static_cast<uint16_t>(sceneValue(X, Y));
        }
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

}  // namespace tv
