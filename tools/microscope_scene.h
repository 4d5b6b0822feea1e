// A transmitted-light microscope scene: a dark, thin subject (a small insect: body, legs with hairs, antennae and
// tail bristles, at depths from 0.35 to 0.65) on a bright background without texture, seen by a camera that moves
// and breathes. Each depth layer absorbs light, so a frame is the background times every layer's defocused
// transmission, plus camera-like noise.
#pragma once

#include <string>
#include <vector>

#include "frame_views.h"
#include "imageio/image.h"

namespace scenes {

struct MicroscopeSettings {
    int width = 1296, height = 972;
    double blur = 0;   // Gaussian sigma in pixels per unit of depth away from the focus; 0: 4 % of the shorter side
    double noise = 1;  // scale of the camera-like noise
};

// Frame k as view k shows it (its noise seeded by k); with sharp, every layer in focus and no noise (the truth
// when the view is the reference's).
tv::Image16 microscopeFrame(const MicroscopeSettings& settings, const views::View& view, int k, bool sharp);

}  // namespace scenes
