// Scores fused results for the artefacts of focus fusion.
//
// score_scene scene TRUTH REGIONS RESULT...
//     against an artefact scene's truth and region map (make_sample_stack --scene): PSNR overall and in the edge
//     band (dB, 16-bit full scale); the background's fine detail kept on the far side of the band (the
//     projection of the result's high-pass luminance on the truth's, %); the object colour leaking onto that
//     side (the mean error along the colour step from background to object, % of the step); and inside the dark
//     bars the level above the truth and the blotchiness (the standard deviation along each upright bar of its
//     rows' mean error after a 16-row box mean, pixel-weighted over the bars), both in 8-bit levels of luma.
// score_scene dark SHARPEST [--below L] [--least N] [--area X Y W H] RESULT...
//     the bar figures for a real stack, against its sharpest frame: the bars are its dark regions (luma below
//     L, 60 by default) of at least N pixels (1500), 4 pixels in from their outline, within the area (in the
//     sharpest frame's pixels; the whole frame by default).
// score_scene flat TRUTH REGIONS FRAME RESULT...
//     in the flat patches of the flats scene (dark, mid-grey, bright), each result's noise (the standard deviation
//     of its luma's error from the truth, in 8-bit levels, about the patch's mean error) and mottle (the standard
//     deviation of the error's means over 16 x 16 blocks), each as a ratio to the same figure of FRAME (one frame
//     of the stack).
// score_scene level REFERENCE [--block N] RESULT...
//     the level of each result against a reference image (a truth, or the result of the same stack without
//     drift): per block of N x N pixels (64) and channel, the ratio of the result's mean to the reference's, over
//     the blocks whose mean is at least 10 8-bit levels; prints the mean ratio, the 1st and 99th percentiles and
//     the largest deviation from 1, in %.
// score_scene view IMAGE X Y WIDTH HEIGHT OUT.png [ZOOM]
//     writes that part of the image as an 8-bit PNG, each pixel ZOOM times (default 1), to look at 1:1; a
//     negative ZOOM takes every -ZOOM-th pixel instead, for an overview.
// A result smaller than the reference (cropped) is placed where it matches best.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "artefact_scenes.h"
#include "image_compare.h"
#include "imageio/loader.h"

namespace {

using Plane = std::vector<double>;

// Luma in 8-bit levels of the image's part at (dx, dy) of size w x h.
Plane luma8(const tv::Image16& img, int dx, int dy, int w, int h) {
    Plane l(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint16_t* s = &img.samples[(size_t(y + dy) * img.width + x + dx) * 3];
            l[size_t(y) * w + x] = (0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2]) / 257.0;
        }
    return l;
}

// Box mean of radius r of v, clipped at the borders (divided by the pixels inside).
Plane boxMean(const Plane& v, int w, int h, int r) {
    std::vector<double> sum(size_t(w + 1) * (h + 1), 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t q = size_t(y + 1) * (w + 1) + x + 1;
            sum[q] = v[size_t(y) * w + x] + sum[q - 1] + sum[q - (w + 1)] - sum[q - (w + 1) - 1];
        }
    Plane out(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int x0 = std::max(0, x - r), x1 = std::min(w, x + r + 1), y0 = std::max(0, y - r),
                      y1 = std::min(h, y + r + 1);
            const double box = sum[size_t(y1) * (w + 1) + x1] - sum[size_t(y0) * (w + 1) + x1] -
                               sum[size_t(y1) * (w + 1) + x0] + sum[size_t(y0) * (w + 1) + x0];
            out[size_t(y) * w + x] = box / double((x1 - x0) * (y1 - y0));
        }
    return out;
}

struct BarFigures {
    double level = 0, blotchiness = 0;
    size_t pixels = 0;
    int bars = 0;
};

