// Renders a synthetic focus stack of a textured scene with a known depth map, plus the all-in-focus truth.
// The texture is a sum of colour sinusoids, so a Gaussian defocus of radius sigma is exact and cheap: each
// sinusoid of frequency f is damped by exp(-2 pi^2 sigma^2 f^2). Frame k is focused at depth (k + 0.5) / N;
// a pixel at depth d is blurred with sigma = blur * |d - focus|. Frames may move (shift, rotation and a
// focus-breathing scale growing with k). Writes frame_NNN.<ext>, truth.<ext>, depth.tif and list.txt; the
// truth of a JPEG or DNG stack is a 16-bit TIFF. A DNG frame is the scene under an RGGB colour filter array,
// as a camera records it, so the raw decoder demosaics it.
//
// With --scene occlusion or bars it renders an artefact scene instead (artefact_scenes.h): still frames with
// camera-like noise, truth.tif and regions.tif (the map the scene scorer reads), default blur 8 (bars: 30).
//
// make_sample_stack --out DIR [--width 1200] [--height 800] [--frames 8] [--format tiff16|tiff8|png|jpeg|dng]
//                   [--blur 5] [--shift 0] [--rotate 0] [--breathing 0] [--scene waves|occlusion|bars]
//                   [--noise 1]
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "artefact_scenes.h"
#include "image_compare.h"
#include "base/parallel_rows.h"
#include "imageio/image.h"
#include "imageio/tiff_writer.h"

