// Precise refinement. Residuals are Catmull-Rom samples of the frame minus the reference points' luminance;
// gradients are central differences of bilinear samples half a pixel apart. Both stages weight residuals
// with Tukey's biweight, the threshold taken from the median residual of the similarity stage. Each point's
// terms are formed in parallel; the normal equations are summed on the calling thread in the order of the
// points, so the result does not depend on the thread count.
//
// The frame is read through a copy of the 8 x 8 pixels around each point's starting position, made once:
// the iterations then read a few contiguous megabytes instead of scattered rows of the whole plane. A point
// that moves too far for its copy reads the plane, which holds the same samples.
#include "align/refine.h"
#include "align/refine_internal.h"

#include <algorithm>
#include <cmath>

#include "base/parallel_rows.h"

namespace tv {
namespace {

constexpr double kInv65535 = 1.0 / 65535.0;

inline double clampPosition(double v, int32_t n) {
    if (!(v > 0.0)) return 0.0;
    return v > n - 1 ? double(n - 1) : v;
}

inline double sampleAt(const Luma16& l, int32_t x, int32_t y) { return l.samples[size_t(y) * l.width + x]; }

// A rectangle of the frame's samples: pixel (x, y) of the frame at base[(y - y0) * stride + (x - x0)].
struct Window {
    const uint16_t* base;
    size_t stride;
    int32_t x0, y0, width, height;

    const uint16_t* at(int32_t x, int32_t y) const { return base + size_t(y - y0) * stride + (x - x0); }
    // True when the 4 x 4 taps around the pixel (x, y) lie inside.
    bool holdsTapsOf(int32_t x, int32_t y) const {
        return x - 1 >= x0 && x + 2 < x0 + width && y - 1 >= y0 && y + 2 < y0 + height;
    }
};

Window wholePlane(const Luma16& l) { return {l.samples.data(), size_t(l.width), 0, 0, l.width, l.height}; }

// Catmull-Rom weights of the four taps around a fraction t.
inline void cubicWeights(double t, double* w) {
    const double t2 = t * t, t3 = t2 * t;
    w[0] = -0.5 * t3 + t2 - 0.5 * t;
    w[1] = 1.5 * t3 - 2.5 * t2 + 1;
    w[2] = -1.5 * t3 + 2 * t2 + 0.5 * t;
    w[3] = 0.5 * t3 - 0.5 * t2;
}

// The bicubic sample at a position whose 4 x 4 taps the window holds, where clamping changes nothing.
inline float bicubicIn(const Window& w, double x, double y) {
    const int32_t px = static_cast<int32_t>(x), py = static_cast<int32_t>(y);
    double wx[4], wy[4];
    cubicWeights(x - px, wx);
    cubicWeights(y - py, wy);
    const uint16_t* row = w.at(px - 1, py - 1);
    double sum = 0;
    for (int32_t i = 0; i < 4; ++i, row += w.stride) {
        const double inner = ((wx[0] * row[0] + wx[1] * row[1]) + wx[2] * row[2]) + wx[3] * row[3];
        sum += wy[i] * inner;
    }
    const double v = sum * kInv65535;
    return static_cast<float>(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v));
}

// The bilinear sample at a position whose 2 x 2 taps the window holds.
inline float bilinearIn(const Window& w, double x, double y) {
    const int32_t px = static_cast<int32_t>(x), py = static_cast<int32_t>(y);
    const double fx = x - px, fy = y - py;
    const uint16_t* r0 = w.at(px, py);
    const uint16_t* r1 = r0 + w.stride;
    const double top = r0[0] * (1 - fx) + r0[1] * fx;
    const double bottom = r1[0] * (1 - fx) + r1[1] * fx;
    return static_cast<float>((top * (1 - fy) + bottom * fy) * kInv65535);
}

// Central differences half a pixel either side, in double from single-precision samples. Their taps lie
// within the bicubic taps of the same position.
inline void gradientIn(const Window& w, double x, double y, double& gx, double& gy) {
    gx = double(bilinearIn(w, x + 0.5, y)) - double(bilinearIn(w, x - 0.5, y));
    gy = double(bilinearIn(w, x, y + 0.5)) - double(bilinearIn(w, x, y - 0.5));
}

// A valid position: its taps lie inside the plane (at least 3 pixels from the left and top, 4 from the right
// and bottom), so clamping never changes a sample.
inline bool insideFrame(double x, double y, int32_t W, int32_t H) { return x >= 3 && x < W - 4 && y >= 3 && y < H - 4; }

// The copies of the frame around the points, and the plane for points that move beyond theirs.
class PointSamples {
public:
    static constexpr int32_t kSize = 8;

