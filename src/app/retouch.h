// Retouching a result from another image of the same geometry (an aligned frame, another job's result): strokes
// of a round brush with a radius and a soft edge, kept as a list and applied in order.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "imageio/image.h"

namespace tv::app {

struct Stroke {
    std::string source;  // "frame:N" (the job's aligned frame N, from 1) or "job:ID" (another job's result of the stack)
    double radius = 20;  // pixels of the result
    double softness = 0.5;  // the part of the radius over which the brush fades out, 0 to 1
    std::vector<std::pair<double, double>> points;  // the brush's path, in pixels of the result
};

// How much of a stroke's source covers the pixel centre (x + 0.5, y + 0.5): 1 inside the hard core, falling
// smoothly to 0 at the radius.
double strokeCover(const Stroke& stroke, double x, double y);

// Paints the strokes that take their pixels from source onto image; both images have the same size. Each stroke
// blends its source over what is there.
void paintStrokes(Image16& image, const Image16& source, const std::vector<const Stroke*>& strokes);

// The strokes as JSON ({"strokes": [...]}), and back; false when it is not such a list (or holds more than 10000
// strokes or 100000 points in all).
nlohmann::json strokesJson(const std::vector<Stroke>& strokes);
bool parseStrokes(const nlohmann::json& j, std::vector<Stroke>& strokes, std::string& problem);

}  // namespace tv::app