namespace {

struct Wave {
    double fx, fy, phase;  // cycles per pixel
    double amp[3];
};

// Fourteen waves with periods from about 3 to 60 pixels (fine detail for focus, shapes for the eye); frames
// whose shorter side exceeds 270 pixels get six more, up to a third of that side, so that large frames have
// the coarse structure of a real scene too.
std::vector<Wave> sceneWaves(int W, int H) {
    std::vector<Wave> waves;
    uint32_t state = 12345;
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

double depthAt(double x, double y, int W, int H) {
    const double u = x / W, v = y / H;
    return std::clamp(0.1 + 0.8 * u + 0.08 * std::sin(6.28318 * v * 1.5) + 0.05 * std::cos(9.0 * u * v), 0.0, 1.0);
}

// Renders one view: scene sampled at the moved position of every pixel, blurred by depth.
tv::Image16 render(int W, int H, const std::vector<Wave>& waves, double focus, double blur, double shift, double rotate,
                   double scale, bool sharp) {
    tv::Image16 img;
    img.reset(W, H);
    const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, c = std::cos(rotate), s = std::sin(rotate);
    const double kTwoPi = 6.28318530717959, kPi2 = 9.86960440108936;
    if (shift == 0 && rotate == 0 && scale == 1) {
        // Without motion each wave separates: sin(a x + b y + p) = sin(a x) cos(b y + p) + cos(a x) sin(b y + p),
        // and its damping depends on sigma alone, tabulated in fine steps.
        const size_t nw = waves.size();
        std::vector<double> sx(nw * W), cxw(nw * W), damp(nw * 1025);
        const double maxSigma = sharp ? 0.0 : blur;
        for (size_t w = 0; w < nw; ++w) {
            for (int x = 0; x < W; ++x) {
                sx[w * W + x] = std::sin(kTwoPi * waves[w].fx * x);
                cxw[w * W + x] = std::cos(kTwoPi * waves[w].fx * x);
            }
            const double f2 = waves[w].fx * waves[w].fx + waves[w].fy * waves[w].fy;
            for (int q = 0; q <= 1024; ++q) {
                const double sigma = maxSigma * q / 1024.0;
                damp[w * 1025 + q] = std::exp(-2 * kPi2 * sigma * sigma * f2);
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
                        const double v = damp[w * 1025 + q] * (sx[w * W + x] * cyw[w] + cxw[w * W + x] * sy[w]);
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
    tv::ParallelRows(H, [&](int32_t y0, int32_t y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = 0; x < W; ++x) {
                const double X = x - cx, Y = y - cy;
                const double sx = scale * (c * X - s * Y) + cx + shift, sy = scale * (s * X + c * Y) + cy - 0.6 * shift;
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

bool writeTiff8(const std::string& path, const tv::Image16& img) {
    std::ofstream f(path, std::ios::binary);
    auto u16 = [&](uint16_t v) { f.put(char(v & 255)).put(char(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
    const uint32_t pixels = uint32_t(img.width) * img.height * 3;
    f.write("II*\0", 4);
    u32(8 + pixels + (pixels & 1));
    for (uint16_t s : img.samples) f.put(char(s >> 8));
    if (pixels & 1) f.put(0);
    const uint32_t bitsAt = 8 + pixels + (pixels & 1) + 2 + 9 * 12 + 4;
    const uint32_t entries[9][4] = {{256, 4, 1, uint32_t(img.width)},
                                    {257, 4, 1, uint32_t(img.height)},
                                    {258, 3, 3, bitsAt},
                                    {259, 3, 1, 1},
                                    {262, 3, 1, 2},
                                    {273, 4, 1, 8},
                                    {277, 3, 1, 3},
                                    {278, 4, 1, uint32_t(img.height)},
                                    {279, 4, 1, pixels}};
    u16(9);
    for (const auto& e : entries) {
        u16(uint16_t(e[0])), u16(uint16_t(e[1])), u32(e[2]);
        if (e[1] == 3 && e[2] == 1)
            u16(uint16_t(e[3])), u16(0);
        else
            u32(e[3]);
    }
    u32(0);
    u16(8), u16(8), u16(8);
    return static_cast<bool>(f);
}

bool writeJpeg(const std::string& path, const tv::Image16& img) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = img.width;
    cinfo.image_height = img.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 92, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(size_t(img.width) * 3);
    for (int y = 0; y < img.height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = JSAMPLE(img.samples[size_t(y) * row.size() + i] >> 8);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return std::fclose(f) == 0;
}

// An uncompressed 16-bit DNG of the image seen through an RGGB colour filter array, raw data in the first
// directory, neutral white balance and an identity colour matrix.
bool writeDng(const std::string& path, const tv::Image16& img) {
    struct Entry {
        uint16_t tag, type;
        std::vector<uint32_t> values;
    };
    const uint32_t w = uint32_t(img.width), h = uint32_t(img.height), bytes = w * h * 2;
    const std::string model = "Synthetic Bayer";
    std::vector<Entry> entries = {{254, 4, {0}},
                                  {256, 4, {w}},
                                  {257, 4, {h}},
                                  {258, 3, {16}},
                                  {259, 3, {1}},
                                  {262, 3, {32803}},
                                  {271, 2, {}},
                                  {272, 2, {}},
                                  {273, 4, {8}},
                                  {277, 3, {1}},
                                  {278, 4, {h}},
                                  {279, 4, {bytes}},
                                  {284, 3, {1}},
                                  {33421, 3, {2, 2}},
                                  {33422, 1, {0, 1, 1, 2}},
                                  {50706, 1, {1, 4, 0, 0}},
                                  {50708, 2, {}},
                                  {50717, 4, {65535}},
                                  {50721, 10, {1, 1, 0, 1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1, 1}},
                                  {50728, 5, {1, 1, 1, 1, 1, 1}},
                                  {50778, 3, {21}}};
    std::ofstream f(path, std::ios::binary);
    auto u16 = [&](uint32_t v) { f.put(char(v & 255)).put(char((v >> 8) & 255)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    f.write("II*\0", 4);
    u32(8 + bytes);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) u16(img.samples[(size_t(y) * w + x) * 3 + ((y & 1) + (x & 1))]);
    // Values that do not fit an entry follow the directory.
    auto text = [&](uint16_t tag) { return tag == 50708 || tag == 272 ? model : std::string("Test"); };
    auto size = [&](const Entry& e) -> uint32_t {
        if (e.type == 2) return uint32_t(text(e.tag).size() + 1);
        const uint32_t unit = e.type == 1 ? 1 : e.type == 3 ? 2 : e.type == 4 ? 4 : 4;
        return unit * uint32_t(e.values.size());
    };
    uint32_t extra = 8 + bytes + 2 + uint32_t(entries.size()) * 12 + 4;
    u16(uint32_t(entries.size()));
    std::vector<const Entry*> later;
    for (const Entry& e : entries) {
        u16(e.tag), u16(e.type);
        u32(e.type == 2 ? size(e) : (e.type >= 5 ? uint32_t(e.values.size() / 2) : uint32_t(e.values.size())));
        if (size(e) <= 4) {
            uint32_t packed = 0, shift = 0;
            for (uint32_t v : e.values) packed |= v << shift, shift += e.type == 1 ? 8 : e.type == 3 ? 16 : 32;
            if (e.type == 2)
                for (size_t i = 0; i < text(e.tag).size(); ++i) packed |= uint32_t(uint8_t(text(e.tag)[i])) << (8 * i);
            u32(packed);
        } else {
            u32(extra);
            extra += (size(e) + 1) & ~1u;
            later.push_back(&e);
        }
    }
    u32(0);
    for (const Entry* e : later) {
        if (e->type == 2) {
            const std::string t = text(e->tag);
            f.write(t.c_str(), std::streamsize(t.size() + 1));
        } else {
            for (uint32_t v : e->values) e->type == 1 ? void(f.put(char(v))) : e->type == 3 ? u16(v) : u32(v);
        }
        if (size(*e) & 1) f.put(0);
    }
    return static_cast<bool>(f);
}

bool writePng16(const std::string& path, const tv::Image16& img) {
    return compare::writePng(path.c_str(), img.width, img.height, 16,
                             [&](int y) { return static_cast<const void*>(img.samples.data() + size_t(y) * img.width * 3); });
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, format = "tiff16", scene = "waves";
    int W = 1200, H = 800, N = 8;
    double blur = -1, shift = 0, rotate = 0, breathing = 0, noise = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--out")
            out = v;
        else if (a == "--width")
            W = std::atoi(v.c_str());
        else if (a == "--height")
            H = std::atoi(v.c_str());
        else if (a == "--frames")
            N = std::atoi(v.c_str());
        else if (a == "--format")
            format = v;
        else if (a == "--blur")
            blur = std::atof(v.c_str());
        else if (a == "--shift")
            shift = std::atof(v.c_str());
        else if (a == "--rotate")
            rotate = std::atof(v.c_str());
        else if (a == "--breathing")
            breathing = std::atof(v.c_str());
        else if (a == "--scene")
            scene = v;
        else if (a == "--noise")
            noise = std::atof(v.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const std::vector<std::string> formats = {"tiff16", "tiff8", "png", "jpeg", "dng"};
    const std::vector<std::string> sceneNames = {"waves", "occlusion", "bars"};
    if (out.empty() || W < 1 || H < 1 || N < 1 || std::find(formats.begin(), formats.end(), format) == formats.end() ||
        std::find(sceneNames.begin(), sceneNames.end(), scene) == sceneNames.end()) {
        std::fprintf(stderr,
                     "usage: make_sample_stack --out DIR [--width W] [--height H] [--frames N] "
                     "[--format tiff16|tiff8|png|jpeg|dng] [--blur B] [--shift PX] [--rotate RAD] [--breathing S] "
                     "[--scene waves|occlusion|bars] [--noise SCALE]\n");
        return 2;
    }
    std::filesystem::create_directories(out);
    const std::string ext = format == "png" ? ".png" : format == "jpeg" ? ".jpg" : format == "dng" ? ".dng" : ".tif";
    auto saveAs = [&](const std::string& kind, const std::string& path, const tv::Image16& img) {
        std::string message;
        if (kind == "tiff8") return writeTiff8(path, img);
        if (kind == "png") return writePng16(path, img);
        if (kind == "jpeg") return writeJpeg(path, img);
        if (kind == "dng") return writeDng(path, img);
        return tv::writeTiff(path, img, tv::OutputMetadata{}, message);
    };
    auto save = [&](const std::string& path, const tv::Image16& img) { return saveAs(format, path, img); };
    std::ofstream list(out + "/list.txt");
    if (scene != "waves") {
        const scenes::SceneSettings settings{W, H, N, blur >= 0 ? blur : scene == "bars" ? 30.0 : 8.0, noise};
        const bool rendered = scenes::renderScene(scene, settings, [&](const std::string& name, const tv::Image16& img) {
            if (name == "truth" || name == "regions") return saveAs("tiff16", out + "/" + name + ".tif", img);
            const std::string path = out + "/" + name + ext;
            list << std::filesystem::absolute(path).string() << "\n";
            return save(path, img);
        });
        if (!rendered) return 1;
        std::printf("%s\n", std::filesystem::absolute(out + "/list.txt").string().c_str());
        return 0;
    }
    if (blur < 0) blur = 5;
    const auto waves = sceneWaves(W, H);
    for (int k = 0; k < N; ++k) {
        // Motion grows from the middle frame outwards, as a hand-held or breathing stack would.
        const double m = N > 1 ? (k - (N / 2)) / double(N) : 0;
        const tv::Image16 frame =
            render(W, H, waves, (k + 0.5) / N, blur, shift * m, rotate * m, 1 + breathing * m, false);
        char name[32];
        std::snprintf(name, sizeof name, "frame_%03d", k);
        const std::string path = out + "/" + name + ext;
        if (!save(path, frame)) return 1;
        list << std::filesystem::absolute(path).string() << "\n";
    }
    const bool lossy = format == "jpeg" || format == "dng";
    if (!saveAs(lossy ? "tiff16" : format, out + "/truth" + (lossy ? ".tif" : ext),
                render(W, H, waves, 0, 0, 0, 0, 1, true)))
        return 1;
    tv::Image16 depth;
    depth.reset(W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                depth.samples[(size_t(y) * W + x) * 3 + c] = uint16_t(depthAt(x, y, W, H) * 65535);
    std::string message;
    tv::writeTiff(out + "/depth.tif", depth, tv::OutputMetadata{}, message);
    std::printf("%s\n", std::filesystem::absolute(out + "/list.txt").string().c_str());
    return 0;
}