    PointSamples(const Luma16& luma, const std::vector<RefPoint>& points, const FrameTransform& start)
        : plane_(wholePlane(luma)), origins_(points.size()), copies_(points.size() * kSize * kSize) {
        const int32_t W = luma.width, H = luma.height;
        ParallelRows(static_cast<int32_t>(points.size()), [&](int32_t i0, int32_t i1) {
            for (int32_t i = i0; i < i1; ++i) {
                const MappedPoint p = mapPoint(start, W, H, points[i].x, points[i].y);
                const int32_t x = static_cast<int32_t>(std::clamp(std::floor(p.x) - 3, 0.0, double(W - kSize)));
                const int32_t y = static_cast<int32_t>(std::clamp(std::floor(p.y) - 3, 0.0, double(H - kSize)));
                origins_[i] = {x, y};
                for (int32_t r = 0; r < kSize; ++r)
                    std::copy_n(plane_.at(x, y + r), kSize, &copies_[(size_t(i) * kSize + r) * kSize]);
            }
        });
    }

    // Where point i reads the taps of a valid position whose pixel is (x, y).
    Window forPoint(int32_t i, int32_t x, int32_t y) const {
        const Window copy{
            &copies_[size_t(i) * kSize * kSize], size_t(kSize), origins_[i].first, origins_[i].second, kSize, kSize};
        return copy.holdsTapsOf(x, y) ? copy : plane_;
    }

private:
    Window plane_;
    std::vector<std::pair<int32_t, int32_t>> origins_;
    std::vector<uint16_t> copies_;
};

inline double tukeyWeight(float r, float ct) {
    const float u = std::fabs(r) / ct, v = 1.0f - u * u;
    return double(v * v);
}

// The value of rank n / 2 among values (reordered).
float medianOfValues(std::vector<float>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// One point's share of an iteration's normal equations; unused points contribute nothing.
template <int kParams>
struct Terms {
    double J[kParams];
    double w;
    float r;
    bool used;
};

// Sums w J J^T (upper triangle) and -w r J over the used terms, in their order; returns how many were used.
template <int kParams>
int64_t sumNormalEquations(const std::vector<Terms<kParams>>& terms, double* A, double* g) {
    int64_t used = 0;
    for (const auto& t : terms) {
        if (!t.used) continue;
        for (int32_t i = 0; i < kParams; ++i) {
            for (int32_t j = i; j < kParams; ++j) A[i * kParams + j] += t.w * t.J[i] * t.J[j];
            g[i] += -t.w * double(t.r) * t.J[i];
        }
        ++used;
    }
    return used;
}

// Damps the diagonal (A_ii * factor[i] + floor + A_ii), copies the upper triangle down, and solves.
template <int kParams>
bool solveDamped(double* A, const double* g, const double* factor, double floor, double* delta) {
    for (int32_t i = 0; i < kParams; ++i) {
        A[i * kParams + i] = A[i * kParams + i] * factor[i] + floor + A[i * kParams + i];
        for (int32_t j = 0; j < i; ++j) A[i * kParams + j] = A[j * kParams + i];
    }
    return solveLinear(kParams, A, g, delta);
}

struct Similarity {
    double theta, tx, ty;
};

// Robust similarity fit (scale 1), at most 12 iterations; ct ends as the last threshold taken.
void fitSimilarity(int32_t W, int32_t H, const std::vector<RefPoint>& points, const PointSamples& samples,
                   Similarity& p, float& ct) {
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, D = std::max(W, H);
    const int32_t n = static_cast<int32_t>(points.size());
    std::vector<Terms<3>> terms(n);
    std::vector<float> magnitudes;
    for (int32_t it = 0; it < 12; ++it) {
        const double a = std::cos(p.theta), b = std::sin(p.theta);
        // Residuals and gradients of every valid point in one read of the frame; the threshold then decides
        // which points enter.
        ParallelRows(n, [&](int32_t i0, int32_t i1) {
            for (int32_t i = i0; i < i1; ++i) {
                Terms<3>& t = terms[i];
                const double X = points[i].x - cx, Y = points[i].y - cy;
                const double x = a * X - b * Y + cx + p.tx, y = b * X + a * Y + cy + p.ty;
                t.used = insideFrame(x, y, W, H);
                if (!t.used) continue;
                const Window w = samples.forPoint(i, static_cast<int32_t>(x), static_cast<int32_t>(y));
                t.r = bicubicIn(w, x, y) - points[i].value;
                gradientIn(w, x, y, t.J[0], t.J[1]);
            }
        });
        magnitudes.clear();
        for (const auto& t : terms)
            if (t.used) magnitudes.push_back(std::fabs(t.r));
        if (magnitudes.size() < 64) break;
        ct = 4.685f * std::max(1.4826f * medianOfValues(magnitudes), 0.006f);
        ct = ct < 0.03f ? 0.03f : std::min(ct, 0.25f);
        for (int32_t i = 0; i < n; ++i) {
            Terms<3>& t = terms[i];
            if (!t.used || !(std::fabs(t.r) < ct)) {
                t.used = false;
                continue;
            }
            const double X = points[i].x - cx, Y = points[i].y - cy, gx = t.J[0], gy = t.J[1];
            t.w = tukeyWeight(t.r, ct);
            t.J[2] = (gx * (-b * X - a * Y) + gy * (a * X - b * Y)) / D;
        }
        double A[9] = {}, g[3] = {}, delta[3] = {};
        if (sumNormalEquations(terms, A, g) < 64) break;
        const double factor[3] = {1e-4, 1e-4, 1e-4};
        if (!solveDamped<3>(A, g, factor, 1e-6, delta)) break;
        const double d0 = std::clamp(delta[0], -2.0, 2.0), d1 = std::clamp(delta[1], -2.0, 2.0);
        const double dTheta = std::clamp(delta[2] / D, -0.005, 0.005);
        p.tx += d0, p.ty += d1;
        p.theta = std::clamp(p.theta + dTheta, -0.15, 0.15);
        if (d0 * d0 + d1 * d1 < 1e-6 && std::fabs(dTheta) < 1e-8) break;
    }
}

// Robust projective fit in coordinates normalised by D about the centre, at most 8 iterations, from gp.
void fitProjective(int32_t W, int32_t H, const std::vector<RefPoint>& points, const PointSamples& samples, float ct,
                   double* gp) {
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, D = std::max(W, H);
    const int32_t n = static_cast<int32_t>(points.size());
    std::vector<Terms<8>> terms(n);
    for (int32_t it = 0; it < 8; ++it) {
        ParallelRows(n, [&](int32_t i0, int32_t i1) {
            for (int32_t i = i0; i < i1; ++i) {
                Terms<8>& t = terms[i];
                t.used = false;
                const double ux = (points[i].x - cx) / D, uy = (points[i].y - cy) / D;
                const double d = gp[6] * ux + gp[7] * uy + 1;
                if (d < 0.2) continue;
                const double q = 1 / d;
                const double xn = (gp[0] * ux + gp[1] * uy + gp[2]) * q, yn = (gp[3] * ux + gp[4] * uy + gp[5]) * q;
                const double x = xn * D + cx, y = yn * D + cy;
                if (!insideFrame(x, y, W, H)) continue;
                const Window w = samples.forPoint(i, static_cast<int32_t>(x), static_cast<int32_t>(y));
                t.r = bicubicIn(w, x, y) - points[i].value;
                if (!(std::fabs(t.r) < ct)) continue;
                double gx, gy;
                gradientIn(w, x, y, gx, gy);
                const double Gx = gx * D, Gy = gy * D, along = -(Gx * xn + Gy * yn);
                t.w = tukeyWeight(t.r, ct);
                t.J[0] = Gx * ux * q, t.J[1] = Gx * uy * q, t.J[2] = Gx * q;
                t.J[3] = Gy * ux * q, t.J[4] = Gy * uy * q, t.J[5] = Gy * q;
                t.J[6] = along * ux * q, t.J[7] = along * uy * q;
                t.used = true;
            }
        });
        double A[64] = {}, g[8] = {}, delta[8] = {};
        if (sumNormalEquations(terms, A, g) < 256) break;
        const double factor[8] = {0.002, 0.002, 0.002, 0.002, 0.002, 0.002, 0.02, 0.02};
        if (!solveDamped<8>(A, g, factor, 1e-4, delta)) break;
        double largest = 0;
        for (int32_t i = 0; i < 8; ++i) {
            const double limit = i < 6 ? 0.02 : 0.005;
            const double step = std::clamp(delta[i], -limit, limit);
            gp[i] += step;
            largest = std::max(largest, std::fabs(step));
        }
        if (largest < 1e-7) break;
    }
}

// robustRms, reading point i's taps at pixel (x, y) through windowFor(i, x, y).
template <typename WindowFor>
RobustFit robustRmsOf(int32_t W, int32_t H, const std::vector<RefPoint>& points, const FrameTransform& T, float ct,
                      const WindowFor& windowFor) {
    const int32_t n = static_cast<int32_t>(points.size());
    std::vector<float> residuals(n);
    std::vector<uint8_t> valid(n);
    ParallelRows(n, [&](int32_t i0, int32_t i1) {
        for (int32_t i = i0; i < i1; ++i) {
            const MappedPoint p = mapPoint(T, W, H, points[i].x, points[i].y);
            valid[i] = insideFrame(p.x, p.y, W, H);
            if (valid[i])
                residuals[i] = bicubicIn(windowFor(i, static_cast<int32_t>(p.x), static_cast<int32_t>(p.y)), p.x, p.y) -
                               points[i].value;
        }
    });
    int64_t count = 0, inliers = 0;
    double Sw = 0, Se = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        ++count;
        const float r = residuals[i];
        if (!(std::fabs(r) < ct)) continue;
        const float u = std::fabs(r) / ct, tau = 1.0f - u * u;
        Sw += double(tau) * double(tau);
        Se += double(tau) * double(tau) * double(r) * double(r);
        ++inliers;
    }
    return {Sw < 1e-6 ? 1e9 : std::sqrt(Se / Sw), count == 0 ? 0.0 : double(inliers) / double(count)};
}

}  // namespace

