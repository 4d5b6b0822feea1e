// The microscope scene: the subject is a set of capsules (legs, hairs, antennae, bristles) and ellipses (head,
// thorax, abdomen) in scene coordinates, each on one of seven depth layers with its transmission. A frame draws
// every layer's lost light, coverage times (1 - transmission), at the scene positions its view shows, blurs it by
// the layer's defocus and multiplies the background by what passes.
#include "microscope_scene.h"

#include <algorithm>
#include <cmath>

#include "scene_planes.h"

namespace scenes {
namespace {

constexpr int kLayers = 7;
constexpr double kLayerDepth[kLayers] = {0.35, 0.40, 0.45, 0.50, 0.55, 0.60, 0.65};

struct Shape {
    bool ellipse;
    double ax, ay, bx, by, r;  // capsule: segment a-b of radius r
    double a, b, angle;        // ellipse: centre (ax, ay), semi-axes a, b
    double transmission[3];
    bool mottled;
};

int layerOf(double depth) {
    int best = 0;
    for (int i = 1; i < kLayers; ++i)
        if (std::fabs(kLayerDepth[i] - depth) < std::fabs(kLayerDepth[best] - depth)) best = i;
    return best;
}

// The subject, scaled to the frame: u is a thousandth of the shorter side.
std::vector<Shape> subject(int W, int H, std::vector<int>& layers) {
    std::vector<Shape> shapes;
    const double u = std::min(W, H) / 1000.0, cx = 0.5 * W, cy = 0.5 * H, axis = 0.35;
    const double ux = std::cos(axis), uy = std::sin(axis), nx = -uy, ny = ux;
    auto along = [&](double t, double n, double& x, double& y) { x = cx + t * u * ux + n * u * nx, y = cy + t * u * uy + n * u * ny; };
    auto add = [&](Shape s, double depth) {
        shapes.push_back(s);
        layers.push_back(layerOf(depth));
    };
    auto blob = [&](double t, double a, double b, double depth, double r, double g, double bl) {
        Shape s{};
        s.ellipse = true, s.a = a * u, s.b = b * u, s.angle = axis, s.mottled = true;
        along(t, 0, s.ax, s.ay);
        s.transmission[0] = r, s.transmission[1] = g, s.transmission[2] = bl;
        add(s, depth);
    };
    auto capsule = [&](double x0, double y0, double x1, double y1, double r, double depth, double t) {
        Shape s{};
        s.ax = x0, s.ay = y0, s.bx = x1, s.by = y1, s.r = r * u;
        s.transmission[0] = t, s.transmission[1] = t * 0.78, s.transmission[2] = t * 0.55;
        add(s, depth);
    };
    blob(-170, 150, 85, 0.55, 0.42, 0.33, 0.20);  // abdomen
    blob(10, 120, 70, 0.50, 0.36, 0.27, 0.16);    // thorax
    blob(175, 55, 50, 0.45, 0.30, 0.22, 0.14);    // head
    // Three pairs of legs of three segments, bending outwards then back; the left side nearer than the right.
    const double lengths[3] = {130, 160, 150}, widths[3] = {7, 5, 3.5};
    for (int side = -1; side <= 1; side += 2)
        for (int pair = 0; pair < 3; ++pair) {
            double x, y;
            along(-50 + 70 * pair, side * 55, x, y);
            double angle = axis + side * (1.9 - 0.55 * pair);
            for (int seg = 0; seg < 3; ++seg) {
                const double x1 = x + lengths[seg] * u * std::cos(angle), y1 = y + lengths[seg] * u * std::sin(angle);
                const double depth = 0.5 - side * (0.06 + 0.04 * seg) + 0.01 * pair;
                capsule(x, y, x1, y1, widths[seg], depth, 0.30);
                // Hairs along the two outer segments.
                if (seg > 0)
                    for (int h = 1; h <= 5; ++h) {
                        const double t = h / 6.0, hx = x + (x1 - x) * t, hy = y + (y1 - y) * t;
                        const double ha = angle + side * 0.7;
                        capsule(hx, hy, hx + 28 * u * std::cos(ha), hy + 28 * u * std::sin(ha), 0.7, depth, 0.45);
                    }
                x = x1, y = y1;
                angle += side * (seg == 0 ? -0.9 : 0.5);
            }
        }
    // Antennae from the head, curving; tail bristles from the abdomen.
    for (int side = -1; side <= 1; side += 2) {
        double x, y;
        along(215, side * 20, x, y);
        double angle = axis + side * 0.45;
        for (int seg = 0; seg < 8; ++seg) {
            const double x1 = x + 45 * u * std::cos(angle), y1 = y + 45 * u * std::sin(angle);
            capsule(x, y, x1, y1, 1.6, 0.40, 0.35);
            x = x1, y = y1, angle += side * 0.12;
        }
        along(-310, side * 25, x, y);
        const double tail = axis + 3.14159265358979 + side * 0.25;
        capsule(x, y, x + 300 * u * std::cos(tail), y + 300 * u * std::sin(tail), 1.2, 0.62, 0.4);
    }
    return shapes;
}

// Coverage of a shape at scene position (x, y), antialiased by the distance to its outline.
double coverage(const Shape& s, double x, double y) {
    if (s.ellipse) {
        const double c = std::cos(s.angle), sn = std::sin(s.angle);
        const double lx = c * (x - s.ax) + sn * (y - s.ay), ly = -sn * (x - s.ax) + c * (y - s.ay);
        const double q = std::sqrt((lx / s.a) * (lx / s.a) + (ly / s.b) * (ly / s.b));
        return std::clamp(0.5 - (q - 1) * std::min(s.a, s.b), 0.0, 1.0);
    }
    const double vx = s.bx - s.ax, vy = s.by - s.ay, len2 = vx * vx + vy * vy;
    const double t = len2 > 0 ? std::clamp(((x - s.ax) * vx + (y - s.ay) * vy) / len2, 0.0, 1.0) : 0.0;
    const double d = std::hypot(x - s.ax - t * vx, y - s.ay - t * vy);
    return std::clamp(s.r - d + 0.5, 0.0, 1.0);
}

// Faint structure inside the body parts: between 0.8 and 1.0 of their absorption.
double mottle(double x, double y, double u) {
    double m = 0;
    for (int i = 0; i < 6; ++i) {
        const double period = 8 * u * std::pow(5.0, i / 5.0), angle = hashOf(101 + i) / 4294967296.0 * kTwoPi;
        m += std::sin(kTwoPi * (std::cos(angle) * x + std::sin(angle) * y) / period + i) / 6;
    }
    return 0.9 + 0.1 * m;
}

}  // namespace

tv::Image16 microscopeFrame(const MicroscopeSettings& settings, const views::View& view, int k, bool sharp) {
    const int W = settings.width, H = settings.height;
    const double blur = settings.blur > 0 ? settings.blur : 0.04 * std::min(W, H), u = std::min(W, H) / 1000.0;
    std::vector<int> layerOfShape;
    const std::vector<Shape> shapes = subject(W, H, layerOfShape);
    // Lost light per layer and channel, drawn shape by shape inside the frame box each one covers.
    std::vector<Layer> lost;
    for (int i = 0; i < kLayers; ++i) lost.emplace_back(W, H);
    for (size_t n = 0; n < shapes.size(); ++n) {
        const Shape& s = shapes[n];
        const double reach = s.ellipse ? std::max(s.a, s.b) + 2 : s.r + 2;
        const double x0 = std::min(s.ax, s.ellipse ? s.ax : s.bx) - reach, x1 = std::max(s.ax, s.ellipse ? s.ax : s.bx) + reach;
        const double y0 = std::min(s.ay, s.ellipse ? s.ay : s.by) - reach, y1 = std::max(s.ay, s.ellipse ? s.ay : s.by) + reach;
        double fx0 = 1e9, fy0 = 1e9, fx1 = -1e9, fy1 = -1e9;
        for (const double sx : {x0, x1})
            for (const double sy : {y0, y1}) {
                double fx, fy;
                views::framePoint(view, W, H, sx, sy, fx, fy);
                fx0 = std::min(fx0, fx), fx1 = std::max(fx1, fx), fy0 = std::min(fy0, fy), fy1 = std::max(fy1, fy);
            }
        Layer& layer = lost[size_t(layerOfShape[n])];
        for (int y = std::max(0, int(fy0) - 1); y <= std::min(H - 1, int(fy1) + 1); ++y)
            for (int x = std::max(0, int(fx0) - 1); x <= std::min(W - 1, int(fx1) + 1); ++x) {
                double sx, sy;
                views::scenePoint(view, W, H, x, y, sx, sy);
                const double a = coverage(s, sx, sy);
                if (a <= 0) continue;
                const double m = s.mottled ? mottle(sx, sy, u) : 1.0;
                for (int c = 0; c < 3; ++c)
                    layer.c[c].at(x, y) = std::max(layer.c[c].at(x, y), float(a * m * (1 - s.transmission[c])));
            }
    }
    Layer frame(W, H);
    const double base[3] = {0.88, 0.86, 0.80};
    const double half = std::hypot(W / 2.0, H / 2.0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double rho = std::hypot(x - (W - 1) / 2.0, y - (H - 1) / 2.0) / half;
            for (int c = 0; c < 3; ++c) frame.c[c].at(x, y) = float(base[c] * (1 - 0.05 * rho * rho));
        }
    for (int i = 0; i < kLayers; ++i) {
        const double sigma = sharp ? 0 : blur * std::fabs(kLayerDepth[i] - view.focus);
        for (int c = 0; c < 3; ++c) {
            const Plane passed = wideBlur(lost[size_t(i)].c[c], sigma);
            for (size_t p = 0; p < passed.v.size(); ++p) frame.c[c].v[p] *= 1.0f - passed.v[p];
        }
    }
    tv::Image16 img;
    img.reset(W, H);
    for (size_t p = 0; p < size_t(W) * H; ++p)
        for (int c = 0; c < 3; ++c) {
            double v = frame.c[c].v[p];
            if (!sharp) v += cameraNoise(v, settings.noise) * gaussianNoise(uint32_t(k * 3 + c + 7000), p);
            img.samples[3 * p + c] = uint16_t(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5);
        }
    return img;
}

}  // namespace scenes
