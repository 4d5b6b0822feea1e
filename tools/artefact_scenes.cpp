// Artefact scenes: two layers (a near one F with coverage a, a far one B), each defocused by a Gaussian of its
// own sigma per frame, composited as a lens forms an occluding edge; camera-like noise (variance growing with
// the level) on every frame. The truth is the noise-free composite of the sharp layers.
#include "artefact_scenes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/parallel_rows.h"
#include "scene_planes.h"

namespace scenes {
namespace {

struct Texture {
    std::vector<double> fx, fy, phase, amp;
};

// count waves with periods from shortest to longest pixels, each of amplitude amplitude.
Texture texture(uint32_t seed, int count, double shortest, double longest, double amplitude) {
    Texture t;
    for (int i = 0; i < count; ++i) {
        const double period = shortest * std::pow(longest / shortest, count > 1 ? i / double(count - 1) : 0.0);
        const double angle = (hashOf(seed + 3 * i) / 4294967296.0) * kTwoPi / 2;
        t.fx.push_back(std::cos(angle) / period), t.fy.push_back(std::sin(angle) / period);
        t.phase.push_back(hashOf(seed + 3 * i + 1) / 4294967296.0 * kTwoPi);
        t.amp.push_back(amplitude * (0.6 + 0.4 * hashOf(seed + 3 * i + 2) / 4294967296.0));
    }
    return t;
}

// Fills the layer with base colour plus the texture (the same pattern in every channel, scaled by tint).
void paint(Layer& layer, const double base[3], const double tint[3], const Texture& t) {
    const int W = layer.c[0].w;
    tv::ParallelRows(layer.c[0].h, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < W; ++x) {
                double s = 0;
                for (size_t i = 0; i < t.fx.size(); ++i)
                    s += t.amp[i] * std::sin(kTwoPi * (t.fx[i] * x + t.fy[i] * y) + t.phase[i]);
                for (int c = 0; c < 3; ++c) layer.c[c].at(x, y) = float(base[c] + tint[c] * s);
            }
    });
}

// Coverage of the shape inside(x, y) over each pixel, from 4 x 4 samples.
template <typename Inside>
Plane coverage(int W, int H, const Inside& inside) {
    Plane a(W, H);
    tv::ParallelRows(H, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < W; ++x) {
                int n = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) n += inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) ? 1 : 0;
                a.at(x, y) = n / 16.0f;
            }
    });
    return a;
}

// Chessboard dilation of a 0/1 plane by r pixels.
Plane dilate(const Plane& in, int r) {
    Plane tmp(in.w, in.h), out(in.w, in.h);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x) {
            float m = 0;
            for (int i = std::max(0, x - r); i <= std::min(in.w - 1, x + r) && m == 0; ++i) m = in.at(i, y);
            tmp.at(x, y) = m;
        }
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x) {
            float m = 0;
            for (int j = std::max(0, y - r); j <= std::min(in.h - 1, y + r) && m == 0; ++j) m = tmp.at(x, j);
            out.at(x, y) = m;
        }
    return out;
}

tv::Image16 toImage(const Layer& l) {
    tv::Image16 img;
    img.reset(l.c[0].w, l.c[0].h);
    for (size_t p = 0; p < l.c[0].v.size(); ++p)
        for (int c = 0; c < 3; ++c)
            img.samples[3 * p + c] = uint16_t(std::clamp(double(l.c[c].v[p]), 0.0, 1.0) * 65535.0 + 0.5);
    return img;
}

struct Scene {
    Layer near, far;
    Plane alpha;
    double nearDepth, farDepth;
    tv::Image16 regions;
};

