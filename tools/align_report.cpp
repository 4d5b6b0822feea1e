// How far each frame's alignment lies from the truth of a generated stack (frames.txt of the sample generator):
// per frame, the largest distance at the output's corners between where its transform and its true transform put
// the reference grid (and the distance at the output's centre, where a small subject is), for the chain of neighbouring pairs (what the engine's focus modes run) and for the verified
// alignment (what the results whose bits are ours run), with how the verified one placed the frame and its gains.
// The truth is taken relative to the frame each alignment chose as its reference. Frames the generator marked as
// of another scene have no truth and are shown without a figure.
//
// align_report LIST FRAMES.TXT [--no-breathing] [--no-match]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process_settings.h"
#include "pipeline/frame_geometry.h"
#include "pipeline/output_lines.h"
#include "pipeline/stack_request.h"
#include "pipeline/verified_alignment.h"

namespace {

struct Truth {
    tv::FrameTransform transform;
    bool known = true;
};

std::vector<Truth> readTruth(const std::string& path) {
    std::vector<Truth> truth;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, kind;
        double focus, gain;
        Truth t;
        fields >> name >> focus;
        for (double& h : t.transform.h) fields >> h;
        fields >> gain >> gain >> gain >> kind;
        t.known = kind != "foreign";
        truth.push_back(t);
    }
    return truth;
}

// Misregistration of every frame for a geometry with reference frame ref, at the output's corners (or, with
// centre, at its centre alone); -1 where the truth is unknown.
std::vector<double> misregistration(const tv::FrameGeometry& g, int32_t ref, const std::vector<Truth>& truth,
                                    bool centre = false) {
    std::vector<double> out;
    const tv::FrameTransform toRef = tv::invertTransform(truth[size_t(ref)].transform);
    const tv::CropRect& c = g.cropRect;
    for (size_t k = 0; k < g.transforms.size(); ++k) {
        if (!truth[k].known || !truth[size_t(ref)].known) {
            out.push_back(-1);
            continue;
        }
        const tv::FrameTransform want = tv::composeTransforms(truth[k].transform, toRef);
        double worst = 0;
        const std::vector<double> xs = centre ? std::vector<double>{c.x + (c.width - 1) / 2.0}
                                              : std::vector<double>{double(c.x), c.x + c.width - 1.0};
        const std::vector<double> ys = centre ? std::vector<double>{c.y + (c.height - 1) / 2.0}
                                              : std::vector<double>{double(c.y), c.y + c.height - 1.0};
        for (const double x : xs)
            for (const double y : ys) {
                const tv::MappedPoint p = tv::mapPoint(g.transforms[k], g.sourceWidth, g.sourceHeight, x, y);
                const tv::MappedPoint q = tv::mapPoint(want, g.sourceWidth, g.sourceHeight, x, y);
                worst = std::max(worst, std::hypot(p.x - q.x, p.y - q.y));
            }
        out.push_back(worst);
    }
    return out;
}

const char* placementName(tv::FramePlacement p) {
    switch (p) {
        case tv::FramePlacement::Reference: return "reference";
        case tv::FramePlacement::Chained: return "chained";
        case tv::FramePlacement::Repaired: return "repaired";
        case tv::FramePlacement::Identity: return "identity";
        case tv::FramePlacement::Neighbours: return "neighbours";
        case tv::FramePlacement::Direct: return "direct";
        case tv::FramePlacement::Straight: return "straight";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: align_report LIST FRAMES.TXT [--no-breathing] [--no-match]\n");
        return 2;
    }
    tv::keepFreedImageMemory();
    const std::vector<std::string> inputs = tv::readInputList(argv[1]);
    const std::vector<Truth> truth = readTruth(argv[2]);
    bool breathing = true, match = true;
    for (int i = 3; i < argc; ++i) {
        breathing = breathing && std::strcmp(argv[i], "--no-breathing") != 0;
        match = match && std::strcmp(argv[i], "--no-match") != 0;
    }
    if (inputs.size() < 2 || truth.size() != inputs.size()) {
        std::fprintf(stderr, "align_report: %zu frames in the list, %zu in the truth\n", inputs.size(), truth.size());
        return 2;
    }
    std::ostream nowhere(nullptr);
    const tv::ProgressReporter reporter("", nowhere);
    const tv::JobProgress progress{reporter, int32_t(inputs.size())};
    tv::FrameGeometry chain, verified;
    tv::StageError error = tv::alignNeighbours(inputs, breathing, true, progress, chain);
    if (!error) {
        tv::AlignmentSettings settings;
        settings.breathing = breathing, settings.matchExposure = match;
        error = tv::alignVerified(inputs, settings, progress, verified, nullptr, "");
    }
    if (error) {
        std::fprintf(stderr, "align_report: %s\n", tv::describe(*error).c_str());
        return 1;
    }
    const int32_t N = int32_t(inputs.size());
    const std::vector<double> before = misregistration(chain, N / 2, truth);
    const std::vector<double> after = misregistration(verified, verified.reference, truth);
    const std::vector<double> centre = misregistration(verified, verified.reference, truth, true);
    std::printf("%-6s %10s %10s %8s  %-10s %s\n", "frame", "chain px", "verified", "centre", "placed", "gains r g b");
    double worstBefore = 0, worstAfter = 0, worstCentre = 0;
    auto figure = [](double v) {
        char text[16] = "-";
        if (v >= 0) std::snprintf(text, sizeof text, "%.2f", v);
        return std::string(text);
    };
    for (int32_t k = 0; k < N; ++k) {
        worstBefore = std::max(worstBefore, before[size_t(k)]), worstAfter = std::max(worstAfter, after[size_t(k)]);
        worstCentre = std::max(worstCentre, centre[size_t(k)]);
        const tv::ChannelGains g = verified.gains.empty() ? tv::ChannelGains{1, 1, 1} : verified.gains[size_t(k)];
        std::printf("%-6d %10s %10s %8s  %-10s %.3f %.3f %.3f\n", k, figure(before[size_t(k)]).c_str(),
                    figure(after[size_t(k)]).c_str(), figure(centre[size_t(k)]).c_str(),
                    placementName(verified.placements[size_t(k)]), g[0], g[1], g[2]);
    }
    std::printf("worst  %10.2f %10.2f %8.2f  (reference %d, chain reference %d; crop %d x %d, chain %d x %d)\n",
                worstBefore, worstAfter, worstCentre, verified.reference, N / 2, verified.cropRect.width,
                verified.cropRect.height, chain.cropRect.width, chain.cropRect.height);
    return 0;
}