// The bar figures of d (result minus reference) over the pixels with a bar number above 0. The bars stand
// upright: each one's profile is the mean error of its pixels in every row, smoothed by a 16-row box mean.
BarFigures barFigures(const Plane& d, const std::vector<int>& bar, int w, int h) {
    BarFigures f;
    int bars = 0;
    for (int b : bar) bars = std::max(bars, b);
    std::vector<double> rowSum(size_t(bars + 1) * h, 0.0), rowCount(rowSum.size(), 0.0);
    double total = 0;
    for (size_t p = 0; p < bar.size(); ++p) {
        if (bar[p] <= 0) continue;
        const size_t r = size_t(bar[p]) * h + p / w;
        rowSum[r] += d[p], rowCount[r] += 1, total += d[p], ++f.pixels;
    }
    double weighted = 0;
    for (int b = 1; b <= bars; ++b) {
        std::vector<double> profile;
        double pixels = 0;
        for (int y = 0; y < h; ++y) {
            const size_t r = size_t(b) * h + y;
            if (rowCount[r] > 0) profile.push_back(rowSum[r] / rowCount[r]), pixels += rowCount[r];
        }
        if (profile.size() < 2) continue;
        ++f.bars;
        const long n = long(profile.size());
        double mean = 0, square = 0;
        for (long i = 0; i < n; ++i) {
            double s = 0;
            int k = 0;
            for (long j = std::max(0L, i - 8); j < std::min(n, i + 8); ++j) s += profile[size_t(j)], ++k;
            mean += s / k, square += (s / k) * (s / k);
        }
        mean /= double(n), square /= double(n);
        weighted += pixels * std::sqrt(std::max(0.0, square - mean * mean));
    }
    if (f.pixels) f.level = total / double(f.pixels), f.blotchiness = weighted / double(f.pixels);
    return f;
}

bool load(const std::string& path, tv::Image16& img) {
    tv::Problem message;
    if (tv::loadImage(path, img, message)) return true;
    std::fprintf(stderr, "%s: %s\n", path.c_str(), tv::describe(message).c_str());
    return false;
}

int scoreScene(int argc, char** argv) {
    tv::Image16 truth, regions, result;
    if (argc < 5 || !load(argv[2], truth) || !load(argv[3], regions)) return 2;
    std::printf("%-40s %8s %8s %8s %7s %9s %9s\n", "result", "psnr", "edge", "detail%", "leak%", "bar_level",
                "bar_blotch");
    for (int a = 4; a < argc; ++a) {
        if (!load(argv[a], result) || result.width > truth.width || result.height > truth.height) return 1;
        const compare::Offset at = compare::bestOffset(truth, result, 16);
        const int w = result.width, h = result.height;
        double all = 0, edge = 0;
        size_t allCount = 0, edgeCount = 0;
        double stepSum[2][3] = {};
        size_t stepCount[2] = {};
        std::vector<int> code(size_t(w) * h), bar(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t p = size_t(y) * w + x, q = size_t(y + at.dy) * truth.width + x + at.dx;
                code[p] = regions.samples[3 * q], bar[p] = code[p] == scenes::kBar ? regions.samples[3 * q + 1] : 0;
                const bool inner = x >= 16 && y >= 16 && x < w - 16 && y < h - 16;
                for (int c = 0; c < 3; ++c) {
                    const double t = truth.samples[3 * q + c], d = double(result.samples[3 * p + c]) - t;
                    if (inner) all += d * d, ++allCount;
                    if (code[p] == scenes::kEdgeBackground || code[p] == scenes::kEdgeObject) edge += d * d, ++edgeCount;
                    if (code[p] == scenes::kEdgeBackground) stepSum[0][c] += t;
                    if (code[p] == scenes::kEdgeObject) stepSum[1][c] += t;
                }
                if (code[p] == scenes::kEdgeBackground) ++stepCount[0];
                if (code[p] == scenes::kEdgeObject) ++stepCount[1];
            }
        auto psnr = [](double sum, size_t n) {
            return n ? 10 * std::log10(65535.0 * 65535.0 / std::max(sum / double(n), 1e-12)) : 0.0;
        };
        const Plane lr = luma8(result, 0, 0, w, h), lt = luma8(truth, at.dx, at.dy, w, h);
        // Fine detail and colour leak on the background side of the band.
        double kept = 0, leak = 0;
        if (stepCount[0] && stepCount[1]) {
            const Plane br = boxMean(lr, w, h, 2), bt = boxMean(lt, w, h, 2);
            double step[3], step2 = 0, cross = 0, truth2 = 0, along = 0;
            for (int c = 0; c < 3; ++c)
                step[c] = stepSum[1][c] / stepCount[1] - stepSum[0][c] / stepCount[0], step2 += step[c] * step[c];
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const size_t p = size_t(y) * w + x, q = size_t(y + at.dy) * truth.width + x + at.dx;
                    if (code[p] != scenes::kEdgeBackground) continue;
                    const double hr = lr[p] - br[p], ht = lt[p] - bt[p];
                    cross += hr * ht, truth2 += ht * ht;
                    for (int c = 0; c < 3; ++c)
                        along += (double(result.samples[3 * p + c]) - truth.samples[3 * q + c]) * step[c];
                }
            kept = truth2 > 0 ? 100 * cross / truth2 : 0;
            leak = step2 > 0 ? 100 * along / step2 / double(stepCount[0]) : 0;
        }
        BarFigures bars;
        if (std::any_of(bar.begin(), bar.end(), [](int b) { return b > 0; })) {
            Plane d(lr.size());
            for (size_t p = 0; p < d.size(); ++p) d[p] = lr[p] - lt[p];
            bars = barFigures(d, bar, w, h);
        }
        std::printf("%-40s %8.2f %8.2f %8.2f %7.2f %9.2f %9.2f\n", argv[a], psnr(all, allCount),
                    psnr(edge, edgeCount), kept, leak, bars.level, bars.blotchiness);
    }
    return 0;
}

