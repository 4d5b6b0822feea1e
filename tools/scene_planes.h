// Float planes of the generated scenes and what they are made with: a seeded normal for camera-like noise and a
// Gaussian blur with clamped edges (exact, and a fast one for wide blurs).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/parallel_rows.h"

namespace scenes {

constexpr double kTwoPi = 6.28318530717959;

struct Plane {
    int w = 0, h = 0;
    std::vector<float> v;
    Plane(int width, int height, float fill = 0.0f) : w(width), h(height), v(size_t(width) * height, fill) {}
    float& at(int x, int y) { return v[size_t(y) * w + x]; }
    float at(int x, int y) const { return v[size_t(y) * w + x]; }
};

struct Layer {
    Plane c[3];
    Layer(int w, int h) : c{Plane(w, h), Plane(w, h), Plane(w, h)} {}
};

inline uint32_t hashOf(uint32_t x) {
    x ^= x >> 16, x *= 0x7feb352du, x ^= x >> 15, x *= 0x846ca68bu, x ^= x >> 16;
    return x;
}

// A deterministic standard normal for (frame, index).
inline double gaussianNoise(uint32_t frame, size_t index) {
    const uint32_t a = hashOf(uint32_t(index) * 2 + 1 + frame * 0x9e3779b9u), b = hashOf(a ^ 0x68e31da4u);
    const double u = (a + 1.0) / 4294967297.0, v = b / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * v);
}

// The standard deviation of camera-like noise at level v: variance (1e-4 v + 2.25e-6) times scale squared.
inline double cameraNoise(double v, double scale) {
    return scale * std::sqrt(1e-4 * std::max(v, 0.0) + 2.25e-6);
}

// Gaussian blur of sigma, edges clamped; sigma below 0.3 leaves the plane as it is.
inline Plane gaussianBlur(const Plane& in, double sigma) {
    if (sigma < 0.3) return in;
    const int r = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<float> k(size_t(2 * r + 1));
    double sum = 0;
    for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = float(std::exp(-0.5 * i * i / (sigma * sigma)));
    for (float& x : k) x = float(x / sum);
    Plane tmp(in.w, in.h), out(in.w, in.h);
    tv::ParallelRows(in.h, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < in.w; ++x) {
                float s = 0;
                for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * in.at(std::clamp(x + i, 0, in.w - 1), y);
                tmp.at(x, y) = s;
            }
    });
    tv::ParallelRows(in.h, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < in.w; ++x) {
                float s = 0;
                for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * tmp.at(x, std::clamp(y + i, 0, in.h - 1));
                out.at(x, y) = s;
            }
    });
    return out;
}

// The same blur for any sigma in bounded time: above 6 pixels the plane is reduced by block means of f = sigma / 3
// pixels, blurred there by the sigma that remains, and expanded bilinearly (close to the exact blur, since a wide
// Gaussian leaves nothing the reduction loses).
inline Plane wideBlur(const Plane& in, double sigma) {
    const int f = static_cast<int>(sigma / 3.0);
    if (sigma <= 6.0 || f < 2) return gaussianBlur(in, sigma);
    const int w = (in.w + f - 1) / f, h = (in.h + f - 1) / f;
    Plane small(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            int n = 0;
            for (int j = y * f; j < std::min(in.h, y * f + f); ++j)
                for (int i = x * f; i < std::min(in.w, x * f + f); ++i) s += in.at(i, j), ++n;
            small.at(x, y) = float(s / n);
        }
    // A block mean is a box of f pixels, whose variance (f^2 - 1) / 12 the blur there need not add again.
    const double rest = std::sqrt(std::max(sigma * sigma - (f * f - 1) / 12.0, 0.25)) / f;
    const Plane blurred = gaussianBlur(small, rest);
    Plane out(in.w, in.h);
    tv::ParallelRows(in.h, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < in.w; ++x) {
                const double sx = std::clamp((x + 0.5) / f - 0.5, 0.0, w - 1.0);
                const double sy = std::clamp((y + 0.5) / f - 0.5, 0.0, h - 1.0);
                const int x0 = int(sx), y0i = int(sy), x1 = std::min(x0 + 1, w - 1), y1i = std::min(y0i + 1, h - 1);
                const double fx = sx - x0, fy = sy - y0i;
                const double top = blurred.at(x0, y0i) * (1 - fx) + blurred.at(x1, y0i) * fx;
                const double bottom = blurred.at(x0, y1i) * (1 - fx) + blurred.at(x1, y1i) * fx;
                out.at(x, y) = float(top * (1 - fy) + bottom * fy);
            }
    });
    return out;
}

}  // namespace scenes