float detail::sampleBicubic(const Luma16& luma, double x, double y) {
    const int32_t W = luma.width, H = luma.height;
    x = clampPosition(x, W), y = clampPosition(y, H);
    const int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
    const Window plane = wholePlane(luma);
    if (plane.holdsTapsOf(x0, y0)) return bicubicIn(plane, x, y);
    double wx[4], wy[4];
    cubicWeights(x - x0, wx);
    cubicWeights(y - y0, wy);
    int32_t cols[4];
    for (int32_t j = 0; j < 4; ++j) cols[j] = std::clamp(x0 - 1 + j, 0, W - 1);
    double sum = 0;
    for (int32_t i = 0; i < 4; ++i) {
        const int32_t row = std::clamp(y0 - 1 + i, 0, H - 1);
        const double inner = ((wx[0] * sampleAt(luma, cols[0], row) + wx[1] * sampleAt(luma, cols[1], row)) +
                              wx[2] * sampleAt(luma, cols[2], row)) +
                             wx[3] * sampleAt(luma, cols[3], row);
        sum += wy[i] * inner;
    }
    const double v = sum * kInv65535;
    return static_cast<float>(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v));
}

RobustFit robustRms(const Luma16& luma, const std::vector<RefPoint>& points, const FrameTransform& T, float ct) {
    const Window plane = wholePlane(luma);
    return robustRmsOf(luma.width, luma.height, points, T, ct, [&](int32_t, int32_t, int32_t) { return plane; });
}

