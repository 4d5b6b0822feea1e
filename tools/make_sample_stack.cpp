// Renders a synthetic focus stack of a textured scene with a known depth map, plus the all-in-focus truth.
// The texture is a sum of colour sinusoids, so a Gaussian defocus of radius sigma is exact and cheap: each
// sinusoid of frequency f is damped by exp(-2 pi^2 sigma^2 f^2). Frame k is focused at depth (k + 0.5) / N, or
// as --focus says (frame_views.h: "return" runs sharp, very blurred, sharp; "gap" has a blurred middle third; or
// a list of depths); a pixel at depth d is blurred with sigma = blur * |d - focus|. Frames may move (shift,
// rotation, a hand-held --walk and a focus-breathing scale that follows the focus). Writes frame_NNN.<ext>,
// truth.<ext>, depth.tif, list.txt and frames.txt (per frame: its focus, its true transform from the reference
// frame N / 2, the gains it was given, and whether it is a frame of another scene); the truth of a JPEG or DNG
// stack is a 16-bit TIFF. A DNG frame is the scene under an RGGB colour filter array, as a camera records it, so
// the raw decoder demosaics it.
//
// With --scene occlusion, bars or flats it renders an artefact scene instead (artefact_scenes.h): still frames
// with camera-like noise, truth.tif and regions.tif (the map the scene scorer reads), default blur 8 (bars: 30).
// With --scene microscope, a dark thin subject on a bright background without texture (microscope_scene.h).
//
// --gain K:R,G,B (repeatable) multiplies frame K's samples by the gains (exposure and colour drift); --foreign K
// puts a frame of another scene at position K of the list (N + 1 frames); --from LIST writes the listed images
// (decoded) as the frames instead of rendering any, with the gains and the foreign frame applied.
//
// make_sample_stack --out DIR [--width 1200] [--height 800] [--frames 8] [--format tiff16|tiff8|png|jpeg|dng]
//                   [--blur 5] [--shift 0] [--rotate 0] [--breathing 0] [--walk 0] [--focus linear]
//                   [--scene waves|occlusion|bars|flats|microscope] [--noise 1] [--gain K:R,G,B]... [--foreign K]
//                   [--from LIST]
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "artefact_scenes.h"
#include "base/parallel_rows.h"
#include "frame_views.h"
#include "imageio/image.h"
#include "imageio/loader.h"
#include "imageio/tiff_writer.h"
#include "microscope_scene.h"
#include "sample_writers.h"

