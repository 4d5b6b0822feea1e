// How each frame of a generated stack was taken: the depth it is focused at, and the camera's motion, which maps a
// frame pixel to the scene position it shows. Breathing makes the scale follow the focus, not the frame's place in
// the list, so a focus that runs back and forth gives scales that do too. The true frame transforms follow from
// the motions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "align/transform.h"

namespace views {

struct View {
    double focus = 0.5;
    double scale = 1, rotate = 0, dx = 0, dy = 0;
    bool still() const { return dx == 0 && dy == 0 && rotate == 0 && scale == 1; }
};

// The scene position shown at pixel (x, y) of a W x H frame: scale R(rotate) (p - c) + c + (dx, dy).
void scenePoint(const View& v, int W, int H, double x, double y, double& sx, double& sy);

// The frame position that shows scene position (sx, sy): the inverse of scenePoint.
void framePoint(const View& v, int W, int H, double sx, double sy, double& x, double& y);

// The transform from the reference frame's grid to this frame's: both show one scene point there.
tv::FrameTransform trueTransform(const View& frame, const View& reference);

// Focus depths of N frames: "linear" (frame k at (k + 0.5) / N), "return" (sharp, then very blurred far beyond
// the scene, then sharp again at the same depths), "gap" (linear, with the middle third focused far beyond the
// scene) or a comma-separated list of N depths. Empty when the name is none of these.
std::vector<double> focusSchedule(const std::string& schedule, int N);

struct Motion {
    double shift = 0, rotate = 0, breathing = 0;  // grow from the reference frame outwards
    double walk = 0;                             // a seeded hand-held walk: steps of this many pixels a frame
};

// Each frame's view, with reference frame r still. Shift and rotation grow with (k - r) / N; the breathing scale
// is 1 + breathing (focus - the reference's focus), which for the linear schedule is 1 + breathing (k - r) / N.
std::vector<View> frameViews(const std::vector<double>& focus, const Motion& motion, bool linear);

}  // namespace views