bool plausibleProjective(const FrameTransform& P, const FrameTransform& S, int32_t W, int32_t H) {
    const double det = P.h[0] * P.h[4] - P.h[1] * P.h[3];
    if (!(det > 0.85 && det < 1.18)) return false;
    const double limit = 0.02 * std::max(W, H);
    for (double x : {0.0, double(W - 1)})
        for (double y : {0.0, double(H - 1)}) {
            const MappedPoint a = mapPoint(P, W, H, x, y), b = mapPoint(S, W, H, x, y);
            if (!(std::hypot(a.x - b.x, a.y - b.y) <= limit)) return false;
        }
    return true;
}

FrameTransform refineTransform(const Luma16& luma, const std::vector<RefPoint>& points,
                               const MotionEstimate& estimate) {
    const int32_t W = luma.width, H = luma.height;
    auto result = [&](const FrameTransform& T) { return isNearIdentity(T, W, H) ? identityTransform() : T; };
    const FrameTransform T0 = similarityTransform(estimate.s, estimate.theta, estimate.tx, estimate.ty);
    if (points.size() < 128 || W < 64 || H < 64) return result(T0);

    const PointSamples samples(luma, points, T0);
    auto windowFor = [&](int32_t i, int32_t x, int32_t y) { return samples.forPoint(i, x, y); };
    float ct = 0.12f;
    Similarity s{estimate.theta, estimate.tx, estimate.ty};
    fitSimilarity(W, H, points, samples, s, ct);
    const FrameTransform T1 =
        similarityTransform(1.0f, static_cast<float>(s.theta), static_cast<float>(s.tx), static_cast<float>(s.ty));
    const double m0 = robustRmsOf(W, H, points, T1, ct, windowFor).rms;

    const double D = std::max(W, H);
    const double* h = T1.h;
    double g[8] = {h[0], h[1], h[2] / D, h[3], h[4], h[5] / D, h[6] * D, h[7] * D};
    fitProjective(W, H, points, samples, ct, g);
    const FrameTransform P{{g[0], g[1], g[2] * D, g[3], g[4], g[5] * D, g[6] / D, g[7] / D}};
    if (plausibleProjective(P, T1, W, H)) {
        const RobustFit fit = robustRmsOf(W, H, points, P, ct, windowFor);
        if (fit.inlierFraction >= 0.55 && fit.rms < 0.95 * m0) return result(P);
    }
    return result(T1);
}

}  // namespace tv