namespace {

// One plane wave with its own strength in each colour channel; phase is in radians. Its period is
// 1 / sqrt(fx^2 + fy^2) pixels.
struct Wave {
    double fx, fy, phase;  // cycles per pixel
    double amp[3];
};

// Fourteen waves with periods from about 3 to 60 pixels (fine detail for focus, shapes for the eye); frames
// whose shorter side exceeds 270 pixels get six more, up to a third of that side, so that large frames have
// the coarse structure of a real scene too.
std::vector<Wave> sceneWaves(int W, int H, uint32_t seed = 12345) {
    std::vector<Wave> waves;
    uint32_t state = seed;
    auto rnd = [&] {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / double(1 << 24);
    };
    const double kPi = 3.14159265358979;
    auto add = [&](double period) {
        const double angle = rnd() * kPi;
        Wave w{std::cos(angle) / period, std::sin(angle) / period, rnd() * 2 * kPi, {}};
        for (double& a : w.amp) a = (0.35 + 0.65 * rnd()) * 0.09;
        waves.push_back(w);
    };
    for (int i = 0; i < 14; ++i) add(3.0 * std::pow(20.0, i / 13.0));
    const double longest = std::min(W, H) / 3.0;
    if (longest > 90)
        for (int i = 1; i <= 6; ++i) add(60.0 * std::pow(longest / 60.0, i / 6.0));
    return waves;
}

// A ramp from left to right with two gentle ripples; the top left corner gets 0.1 + 0.05 = 0.15.
// Moved views ask for points outside the frame, and the clamp keeps those in 0 to 1 as well, which
// bounds the blur.
double depthAt(double x, double y, int W, int H) {
    const double u = x / W, v = y / H;
    return std::clamp(0.1 + 0.8 * u + 0.08 * std::sin(6.28318 * v * 1.5) + 0.05 * std::cos(9.0 * u * v), 0.0, 1.0);
}

// Renders one view: scene sampled at the moved position of every pixel, blurred by depth.
tv::Image16 render(int W, int H, const std::vector<Wave>& waves, double blur, const views::View& view, bool sharp) {
    tv::Image16 img;
    img.reset(W, H);
    const double focus = view.focus;
    const double kTwoPi = 6.28318530717959, kPi2 = 9.86960440108936;
    if (view.still()) {
        // Without motion each wave separates: sin(a x + b y + p) = sin(a x) cos(b y + p) + cos(a x) sin(b y + p),
        // and its damping depends on sigma alone, tabulated in fine steps.
        const size_t nw = waves.size();
        // Depths lie in [0, 1], so |depth - focus| reaches at most max(1, |focus|, |1 - focus|): a focus beyond
        // the scene needs more of the table than the 1024 steps of one unit.
        const size_t steps = size_t(1024 * std::ceil(std::max({1.0, std::fabs(focus), std::fabs(1 - focus)}))) + 1;
        std::vector<double> sx(nw * W), cxw(nw * W), damp(nw * steps);
        const double maxSigma = sharp ? 0.0 : blur;
        for (size_t w = 0; w < nw; ++w) {
            for (int x = 0; x < W; ++x) {
                sx[w * W + x] = std::sin(kTwoPi * waves[w].fx * x);
                cxw[w * W + x] = std::cos(kTwoPi * waves[w].fx * x);
            }
            const double f2 = waves[w].fx * waves[w].fx + waves[w].fy * waves[w].fy;
            for (size_t q = 0; q < steps; ++q) {
                const double sigma = maxSigma * double(q) / 1024.0;
                damp[w * steps + q] = std::exp(-2 * kPi2 * sigma * sigma * f2);
            }
        }
        tv::ParallelRows(H, [&](int32_t y0, int32_t y1) {
            std::vector<double> sy(nw), cyw(nw);
            for (int y = y0; y < y1; ++y) {
                for (size_t w = 0; w < nw; ++w) {
                    sy[w] = std::sin(kTwoPi * waves[w].fy * y + waves[w].phase);
                    cyw[w] = std::cos(kTwoPi * waves[w].fy * y + waves[w].phase);
                }
                for (int x = 0; x < W; ++x) {
                    const int q = sharp ? 0 : static_cast<int>(std::fabs(depthAt(x, y, W, H) - focus) * 1024 + 0.5);
                    double rgb[3] = {0.45, 0.42, 0.38};
                    for (size_t w = 0; w < nw; ++w) {
                        const double v = damp[w * steps + q] * (sx[w * W + x] * cyw[w] + cxw[w * W + x] * sy[w]);
                        for (int ch = 0; ch < 3; ++ch) rgb[ch] += waves[w].amp[ch] * v;
                    }
                    for (int ch = 0; ch < 3; ++ch)
                        img.samples[(size_t(y) * W + x) * 3 + ch] =
                            static_cast<uint16_t>(std::clamp(rgb[ch], 0.0, 1.0) * 65535.0 + 0.5);
                }
            }
        });
        return img;
    }
    // views::scenePoint, with the rotation's sine and cosine taken once.
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, c = std::cos(view.rotate), s = std::sin(view.rotate);
    tv::ParallelRows(H, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < W; ++x) {
                const double X = x - cx, Y = y - cy;
                const double sx = view.scale * (c * X - s * Y) + cx + view.dx;
                const double sy = view.scale * (s * X + c * Y) + cy + view.dy;
                const double sigma = sharp ? 0.0 : blur * std::fabs(depthAt(sx, sy, W, H) - focus);
                double rgb[3] = {0.45, 0.42, 0.38};
                for (const Wave& w : waves) {
                    const double damp = std::exp(-2 * kPi2 * sigma * sigma * (w.fx * w.fx + w.fy * w.fy));
                    const double v = damp * std::sin(kTwoPi * (w.fx * sx + w.fy * sy) + w.phase);
                    for (int ch = 0; ch < 3; ++ch) rgb[ch] += w.amp[ch] * v;
                }
                for (int ch = 0; ch < 3; ++ch)
                    img.samples[(size_t(y) * W + x) * 3 + ch] =
                        static_cast<uint16_t>(std::clamp(rgb[ch], 0.0, 1.0) * 65535.0 + 0.5);
            }
    });
    return img;
}

}  // namespace