Scene occlusionScene(int W, int H) {
    Scene s{Layer(W, H), Layer(W, H), Plane(W, H), 0.15, 0.85, {}};
    const double farBase[3] = {0.36, 0.40, 0.46}, farTint[3] = {1.0, 1.0, 1.0};
    paint(s.far, farBase, farTint, texture(11, 16, 2.5, 40.0, 0.045));
    const double nearBase[3] = {0.86, 0.46, 0.16}, nearTint[3] = {0.5, 0.4, 0.3};
    paint(s.near, nearBase, nearTint, texture(29, 8, 5.0, 30.0, 0.05));
    // Discs and a tilted square, spread over the frame.
    const double m = std::min(W, H);
    struct Disc {
        double x, y, r;
    };
    const Disc discs[] = {{0.22 * W, 0.30 * H, 0.16 * m}, {0.70 * W, 0.68 * H, 0.20 * m}, {0.80 * W, 0.22 * H, 0.09 * m}};
    const double sx = 0.30 * W, sy = 0.72 * H, half = 0.13 * m, c = std::cos(0.4), sn = std::sin(0.4);
    s.alpha = coverage(W, H, [&](double x, double y) {
        for (const Disc& d : discs)
            if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) return true;
        const double u = c * (x - sx) + sn * (y - sy), v = -sn * (x - sx) + c * (y - sy);
        return std::fabs(u) < half && std::fabs(v) < half;
    });
    Plane outline(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float a = s.alpha.at(x, y);
            bool edge = a > 0 && a < 1;
            if (x + 1 < W) edge = edge || s.alpha.at(x + 1, y) != a;
            if (y + 1 < H) edge = edge || s.alpha.at(x, y + 1) != a;
            outline.at(x, y) = edge ? 1.0f : 0.0f;
        }
    const Plane band = dilate(outline, kEdgeBand);
    s.regions.reset(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float a = s.alpha.at(x, y);
            uint16_t code = kOther;
            if (band.at(x, y) > 0 && outline.at(x, y) == 0) code = a == 0 ? kEdgeBackground : a == 1 ? kEdgeObject : 0;
            s.regions.samples[(size_t(y) * W + x) * 3] = code;
        }
    return s;
}

Scene barsScene(int W, int H, int N) {
    // The label lies exactly in the last frame's focus.
    Scene s{Layer(W, H), Layer(W, H), Plane(W, H), 0.1, (N - 0.5) / N, {}};
    // The far layer is a bright label with faint grain and dark bars of several widths; the near one a textured
    // board on the left with a wavy outline.
    const double labelBase[3] = {0.80, 0.79, 0.76}, grain[3] = {1.0, 1.0, 1.0};
    paint(s.far, labelBase, grain, texture(5, 6, 2.2, 9.0, 0.006));
    const double boardBase[3] = {0.20, 0.42, 0.24}, boardTint[3] = {0.8, 1.0, 0.8};
    paint(s.near, boardBase, boardTint, texture(17, 12, 3.0, 50.0, 0.05));
    std::vector<int> barOf(size_t(W), 0);
    const int widths[] = {8, 40, 12, 24, 60, 10, 32, 16, 48, 20};
    const int gaps[] = {10, 14, 8, 20, 12, 16, 9, 24, 11, 13};
    int x = int(0.40 * W), id = 0;
    for (int i = 0; x < int(0.96 * W); ++i) {
        const int w = std::max(2, widths[i % 10] * W / 1600), g = std::max(2, gaps[i % 10] * W / 1600);
        if (x + w > int(0.96 * W)) break;
        ++id;
        for (int j = x; j < x + w; ++j) barOf[size_t(j)] = id;
        x += w + g;
    }
    const int top = int(0.2 * H), bottom = int(0.8 * H);
    const Texture faint = texture(7, 4, 3.0, 12.0, 0.002);
    for (int y = top; y < bottom; ++y)
        for (int xx = 0; xx < W; ++xx)
            if (barOf[size_t(xx)]) {
                double t = 0;
                for (size_t i = 0; i < faint.fx.size(); ++i)
                    t += faint.amp[i] * std::sin(kTwoPi * (faint.fx[i] * xx + faint.fy[i] * y) + faint.phase[i]);
                for (int c = 0; c < 3; ++c) s.far.c[c].at(xx, y) = float(0.035 + t);
            }
    s.alpha = coverage(W, H, [&](double px, double py) {
        return px < 0.30 * W + 0.03 * W * std::sin(kTwoPi * 2.0 * py / H);
    });
    s.regions.reset(W, H);
    constexpr int kInset = 4;
    for (int y = top + kInset; y < bottom - kInset; ++y)
        for (int xx = 0; xx < W; ++xx) {
            const int b = barOf[size_t(xx)];
            if (!b || s.alpha.at(xx, y) != 0) continue;
            if (xx - kInset < 0 || xx + kInset >= W || barOf[size_t(xx - kInset)] != b ||
                barOf[size_t(xx + kInset)] != b)
                continue;
            s.regions.samples[(size_t(y) * W + xx) * 3] = kBar;
            s.regions.samples[(size_t(y) * W + xx) * 3 + 1] = uint16_t(b);
        }
    return s;
}

