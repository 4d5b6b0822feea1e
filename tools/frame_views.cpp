/*
 * Works out where each frame is focused and how it sits over the scene. A schedule string becomes
 * a list of depths, frameViews turns that list and the motion amounts into one View per frame, and
 * trueTransform reduces two Views to the mapping between their pixel grids. Nothing is kept
 * between calls, and the random walk starts from a fixed seed, so equal arguments repeat the same
 * stack.
 */
#include "frame_views.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace views {
namespace {

constexpr double kPi = 3.14159265358979;

// The motion as a transform of centred coordinates, frame position to scene position.
tv::FrameTransform toScene(const View& v) {
    // Coordinates are relative to the image centre, so no width or height is needed; scenePoint
    // must keep the same formula in pixel coordinates.
    const double c = std::cos(v.rotate), s = std::sin(v.rotate);
    tv::FrameTransform T;
    const double h[8] = {v.scale * c, -v.scale * s, v.dx, v.scale * s, v.scale * c, v.dy, 0, 0};
    for (int i = 0; i < 8; ++i) T.h[i] = h[i];
    return T;
}

}  // namespace

void scenePoint(const View& v, int W, int H, double x, double y, double& sx, double& sy) {
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, c = std::cos(v.rotate), s = std::sin(v.rotate);
    const double X = x - cx, Y = y - cy;
    sx = v.scale * (c * X - s * Y) + cx + v.dx, sy = v.scale * (s * X + c * Y) + cy + v.dy;
}

void framePoint(const View& v, int W, int H, double sx, double sy, double& x, double& y) {
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, c = std::cos(v.rotate), s = std::sin(v.rotate);
    // Undoes scenePoint in reverse order: shift, scale, then the transposed rotation. The scale
    // must not be zero.
    const double X = (sx - cx - v.dx) / v.scale, Y = (sy - cy - v.dy) / v.scale;
    x = c * X + s * Y + cx, y = -s * X + c * Y + cy;
}

tv::FrameTransform trueTransform(const View& frame, const View& reference) {
    // Goes from the reference pixel to the scene, then through the frame's inverse to its own
    // pixel.
    return tv::composeTransforms(tv::invertTransform(toScene(frame)), toScene(reference));
}

std::vector<double> focusSchedule(const std::string& schedule, int N) {
    std::vector<double> f(static_cast<size_t>(std::max(N, 0)));
    if (schedule == "linear" || schedule == "gap") {
        for (int k = 0; k < N; ++k) f[size_t(k)] = (k + 0.5) / N;
        if (schedule == "gap")
            for (int k = N / 3; k < (2 * N) / 3; ++k) f[size_t(k)] = 2.5;
        return f;
    }
    if (schedule == "return") {
        // A sharp run at each end over the same depths, and the frames between far beyond the scene.
        const int run = std::max(2, (2 * N + 3) / 7), middle = N - 2 * run;
        // With N = 8, run is 2 and middle 4; below N = 5 no middle frame is left and the result is
        // empty.
        if (middle < 1) return {};
        for (int j = 0; j < run; ++j) f[size_t(j)] = f[size_t(N - run + j)] = 0.2 + 0.6 * j / (run - 1);
        for (int j = 0; j < middle; ++j) f[size_t(run + j)] = 0.8 + 2.5 * std::sin(kPi * (j + 1) / (middle + 1));
        return f;
    }
    std::istringstream list(schedule);
    std::string item;
    std::vector<double> given;
    while (std::getline(list, item, ',')) {
        char* end = nullptr;
        given.push_back(std::strtod(item.c_str(), &end));
        // Rejects the whole list if an item is empty or has trailing characters, as in "0.2,,0.4"
        // or "0.2x".
        if (end == item.c_str() || *end) return {};
    }
    return int(given.size()) == N ? given : std::vector<double>{};
}

std::vector<View> frameViews(const std::vector<double>& focus, const Motion& motion, bool linear) {
    const int N = int(focus.size()), r = N / 2;
    std::vector<View> views(static_cast<size_t>(N));
    // The walk: seeded normal steps in x, y and angle, zero at the reference frame.
    std::vector<double> wx(static_cast<size_t>(N)), wy(wx), wr(wx);
    uint32_t state = 2718281u;
    auto uniform = [&] {
        state = state * 1664525u + 1013904223u;
        // The added half keeps the value above 0, so the logarithm in normal stays finite.
        return ((state >> 8) + 0.5) / double(1 << 24);
    };
    auto normal = [&] { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * kPi * uniform()); };
    double x = 0, y = 0, a = 0;
    for (int k = 0; k < N; ++k) {
        if (motion.walk > 0) x += motion.walk * normal(), y += motion.walk * normal(), a += motion.walk * 2e-4 * normal();
        wx[size_t(k)] = x, wy[size_t(k)] = y, wr[size_t(k)] = a;
    }
    for (int k = 0; k < N; ++k) {
        const double m = N > 1 ? (k - r) / double(N) : 0;
        const double shift = motion.shift * m;
        View& v = views[size_t(k)];
        v.focus = focus[size_t(k)];
        v.scale = 1 + motion.breathing * (linear ? m : focus[size_t(k)] - focus[size_t(r)]);
        v.rotate = motion.rotate * m;
        v.dx = shift, v.dy = -0.6 * shift;
        if (motion.walk > 0) {
            // Subtracting the walk's position at r leaves the reference frame exactly still.
            v.dx += wx[size_t(k)] - wx[size_t(r)], v.dy += wy[size_t(k)] - wy[size_t(r)];
            v.rotate += wr[size_t(k)] - wr[size_t(r)];
        }
    }
    return views;
}

}  // namespace views