struct DarkSettings {
    double below = 60;
    size_t least = 1500;
    int x0 = 0, y0 = 0, x1 = 1 << 30, y1 = 1 << 30;  // the area, in the sharpest frame's pixels
};

// Dark regions of the sharpest frame (placed at dx, dy): 4-connected components of luma below the threshold
// inside the area, at least the least pixels, eroded by 4 pixels (chessboard); numbered from 1.
std::vector<int> darkBars(const Plane& l, int w, int h, int dx, int dy, const DarkSettings& settings, int& count) {
    const double below = settings.below;
    auto dark = [&](size_t p) {
        const int x = int(p % w) + dx, y = int(p / w) + dy;
        return l[p] < below && x >= settings.x0 && x < settings.x1 && y >= settings.y0 && y < settings.y1;
    };
    std::vector<int> label(l.size(), 0);
    count = 0;
    std::vector<size_t> stack, members;
    int next = 0;
    for (size_t start = 0; start < l.size(); ++start) {
        if (label[start] || !dark(start)) continue;
        ++next;
        members.clear(), stack.assign(1, start), label[start] = next;
        while (!stack.empty()) {
            const size_t p = stack.back();
            stack.pop_back(), members.push_back(p);
            const int x = int(p % w), y = int(p / w);
            const int nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
            for (int i = 0; i < 4; ++i) {
                if (nx[i] < 0 || ny[i] < 0 || nx[i] >= w || ny[i] >= h) continue;
                const size_t q = size_t(ny[i]) * w + nx[i];
                if (!label[q] && dark(q)) label[q] = next, stack.push_back(q);
            }
        }
        if (members.size() < settings.least)
            for (size_t p : members) label[p] = -1;
    }
    // Erode and renumber.
    std::vector<int> number(size_t(next) + 1, 0), out(l.size(), 0);
    for (int y = 4; y < h - 4; ++y)
        for (int x = 4; x < w - 4; ++x) {
            const int b = label[size_t(y) * w + x];
            if (b <= 0) continue;
            bool inside = true;
            for (int j = -4; j <= 4 && inside; ++j)
                for (int i = -4; i <= 4 && inside; ++i) inside = label[size_t(y + j) * w + x + i] == b;
            if (!inside) continue;
            if (!number[b]) number[b] = ++count;
            out[size_t(y) * w + x] = number[b];
        }
    return out;
}

int scoreDark(int argc, char** argv) {
    DarkSettings settings;
    std::vector<std::string> results;
    for (int a = 3; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--below" && a + 1 < argc)
            settings.below = std::atof(argv[++a]);
        else if (arg == "--least" && a + 1 < argc)
            settings.least = size_t(std::atol(argv[++a]));
        else if (arg == "--area" && a + 4 < argc) {
            settings.x0 = std::atoi(argv[a + 1]), settings.y0 = std::atoi(argv[a + 2]);
            settings.x1 = settings.x0 + std::atoi(argv[a + 3]), settings.y1 = settings.y0 + std::atoi(argv[a + 4]);
            a += 4;
        } else
            results.push_back(argv[a]);
    }
    tv::Image16 sharpest, result;
    if (argc < 4 || !load(argv[2], sharpest)) return 2;
    std::printf("%-40s %6s %9s %9s %9s\n", "result", "bars", "pixels", "level", "blotch");
    for (const std::string& path : results) {
        if (!load(path, result) || result.width > sharpest.width || result.height > sharpest.height) return 1;
        compare::Offset at = compare::bestOffset(sharpest, result, 32);
        const int w = result.width, h = result.height;
        // Frames move against each other (scale too): the offset is refined on the area alone.
        {
            const compare::Offset global = at;
            double least = -1;
            for (int dy = global.dy - 10; dy <= global.dy + 10; ++dy)
                for (int dx = global.dx - 10; dx <= global.dx + 10; ++dx) {
                    if (dx < 0 || dy < 0 || dx > sharpest.width - w || dy > sharpest.height - h) continue;
                    double sum = 0;
                    for (int y = std::max(0, settings.y0 - dy); y < std::min(h, settings.y1 - dy); y += 3)
                        for (int x = std::max(0, settings.x0 - dx); x < std::min(w, settings.x1 - dx); x += 3)
                            for (int c = 0; c < 3; ++c) {
                                const double d = double(sharpest.samples[(size_t(y + dy) * sharpest.width + x + dx) * 3 + c]) -
                                                 result.samples[(size_t(y) * w + x) * 3 + c];
                                sum += d * d;
                            }
                    if (least < 0 || sum < least) least = sum, at = {dx, dy};
                }
        }
        const Plane ls = luma8(sharpest, at.dx, at.dy, w, h), lr = luma8(result, 0, 0, w, h);
        int count = 0;
        const std::vector<int> bar = darkBars(ls, w, h, at.dx, at.dy, settings, count);
        Plane d(lr.size());
        for (size_t p = 0; p < d.size(); ++p) d[p] = lr[p] - ls[p];
        const BarFigures f = barFigures(d, bar, w, h);
        std::printf("%-40s %6d %9zu %9.2f %9.2f\n", path.c_str(), f.bars, f.pixels, f.level, f.blotchiness);
    }
    return 0;
}