// Three flat grey patches (dark, mid-grey, bright) near the camera over the occlusion scene's textured far
// background: inside them, away from their outlines by more than any frame's defocus reaches, no frame holds
// detail, and a result can only keep the frames' noise or average it.
Scene flatsScene(int W, int H, double blur) {
    Scene s{Layer(W, H), Layer(W, H), Plane(W, H), 0.15, 0.85, {}};
    const double farBase[3] = {0.36, 0.40, 0.46}, farTint[3] = {1.0, 1.0, 1.0};
    paint(s.far, farBase, farTint, texture(11, 16, 2.5, 40.0, 0.045));
    const double levels[3] = {0.05, 0.45, 0.85};
    const int top = int(0.15 * H), bottom = int(0.85 * H);
    struct Patch {
        int x0, x1;
    } patches[3];
    for (int i = 0; i < 3; ++i) patches[i] = {int((0.06 + 0.32 * i) * W), int((0.30 + 0.32 * i) * W)};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int i = 0; i < 3; ++i)
                if (x >= patches[i].x0 && x < patches[i].x1 && y >= top && y < bottom) {
                    s.alpha.at(x, y) = 1.0f;
                    for (int c = 0; c < 3; ++c) s.near.c[c].at(x, y) = float(levels[i]);
                }
    // Defocus reaches 3 sigma: the largest sigma a patch's outline gets is blur * 0.85.
    const int inset = int(std::ceil(3 * blur * 0.85)) + 2;
    s.regions.reset(W, H);
    for (int i = 0; i < 3; ++i)
        for (int y = top + inset; y < bottom - inset; ++y)
            for (int x = patches[i].x0 + inset; x < patches[i].x1 - inset; ++x) {
                s.regions.samples[(size_t(y) * W + x) * 3] = kFlat;
                s.regions.samples[(size_t(y) * W + x) * 3 + 1] = uint16_t(i + 1);
            }
    return s;
}

}  // namespace

bool renderScene(const std::string& name, const SceneSettings& settings, const SaveImage& save) {
    const int W = settings.width, H = settings.height, N = settings.frames;
    if (name != "occlusion" && name != "bars" && name != "flats") return false;
    Scene s = name == "occlusion" ? occlusionScene(W, H)
              : name == "bars"    ? barsScene(W, H, N)
                                  : flatsScene(W, H, settings.blur);
    Layer nearCovered(W, H);
    for (int c = 0; c < 3; ++c)
        for (size_t p = 0; p < s.alpha.v.size(); ++p) nearCovered.c[c].v[p] = s.near.c[c].v[p] * s.alpha.v[p];
    // Camera-like noise: variance a v + b for level v.
    const double a = 1e-4 * settings.noise * settings.noise, b = 2.25e-6 * settings.noise * settings.noise;
    for (int k = 0; k < N; ++k) {
        const double focus = (k + 0.5) / N;
        const double sf = settings.blur * std::fabs(s.nearDepth - focus), sb = settings.blur * std::fabs(s.farDepth - focus);
        const Plane blurredAlpha = gaussianBlur(s.alpha, sf);
        Layer frame(W, H);
        for (int c = 0; c < 3; ++c) {
            const Plane n = gaussianBlur(nearCovered.c[c], sf), f = gaussianBlur(s.far.c[c], sb);
            for (size_t p = 0; p < f.v.size(); ++p) {
                const double v = n.v[p] + (1.0 - blurredAlpha.v[p]) * f.v[p];
                const double sigma = std::sqrt(a * std::max(v, 0.0) + b);
                frame.c[c].v[p] = float(v + sigma * gaussianNoise(uint32_t(k * 3 + c), p));
            }
        }
        char frameName[32];
        std::snprintf(frameName, sizeof frameName, "frame_%03d", k);
        if (!save(frameName, toImage(frame))) return false;
    }
    Layer truth(W, H);
    for (int c = 0; c < 3; ++c)
        for (size_t p = 0; p < s.alpha.v.size(); ++p)
            truth.c[c].v[p] = nearCovered.c[c].v[p] + (1.0f - s.alpha.v[p]) * s.far.c[c].v[p];
    return save("truth", toImage(truth)) && save("regions", s.regions);
}

}  // namespace scenes