namespace {

struct Settings {
    std::string out, format = "tiff16", scene = "waves", focus = "linear", from;
    int W = 1200, H = 800, N = 8, foreign = -1;
    double blur = -1, noise = 1;
    views::Motion motion;
    std::map<int, std::array<double, 3>> gains;  // by frame, among the scene's own frames
};

// "K:R,G,B" into the gains; false when it is not of that form.
bool parseGain(const std::string& text, Settings& s) {
    int k = 0;
    double g[3];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d:%lf,%lf,%lf%c", &k, &g[0], &g[1], &g[2], &tail) != 4 || k < 0) return false;
    s.gains[k] = {g[0], g[1], g[2]};
    return true;
}

bool parse(int argc, char** argv, Settings& s) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        const double number = std::atof(v.c_str());
        if (a == "--out") s.out = v;
        else if (a == "--width") s.W = std::atoi(v.c_str());
        else if (a == "--height") s.H = std::atoi(v.c_str());
        else if (a == "--frames") s.N = std::atoi(v.c_str());
        else if (a == "--format") s.format = v;
        else if (a == "--blur") s.blur = number;
        else if (a == "--shift") s.motion.shift = number;
        else if (a == "--rotate") s.motion.rotate = number;
        else if (a == "--breathing") s.motion.breathing = number;
        else if (a == "--walk") s.motion.walk = number;
        else if (a == "--focus") s.focus = v;
        else if (a == "--scene") s.scene = v;
        else if (a == "--noise") s.noise = number;
        else if (a == "--foreign") s.foreign = std::atoi(v.c_str());
        else if (a == "--from") s.from = v;
        else if (a == "--gain") {
            if (!parseGain(v, s)) return false;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    const std::vector<std::string> formats = {"tiff16", "tiff8", "png", "jpeg", "dng"};
    const std::vector<std::string> scenes = {"waves", "occlusion", "bars", "flats", "microscope"};
    return !s.out.empty() && s.W > 0 && s.H > 0 && s.N > 0 &&
           std::find(formats.begin(), formats.end(), s.format) != formats.end() &&
           std::find(scenes.begin(), scenes.end(), s.scene) != scenes.end();
}

// The frame's samples times its gains, clamped.
void applyGains(tv::Image16& img, const std::array<double, 3>& g) {
    for (size_t i = 0; i < img.samples.size(); ++i)
        img.samples[i] = uint16_t(std::clamp(img.samples[i] * g[i % 3] + 0.5, 0.0, 65535.0));
}

// A still frame of another scene (other waves, other colours), for the stack it does not belong to.
tv::Image16 foreignFrame(int W, int H) {
    views::View v;
    return render(W, H, sceneWaves(W, H, 999), 1.0, v, false);
}

// Writes the frames in turn (the foreign one at its place), the list and frames.txt. frame(k) renders frame k of the
// scene; views are the scene's own (empty: transforms unknown, written as the identity).
bool writeStack(const Settings& s, int N, const std::function<tv::Image16(int)>& frame,
                const std::vector<views::View>& views) {
    const std::string ext = s.format == "png" ? ".png" : s.format == "jpeg" ? ".jpg" : s.format == "dng" ? ".dng" : ".tif";
    std::ofstream list(s.out + "/list.txt"), truth(s.out + "/frames.txt");
    truth << "# file focus h0 h1 h2 h3 h4 h5 h6 h7 gain_r gain_g gain_b kind (transforms from the reference frame " << N / 2
          << " of the scene's frames)\n";
    truth.precision(12);
    int written = 0;
    auto put = [&](const tv::Image16& img, const views::View* v, const std::array<double, 3>& g, const char* kind) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d%s", written++, ext.c_str());
        const std::string path = s.out + "/" + name;
        if (!samples::writeFrame(s.format, path, img)) return false;
        list << std::filesystem::absolute(path).string() << "\n";
        const tv::FrameTransform T = v ? views::trueTransform(*v, views[size_t(N / 2)]) : tv::identityTransform();
        truth << name << " " << (v ? v->focus : 0.0);
        for (double h : T.h) truth << " " << h;
        truth << " " << g[0] << " " << g[1] << " " << g[2] << " " << kind << "\n";
        return true;
    };
    const std::array<double, 3> unit = {1, 1, 1};
    for (int k = 0; k <= N; ++k) {
        if (k == s.foreign && !put(foreignFrame(s.W, s.H), nullptr, unit, "foreign")) return false;
        if (k == N) break;
        tv::Image16 img = frame(k);
        const auto gain = s.gains.count(k) ? s.gains.at(k) : unit;
        if (s.gains.count(k)) applyGains(img, gain);
        if (!put(img, views.empty() ? nullptr : &views[size_t(k)], gain, "frame")) return false;
    }
    return static_cast<bool>(list) && static_cast<bool>(truth);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, s)) {
        std::fprintf(stderr,
                     "usage: make_sample_stack --out DIR [--width W] [--height H] [--frames N] "
                     "[--format tiff16|tiff8|png|jpeg|dng] [--blur B] [--shift PX] [--rotate RAD] [--breathing S] "
                     "[--walk PX] [--focus linear|return|gap|D,D,...] [--scene waves|occlusion|bars|flats|microscope] "
                     "[--noise SCALE] [--gain K:R,G,B]... [--foreign K] [--from LIST]\n");
        return 2;
    }
    std::filesystem::create_directories(s.out);
    const std::string listPath = std::filesystem::absolute(s.out + "/list.txt").string();
    if (!s.from.empty()) {
        std::vector<std::string> inputs;
        std::ifstream in(s.from);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) inputs.push_back(line);
        tv::Image16 first;
        tv::Problem message;
        if (inputs.empty() || !tv::loadImage(inputs[0], first, message)) return 1;
        s.W = first.width, s.H = first.height;
        bool ok = true;
        const bool written = writeStack(s, int(inputs.size()), [&](int k) {
            tv::Image16 img;
            if (!tv::loadImage(inputs[size_t(k)], img, message)) ok = false;
            return img;
        }, {});
        if (!written || !ok) return 1;
        std::printf("%s\n", listPath.c_str());
        return 0;
    }
    if (s.scene == "occlusion" || s.scene == "bars" || s.scene == "flats") {
        const std::string ext = s.format == "png" ? ".png" : s.format == "jpeg" ? ".jpg" : s.format == "dng" ? ".dng" : ".tif";
        std::ofstream list(s.out + "/list.txt");
        const scenes::SceneSettings settings{s.W, s.H, s.N, s.blur >= 0 ? s.blur : s.scene == "bars" ? 30.0 : 8.0,
                                             s.noise};
        const bool rendered = scenes::renderScene(s.scene, settings, [&](const std::string& name, const tv::Image16& img) {
            if (name == "truth" || name == "regions") return samples::writeFrame("tiff16", s.out + "/" + name + ".tif", img);
            const std::string path = s.out + "/" + name + ext;
            list << std::filesystem::absolute(path).string() << "\n";
            return samples::writeFrame(s.format, path, img);
        });
        if (!rendered) return 1;
        std::printf("%s\n", listPath.c_str());
        return 0;
    }
    const std::vector<double> focus = views::focusSchedule(s.focus, s.N);
    if (focus.empty()) {
        std::fprintf(stderr, "--focus: linear, return, gap or %d depths\n", s.N);
        return 2;
    }
    const std::vector<views::View> frames = views::frameViews(focus, s.motion, s.focus == "linear");
    const bool lossy = s.format == "jpeg" || s.format == "dng";
    const std::string truthKind = lossy ? "tiff16" : s.format;
    const std::string truthPath = s.out + "/truth" + (lossy ? ".tif" : s.format == "png" ? ".png" : ".tif");
    if (s.scene == "microscope") {
        const scenes::MicroscopeSettings settings{s.W, s.H, std::max(s.blur, 0.0), s.noise};
        if (!writeStack(s, s.N, [&](int k) { return scenes::microscopeFrame(settings, frames[size_t(k)], k, false); },
                        frames) ||
            !samples::writeFrame(truthKind, truthPath, scenes::microscopeFrame(settings, frames[size_t(s.N / 2)], 0, true)))
            return 1;
        std::printf("%s\n", listPath.c_str());
        return 0;
    }
    if (s.blur < 0) s.blur = 5;
    const auto waves = sceneWaves(s.W, s.H);
    if (!writeStack(s, s.N, [&](int k) { return render(s.W, s.H, waves, s.blur, frames[size_t(k)], false); }, frames))
        return 1;
    if (!samples::writeFrame(truthKind, truthPath, render(s.W, s.H, waves, 0, views::View{}, true))) return 1;
    tv::Image16 depth;
    depth.reset(s.W, s.H);
    for (int y = 0; y < s.H; ++y)
        for (int x = 0; x < s.W; ++x)
            for (int c = 0; c < 3; ++c)
                depth.samples[(size_t(y) * s.W + x) * 3 + c] = uint16_t(depthAt(x, y, s.W, s.H) * 65535);
    tv::Problem message;
    tv::writeTiff(s.out + "/depth.tif", depth, tv::OutputMetadata{}, message);
    std::printf("%s\n", listPath.c_str());
    return 0;
}