// Noise and mottle of img's luma error from the truth inside flat patch number patch.
struct Flatness {
    double noise = 0, mottle = 0;
};

Flatness flatness(const tv::Image16& truth, const tv::Image16& regions, const tv::Image16& img, int patch) {
    const compare::Offset at = compare::bestOffset(truth, img, 16);
    const int w = img.width, h = img.height;
    const Plane lt = luma8(truth, at.dx, at.dy, w, h), li = luma8(img, 0, 0, w, h);
    auto inside = [&](int x, int y) {
        const size_t q = (size_t(y + at.dy) * truth.width + x + at.dx) * 3;
        return regions.samples[q] == scenes::kFlat && regions.samples[q + 1] == patch;
    };
    double sum = 0, squares = 0;
    size_t n = 0;
    std::vector<double> blocks;
    for (int by = 0; by + 16 <= h; by += 16)
        for (int bx = 0; bx + 16 <= w; bx += 16) {
            double block = 0;
            int count = 0;
            for (int y = by; y < by + 16; ++y)
                for (int x = bx; x < bx + 16; ++x) {
                    if (!inside(x, y)) continue;
                    const double d = li[size_t(y) * w + x] - lt[size_t(y) * w + x];
                    sum += d, squares += d * d, ++n, block += d, ++count;
                }
            if (count == 256) blocks.push_back(block / 256);
        }
    Flatness f;
    if (n < 2 || blocks.size() < 2) return f;
    const double mean = sum / double(n);
    f.noise = std::sqrt(std::max(squares / double(n) - mean * mean, 0.0));
    double bm = 0, bs = 0;
    for (double b : blocks) bm += b, bs += b * b;
    bm /= double(blocks.size());
    f.mottle = std::sqrt(std::max(bs / double(blocks.size()) - bm * bm, 0.0));
    return f;
}

int scoreFlat(int argc, char** argv) {
    tv::Image16 truth, regions, frame, result;
    if (argc < 6 || !load(argv[2], truth) || !load(argv[3], regions) || !load(argv[4], frame)) return 2;
    const char* names[3] = {"dark", "mid", "bright"};
    Flatness one[3];
    for (int i = 0; i < 3; ++i) one[i] = flatness(truth, regions, frame, i + 1);
    std::printf("%-40s", "result");
    for (const char* name : names) std::printf(" %8s %8s", (std::string(name) + "_noise").c_str(), (std::string(name) + "_mottle").c_str());
    std::printf("   (ratios to one frame's; its noise");
    for (int i = 0; i < 3; ++i) std::printf(" %.3f", one[i].noise);
    std::printf(" levels)\n");
    for (int a = 5; a < argc; ++a) {
        if (!load(argv[a], result) || result.width > truth.width || result.height > truth.height) return 1;
        std::printf("%-40s", argv[a]);
        for (int i = 0; i < 3; ++i) {
            const Flatness f = flatness(truth, regions, result, i + 1);
            std::printf(" %8.3f %8.3f", one[i].noise > 0 ? f.noise / one[i].noise : 0.0,
                        one[i].mottle > 0 ? f.mottle / one[i].mottle : 0.0);
        }
        std::printf("\n");
    }
    return 0;
}

