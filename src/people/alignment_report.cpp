/*
 * Turns a stack's inputs and the geometry found for them into the text lines printed in verbose
 * mode. One pass over the frames reads shift, rotation and scale straight from each transform and
 * adds gains and a placement where the geometry carries them. A closing line gives the crop and
 * the reference frame.
 */
#include "people/alignment_report.h"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace tv::people {
namespace {

const char* placementText(FramePlacement p) {
    switch (p) {
        case FramePlacement::Reference: return "reference";
        case FramePlacement::Chained: return "chained";
        case FramePlacement::Repaired: return "repaired";
        case FramePlacement::Identity: return "left in place";
        case FramePlacement::Neighbours: return "placed from its neighbours (blurred)";
        case FramePlacement::Direct: return "aligned to the reference";
        case FramePlacement::Straight: return "chained";
    }
    return "";
}

std::string nameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

std::vector<std::string> alignmentLines(const std::vector<std::string>& inputs, const FrameGeometry& geometry) {
    std::vector<std::string> lines;
    const int32_t N = static_cast<int32_t>(inputs.size());
    // A negative reference means the middle frame: with 5 inputs N / 2 is 2, the third one.
    const int32_t reference = geometry.reference >= 0 ? geometry.reference : N / 2;
    size_t width = 0;
    for (const std::string& input : inputs) width = std::max(width, nameOf(input).size());
    for (int32_t k = 0; k < N && size_t(k) < geometry.transforms.size(); ++k) {
        const double* h = geometry.transforms[size_t(k)].h;
        // The matrix is stored by rows, so h[0] and h[3] form its first column: the column's
        // direction is the rotation and its length the scale. With h[0] = 0 and h[3] = 2 that
        // gives 90 degrees and scale 2.
        const double degrees = std::atan2(h[3], h[0]) * 180 / 3.14159265358979323846;
        char line[256];
        std::snprintf(line, sizeof line, "%-*s  shift %+8.2f %+8.2f px  rotation %+7.3f deg  scale %.4f", int(width),
                      nameOf(inputs[size_t(k)]).c_str(), h[2], h[5], degrees, std::hypot(h[0], h[3]));
        std::string text = line;
        // Gains and placements may each be missing, but when present they need an entry for each
        // frame printed.
        if (!geometry.gains.empty()) {
            const ChannelGains& g = geometry.gains[size_t(k)];
            std::snprintf(line, sizeof line, "  gain %.3f %.3f %.3f", g[0], g[1], g[2]);
            text += line;
        }
        if (!geometry.placements.empty()) text += std::string("  ") + placementText(geometry.placements[size_t(k)]);
        lines.push_back(text);
    }
    char crop[160];
    std::snprintf(crop, sizeof crop, "crop %d x %d at (%d, %d) of %d x %d; reference ", geometry.cropRect.width,
                  geometry.cropRect.height, geometry.cropRect.x, geometry.cropRect.y, geometry.sourceWidth,
                  geometry.sourceHeight);
    lines.push_back(crop + nameOf(inputs[size_t(reference)]));
    return lines;
}

}  // namespace tv::people
