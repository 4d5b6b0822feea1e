/*
 * Measures how strongly a brush stroke covers a pixel, blends strokes into an image in place, and
 * turns stroke lists into JSON and back. paintStrokes goes through the strokes in list order and
 * asks strokeCover for a weight at each pixel near the path; strokeCover takes that weight from
 * the nearest distance to the path. parseStrokes bounds radii and coordinates before strokes get
 * that far, and paintStrokes counts on those bounds. No state is kept between calls.
 */
#include "app/retouch.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tv::app {

namespace {

// The square of the distance from (x, y) to the segment a-b.
double segmentDistance2(std::pair<double, double> a, std::pair<double, double> b, double x, double y) {
    const double dx = b.first - a.first, dy = b.second - a.second;
    const double length2 = dx * dx + dy * dy;
    // t is where the point projects onto the line, 0 at a and 1 at b. A segment of no length gets
    // t = 0, which avoids dividing by zero and measures the distance to a.
    double t = length2 > 0 ? ((x - a.first) * dx + (y - a.second) * dy) / length2 : 0;
    // Without the clamp the distance would be to the endless line. For a = (0, 0), b = (10, 0) and
    // the point (13, 4), t goes from 1.3 to 1 and the result is 9 + 16 = 25.
    t = std::clamp(t, 0.0, 1.0);
    const double px = a.first + t * dx - x, py = a.second + t * dy - y;
    return px * px + py * py;
}

}  // namespace

double strokeCover(const Stroke& s, double x, double y) {
    if (s.points.empty() || s.radius <= 0) return 0;
    // The path's segments, or its one point.
    double d2 = segmentDistance2(s.points[0], s.points[0], x, y);
    // Taking the minimum over the segments means a path that crosses itself covers a pixel once,
    // not twice. Squares compare in the same order as distances, so one root after the loop is
    // enough.
    for (size_t k = 1; k < s.points.size(); ++k) d2 = std::min(d2, segmentDistance2(s.points[k - 1], s.points[k], x, y));
    const double d = std::sqrt(d2);
    if (d >= s.radius) return 0;
    // With softness 0 the core reaches the radius, so one of the two returns around this line is
    // taken and the division below never sees a zero divisor.
    const double core = s.radius * (1 - std::clamp(s.softness, 0.0, 1.0));
    if (d <= core) return 1;
    const double t = (s.radius - d) / (s.radius - core);  // 1 at the core's edge, 0 at the radius
    // Smoothstep, level at both ends so that no edge shows. Radius 20 and softness 0.5 give a core
    // of 10; at d = 12.5, t is 0.75 and the cover 0.84375.
    return t * t * (3 - 2 * t);
}

void paintStrokes(Image16& image, const Image16& source, const std::vector<const Stroke*>& strokes) {
    // Samples are read from both images at the same index, so images of different sizes are left
    // untouched.
    if (source.width != image.width || source.height != image.height) return;
    for (const Stroke* s : strokes) {
        // Only the stroke's own box is visited (points lie within a million pixels: nothing overflows).
        double left = 1e300, top = 1e300, right = -1e300, bottom = -1e300;
        for (const auto& [px, py] : s->points)
            left = std::min(left, px), right = std::max(right, px), top = std::min(top, py), bottom = std::max(bottom, py);
        // Clipped to the image, with x1 and y1 exclusive: a point at x = 5 with radius 20 visits
        // columns 0 to 24.
        const int32_t x0 = std::max(0, int32_t(std::floor(left - s->radius)));
        const int32_t y0 = std::max(0, int32_t(std::floor(top - s->radius)));
        const int32_t x1 = std::min(image.width, int32_t(std::ceil(right + s->radius)));
        const int32_t y1 = std::min(image.height, int32_t(std::ceil(bottom + s->radius)));
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = x0; x < x1; ++x) {
                const double a = strokeCover(*s, x + 0.5, y + 0.5);
                if (a <= 0) continue;
                // Three interleaved samples per pixel; the factors are widened first so that the
                // product is not computed in 32 bits.
                const size_t at = (size_t(y) * size_t(image.width) + size_t(x)) * 3;
                for (int c = 0; c < 3; ++c) {
                    // Blends over the current value, so order matters: two strokes of cover 0.5
                    // and source 1000 over 0 give 500, then 750.
                    const double v = image.samples[at + c] * (1 - a) + source.samples[at + c] * a;
                    image.samples[at + c] = uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
                }
            }
    }
}

nlohmann::json strokesJson(const std::vector<Stroke>& strokes) {
    nlohmann::json list = nlohmann::json::array();
    for (const Stroke& s : strokes) {
        nlohmann::json points = nlohmann::json::array();
        for (const auto& [x, y] : s.points) points.push_back({x, y});
        list.push_back({{"source", s.source}, {"radius", s.radius}, {"softness", s.softness}, {"points", points}});
    }
    return nlohmann::json{{"strokes", list}};
}

// Everything is gathered in a local list and moved out at the end, so on failure strokes keeps its
// old content and problem holds the reason.
bool parseStrokes(const nlohmann::json& j, std::vector<Stroke>& strokes, std::string& problem) {
    if (j.is_discarded() || !j.is_object() || !j.contains("strokes") || !j["strokes"].is_array())
        return problem = "the body is not {\"strokes\": [...]}", false;
    if (j["strokes"].size() > 10000) return problem = "more than 10000 strokes", false;
    std::vector<Stroke> out;
    size_t points = 0;
    for (const auto& s : j["strokes"]) {
        Stroke stroke;
        if (!s.is_object() || !s.contains("source") || !s["source"].is_string() || !s.contains("points") ||
            !s["points"].is_array())
            return problem = "a stroke needs a source and points", false;
        stroke.source = s["source"].get<std::string>();
        if (stroke.source.rfind("frame:", 0) != 0 && stroke.source.rfind("job:", 0) != 0)
            return problem = "a stroke's source is frame:N or job:ID", false;
        // A missing radius keeps the default of Stroke; one out of range is clamped, not refused,
        // so 5000 becomes 2000.
        if (s.contains("radius")) {
            if (!s["radius"].is_number()) return problem = "a stroke's radius is a number", false;
            stroke.radius = std::clamp(s["radius"].get<double>(), 0.5, 2000.0);
        }
        if (s.contains("softness")) {
            if (!s["softness"].is_number()) return problem = "a stroke's softness is a number", false;
            stroke.softness = std::clamp(s["softness"].get<double>(), 0.0, 1.0);
        }
        for (const auto& p : s["points"]) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                return problem = "a point is [x, y]", false;
            const double x = p[0].get<double>(), y = p[1].get<double>();
            // With the radius limit of 2000, this keeps box edges within about 1002000, well
            // inside int32_t.
            if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1e6 || std::abs(y) > 1e6)
                return problem = "a point lies far outside any image", false;
            stroke.points.emplace_back(x, y);
        }
        points += stroke.points.size();
        if (points > 100000) return problem = "more than 100000 points", false;
        out.push_back(std::move(stroke));
    }
    strokes = std::move(out);
    return true;
}

}  // namespace tv::app