int scoreLevel(int argc, char** argv) {
    int block = 64;
    std::vector<std::string> results;
    for (int a = 3; a < argc; ++a) {
        if (std::string(argv[a]) == "--block" && a + 1 < argc)
            block = std::max(4, std::atoi(argv[++a]));
        else
            results.push_back(argv[a]);
    }
    tv::Image16 reference, result;
    if (argc < 4 || !load(argv[2], reference)) return 2;
    std::printf("%-40s %9s %9s %9s %9s\n", "result", "mean %", "p1 %", "p99 %", "worst %");
    for (const std::string& path : results) {
        if (!load(path, result)) return 1;
        // A crop of another size is compared where it matches best, over the part both hold.
        compare::Offset at;
        if (result.width <= reference.width && result.height <= reference.height) {
            at = compare::bestOffset(reference, result, 32);
        } else {
            const int w = std::min(result.width, reference.width), h = std::min(result.height, reference.height);
            tv::Image16 part;
            part.reset(w - 8, h - 8);
            for (int y = 0; y < part.height; ++y)
                for (int x = 0; x < part.width; ++x)
                    for (int c = 0; c < 3; ++c)
                        part.samples[(size_t(y) * part.width + x) * 3 + c] =
                            result.samples[(size_t(y + 4) * result.width + x + 4) * 3 + c];
            at = compare::bestOffset(reference, part, 32);
            at.dx -= 4, at.dy -= 4;
        }
        std::vector<double> ratios;
        double sum = 0;
        for (int by = std::max(0, -at.dy); by + block <= std::min(result.height, reference.height - at.dy); by += block)
            for (int bx = std::max(0, -at.dx); bx + block <= std::min(result.width, reference.width - at.dx); bx += block)
                for (int c = 0; c < 3; ++c) {
                    double r = 0, f = 0;
                    for (int y = by; y < by + block; ++y)
                        for (int x = bx; x < bx + block; ++x) {
                            f += reference.samples[(size_t(y + at.dy) * reference.width + x + at.dx) * 3 + c];
                            r += result.samples[(size_t(y) * result.width + x) * 3 + c];
                        }
                    if (f < 10.0 * 257 * block * block) continue;
                    ratios.push_back(r / f);
                    sum += r / f;
                }
        if (ratios.empty()) return 1;
        std::sort(ratios.begin(), ratios.end());
        const double worst = std::max(1 - ratios.front(), ratios.back() - 1);
        std::printf("%-40s %9.2f %9.2f %9.2f %9.2f\n", path.c_str(), 100 * (sum / double(ratios.size()) - 1),
                    100 * (ratios[ratios.size() / 100] - 1), 100 * (ratios[ratios.size() * 99 / 100] - 1), 100 * worst);
    }
    return 0;
}

int view(int argc, char** argv) {
    tv::Image16 img;
    if (argc < 8 || !load(argv[2], img)) return 2;
    const int x0 = std::atoi(argv[3]), y0 = std::atoi(argv[4]), w = std::atoi(argv[5]), h = std::atoi(argv[6]);
    const int z = argc > 8 ? std::atoi(argv[8]) : 1;
    const int zoom = std::max(1, z), step = std::max(1, -z);
    if (x0 < 0 || y0 < 0 || w < 1 || h < 1 || x0 + w > img.width || y0 + h > img.height) return 2;
    const int outW = w / step * zoom, outH = h / step * zoom;
    std::vector<png_byte> rgb(size_t(outW) * outH * 3);
    for (int y = 0; y < outH; ++y)
        for (int x = 0; x < outW; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * outW + x) * 3 + c] = png_byte(
                    (img.samples[(size_t(y0 + y / zoom * step) * img.width + x0 + x / zoom * step) * 3 + c] + 128) /
                    257);
    return compare::writePng(argv[7], outW, outH, 8, [&](int y) {
               return static_cast<const void*>(rgb.data() + size_t(y) * outW * 3);
           })
               ? 0
               : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "scene") return scoreScene(argc, argv);
    if (command == "dark") return scoreDark(argc, argv);
    if (command == "view") return view(argc, argv);
    if (command == "level") return scoreLevel(argc, argv);
    if (command == "flat") return scoreFlat(argc, argv);
    std::fprintf(stderr,
                 "usage: score_scene scene TRUTH REGIONS RESULT... | dark SHARPEST [--below L] [--least N] "
                 "[--area X Y W H] RESULT... | "
                 "flat TRUTH REGIONS FRAME RESULT... | level REFERENCE [--block N] RESULT... | "
                 "view IMAGE X Y W H OUT.png [ZOOM]\n");
    return 2;
}
